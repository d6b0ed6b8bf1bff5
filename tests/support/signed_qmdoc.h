// A QMDOC document signed by the openssl command line with a key made for it,
// and that key's public half (DER), for the signature checks. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"

namespace hvda::test {

struct SignedQmdoc {
  std::string doc;
  std::string publicKey;
};

inline SignedQmdoc signedQmdoc(const std::string& content) {
  const std::string dir = makeTempDir("qmdocsig");
  writeFile(dir + "/content.bin", content);
  std::string out;
  EXPECT_EQ(0, runCommand("cd " + dir +
                              " && openssl genrsa -out key.pem 1024 2>/dev/null"
                              " && openssl rsa -in key.pem -pubout -outform DER -out spki.der 2>/dev/null"
                              " && openssl dgst -sha1 -sign key.pem -out sig.bin content.bin",
                          &out))
      << out;
  SignedQmdoc s;
  s.publicKey = readFile(dir + "/spki.der");
  s.doc = "QMDOC/1.0\nChecksum-Type:rsa_sha1_pkcs1\nChecksum-Length:128\nCipher-Scheme:none\nKey-Setup:sha1/chain\n\n" +
          content + readFile(dir + "/sig.bin");
  return s;
}

}  // namespace hvda::test
