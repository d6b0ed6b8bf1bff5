"""The recurring exchanges: the synchronisation ("EDE_SYNC_REQ"), the heartbeat ("BINARY" content
starting with "HB") and policy downloads (GET requests).

What they answer comes from DIR/answers.json, read on every request:

    {"pat": 9,
     "policies": [{"type": 7, "id": "p1", "pac": "1", "modDate": "d1",
                   "inline": "text", "key_hex": "..", "public_key_hex": ".."}],
     "hb_sync_needed": 1,
     "downloads": {"/policy/7/p1/d1": "content hex"}}

- `policies`: the file elements of the answer; `inline` (text) is sent as
  the item's content, base64-encoded. The agent's own types that are left out
  come in a plain version each (handlers/agent_settings.py).
- `hb_sync_needed`: this many heartbeats are answered with "sync needed"
  (heartbeatResponse 1), the rest with 0.
- `downloads`: the bytes a GET of that path (without query) answers.

Each sync answer carries fresh default and upload ESEs and keys, and the
server learns them, so the agent's next enciphered requests decode.
"""

import base64
import json
import os

import ese as ese_block
from handlers import handler, Reply
from handlers.agent_settings import default_policies

def _answers(state):
    try:
        with open(os.path.join(state.dir, "answers.json"), "rb") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _attr(value):
    return (str(value).replace("&", "&amp;").replace('"', "&quot;")
            .replace("<", "&lt;").replace(">", "&gt;"))


def _callback(state, name):
    # Framed as every ESE of this server, so that the requests it heads split.
    ese = ese_block.make()
    key = os.urandom(20)
    with state.lock:
        state.keys[ese] = key
    return '<callback name="%s" ese="%s" clientKey="%s"/>' % (name, _b64(ese), _b64(key))


def _same_form(request, body):
    """The answer wrapped as the request was: a QMDOC document (with the request's key) or plain."""
    return Reply(200, body=body, qmdoc=request.document is not None, key=request.key)


@handler("EDE_SYNC_REQ")
def sync(request, state):
    answers = _answers(state)
    files = []
    for policy in answers.get("policies", []) + default_policies(answers):
        attributes = ['%s="%s"' % (name, _attr(policy[name])) for name in ("type", "id", "pac", "modDate")]
        if "inline" in policy:
            attributes.append('inline="%s"' % _b64(policy["inline"].encode("utf-8")))
        if "key_hex" in policy:
            attributes.append('key="%s"' % _b64(bytes.fromhex(policy["key_hex"])))
        if "public_key_hex" in policy:
            attributes.append('publicKey="%s"' % _b64(bytes.fromhex(policy["public_key_hex"])))
        files.append("<file %s/>" % " ".join(attributes))
    body = ('<EDE_SYNC_RESP version="2" resultCode="0"><config patVersion="%d">'
            '<loadBalance group="%s" method="ROLLOVER" lbt="1"/><callBacks>%s%s</callBacks>'
            '<files>%s</files></config></EDE_SYNC_RESP>'
            % (int(answers.get("pat", 1)), _attr(answers.get("group", "default")),
               _callback(state, "default"), _callback(state, "upload"), "".join(files)))
    return _same_form(request, body)


@handler("BINARY")
def heartbeat(request, state):
    if not (request.plain or b"").startswith(b"HB"):
        return None
    answers = _answers(state)
    with state.lock:
        answered = getattr(state, "heartbeats", 0)
        state.heartbeats = answered + 1
    needed = 1 if answered < int(answers.get("hb_sync_needed", 0)) else 0
    ese = ese_block.make()
    with state.lock:
        if request.key is not None:
            state.keys[ese] = request.key
    body = ('<HeartbeatResponse version="2" heartbeatResponse="%d" patVersion="%d" ese="%s" pushTimestamp="%d"/>'
            % (needed, int(answers.get("pat", 1)), _b64(ese), int(answers.get("push_timestamp", 0))))
    return _same_form(request, body)


@handler("RAW")
def download(request, state):
    if request.method != "GET":
        return None
    content = _answers(state).get("downloads", {}).get(request.path.split("?", 1)[0])
    if content is None:
        return None
    return Reply(200, body=bytes.fromhex(content))
