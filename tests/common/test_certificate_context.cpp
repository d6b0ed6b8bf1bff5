#include "common/certificate_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/asymetric_key.h"
#include "common/public_key.h"
#include "common/public_key_context.h"
#include "common/stelvane_log.h"
#include "support/test_certificates.h"
#include "support/test_env.h"

namespace {

using hvda::test::ByteVector;

template <typename F>
std::string thrownText(F&& operation) {
  try {
    operation();
  } catch (const FerrolithException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// The log opens only when the agent's key opens with full access.
void enableLog() {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
}

// The scopes of the "Trace" records in the log, in order.
std::vector<std::string> traceScopes() {
  std::vector<std::string> scopes;
  std::string path = hvda::test::machineRoot() + "/Logs/hvda.log";
  if (!std::filesystem::exists(path)) return scopes;
  std::string text = hvda::test::readFile(path);
  const std::string marker = "INFO  - Trace (";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t start = at + marker.size();
    scopes.push_back(text.substr(start, text.find(')', start) - start));
  }
  return scopes;
}

struct OpensslCertificate {
  std::string folder;
  std::string text;  // Base64 of the DER
};

// A certificate and key made by the openssl command line.
OpensslCertificate opensslCertificate(int bits) {
  OpensslCertificate out;
  out.folder = hvda::test::makeTempDir("cert");
  std::string command = "cd '" + out.folder + "' && openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                        " -nodes -keyout key.pem -out cert.pem -subj /CN=hvda-test -days 2 2>/dev/null";
  EXPECT_EQ(0, hvda::test::runCommand(command));
  out.text = hvda::test::pemBody(hvda::test::readFile(out.folder + "/cert.pem"));
  return out;
}

}  // namespace

TEST(PublicKeyContext, EncryptionDecryptsWithOpensslAndThePrivateKey) {
  OpensslCertificate certificate = opensslCertificate(2048);
  ASSERT_FALSE(certificate.text.empty());
  PublicKeyContext context;
  EXPECT_EQ(0u, context.getOutputSize());
  context.setPublicKey(certificate.text.c_str());
  ASSERT_EQ(256u, context.getOutputSize());

  for (int round = 0; round < 2; ++round) {
    DataBlob secret(32);
    for (DWORD i = 0; i < 32; ++i) secret.data()[i] = static_cast<BYTE>(i * 13 + round);
    DataBlob output(context.getOutputSize());
    ASSERT_EQ(256u, context.encrypt(secret, output));
    std::string cipher(reinterpret_cast<const char*>(output.data()), output.length());
    hvda::test::writeFile(certificate.folder + "/cipher.bin", cipher);
    std::string command = "cd '" + certificate.folder +
                          "' && openssl pkeyutl -decrypt -inkey key.pem -in cipher.bin -out plain.bin"
                          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";
    ASSERT_EQ(0, hvda::test::runCommand(command));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data()), 32),
              hvda::test::readFile(certificate.folder + "/plain.bin"));
  }

  // An output blob shorter than the key is refused.
  DataBlob shortOutput(255);
  EXPECT_EQ("unable to encrypt data", thrownText([&] { context.encrypt(DataBlob(32), shortOutput); }));
  // So is an input too long for OAEP with SHA-256 (256 - 66 bytes at most).
  DataBlob output(256);
  EXPECT_EQ("unable to encrypt data", thrownText([&] { context.encrypt(DataBlob(191), output); }));
  EXPECT_EQ(256u, context.encrypt(DataBlob(190), output));
}

