#!/usr/bin/env python3
"""The test server's own QMDOC codec against the byte layouts and values the
format fixes, so that its agreement with the agent's codec means something."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ese  # noqa: E402
import qmdoc  # noqa: E402


class Format(unittest.TestCase):
    def test_crc16_follows_its_bit_rule(self):
        self.assertEqual(0xE99A, qmdoc.crc16(b"abc"))
        self.assertEqual(0x0080, qmdoc.crc16(b"\x80"))

    def test_binary_header_bytes(self):
        cases = [
            # (flags, cipher, key version, rest length wanted, header end)
            (qmdoc.FLAG_BINARY | qmdoc.FLAG_KEYVERSION, 0, 65535, None, b"\x11\xff\xff\xff"),
            (qmdoc.FLAG_BINARY | qmdoc.FLAG_KEYVERSION, 0, 65536, None,
             b"\x12\x00\x00\x00\x00\x00\x01\x00\x00\xff"),
        ]
        for flags, cipher, version, _, end in cases:
            doc = qmdoc.encode(b"x", flags=flags, cipher=cipher, key_version=version)
            head = doc[:doc.index(b"\xff", 10) + 1] if version == 65536 else doc[:doc.index(b"\x11") + 4]
            self.assertTrue(head.endswith(end), (version, head.hex()))
            self.assertEqual(version, qmdoc.decode(doc)[1]["key_version"])

    def test_header_last_offset_of_300_bytes(self):
        content = b"y" * 280  # 280 + 20 bytes of sha1: 300 bytes after the header
        doc = qmdoc.encode(content, flags=qmdoc.FLAG_BINARY | qmdoc.FLAG_HEADERLAST)
        self.assertIn(b"\x09\x01\x2c\xff", doc[:40])
        text = qmdoc.encode(content, flags=qmdoc.FLAG_HEADERLAST)
        self.assertIn(b"Continuation-Offset:300\n\n", text)
        self.assertEqual(content, qmdoc.decode(doc + b"trailing")[0])

    def test_text_header_rules(self):
        good = qmdoc.encode(b"body", flags=0)
        self.assertEqual(b"body", qmdoc.decode(good.replace(b"QMDOC/1.0", b"qmdoc/1.0"))[0])
        self.assertEqual(b"body", qmdoc.decode(good.replace(b"sha1/chain", b"SHA1/CHAIN"))[0])
        refused = [
            (good.replace(b"QMDOC/1.0\n", b"QMDOC/1.0\r\n"), qmdoc.UNKNOWNHEADER),
            (good.replace(b"Key-Setup:sha1/chain\n", b""), qmdoc.INVALIDHEADER),
            (good.replace(b"sha1/chain", b"sha1/chain "), qmdoc.INVALIDHEADER),
        ]
        for doc, code in refused:
            with self.assertRaises(qmdoc.QmdocError) as caught:
                qmdoc.decode(doc)
            self.assertEqual(code, caught.exception.code)

    def test_binary_header_rules(self):
        good = qmdoc.encode(b"body")
        for doc, code in [(good[:8] + b"\x01\x01" + good[10:], qmdoc.UNKNOWNHEADER),
                          (good[:10] + b"\x13" + good[10:], qmdoc.INVALIDHEADER),
                          (b"QMDOCBIN", qmdoc.TRUNCATEDDATA)]:
            with self.assertRaises(qmdoc.QmdocError) as caught:
                qmdoc.decode(doc)
            self.assertEqual(code, caught.exception.code)
        self.assertEqual(b"body", qmdoc.decode(good[:10] + b"\x07\x55" + good[10:])[0])

    def test_keys_and_ciphers(self):
        doc = qmdoc.encode(b"secret", key=b"k", flags=3, cipher=qmdoc.CIPHER_ARCFOUR)
        self.assertEqual(b"secret", qmdoc.decode(doc, b"k")[0])
        with self.assertRaises(qmdoc.QmdocError) as caught:
            qmdoc.decode(doc, b"other")
        self.assertEqual(qmdoc.KEYHASHMISMATCH, caught.exception.code)
        # Without a cipher there is neither salt nor key hash.
        plain = qmdoc.encode(b"open", flags=3, salt_length=4)
        self.assertEqual(0, qmdoc.decode(plain)[1]["salt_length"])
        self.assertNotIn("keyhash_type", qmdoc.decode(plain)[1])

    def test_compression_threshold_of_the_agent(self):
        self.assertEqual(0, qmdoc.decode(qmdoc.agent_encode(b"a" * 4096))[1]["compression"])
        self.assertEqual(1, qmdoc.decode(qmdoc.agent_encode(b"a" * 4097))[1]["compression"])

    def test_ese_framing(self):
        block = ese.make(b"payload")
        self.assertEqual((block, b"QMDOCBIN..."), ese.split(block + b"QMDOCBIN..."))
        self.assertEqual((b"", b"ESE1\x00\x09short"), ese.split(b"ESE1\x00\x09short"))


if __name__ == "__main__":
    unittest.main()
