"""An answer for tests of the transport itself: "ECHO" returns the plain content."""

from handlers import handler, Reply


@handler("ECHO")
def echo(request, state):
    return Reply(200, body=request.plain, qmdoc=request.document is not None, key=request.key)
