"""Client payloads ("EDE_CLIENT_PAYLOAD_REQ"): the push operations' get-actions and status
reports, the log schema's check and upload, and the uninstall-authentication data.

What they answer comes from DIR/payloads.json, read on every request (every key optional):

    {"get_actions": "<tns:getActionsResponse ...>...",
     "set_action_status": "ok",
     "schemas": [3],
     "uninstall_auth": [{"id": "{...}", "serial": "SN-1", "challenge": "c1", "response_hex": "0aff"}],
     "uninstall_auth_text": "<not xml",
     "empty": ["GET_ACTIONS"],
     "receivers": {"CHECK_LOG_SCHEMA": ""},
     "extra_payloads": {"GET_ACTIONS": [{"sender": "S", "receiver": "R", "type": "T", "text": "x"}]}}

- `get_actions`: the text of the get-actions answer (default: a document without actions).
- `set_action_status`: the text answering each status report.
- `schemas`: the log-schema versions the server holds; an upload adds its version (kept
  for the life of the server) and a check of a held version is answered "ok", else "no".
- `uninstall_auth`: the tokens of the answer to GET_UNINSTALL_AUTH_INFO, each with its
  response bytes in hex; `uninstall_auth_text` answers with that text instead.
- `empty`: types answered with a payload response that holds no payload.
- `receivers`: the receiver named in the answer per type (default: the request's sender).
  The agent delivers a schema check's "ok" to that module too; "" delivers it nowhere, so
  an agent without that module can still take the check.
- `extra_payloads`: payloads put after the answer's own, per type.

Answers to GET_ACTIONS and SET_ACTION_STATUS come from "UsmPushOperationSsm". Every payload
received is added to DIR/payloads.jsonl: {"sender", "type", "data_hex"}, one line each.
"""

import base64
import json
import os
import re
import xml.etree.ElementTree as ET

from handlers import handler, Reply

_PUSH_SENDER = "UsmPushOperationSsm"
_SERVER_SENDER = "CCS"
_TOKEN_NS = "http://www.halvorn.com/ccs/payload/v1/"
_ACTIONS_NS = "http://www.halvorn.com/pushoperations/getactions/v1/"


def _config(state):
    try:
        with open(os.path.join(state.dir, "payloads.json"), "rb") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def _attr(value):
    return (str(value).replace("&", "&amp;").replace('"', "&quot;")
            .replace("<", "&lt;").replace(">", "&gt;"))


def _record(state, sender, msg_type, data):
    line = json.dumps({"sender": sender, "type": msg_type, "data_hex": data.hex()}, sort_keys=True) + "\n"
    with state.lock:
        with open(os.path.join(state.dir, "payloads.jsonl"), "a", encoding="utf-8") as f:
            f.write(line)


def _payload(sender, receiver, msg_type, data):
    return ('<payload senderId="%s" receiverId="%s" msgType="%s"><data>%s</data></payload>'
            % (_attr(sender), _attr(receiver), _attr(msg_type), base64.b64encode(data).decode("ascii")))


def _schema_version(text, element):
    match = re.search(element, text)
    return int(match.group(1)) if match else None


def _held_schemas(state, config):
    with state.lock:
        held = set(getattr(state, "log_schemas", {}).keys())
    return held | {int(v) for v in config.get("schemas", [])}


def _token_answer(config):
    if "uninstall_auth_text" in config:
        return config["uninstall_auth_text"]
    tokens = "".join(
        '<t:token id="%s" serial="%s" challenge="%s" response="%s"/>'
        % (_attr(t["id"]), _attr(t["serial"]), _attr(t["challenge"]),
           base64.b64encode(bytes.fromhex(t["response_hex"])).decode("ascii"))
        for t in config.get("uninstall_auth", []))
    return ('<?xml version="1.0"?><t:GetUninstallAuthInfoResponse xmlns:t="%s"><t:authenticationMethods>'
            '<t:tokens>%s</t:tokens></t:authenticationMethods></t:GetUninstallAuthInfoResponse>' % (_TOKEN_NS, tokens))


def _answer_for(state, config, sender, msg_type, data):
    """(answer sender, answer text) for one received payload; None: nothing to answer."""
    text = data.rstrip(b"\0").decode("utf-8", "replace")
    if msg_type == "GET_ACTIONS":
        default = ('<tns:getActionsResponse xmlns:tns="%s"><tns:header/><tns:lastPushTimestampFromServer>0'
                   '</tns:lastPushTimestampFromServer></tns:getActionsResponse>' % _ACTIONS_NS)
        return _PUSH_SENDER, config.get("get_actions", default)
    if msg_type == "SET_ACTION_STATUS":
        return _PUSH_SENDER, config.get("set_action_status", "ok")
    if msg_type == "CHECK_LOG_SCHEMA":
        version = _schema_version(text, r'<logSchemaVersion[^>]*\bvalue="(\d+)"')
        return _SERVER_SENDER, "ok" if version is not None and version in _held_schemas(state, config) else "no"
    if msg_type == "UPLOAD_LOG_SCHEMA":
        version = _schema_version(text, r"<schemaVersion>\s*(\d+)\s*</schemaVersion>")
        if version is None:
            return _SERVER_SENDER, "no"
        with state.lock:
            if not hasattr(state, "log_schemas"):
                state.log_schemas = {}
            state.log_schemas[version] = text
        return _SERVER_SENDER, "ok"
    if msg_type == "GET_UNINSTALL_AUTH_INFO":
        return _SERVER_SENDER, _token_answer(config)
    return None


@handler("EDE_CLIENT_PAYLOAD_REQ")
def client_payload(request, state):
    try:
        root = ET.fromstring(request.plain.rstrip(b"\0"))
    except ET.ParseError:
        return Reply(400, body=b"client payload request does not parse")
    config = _config(state)
    answers = []
    for payload in root.iter("payload"):
        sender = payload.get("senderId", "")
        msg_type = payload.get("msgType", "")
        data_element = payload.find("data")
        data = base64.b64decode(data_element.text or "") if data_element is not None else b""
        _record(state, sender, msg_type, data)
        if msg_type in config.get("empty", []):
            continue
        answer = _answer_for(state, config, sender, msg_type, data)
        if answer is None:
            continue
        receiver = config.get("receivers", {}).get(msg_type, sender)
        answers.append(_payload(answer[0], receiver, msg_type, answer[1].encode("utf-8")))
        for extra in config.get("extra_payloads", {}).get(msg_type, []):
            answers.append(_payload(extra["sender"], extra["receiver"], extra["type"], extra["text"].encode("utf-8")))
    body = ('<EDE_CLIENT_PAYLOAD_RESP version="2"><payloads>%s</payloads></EDE_CLIENT_PAYLOAD_RESP>'
            % "".join(answers))
    return Reply(200, body=body, qmdoc=request.document is not None, key=request.key)
