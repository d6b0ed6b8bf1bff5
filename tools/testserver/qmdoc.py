"""QMDOC documents for the test server: writer and reader, standard library only.

Kept apart from the agent's own codec on purpose, so that each checks the other.
RSA-signed checksums (type 6) are not read here: the server never needs them.
"""

import hashlib
import os
import struct
import zlib

NOERROR = -1
ERROR = -3
UNKNOWNCIPHER = -4
UNKNOWNCOMPRESS = -5
UNKNOWNCHECKSUM = -6
UNKNOWNKEYSETUP = -7
UNKNOWNKEYHASH = -8
INVALIDPARAM = -9
HEADERTOOLARGE = -10
UNKNOWNHEADER = -11
INVALIDHEADER = -12
WRONGCHECKSUM = -14
TRUNCATEDDATA = -15
NOTIMPLEMENTED = -16
KEYHASHMISMATCH = -18
CONTINUE = -19
DECOMPRESSFAILURE = -21

CHECKSUM_NONE, CHECKSUM_CRC32, CHECKSUM_CRC16, CHECKSUM_ADLER32, CHECKSUM_SHA1, CHECKSUM_MD5, CHECKSUM_RSA = range(7)
CIPHER_NONE, CIPHER_ARCFOUR = 0, 3
COMPRESS_NONE, COMPRESS_DEFLATE = 0, 1

FLAG_KEYHASH, FLAG_BINARY, FLAG_KEYVERSION, FLAG_HEADERLAST = 1, 2, 4, 8

CHECKSUM_NAMES = ["none", "crc32", "crc16", "adler32", "sha1", "md5", "rsa_sha1_pkcs1"]
CHECKSUM_SIZES = [0, 4, 2, 4, 20, 16, 128]
CIPHER_NAMES = ["none", "aes128/cbc/pkcs5", "tdes/cbc/pkcs5", "arcfour", "blowfish/cbc/pkcs5"]
COMPRESS_NAMES = ["none", "deflate"]
CONTENT_NAMES = ["binary", "base64"]
KEYSETUP_NAMES = ["sha1/chain"]
KEYHASH_NAMES = ["sha1/20"]

TEXT_FIELDS = {
    "checksum-type": ("checksum_type", CHECKSUM_NAMES),
    "checksum-length": ("checksum_length", None),
    "cipher-scheme": ("cipher", CIPHER_NAMES),
    "content-length": ("content_length", None),
    "content-type": ("content_type", CONTENT_NAMES),
    "continuation-offset": ("continuation", None),
    "compression": ("compression", COMPRESS_NAMES),
    "key-salt-length": ("salt_length", None),
    "key-setup": ("key_setup", KEYSETUP_NAMES),
    "key-hash-length": ("keyhash_length", None),
    "key-hash-type": ("keyhash_type", KEYHASH_NAMES),
    "key-version": ("key_version", None),
}


class QmdocError(Exception):
    def __init__(self, code, text=""):
        super().__init__("%d %s" % (code, text))
        self.code = code


def crc16(data):
    reg = 0
    for byte in data:
        for bit in range(7, -1, -1):
            reg = ((reg << 1) | ((byte >> bit) & 1)) & 0xFFFF
            if reg & 0x8000:
                reg ^= 0x1021
    return reg


def checksum(kind, data):
    if kind == CHECKSUM_NONE:
        return b""
    if kind == CHECKSUM_CRC32:
        return struct.pack(">I", zlib.crc32(data) & 0xFFFFFFFF)
    if kind == CHECKSUM_CRC16:
        return struct.pack(">H", crc16(data))
    if kind == CHECKSUM_ADLER32:
        return struct.pack(">I", zlib.adler32(data) & 0xFFFFFFFF)
    if kind == CHECKSUM_SHA1:
        return hashlib.sha1(data).digest()
    if kind == CHECKSUM_MD5:
        return hashlib.md5(data).digest()
    if kind == CHECKSUM_RSA:
        raise QmdocError(NOTIMPLEMENTED, "rsa checksums are not read by the test server")
    raise QmdocError(UNKNOWNCHECKSUM)


def derive_key(salt, key, length):
    if len(salt) > 64 or len(key) > 256 or length > 128:
        raise QmdocError(INVALIDPARAM)
    blocks = b""
    while len(blocks) < length:
        blocks += hashlib.sha1(salt + key + blocks).digest()
    return blocks[:length]


