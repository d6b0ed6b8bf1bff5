"""The ESE block as this server issues and reads it.

The agent treats an ESE as opaque and puts it, unchanged, in front of every
QMDOC document it sends, without a length. So the server makes its ESE
self-delimiting: the 4 bytes "ESE1", a 2-byte big-endian payload length, then
the payload. A request body is read as ESE (when it starts with "ESE1" and the
length fits) followed by the document.
"""

import os
import struct

MAGIC = b"ESE1"


def make(payload=None):
    if payload is None:
        payload = os.urandom(16)
    if len(payload) > 0xFFFF:
        raise ValueError("ESE payload too long")
    return MAGIC + struct.pack(">H", len(payload)) + payload


def split(body):
    """(ese, rest); ese is b"" when the body does not start with one."""
    if len(body) >= 6 and body[:4] == MAGIC:
        (length,) = struct.unpack(">H", body[4:6])
        if 6 + length <= len(body):
            return body[:6 + length], body[6 + length:]
    return b"", body
