// The QMDOC codec checked against independent implementations: Python's zlib,
// hashlib and cryptography's ARC4, and the openssl command line for signatures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sstream>
#include <string>

#include "comm/qmdoc/qmdoc_internal.h"
#include "qmdoc_test_util.h"
#include "support/test_env.h"

using namespace qmdoctest;

namespace {

const std::string kKey20 = "0123456789abcdefghij";

std::string hex(const std::string& s) { return hvda::test::hexText(s); }

// Markup that repeats, so deflate has something to find, mixed with random bytes of any value, so
// the codec can't get by with text alone. The seed is fixed to keep a failing run repeatable.
std::string sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "<value id=\"" + std::to_string(rng() % 1000) + "\">" + static_cast<char>(rng()) + "</value>";
  // The loop overshoots by up to one element, and the cut brings the text to the exact size,
  // usually in the middle of a tag. A size of 0 gives an empty string.
  s.resize(size);
  return s;
}

// Takes a document apart with Python alone: key hash, sha1/chain key, ARC4,
// zlib and the checksum trailer, and compares with the content.
const char* kCheckScript = R"PY(
import hashlib, struct, sys, zlib
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher

ok = 0
for line in open(sys.argv[1]):
    doc, content, hl, salt, khl, cipher, comp, cksum, key = line.split()
    doc = open(doc, 'rb').read(); content = open(content, 'rb').read()
    hl, salt, khl, cipher, comp, cksum = map(int, (hl, salt, khl, cipher, comp, cksum))
    key = bytes.fromhex(key) if key != '-' else b''
    body = doc[hl:]
    s = body[:salt]; kh = body[salt:salt + khl]; rest = body[salt + khl:]
    if khl:
        assert hashlib.sha1(kh[:20] + key).digest() == kh[20:40], 'key hash'
    if cipher == 3:
        rest = Cipher(ARC4(hashlib.sha1(s + key).digest()), mode=None).decryptor().update(rest)
    if comp == 1:
        rest = zlib.decompress(rest)  # a zlib stream, not raw deflate
    trailer = {0: b'', 1: struct.pack('>I', zlib.crc32(content)), 3: struct.pack('>I', zlib.adler32(content)),
               4: hashlib.sha1(content).digest(), 5: hashlib.md5(content).digest()}[cksum]
    assert rest == content + trailer, (line, len(rest), len(content))
    ok += 1
print('OK', ok)
)PY";

// Encodes every combination of the lists below, writes documents and contents to files and lets
// one Python run check them all from a manifest. The codec's own decoder takes no part, so an
// error shared by encoder and decoder still shows.
TEST(QmdocPython, DocumentsTakenApartByPython) {
  std::string dir = hvda::test::makeTempDir("qmdocpy");
  hvda::test::writeFile(dir + "/check.py", kCheckScript);
  std::ostringstream manifest;
  int n = 0;
  const std::string contents[] = {"", "a", sample(100000, 1) + std::string(5000, '\0')};
  // Checksum 2, the CRC-16, is left out because the script's trailer table has no entry for it.
  // The other lists give 3 * 5 * 2 * 2 * 2 = 120 documents.
  for (const auto& content : contents)
    for (int checksum : {0, 1, 3, 4, 5})
      for (int cipher : {0, 3})
        for (int compression : {0, 1})
          for (int flags : {0, QMDOC_FLAG_BINARY | QMDOC_FLAG_KEYHASH}) {
            // The order of layers is what the script undoes: the trailer is appended to the
            // content, both are compressed together, and the result is enciphered. Salt and key
            // hash stand in clear between the header and that body.
            Encoded e = encode(content, flags, keyRecord(kKey20), 4, cipher, compression, checksum);
            ASSERT_EQ(QMDOC_ERR_NOERROR, e.result);
            std::string doc = dir + "/doc" + std::to_string(n) + ".qm";
            std::string plain = dir + "/content" + std::to_string(n) + ".bin";
            hvda::test::writeFile(doc, e.doc);
            hvda::test::writeFile(plain, content);
            // The flag alone is not enough, since the writer drops key hash and salt when there is
            // no cipher. The manifest has to say 0 for both then, or the script would cut the body
            // at the wrong place.
            bool keyHash = cipher && (flags & QMDOC_FLAG_KEYHASH);
            // The column order must match the unpacking in the script's loop. The script splits at
            // blanks, so the paths may not contain any.
            manifest << doc << ' ' << plain << ' ' << headerLength(e.doc) << ' ' << (cipher ? 4 : 0) << ' '
                     << (keyHash ? 40 : 0) << ' ' << cipher << ' ' << compression << ' ' << checksum << ' '
                     << hex(kKey20) << '\n';
            ++n;
          }
  hvda::test::writeFile(dir + "/manifest.txt", manifest.str());
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand("python3 " + dir + "/check.py " + dir + "/manifest.txt 2>&1", &out)) << out;
  // Compares the number of documents as well, so a manifest that lost lines can't pass as a
  // success.
  EXPECT_EQ("OK " + std::to_string(n) + "\n", out);
}

