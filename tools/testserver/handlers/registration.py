"""Answers of the registration and the key exchange: "RegisterRequest",
"UpdateRegister", "NewKeyRequest" and "SetUninstallKey".

Each answer goes back the way its request came: wrapped when the request was a
QMDOC document (enciphered with the client key of its ESE, if any), plain
otherwise. What the handlers hand out is kept in the shared state, so a test
can read it back through the record or script around it:

- `state.endpoints`: endpoint GUID -> SID of its registration
- `state.pat_version`: the policy assignment version an update registration
  answers with (1 unless a test changed it)
- `state.uninstall_keys`: key GUID -> key data, as set by the agent
"""

import base64
import os
import uuid
import xml.etree.ElementTree as ET

import ese
from handlers import handler, Reply

NAMESPACE = "http://www.halvorn.com/ravo/client/protocol/v1/"


def _element(request):
    """The request's first element, or None when its content is no XML."""
    try:
        return ET.fromstring(request.plain.rstrip(b"\0").decode("utf-8"))
    except (ET.ParseError, UnicodeDecodeError):
        return None


def _answer(request, text):
    # Enciphered only when the request was: a mode-1 request is answered without a cipher.
    enciphered = bool(request.fields and request.fields.get("cipher"))
    return Reply(200, body=text, qmdoc=request.document is not None, key=request.key if enciphered else None)


def _error(request, error_id, text):
    return _answer(request, '<ErrorResponse errorId="%d" errorString="%s"/>' % (error_id, text))


def _checked(request):
    """The request element when it carries this protocol's namespace and version 2."""
    element = _element(request)
    if element is None or element.get("xlmns") != NAMESPACE or element.get("version") != "2":
        return None
    return element


def _new_endpoint(state, sid):
    guid = str(uuid.uuid4())
    with state.lock:
        if not hasattr(state, "endpoints"):
            state.endpoints = {}
        state.endpoints[guid] = sid
    return guid


@handler("RegisterRequest")
def register(request, state):
    element = _checked(request)
    if element is None or not element.get("SID"):
        return _error(request, 72000, "Malformed registration")
    guid = _new_endpoint(state, element.get("SID"))
    return _answer(request, '<RegisterResponse version="2" EPGUID="%s"/>' % guid)


@handler("UpdateRegister")
def update_register(request, state):
    element = _checked(request)
    if element is None or not element.get("SID") or not element.get("oldEPGUID"):
        return _error(request, 72000, "Malformed update registration")
    guid = _new_endpoint(state, element.get("SID"))
    with state.lock:
        pat = getattr(state, "pat_version", 1)
    return _answer(request, '<UpdateRegisterResponse version="2" EPGUID="%s" PATversion="%d"/>' % (guid, pat))


@handler("NewKeyRequest")
def new_key(request, state):
    element = _checked(request)
    if element is None:
        return _error(request, 72000, "Malformed key request")
    key = os.urandom(32)
    block = ese.make()
    with state.lock:
        state.keys[block] = key
    return _answer(request, '<NewKeyResponse version="2" clientKey="%s" ese="%s"/>'
                   % (base64.b64encode(key).decode(), base64.b64encode(block).decode()))


@handler("SetUninstallKey")
def set_uninstall_key(request, state):
    element = _checked(request)
    if element is None or element.find("KeyGuid") is None:
        return _error(request, 72000, "Malformed uninstall key")
    with state.lock:
        if not hasattr(state, "uninstall_keys"):
            state.uninstall_keys = {}
        state.uninstall_keys[element.findtext("KeyGuid")] = element.findtext("KeyData") or ""
    return _answer(request, "<SetUninstallKeyResponse/>")
