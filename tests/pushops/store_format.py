#!/usr/bin/env python3
"""Reader and writer of the push-operation store's layout, for the tests.

The layout: the number of operations on a line, then 14 lines per operation:
GUID (length, text), status, status info (length, text), output (length of
its Base64 text, Base64 of its UTF-8), progress, received time, scheduled
time, type, postpone time, action (length of its Base64 text, Base64 of the
tns:actionType element's XML). Lines end CR LF. A string's length counts
UTF-16 units and its text is UTF-8; a line feed inside a text is CR LF too.

  store_format.py read FILE          prints the file's fields
  store_format.py write SPEC OUT     writes OUT from a spec (see write())

Fields and specs are lines "name<TAB>hex of the UTF-8 value"; a record's
fields are named "N.field" (N from 0), the file's "count", "complete",
"crlf_only" and "error"; a spec's "count", "eol" and "cut".
"""
import base64
import sys


class Cut(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def number(self):
        while self.pos < len(self.data) and self.data[self.pos] in b" \t\r\n\v\f":
            self.pos += 1
        start = self.pos
        if self.pos < len(self.data) and self.data[self.pos] in b"+-":
            self.pos += 1
        digits = self.pos
        while self.pos < len(self.data) and 48 <= self.data[self.pos] <= 57:
            self.pos += 1
        if self.pos == digits:
            raise Cut("no number at %d" % start)
        return int(self.data[start:self.pos])

    def length(self):
        n = self.number()
        end = self.data.find(b"\n", self.pos)
        self.pos = len(self.data) if end < 0 else end + 1
        return n

    def text(self, units):
        """`units` UTF-16 units of UTF-8 text (CR LF is one line feed)."""
        if units < 0:
            raise Cut("negative length")
        out = []
        count = 0
        while count < units:
            if self.pos >= len(self.data):
                raise Cut("text past the end")
            if self.data[self.pos:self.pos + 2] == b"\r\n":
                out.append("\n")
                self.pos += 2
                count += 1
                continue
            lead = self.data[self.pos]
            size = 1 if lead < 0x80 else 2 if lead >> 5 == 6 else 3 if lead >> 4 == 14 else 4 if lead >> 3 == 30 else 0
            try:
                ch = self.data[self.pos:self.pos + size].decode("utf-8") if size else None
            except UnicodeDecodeError:
                ch = None
            if ch is None:
                # Not UTF-8: one character per byte.
                ch, size = chr(lead), 1
            out.append(ch)
            self.pos += size
            count += 2 if ord(ch) > 0xFFFF else 1
        if count != units:
            raise Cut("length splits a character")
        return "".join(out)

    def string(self):
        return self.text(self.length())

    def ascii(self):
        n = self.length()
        if n < 0 or n > len(self.data) - self.pos:
            raise Cut("ascii past the end")
        return self.text(n)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    r = Reader(data)
    result = {"count": None, "records": [], "complete": False,
              "crlf_only": b"\n" not in data.replace(b"\r\n", b"")}
    try:
        result["count"] = r.number()
        for _ in range(result["count"]):
            rec = {"guid": r.string(), "status": r.number(), "status_info": r.string()}
            rec["output_b64"] = r.ascii()
            rec["progress"] = r.number()
            rec["received"] = r.number()
            rec["scheduled"] = r.number()
            rec["type"] = r.number()
            rec["postpone"] = r.number()
            rec["action_b64"] = r.ascii()
            raw = base64.b64decode(rec["output_b64"], validate=True)
            rec["output"] = raw.decode("utf-8")
            # The independent encoding of the same output.
            rec["output_b64_matches"] = base64.b64encode(rec["output"].encode("utf-8")).decode() == rec["output_b64"]
            rec["action_xml"] = base64.b64decode(rec["action_b64"], validate=True).decode("utf-8")
            result["records"].append(rec)
        rest = data[r.pos:]
        result["complete"] = rest.strip(b"\r\n") == b""
    except Cut as e:
        result["error"] = str(e)
    return result


def units(text):
    return len(text.encode("utf-16-le")) // 2


def write(spec, path):
    """spec: {"records": [...], "count": n (default: len(records)), "eol": CR LF,
    "cut": byte count to keep}.
    A record has guid, status, status_info, output, progress, received,
    scheduled, type, postpone and action_xml; "raw" overrides lines by field
    name (guid_length, output_b64, action_b64, action_length, ...) with the
    exact text to write."""
    eol = spec.get("eol", "\r\n").encode()
    records = spec["records"]
    out = bytearray()

    def line(value):
        out.extend(value if isinstance(value, bytes) else str(value).encode("utf-8"))
        out.extend(eol)

    def text(value):
        line(value.replace("\n", "\r\n") if eol == b"\r\n" else value)

    line(spec.get("count", len(records)))
    for rec in records:
        raw = rec.get("raw", {})
        pick = lambda name, value: raw.get(name, value)
        output_b64 = pick("output_b64", base64.b64encode(rec.get("output", "").encode("utf-8")).decode())
        action_b64 = pick("action_b64", base64.b64encode(rec["action_xml"].encode("utf-8")).decode())
        line(pick("guid_length", units(rec["guid"])))
        text(rec["guid"])
        line(pick("status", rec.get("status", 3)))
        line(pick("status_info_length", units(rec.get("status_info", ""))))
        text(rec.get("status_info", ""))
        line(pick("output_length", len(output_b64)))
        line(output_b64)
        line(pick("progress", rec.get("progress", 0)))
        line(pick("received", rec.get("received", 0)))
        line(pick("scheduled", rec.get("scheduled", 0)))
        line(pick("type", rec.get("type", 0)))
        line(pick("postpone", rec.get("postpone", 0)))
        line(pick("action_length", len(action_b64)))
        line(action_b64)
    if "cut" in spec:
        del out[spec["cut"]:]
    with open(path, "wb") as f:
        f.write(out)


def hexed(value):
    if isinstance(value, bool):
        value = int(value)
    return str(value).encode("utf-8").hex()


def dump(result):
    for key in ("count", "complete", "crlf_only", "error"):
        if result.get(key) is not None:
            print("%s\t%s" % (key, hexed(result[key])))
    for n, rec in enumerate(result["records"]):
        for key, value in rec.items():
            print("%d.%s\t%s" % (n, key, hexed(value)))


INTS = {"count", "cut", "status", "progress", "received", "scheduled", "type", "postpone"}


def load_spec(path):
    spec = {"records": []}
    with open(path, encoding="ascii") as f:
        for row in f.read().splitlines():
            if not row:
                continue
            key, _, value = row.partition("\t")
            value = bytes.fromhex(value).decode("utf-8")
            head, _, field = key.partition(".")
            if not field:
                spec[head] = int(value) if head in INTS else value
                continue
            n = int(head)
            while len(spec["records"]) <= n:
                spec["records"].append({"raw": {}})
            rec = spec["records"][n]
            if field.startswith("raw."):
                rec["raw"][field[4:]] = value
            else:
                rec[field] = int(value) if field in INTS else value
    return spec


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "read":
        dump(read(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "write":
        write(load_spec(sys.argv[2]), sys.argv[3])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