TEST(QmdocPython, ArcfourAndKeyDerivation) {
  std::string dir = hvda::test::makeTempDir("qmdocrc4");
  // RC4 keystream over zeros with a 20-byte key, beside cryptography's ARC4.
  hvda::qmdoc::Arcfour rc4;
  rc4.init(reinterpret_cast<const uint8_t*>(kKey20.data()), 20);
  // Enciphering zeros leaves the bare keystream, because the cipher only XORs it onto the data.
  std::string stream(3000, '\0');
  rc4.apply(reinterpret_cast<uint8_t*>(stream.data()), 1000);  // in two pieces: the state carries over
  rc4.apply(reinterpret_cast<uint8_t*>(stream.data()) + 1000, 2000);
  // sha1/chain for 50 bytes: three chained blocks.
  const std::string salt = "SALTsalt";
  // SHA-1 yields 20 bytes a block, so 50 bytes take two full blocks and half of a third. Each
  // block hashes salt, key and all the blocks before it, and only a third block can tell that from
  // hashing just the previous one.
  std::string derived(50, '\0');
  ASSERT_EQ(QMDOC_ERR_NOERROR,
            hvda::qmdoc::deriveKeySha1Chain(reinterpret_cast<const uint8_t*>(salt.data()), 8,
                                            reinterpret_cast<const uint8_t*>(kKey20.data()), 20,
                                            reinterpret_cast<uint8_t*>(derived.data()), 50));
  hvda::test::writeFile(dir + "/check.py", R"PY(
import hashlib, sys
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher
key = sys.argv[1].encode(); salt = sys.argv[2].encode()
print(Cipher(ARC4(key), mode=None).encryptor().update(bytes(3000)).hex())
blocks = b''
while len(blocks) < 50:
    blocks += hashlib.sha1(salt + key + blocks).digest()
print(blocks[:50].hex())
)PY");
  std::string out;
  // Key and salt go to the shell unquoted, so both must stay free of blanks and special
  // characters.
  ASSERT_EQ(0, hvda::test::runCommand("python3 " + dir + "/check.py " + kKey20 + " " + salt + " 2>&1", &out)) << out;
  EXPECT_EQ(hex(stream) + "\n" + hex(derived) + "\n", out);

  // Limits of the derivation.
  uint8_t buf[129];
  // The three refusals each break one limit by one: a salt of 65 bytes, a key of 257 and an output
  // of 129.
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, hvda::qmdoc::deriveKeySha1Chain(buf, 65, buf, 20, buf, 20));
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, hvda::qmdoc::deriveKeySha1Chain(buf, 4, buf, 257, buf, 20));
  uint8_t big[300] = {};
  EXPECT_EQ(QMDOC_ERR_INVALIDPARAM, hvda::qmdoc::deriveKeySha1Chain(big, 4, big, 20, buf, 129));
  // All three limits at once, 64, 256 and 128, must still be accepted.
  EXPECT_EQ(QMDOC_ERR_NOERROR, hvda::qmdoc::deriveKeySha1Chain(big, 64, big, 256, buf, 128));
}

// A signed document: header, content, then the 128-byte signature as trailer.
std::string signedDocument(const std::string& content, const std::string& signature, bool binary, bool deflated) {
  // The signature is the checksum trailer, so it belongs in front of the compression and is packed
  // together with the content.
  std::string body = content + signature;
  if (deflated) {
    std::string packed(compressBound(static_cast<uLong>(body.size())), '\0');
    uLongf n = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uLong>(body.size()), 9);
    // compress2 has set n to the real size. Without the cut the unused rest of the worst-case
    // buffer would follow the stream.
    body = packed.substr(0, n);
  }
  // The pair 1, 0x80 is the signature length of 128 in one byte. As a signed byte it reads as
  // -128, which is accepted because the length is only checked for presence.
  if (binary)
    return "QMDOCBIN" + bytes({1, 0, 0, 6, 1, 0x80, 2, 0, 0x0E, 0}) + (deflated ? bytes({0x0C, 1}) : "") + bytes({0xFF}) +
           body;
  return std::string("QMDOC/1.0\nChecksum-Type:rsa_sha1_pkcs1\nChecksum-Length:128\nCipher-Scheme:none\n") +
         "Key-Setup:sha1/chain\n" + (deflated ? "Compression:deflate\n" : "") + "\n" + body;
}

