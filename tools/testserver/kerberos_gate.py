"""The Kerberos check of the agent's client-authentication header, with GSS-API.

Started with --kerberos-keytab, the server lets a request through to its rules
and handlers only when its "Authorization" header carries tokens that the
keytab's service keys accept ("Authorization: HVauth <type> <token>", the
token Base64 and ended by a tab; "both" sends the user's and the device's one
after the other in one line). Otherwise it answers 401 with the challenge. The
"kerberos" object of script.json sets what is asked (all optional):

    {"require": ["device"],                       the types that must all be there
     "accept": {"device": ["WS01$@HVDA.TEST"]},   allowed client principals per type
     "refuse": 1,                                 refuse this many requests first, even good ones
     "challenge": "HVauth device"}                the WWW-Authenticate value of a 401

Each request's outcome goes to the record as "auth": one text per token,
"<type> <client principal>", or "<type> !<why it was refused>".
"""

import base64

import handlers


def parse(values):
    """[(type, token bytes or None)] from the Authorization values."""
    out = []
    for value in values:
        for part in value.split("Authorization:"):
            words = part.split(None, 2)
            if not words:
                continue
            if len(words) < 3 or words[0].lower() != "hvauth":
                out.append((words[1].lower() if len(words) > 1 else "?", None))
                continue
            try:
                out.append((words[1].lower(), base64.b64decode("".join(words[2].split()), validate=True)))
            except ValueError:
                out.append((words[1].lower(), None))
    return out


class Gate:
    def __init__(self, keytab):
        import gssapi  # only a server that checks Kerberos needs it
        self.gssapi = gssapi
        self.creds = gssapi.Credentials(usage="accept", store={"keytab": keytab.encode()})

    def accept(self, token):
        """The client principal of a token, or raises."""
        context = self.gssapi.SecurityContext(creds=self.creds, usage="accept")
        context.step(token)
        if not context.complete:
            raise ValueError("the negotiation needs more than one token")
        return str(context.initiator_name)

    def check(self, request, state):
        """None to let the request through, else the 401 Reply. Sets request.auth."""
        with state.lock:
            state.reload_script()
            config = dict(state.kerberos_script or {})
        values = [v for n, v in request.headers if n.lower() == "authorization"]
        tokens = parse(values)
        request.auth = []
        ok = bool(tokens)
        seen = set()
        for kind, token in tokens:
            if token is None:
                request.auth.append(kind + " !not an HVauth token")
                ok = False
                continue
            try:
                client = self.accept(token)
            except Exception as e:  # GSSError or the one-token rule
                request.auth.append(kind + " !" + " ".join(str(e).split()))
                ok = False
                continue
            request.auth.append(kind + " " + client)
            seen.add(kind)
            allowed = config.get("accept", {}).get(kind)
            if allowed is not None and client not in allowed:
                ok = False
        require = config.get("require")
        if require is not None and seen != set(require):
            ok = False
        with state.lock:
            if state.kerberos_refused < config.get("refuse", 0):
                state.kerberos_refused += 1
                ok = False
        if ok:
            return None
        challenge = config.get("challenge", "HVauth " + (require[0] if require else "device"))
        return handlers.Reply(401, body=b"authentication refused", headers=[("WWW-Authenticate", challenge)])
