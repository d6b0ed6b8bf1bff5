#!/usr/bin/env python3
"""Checks the payloads the test server recorded.

  payload_record.py DIR TYPE ELEMENT [ATTRIBUTE]

For each payload of TYPE in DIR/payloads.jsonl, in order, prints one line:
"ok HEX" when the payload parses as strict XML both in Python's expat parser and in
xmllint, HEX being the UTF-8 text of its first ELEMENT (text and CDATA joined), or
"bad REASON" when it does not. With ATTRIBUTE, "ok" is followed by that attribute of
every ELEMENT, joined by ",", in place of HEX.
"""

import json
import os
import subprocess
import sys
import xml.dom.minidom


def text_of(node):
    return "".join(c.data if c.nodeType in (c.TEXT_NODE, c.CDATA_SECTION_NODE) else text_of(c) for c in node.childNodes)


def main(folder, msg_type, element, attribute=None):
    with open(os.path.join(folder, "payloads.jsonl"), encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    for index, record in enumerate(r for r in records if r["type"] == msg_type):
        data = bytes.fromhex(record["data_hex"])
        path = os.path.join(folder, "payload-%s-%d.xml" % (msg_type, index))
        with open(path, "wb") as out:
            out.write(data)
        try:
            document = xml.dom.minidom.parseString(data)
        except Exception as e:  # expat's errors name the line and column
            print("bad python: %s" % e)
            continue
        lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        if lint.returncode != 0:
            print("bad xmllint: %s" % lint.stderr.strip().replace("\n", " "))
            continue
        found = document.getElementsByTagName(element)
        if attribute is not None:
            print("ok %s" % ",".join(e.getAttribute(attribute) for e in found))
        else:
            print("ok %s" % (text_of(found[0]).encode("utf-8").hex() if found else ""))


if __name__ == "__main__":
    main(*sys.argv[1:5])