TEST(QmdocOpenssl, RsaSha1Pkcs1Trailer) {
  std::string dir = hvda::test::makeTempDir("qmdocrsa");
  const std::string content = sample(5000, 4);
  hvda::test::writeFile(dir + "/content.bin", content);
  std::string out;
  // The steps are chained, so one failing openssl call fails the whole command. The same key is
  // exported in two encodings, and a second, unrelated key supplies the case of a signature by
  // someone else.
  ASSERT_EQ(0, hvda::test::runCommand("cd " + dir +
                                          " && openssl genrsa -out key.pem 1024 2>/dev/null"
                                          " && openssl rsa -in key.pem -pubout -outform DER -out spki.der 2>/dev/null"
                                          " && openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out pkcs1.der"
                                          " 2>/dev/null"
                                          " && openssl dgst -sha1 -sign key.pem -out sig.bin content.bin"
                                          " && openssl genrsa -out other.pem 1024 2>/dev/null"
                                          " && openssl rsa -in other.pem -pubout -outform DER -out other.der 2>/dev/null",
                                      &out))
      << out;
  const std::string signature = hvda::test::readFile(dir + "/sig.bin");
  // A 1024-bit key signs with 128 bytes, the length that signedDocument writes into its headers.
  ASSERT_EQ(128u, signature.size());
  const std::string spki = hvda::test::readFile(dir + "/spki.der");
  const std::string pkcs1 = hvda::test::readFile(dir + "/pkcs1.der");
  const std::string other = hvda::test::readFile(dir + "/other.der");
  const std::string garbage = "not a key";

  std::string changedContent = content;
  // One flipped bit must be enough to break the signature, here in the content and below in the
  // signature itself.
  changedContent[100] ^= 1;
  std::string changedSignature = signature;
  changedSignature[5] ^= 1;
  struct Case {
    const char* name;
    std::string content, signature;
    // A null pointer means that no key is offered. Like an unparsable key this ends in
    // QMDOC_ERR_INVALIDPKEY, distinct from a signature that was checked and does not match.
    const std::string* publicKey;
    int expected;
  } cases[] = {
      {"SubjectPublicKeyInfo", content, signature, &spki, QMDOC_ERR_NOERROR},
      {"PKCS#1 RSAPublicKey", content, signature, &pkcs1, QMDOC_ERR_NOERROR},
      {"changed content byte", changedContent, signature, &spki, QMDOC_ERR_WRONGCHECKSUM},
      {"changed signature byte", content, changedSignature, &spki, QMDOC_ERR_WRONGCHECKSUM},
      {"another key", content, signature, &other, QMDOC_ERR_WRONGCHECKSUM},
      {"unparsable key", content, signature, &garbage, QMDOC_ERR_INVALIDPKEY},
      {"no public key", content, signature, nullptr, QMDOC_ERR_INVALIDPKEY},
  };
  for (const auto& c : cases)
    for (bool binary : {false, true})
      for (bool deflated : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << (binary ? " binary" : " text") << (deflated ? " deflated" : ""));
        std::string doc = signedDocument(c.content, c.signature, binary, deflated);
        Decoded d = decodeBuffer(doc, "", c.publicKey);
        EXPECT_EQ(c.expected, d.result) << qmdoc_errorName(d.result);
        if (c.expected == QMDOC_ERR_NOERROR) {
          // EXPECT_TRUE keeps 5000 bytes of partly binary content out of the failure message.
          EXPECT_TRUE(d.content == content);
        }
      }
  // A key record whose public-key flag is set does not verify.
  struct FlagLookup {
    const std::string* key;
    static int fn(void* ctx, QMDocKeyRecord* r) {
      auto* f = static_cast<FlagLookup*>(ctx);
      r->keyLength = 0;
      r->publicKeyLength = static_cast<int32_t>(f->key->size());
      // The same key bytes verify in the first row of the table, so the flag set below is what
      // makes the difference.
      memcpy(r->publicKey, f->key->data(), f->key->size());
      r->publicKeyFlag = 1;
      return QMDOC_ERR_NOERROR;
    }
  } flag{&spki};
  PieceSource s;
  s.data = signedDocument(content, signature, true, false);
  s.chunk = 1 << 20;
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  // Opening succeeds even though the key can't be used; the refusal comes only when the trailer is
  // checked at the end of the data.
  ASSERT_EQ(QMDOC_ERR_NOERROR, qmdoc_decode(&s, PieceSource::fn, &entry, &entryFn, &flag, FlagLookup::fn));
  std::string got;
  unsigned char buf[4096];
  int n;
  while ((n = entryFn(entry, buf, sizeof buf, QMDOC_MODE_DATA)) > 0) got.append(reinterpret_cast<char*>(buf), n);
  // The loop stops at the first result that is not positive, so n still holds the code that ended
  // the reading. A caller has to look at it before relying on the content already received.
  EXPECT_EQ(QMDOC_ERR_INVALIDPKEY, n);
  EXPECT_TRUE(got == content) << "all the content comes before the failure";
  // The entry still has to be closed after a failed read.
  entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
}

}  // namespace
