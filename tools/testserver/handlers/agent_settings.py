"""The server's side of the agent's own settings: what it learns from the
"SetUninstallKey" exchange and how a test makes that exchange fail.

Runs before handlers/registration.py (modules load in name order), which
still records the key data and answers when this module lets it.

- `DIR/uninstall_key.pem` (optional): the private key whose certificate the
  client settings hand out as the secure-uninstall key. With it, the secret
  in each "SetUninstallKey" is decrypted (RSA-OAEP with SHA-256, by the openssl
  command line) and appended to `DIR/uninstall_secrets.jsonl` as
  {"guid": ..., "secret_hex": ...} ({"error": ...} when it does not decrypt).
- `DIR/answers.json` key `uninstall_key_refusals` (a number): that many
  "SetUninstallKey" requests are answered with an ErrorResponse instead.

The client settings themselves travel as an ordinary policy of the
synchronisation answer (type 51, `inline` in answers.json, handlers/sync.py).

The agent holds four policy types of its own (45 deployment policy, 50 server
list, 51 client settings, 55 location rules) and, like a real server, every
synchronisation answer carries each of them: `default_policies` adds a plain
one for each type that answers.json's "policies" leaves out (none with
`"agent_policies": false`). The default server list is the version an agent
configured by an initial file already holds ("1", the empty GUID, "0"), so it
is never downloaded.
"""

import base64
import json
import os
import subprocess
import xml.etree.ElementTree as ET

from handlers import handler, Reply


_DEFAULTS = [
    {"type": 45, "id": "45000000-0000-0000-0000-000000000045", "pac": "1", "modDate": "1",
     "inline": "<DeplPolicy></DeplPolicy>"},
    {"type": 50, "id": "00000000-0000-0000-0000-000000000000", "pac": "1", "modDate": "0"},
    {"type": 51, "id": "51000000-0000-0000-0000-000000000051", "pac": "1", "modDate": "1",
     "inline": '<HVSettings><logs/><installation silentRestart="true">'
               '<uninstall password="aGFzaA==" passwordKey="c2FsdA=="/></installation></HVSettings>'},
    {"type": 55, "id": "55000000-0000-0000-0000-000000000055", "pac": "1", "modDate": "1",
     "inline": '<LocationAwarenessRules enabled="0"><rule operator="or" setting="1"></rule><expressions>'
               '<expression><operand1 value="10.0.0.1"></operand1><operand2 type="s" name="DNS_IP"></operand2>'
               '</expression></expressions></LocationAwarenessRules>'},
]


def default_policies(answers):
    """The agent's own policy types that the answers leave out, in a plain version each."""
    if answers.get("agent_policies", True) is False:
        return []
    present = {int(policy["type"]) for policy in answers.get("policies", [])}
    return [dict(policy) for policy in _DEFAULTS if policy["type"] not in present]


def _answers(state):
    try:
        with open(os.path.join(state.dir, "answers.json"), "rb") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def _decrypt(key_path, data):
    result = subprocess.run(
        ["openssl", "pkeyutl", "-decrypt", "-inkey", key_path, "-pkeyopt", "rsa_padding_mode:oaep",
         "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"],
        input=data, capture_output=True, timeout=20)
    if result.returncode != 0:
        raise ValueError(result.stderr.decode("utf-8", "replace").strip())
    return result.stdout


def _record(state, entry):
    with state.lock:
        with open(os.path.join(state.dir, "uninstall_secrets.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


@handler("SetUninstallKey")
def set_uninstall_key(request, state):
    try:
        element = ET.fromstring(request.plain.rstrip(b"\0").decode("utf-8"))
    except (ET.ParseError, UnicodeDecodeError):
        return None
    with state.lock:
        refused = getattr(state, "uninstall_key_refused", 0)
        refuse = refused < int(_answers(state).get("uninstall_key_refusals", 0))
        if refuse:
            state.uninstall_key_refused = refused + 1
    if refuse:
        enciphered = bool(request.fields and request.fields.get("cipher"))
        return Reply(200, body='<ErrorResponse errorId="72000" errorString="Uninstall key refused"/>',
                     qmdoc=request.document is not None, key=request.key if enciphered else None)
    key_path = os.path.join(state.dir, "uninstall_key.pem")
    if os.path.exists(key_path):
        entry = {"guid": element.findtext("KeyGuid") or ""}
        try:
            entry["secret_hex"] = _decrypt(key_path, base64.b64decode(element.findtext("KeyData") or "")).hex()
        except (ValueError, subprocess.SubprocessError) as error:
            entry["error"] = str(error)
        _record(state, entry)
    return None
