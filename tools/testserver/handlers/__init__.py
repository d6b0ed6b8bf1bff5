"""Answers per request kind, kept apart from the server core.

A kind is the name of the first XML element of the request's plain content
("REGISTER_ENDPOINT", "HB", ...), or "BINARY" for content that is not XML, or
"RAW" when the body is empty or could not be unwrapped. A module in this
package adds its answers with the decorator:

    from handlers import handler, Reply

    @handler("REGISTER_ENDPOINT")
    def register(request, state):
        return Reply(200, body=b"<RegisterResponse .../>", qmdoc=True)

A handler returns a Reply, or None to let the next handler of the same kind
(or the default 404) answer. `state` is the server's shared state object
(keys by ESE, whatever handlers keep), guarded by `state.lock`.
Every module of this package is imported when the server starts.
"""

import importlib
import pkgutil

_HANDLERS = {}


class Reply:
    def __init__(self, status=200, body=b"", headers=None, qmdoc=False, key=None, drop=False, delay_ms=0,
                 cut_after=None, stall_after=None, stall_ms=120000, qmdoc_flags=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = list(headers or [])
        self.qmdoc = qmdoc          # wrap the body as the agent expects it (mode 1, or 2 with key)
        self.key = key              # key bytes for the wrap; None: no cipher
        self.drop = drop            # close the connection without any answer
        self.delay_ms = delay_ms    # wait before answering
        self.cut_after = cut_after  # send only this many body bytes, then close
        self.stall_after = stall_after  # send this many body bytes, then nothing for stall_ms
        self.stall_ms = stall_ms
        self.qmdoc_flags = qmdoc_flags  # encoder flags of the wrap; None: as the agent writes


def handler(kind):
    def add(function):
        _HANDLERS.setdefault(kind, []).append(function)
        return function
    return add


def handlers_for(kind):
    return list(_HANDLERS.get(kind, []))


def load_all():
    for info in pkgutil.iter_modules(__path__):
        importlib.import_module(__name__ + "." + info.name)