TEST(PublicKeyContext, KeyLimitsAndCertificateErrors) {
  EVP_PKEY* ec = hvda::test::ecKey();
  std::string ecText = hvda::test::base64Of(hvda::test::certificateDer(ec));
  EVP_PKEY_free(ec);
  std::string notCertificate = hvda::test::base64Of(ByteVector{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: accepted
    DWORD outputSize;
  } cases[] = {
      {"1024 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(1024)), nullptr, 128},
      {"2048 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(2048)), nullptr, 256},
      {"4096 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(4096)), nullptr, 512},
      {"4104 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(4104)), "invalid public key in certificate", 0},
      {"8192 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(8192)), "invalid public key in certificate", 0},
      {"2047 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(2047)), "invalid public key in certificate", 0},
      {"4095 bits", hvda::test::rsaCertificateText(hvda::test::modulusOfBits(4095)), "invalid public key in certificate", 0},
      {"EC key", ecText, "unable to decode public key data", 0},
      {"empty", "", "invalid argument - empty encoded certificate string", 0},
      {"not Base64", "#### not base64 ####", "failed to decode certificate string", 0},
      {"not a certificate", notCertificate, "unable to create certificate context", 0},
  };
  for (const auto& c : cases) {
    PublicKeyContext context;
    // A failure leaves the output size of the key set before.
    context.setPublicKey(cases[0].text.c_str());
    if (c.error == nullptr) {
      context.setPublicKey(c.text.c_str());
      EXPECT_EQ(c.outputSize, context.getOutputSize()) << c.name;
      DataBlob output(context.getOutputSize());
      EXPECT_EQ(c.outputSize, context.encrypt(DataBlob(32), output)) << c.name;
    } else {
      EXPECT_EQ(c.error, thrownText([&] { context.setPublicKey(c.text.c_str()); })) << c.name;
      EXPECT_EQ(128u, context.getOutputSize()) << c.name;
    }
  }
  EXPECT_EQ("invalid argument - empty encoded certificate string",
            thrownText([] { CertificateContext certificate(nullptr); }));
}

TEST(AsymetricKey, RecordLayout) {
  // Blob bytes 01 02 ... FF, least significant first: the number FF FE ... 01.
  ByteVector bigEndian(255);
  for (size_t i = 0; i < bigEndian.size(); ++i) bigEndian[i] = static_cast<uint8_t>(255 - i);
  std::string text = hvda::test::rsaCertificateText(bigEndian, 65537);
  CertificateContext certificate(text.c_str());
  PublicKey key(certificate);
  EXPECT_EQ(2040u, key.getModulusLength());
  EXPECT_EQ(65537u, key.getPublicExponent());
  for (DWORD i = 0; i < 255; ++i) ASSERT_EQ(i + 1, key.getModulus()[i]) << i;

  AsymetricKey record(key);
  const BYTE* raw = reinterpret_cast<const BYTE*>(record.get());
  auto word = [&](size_t offset) {
    return static_cast<DWORD>(raw[offset]) | static_cast<DWORD>(raw[offset + 1]) << 8 |
           static_cast<DWORD>(raw[offset + 2]) << 16 | static_cast<DWORD>(raw[offset + 3]) << 24;
  };
  EXPECT_EQ(1u, word(0));
  for (size_t i = 0; i < 255; ++i) ASSERT_EQ(255 - i, raw[4 + i]) << i;
  for (size_t i = 255; i < 512; ++i) ASSERT_EQ(0, raw[4 + i]) << i;
  EXPECT_EQ(2040u, word(516));
  EXPECT_EQ((ByteVector{0x00, 0x01, 0x00, 0x01}), ByteVector(raw + 520, raw + 524));
  for (size_t i = 524; i < 1032; ++i) ASSERT_EQ(0, raw[i]) << i;
  EXPECT_EQ(32u, word(1032));
  for (size_t i = 1036; i < FERRO_RSA_KEY_SIZE; ++i) ASSERT_EQ(0, raw[i]) << i;
}

TEST(AsymetricKey, ByteReversal) {
  struct Case {
    ByteVector in;
    ByteVector out;
  } cases[] = {
      {{}, {}}, {{7}, {7}}, {{1, 2}, {2, 1}}, {{1, 2, 3}, {3, 2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}},
  };
  for (auto c : cases) {
    reverseBytes(c.in.data(), static_cast<DWORD>(c.in.size()));
    EXPECT_EQ(c.out, c.in);
  }
}

TEST(PublicKeyContext, TraceRecordsOfEveryConstructorAndDestructor) {
  enableLog();
  ByteVector modulus = hvda::test::modulusOfBits(2048);
  std::string good = hvda::test::rsaCertificateText(modulus);
  std::string tooLarge = hvda::test::rsaCertificateText(hvda::test::modulusOfBits(8192));
  {
    PublicKeyContext context;
    context.setPublicKey(good.c_str());
    EXPECT_EQ("invalid public key in certificate", thrownText([&] { context.setPublicKey(tooLarge.c_str()); }));
  }
  std::vector<std::string> expected = {
      "CertificateContext::CertificateContext", "PublicKey::PublicKey",
      "AsymetricKey::AsymetricKey",             "AsymetricKey::~AsymetricKey",
      "PublicKey::~PublicKey",                  "CertificateContext::~CertificateContext",
      // The refused key: its certificate is built and released; the key never was.
      "CertificateContext::CertificateContext", "CertificateContext::~CertificateContext",
  };
  EXPECT_EQ(expected, traceScopes());

  // No key material in the log: neither the modulus nor the certificate text.
  std::string log = hvda::test::readFile(hvda::test::machineRoot() + "/Logs/hvda.log");
  static const char kDigits[] = "0123456789abcdef";
  std::string modulusHex;
  for (size_t i = 0; i < 16; ++i) {
    modulusHex.push_back(kDigits[modulus[i] >> 4]);
    modulusHex.push_back(kDigits[modulus[i] & 15]);
  }
  EXPECT_EQ(std::string::npos, log.find(modulusHex));
  EXPECT_EQ(std::string::npos, log.find(good.substr(0, 40)));
}

// Threads each with their own context, encrypting at once; every cipher text
// decrypts with the private key.
TEST(PublicKeyContext, ManyThreadsEncryptAtOnce) {
  OpensslCertificate certificate = opensslCertificate(2048);
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::string> ciphers(kThreads * kRounds);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        PublicKeyContext context;
        context.setPublicKey(certificate.text.c_str());
        for (int r = 0; r < kRounds; ++r) {
          DataBlob input(32);
          std::memset(input.data(), 'a' + t, 32);
          DataBlob output(context.getOutputSize());
          context.encrypt(input, output);
          ciphers[t * kRounds + r].assign(reinterpret_cast<const char*>(output.data()), output.length());
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(0, failed.load());
  for (int t = 0; t < kThreads; ++t) {
    // One decryption per thread is enough to show its key and padding were right.
    hvda::test::writeFile(certificate.folder + "/c.bin", ciphers[t * kRounds + kRounds - 1]);
    ASSERT_EQ(0, hvda::test::runCommand("cd '" + certificate.folder +
                                        "' && openssl pkeyutl -decrypt -inkey key.pem -in c.bin -out p.bin"
                                        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                                        " -pkeyopt rsa_mgf1_md:sha256"));
    EXPECT_EQ(std::string(32, static_cast<char>('a' + t)), hvda::test::readFile(certificate.folder + "/p.bin"));
  }
}