def arcfour(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray(len(data))
    i = j = 0
    for n, byte in enumerate(data):
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out[n] = byte ^ s[(s[i] + s[j]) % 256]
    return bytes(out)


def cipher_key_length(cipher):
    if cipher == CIPHER_NONE:
        return 0
    if cipher == CIPHER_ARCFOUR:
        return 20
    raise QmdocError(UNKNOWNCIPHER)


def encode(content, key=b"", flags=FLAG_BINARY, salt_length=4, cipher=CIPHER_NONE,
           compression=COMPRESS_NONE, checksum_type=CHECKSUM_SHA1, key_version=0, salt=None):
    """A whole document. `salt` fixes the salt bytes (tests only)."""
    if checksum_type == CHECKSUM_RSA or checksum_type not in range(7):
        raise QmdocError(INVALIDPARAM)
    if compression not in (COMPRESS_NONE, COMPRESS_DEFLATE):
        raise QmdocError(UNKNOWNCOMPRESS)
    if cipher == CIPHER_NONE:
        flags &= ~FLAG_KEYHASH
        salt_length = 0
    salt_length = max(0, salt_length)
    if salt is None:
        salt = os.urandom(salt_length)
    salt = salt[:salt_length]
    klen = cipher_key_length(cipher)
    cipher_key = derive_key(salt, key, klen) if klen else b""
    keyhash = b""
    if flags & FLAG_KEYHASH:
        r = os.urandom(20)
        keyhash = r + hashlib.sha1(r + key).digest()

    body = content + checksum(checksum_type, content)
    if compression == COMPRESS_DEFLATE:
        body = zlib.compress(body, 9)
    if cipher_key:
        body = arcfour(cipher_key, body)
    rest = salt + keyhash + body

    continuation = len(rest) if flags & FLAG_HEADERLAST else None
    if flags & FLAG_BINARY:
        head = bytearray(b"QMDOCBIN\x01\x00")
        if checksum_type != CHECKSUM_NONE:
            head += bytes([0, checksum_type, 1, CHECKSUM_SIZES[checksum_type] & 0xFF])
        head += bytes([2, cipher])
        if compression != COMPRESS_NONE:
            head += bytes([12, compression])
        head += bytes([14, 0])
        if keyhash:
            head += bytes([15, 40, 16, 0])
        head += bytes([13, salt_length])
        if flags & FLAG_KEYVERSION:
            if 0 <= key_version <= 0xFFFF:
                head += bytes([17]) + struct.pack(">H", key_version)
            else:
                head += bytes([18]) + struct.pack(">q", key_version)
        if continuation is not None:
            if continuation < 256:
                head += bytes([8, continuation])
            elif continuation < 65536:
                head += bytes([9]) + struct.pack(">H", continuation)
            else:
                head += bytes([10]) + struct.pack(">I", continuation)
        head += b"\xff"
    else:
        text = "QMDOC/1.0\nChecksum-Type:%s\nChecksum-Length:%d\nCipher-Scheme:%s\nContent-Type:%s\n" \
               "Compression:%s\nKey-Setup:%s\n" % (
                   CHECKSUM_NAMES[checksum_type], CHECKSUM_SIZES[checksum_type], CIPHER_NAMES[cipher],
                   "binary", COMPRESS_NAMES[compression], "sha1/chain")
        if keyhash:
            text += "Key-Hash-Length:%d\nKey-Hash-Type:%s\n" % (40, "sha1/20")
        text += "Key-Salt-Length:%d\n" % salt_length
        if flags & FLAG_KEYVERSION:
            text += "Key-Version:%d\n" % key_version
        if continuation is not None:
            text += "Continuation-Offset:%d\n" % continuation
        text += "\n"
        head = text.encode("ascii")
    return bytes(head) + rest


def _signed_byte(b):
    return b - 256 if b >= 128 else b


def _leading_int(text):
    text = text.lstrip(" \t")
    n = 0
    while n < len(text) and (text[n].isdigit() or (n == 0 and text[n] in "+-")):
        n += 1
    try:
        return int(text[:n])
    except ValueError:
        return 0


def _read_header(data):
    """(fields, header length)."""
    if len(data) < 8:
        raise QmdocError(TRUNCATEDDATA, "first bytes")
    fields = {}
    if data[:8] == b"QMDOCBIN":
        pos = 8
        if len(data) < 10:
            raise QmdocError(TRUNCATEDDATA, "version")
        if data[8:10] != b"\x01\x00":
            raise QmdocError(UNKNOWNHEADER)
        pos = 10
        one = {0: "checksum_type", 1: "checksum_length", 2: "cipher", 12: "compression", 13: "salt_length",
               14: "key_setup", 15: "keyhash_length", 16: "keyhash_type"}
        while True:
            if pos >= len(data):
                raise QmdocError(TRUNCATEDDATA, "header byte")
            if pos >= 159:
                raise QmdocError(HEADERTOOLARGE)
            tag = data[pos]
            pos += 1
            if tag == 0xFF:
                break

            def take(n):
                nonlocal pos
                if pos + n > len(data):
                    raise QmdocError(TRUNCATEDDATA, "header value")
                value = data[pos:pos + n]
                pos += n
                return value
            if tag in one:
                fields[one[tag]] = _signed_byte(take(1)[0])
            elif tag in (3, 4, 5, 6):
                fields["content_length"] = int.from_bytes(take([1, 2, 4, 8][tag - 3]), "big")
            elif tag == 7:
                take(1)
            elif tag in (8, 9, 10, 11):
                fields["continuation"] = int.from_bytes(take([1, 2, 4, 8][tag - 8]), "big")
            elif tag == 17:
                fields["key_version"] = int.from_bytes(take(2), "big")
            elif tag == 18:
                fields["key_version"] = int.from_bytes(take(8), "big", signed=True)
            else:
                raise QmdocError(INVALIDHEADER, "tag %d" % tag)
        if pos > 159:
            raise QmdocError(HEADERTOOLARGE)
        length = pos
    else:
        end = data.find(b"\n\n")
        first = data.find(b"\n")
        if end < 0 or end + 2 > 1024:
            if len(data) < 1024 and end < 0:
                raise QmdocError(TRUNCATEDDATA, "text header")
            if first >= 0 and data[:first].decode("latin-1").lower() != "qmdoc/1.0":
                raise QmdocError(UNKNOWNHEADER)
            raise QmdocError(HEADERTOOLARGE)
        lines = data[:end].decode("latin-1").split("\n")
        if lines[0].lower() != "qmdoc/1.0":
            raise QmdocError(UNKNOWNHEADER)
        for line in lines[1:]:
            if ":" not in line:
                raise QmdocError(INVALIDHEADER, "line without colon")
            name, value = line.split(":", 1)
            entry = TEXT_FIELDS.get(name.lower())
            if entry is None:
                raise QmdocError(INVALIDHEADER, "name " + name)
            field, names = entry
            if names is None:
                fields[field] = _leading_int(value)
            else:
                lowered = [n.lower() for n in names]
                fields[field] = lowered.index(value.lower()) if value.lower() in lowered else -1
                if fields[field] == -1:
                    del fields[field]
        length = end + 2
    # The checks, in their order.
    if "cipher" not in fields:
        raise QmdocError(INVALIDHEADER, "no cipher")
    if "key_setup" not in fields:
        raise QmdocError(INVALIDHEADER, "no key setup")
    if ("keyhash_type" in fields) != ("keyhash_length" in fields):
        raise QmdocError(INVALIDHEADER, "key hash pair")
    if ("checksum_type" in fields) != ("checksum_length" in fields):
        raise QmdocError(INVALIDHEADER, "checksum pair")
    for name in ("content_length", "continuation"):
        if fields.get(name, -1) < -1:
            raise QmdocError(INVALIDHEADER, name)
    if not -1 <= fields.get("salt_length", -1) <= 64:
        raise QmdocError(INVALIDHEADER, "salt length")
    if not -1 <= fields.get("keyhash_length", -1) <= 512:
        raise QmdocError(INVALIDHEADER, "key hash length")
    fields.setdefault("compression", 0)
    fields.setdefault("checksum_type", 0)
    fields["salt_length"] = max(0, fields.get("salt_length", 0))
    return fields, length


def decode(data, key=b""):
    """(content, header fields, bytes consumed). Raises QmdocError."""
    fields, pos = _read_header(data)
    klen = cipher_key_length(fields["cipher"])
    end = len(data)
    if "continuation" in fields:
        end = min(end, pos + fields["continuation"])
    salt_length = fields["salt_length"]
    if pos + salt_length > end:
        raise QmdocError(TRUNCATEDDATA, "salt")
    salt = data[pos:pos + salt_length]
    pos += salt_length
    if "keyhash_type" in fields:
        if fields["keyhash_type"] != 0:
            raise QmdocError(UNKNOWNKEYHASH)
        if fields["keyhash_length"] != 40:
            raise QmdocError(INVALIDHEADER, "key hash length not 40")
        if pos + 40 > end:
            raise QmdocError(TRUNCATEDDATA, "key hash")
        keyhash = data[pos:pos + 40]
        pos += 40
        if hashlib.sha1(keyhash[:20] + key).digest() != keyhash[20:]:
            raise QmdocError(KEYHASHMISMATCH)
    body = data[pos:end]
    if klen:
        if fields["key_setup"] != 0:
            raise QmdocError(UNKNOWNKEYSETUP)
        body = arcfour(derive_key(salt, key, klen), body)
    if fields["compression"] == COMPRESS_DEFLATE:
        inflater = zlib.decompressobj()
        try:
            plain = inflater.decompress(body)
        except zlib.error:
            raise QmdocError(DECOMPRESSFAILURE)
        if not inflater.eof:
            raise QmdocError(TRUNCATEDDATA, "compressed stream")
        body = plain
    elif fields["compression"] != COMPRESS_NONE:
        raise QmdocError(UNKNOWNCOMPRESS)
    kind = fields["checksum_type"]
    if kind not in range(7):
        raise QmdocError(UNKNOWNCHECKSUM)
    size = CHECKSUM_SIZES[kind]
    if len(body) < size:
        raise QmdocError(TRUNCATEDDATA, "checksum")
    content, trailer = body[:len(body) - size], body[len(body) - size:]
    if checksum(kind, content) != trailer:
        raise QmdocError(WRONGCHECKSUM)
    return content, fields, end


# What the agent sends and expects: binary header, salt 4, sha1, deflate above 4096 bytes,
# arcfour with a key and none without.
def agent_encode(content, key=None):
    return encode(content, key=key or b"", flags=FLAG_BINARY, salt_length=4,
                  cipher=CIPHER_ARCFOUR if key is not None else CIPHER_NONE,
                  compression=COMPRESS_DEFLATE if len(content) > 4096 else COMPRESS_NONE,
                  checksum_type=CHECKSUM_SHA1)
