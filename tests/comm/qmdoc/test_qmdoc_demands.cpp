// What a decoder's caller can demand of a document (a cipher, a signature) and
// the bound on what a document may inflate to.
#include <gtest/gtest.h>

#include <string>

#include "qmdoc_test_util.h"
#include "support/signed_qmdoc.h"
#include "support/test_env.h"

using namespace qmdoctest;

namespace {

// Twenty bytes long. It enciphers one document below and is handed to each decode in the first
// test, so the rows without a cipher also show that an unneeded key does no harm.
const std::string kKey = "0123456789abcdefghij";

// Three documents of the same content go through one table: plain, enciphered and signed. The
// decoder compares what a document's header names with what the options demand, so a mismatch is
// an error even where the document would decode without the demand.
TEST(QmdocDemands, CipherAndSignatureWhereTheCallerDemandsThem) {
  const std::string content = "<policy>the content</policy>";
  // The SHA-1 checksum is there on purpose. It is a checksum without a key, so the row that
  // demands a signature must refuse it, although it matches the content.
  const std::string plain = encode(content, QMDOC_FLAG_BINARY, keyRecord(""), 4, QMDOC_CIPHER_NONE,
                                   QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_SHA1).doc;
  const std::string ciphered = encode(content, QMDOC_FLAG_BINARY, keyRecord(kKey), 4, QMDOC_CIPHER_ARCFOUR,
                                      QMDOC_COMPRESS_DEFLATE, QMDOC_CHECKSUM_SHA1).doc;
  const hvda::test::SignedQmdoc signedDoc = hvda::test::signedQmdoc(content);
  const std::string* noKey = nullptr;
  struct Case {
    const char* name;
    // A reference, so the strings above must outlive the table.
    const std::string& doc;
    const std::string* publicKey;
    // A bit set. With both bits on the signed document the signature demand is met and the cipher
    // demand is not, so the row expects QMDOC_ERR_UNKNOWNCIPHER.
    int demands;
    int expected;
    int cipher, checksum;  // what the decoder reports
  } cases[] = {
      {"plain, nothing demanded", plain, noKey, 0, QMDOC_ERR_NOERROR, QMDOC_CIPHER_NONE, QMDOC_CHECKSUM_SHA1},
      {"plain, cipher demanded", plain, noKey, QMDOC_DEMAND_CIPHER, QMDOC_ERR_UNKNOWNCIPHER, QMDOC_CIPHER_NONE,
       QMDOC_CHECKSUM_SHA1},
      {"plain, signature demanded", plain, noKey, QMDOC_DEMAND_SIGNATURE, QMDOC_ERR_UNKNOWNCHECKSUM,
       QMDOC_CIPHER_NONE, QMDOC_CHECKSUM_SHA1},
      {"ciphered, cipher demanded", ciphered, noKey, QMDOC_DEMAND_CIPHER, QMDOC_ERR_NOERROR, QMDOC_CIPHER_ARCFOUR,
       QMDOC_CHECKSUM_SHA1},
      {"ciphered, signature demanded", ciphered, noKey, QMDOC_DEMAND_SIGNATURE, QMDOC_ERR_UNKNOWNCHECKSUM,
       QMDOC_CIPHER_ARCFOUR, QMDOC_CHECKSUM_SHA1},
      {"signed, signature demanded", signedDoc.doc, &signedDoc.publicKey, QMDOC_DEMAND_SIGNATURE, QMDOC_ERR_NOERROR,
       QMDOC_CIPHER_NONE, QMDOC_CHECKSUM_RSA_SHA1_PKCS1},
      {"signed, nothing demanded", signedDoc.doc, &signedDoc.publicKey, 0, QMDOC_ERR_NOERROR, QMDOC_CIPHER_NONE,
       QMDOC_CHECKSUM_RSA_SHA1_PKCS1},
      {"signed, both demanded", signedDoc.doc, &signedDoc.publicKey, QMDOC_DEMAND_CIPHER | QMDOC_DEMAND_SIGNATURE,
       QMDOC_ERR_UNKNOWNCIPHER, QMDOC_CIPHER_NONE, QMDOC_CHECKSUM_RSA_SHA1_PKCS1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QMDocDecodeOptions options{};
    options.demands = c.demands;
    // Rows that end in an error still expect the real cipher and checksum. Starting from -7, a
    // field that the decoder leaves alone shows up, where the zero from the braces could pass for
    // a reported value.
    options.cipher = options.checksum = -7;
    Decoded d = decodeBuffer(c.doc, kKey, c.publicKey, &options);
    EXPECT_EQ(c.expected, d.result) << qmdoc_errorName(d.result);
    EXPECT_EQ(c.cipher, options.cipher);
    EXPECT_EQ(c.checksum, options.checksum);
    if (c.expected == QMDOC_ERR_NOERROR) {
      EXPECT_EQ(content, d.content);
    }
  }
}

// A deflate stream of zeros from Python's zlib, as a QMDOC document without
// cipher or checksum.
std::string zerosDocument(long long size) {
  std::string hex;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string. The stream travels as hex so that its bytes pass through standard output unchanged.
  EXPECT_EQ(0, hvda::test::runCommand("python3 -c \"import sys,zlib; sys.stdout.write(zlib.compress(bytes(" +
                                          std::to_string(size) + "), 9).hex())\"",
                                      &hex));
  std::string body;
  // Two digits make one byte: "78da" becomes 0x78, 0xDA. The condition i + 1 < size keeps substr
  // on whole pairs.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "QMDOC/1.0\nCipher-Scheme:none\nKey-Setup:sha1/chain\nCompression:deflate\n\n" + body;
}

TEST(QmdocDemands, InflatedOutputIsBounded) {
  const std::string mebibyte = zerosDocument(1 << 20);
  struct Case {
    // The bound includes its own value: 1048576 bytes pass a limit of 1048576 and fail one of
    // 1048575. A limit of 0 does not forbid output, since the full mebibyte still comes through.
    long long limit;
    int expected;
  } cases[] = {{(1 << 20) - 1, QMDOC_ERR_DECOMPRESSFAILURE}, {1 << 20, QMDOC_ERR_NOERROR}, {0, QMDOC_ERR_NOERROR}};
  for (const auto& c : cases) {
    QMDocDecodeOptions options{};
    options.outputLimit = c.limit;
    Decoded d = decodeBuffer(mebibyte, "", nullptr, &options);
    EXPECT_EQ(c.expected, d.result) << c.limit << ": " << qmdoc_errorName(d.result);
    if (c.expected == QMDOC_ERR_NOERROR) {
      EXPECT_EQ(std::string(1 << 20, '\0'), d.content);
    }
  }

  // A bomb of a few hundred kilobytes that would inflate to 256 MiB stops at
  // the default bound, through the plain decoder too.
  const std::string bomb = zerosDocument(256LL << 20);
  // Keeps the case honest: the input must stay small, under 524288 bytes, against 268435456 bytes
  // of output, so that only a bound on the output can stop it.
  ASSERT_LT(bomb.size(), 512u * 1024);
  EXPECT_EQ(QMDOC_ERR_DECOMPRESSFAILURE, decodeBuffer(bomb, "").result);
}

}  // namespace
