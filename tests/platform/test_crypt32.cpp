#include "platform/crypt32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_certificates.h"
#include "support/test_env.h"

namespace {

using hvda::test::ByteVector;

ByteVector bytesOf(const std::string& text) { return ByteVector(text.begin(), text.end()); }

ByteVector fromHex(std::string hex) {
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  ByteVector out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string valueAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  return at == std::string::npos ? std::string() : text.substr(at + prefix.size());
}

DWORD word(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
         static_cast<DWORD>(bytes[3]) << 24;
}

// A 2048-bit certificate made by the openssl command line, with the facts the
// command line reports about it.
struct OpensslFacts {
  ByteVector der;
  ByteVector rsaPublicKeyDer;  // PKCS#1 RSAPublicKey
  ByteVector modulus;          // most significant first
  ByteVector serial;           // most significant first
};

OpensslFacts opensslFacts() {
  OpensslFacts facts;
  std::string folder = hvda::test::makeTempDir("crypt32");
  std::string cd = "cd '" + folder + "' && ";
  EXPECT_EQ(0, hvda::test::runCommand(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                                           "-subj /CN=hvda-crypt32 -days 2 2>/dev/null"));
  EXPECT_EQ(0, hvda::test::runCommand(cd + "openssl x509 -in cert.pem -outform DER -out cert.der"));
  EXPECT_EQ(0, hvda::test::runCommand(cd + "openssl x509 -in cert.pem -noout -pubkey > pub.pem && "
                                           "openssl rsa -pubin -in pub.pem -RSAPublicKey_out -outform DER "
                                           "-out pub.der 2>/dev/null"));
  facts.der = bytesOf(hvda::test::readFile(folder + "/cert.der"));
  facts.rsaPublicKeyDer = bytesOf(hvda::test::readFile(folder + "/pub.der"));
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand(cd + "openssl x509 -in cert.pem -noout -modulus", &out));
  facts.modulus = fromHex(valueAfter(out, "Modulus="));
  EXPECT_EQ(0, hvda::test::runCommand(cd + "openssl x509 -in cert.pem -noout -serial", &out));
  facts.serial = fromHex(valueAfter(out, "serial="));
  return facts;
}

}  // namespace

TEST(Crypt32, CertificateContextFieldsMatchOpenssl) {
  OpensslFacts facts = opensslFacts();
  ASSERT_EQ(256u, facts.modulus.size());
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, facts.der.data(), static_cast<DWORD>(facts.der.size()));
  ASSERT_NE(nullptr, context);
  EXPECT_EQ(static_cast<DWORD>(X509_ASN_ENCODING), context->dwCertEncodingType);
  EXPECT_EQ(facts.der, ByteVector(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded));
  EXPECT_EQ(nullptr, context->hCertStore);

  const CERT_INFO* info = context->pCertInfo;
  EXPECT_EQ(2u, info->dwVersion);  // v3
  ByteVector serial(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
  ByteVector serialBigEndian(serial.rbegin(), serial.rend());
  // openssl prints the magnitude; a leading zero octet of the encoding is kept here.
  if (!serialBigEndian.empty() && serialBigEndian[0] == 0 && serialBigEndian.size() == facts.serial.size() + 1) {
    serialBigEndian.erase(serialBigEndian.begin());
  }
  EXPECT_EQ(facts.serial, serialBigEndian);
  EXPECT_STREQ("1.2.840.113549.1.1.11", info->SignatureAlgorithm.pszObjId);
  EXPECT_STREQ("1.2.840.113549.1.1.1", info->SubjectPublicKeyInfo.Algorithm.pszObjId);
  EXPECT_EQ((ByteVector{0x05, 0x00}), ByteVector(info->SubjectPublicKeyInfo.Algorithm.Parameters.pbData,
                                                 info->SubjectPublicKeyInfo.Algorithm.Parameters.pbData +
                                                     info->SubjectPublicKeyInfo.Algorithm.Parameters.cbData));
  const CRYPT_BIT_STRING_BLOB& key = info->SubjectPublicKeyInfo.PublicKey;
  EXPECT_EQ(facts.rsaPublicKeyDer, ByteVector(key.pbData, key.pbData + key.cbData));
  EXPECT_EQ(0u, key.cUnusedBits);
  // Self-issued: the issuer is the subject; "-days 2" apart.
  EXPECT_EQ(ByteVector(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData),
            ByteVector(info->Subject.pbData, info->Subject.pbData + info->Subject.cbData));
  uint64_t before = (static_cast<uint64_t>(info->NotBefore.dwHighDateTime) << 32) | info->NotBefore.dwLowDateTime;
  uint64_t after = (static_cast<uint64_t>(info->NotAfter.dwHighDateTime) << 32) | info->NotAfter.dwLowDateTime;
  EXPECT_EQ(2ULL * 86400 * 10000000, after - before);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t nowTicks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  EXPECT_LE(before, nowTicks + 10000000ULL * 5);
  EXPECT_GE(before + 10000000ULL * 600, nowTicks);
  EXPECT_GE(info->cExtension, 1u);  // openssl req adds key identifiers and basic constraints

  // Duplicates are references to the same context; each needs its free.
  PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context);
  EXPECT_EQ(context, duplicate);
  EXPECT_TRUE(CertFreeCertificateContext(duplicate));
  EXPECT_EQ(facts.der.size(), context->cbCertEncoded);
  EXPECT_TRUE(CertFreeCertificateContext(context));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
  EXPECT_EQ(nullptr, CertDuplicateCertificateContext(nullptr));
}

TEST(Crypt32, CertificateContextRefusesWhatIsNotACertificate) {
  EVP_PKEY* key = hvda::test::ecKey();
  ByteVector der = hvda::test::certificateDer(key, 0x0102);
  EVP_PKEY_free(key);
  ByteVector garbage = bytesOf("hello world");
  ByteVector truncated(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2));
  struct Case {
    const char* name;
    DWORD encoding;
    const ByteVector* bytes;
    DWORD length;
    HRESULT error;
  } cases[] = {
      {"no X.509 encoding", PKCS_7_ASN_ENCODING, &der, static_cast<DWORD>(der.size()), E_INVALIDARG},
      {"no bytes", X509_ASN_ENCODING, &der, 0, E_INVALIDARG},
      {"garbage", X509_ASN_ENCODING, &garbage, static_cast<DWORD>(garbage.size()), CRYPT_E_ASN1_BADTAG},
      {"truncated", X509_ASN_ENCODING, &truncated, static_cast<DWORD>(truncated.size()), CRYPT_E_ASN1_BADTAG},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CertCreateCertificateContext(c.encoding, c.bytes->data(), c.length)) << c.name;
    EXPECT_EQ(static_cast<DWORD>(c.error), GetLastError()) << c.name;
  }

  // An EC certificate is a certificate: its serial is kept least significant first.
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(nullptr, context);
  EXPECT_EQ((ByteVector{0x02, 0x01}), ByteVector(context->pCertInfo->SerialNumber.pbData,
                                                 context->pCertInfo->SerialNumber.pbData +
                                                     context->pCertInfo->SerialNumber.cbData));
  EXPECT_STREQ("1.2.840.10045.2.1", context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
  // Its key is no RSA key.
  const CRYPT_BIT_STRING_BLOB& ecKey = context->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  void* block = nullptr;
  DWORD size = 0;
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, ecKey.pbData, ecKey.cbData,
                                   CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), GetLastError());
  EXPECT_EQ(nullptr, block);
  EXPECT_TRUE(CertFreeCertificateContext(context));

  // A context not made here.
  CERT_CONTEXT foreign{};
  SetLastError(0);
  EXPECT_FALSE(CertFreeCertificateContext(&foreign));
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
}

TEST(Crypt32, RsaPublicKeyBlobLayout) {
  OpensslFacts facts = opensslFacts();
  const BYTE* encoded = facts.rsaPublicKeyDer.data();
  DWORD encodedLength = static_cast<DWORD>(facts.rsaPublicKeyDer.size());

  void* block = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, encoded, encodedLength,
                                  CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size));
  ASSERT_NE(nullptr, block);
  ASSERT_EQ(8u + 12u + 256u, size);
  const BYTE* bytes = static_cast<const BYTE*>(block);
  EXPECT_EQ((ByteVector{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00}), ByteVector(bytes, bytes + 8));
  EXPECT_EQ((ByteVector{'R', 'S', 'A', '1'}), ByteVector(bytes + 8, bytes + 12));
  EXPECT_EQ(2048u, word(bytes + 12));
  EXPECT_EQ(65537u, word(bytes + 16));
  EXPECT_EQ(ByteVector(facts.modulus.rbegin(), facts.modulus.rend()), ByteVector(bytes + 20, bytes + size));
  EXPECT_EQ(size, LocalSize(block));
  EXPECT_EQ(nullptr, LocalFree(block));

  // The size protocol without the allocation flag.
  DWORD needed = 0;
  ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, encoded, encodedLength, 0, nullptr, nullptr,
                                  &needed));
  EXPECT_EQ(size, needed);
  std::vector<BYTE> buffer(needed);
  DWORD shortLength = needed - 1;
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, encoded, encodedLength, 0, nullptr,
                                   buffer.data(), &shortLength));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(needed, shortLength);
  DWORD length = needed;
  ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, encoded, encodedLength, 0, nullptr,
                                  buffer.data(), &length));
  EXPECT_EQ(2048u, word(buffer.data() + 12));

  // A structure type without a decoder here.
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(8)), encoded,
                                   encodedLength, 0, nullptr, nullptr, &needed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(Crypt32, RsaBlobBitLengthIsTheModulusBits) {
  struct Case {
    unsigned bits;
    DWORD modulusBytes;
  } cases[] = {{2047, 256}, {2048, 256}, {1025, 129}, {8192, 1024}};
  for (const auto& c : cases) {
    EVP_PKEY* key = hvda::test::rsaPublicKeyOf(hvda::test::modulusOfBits(c.bits), 3);
    ByteVector der = hvda::test::certificateDer(key);
    EVP_PKEY_free(key);
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(nullptr, context) << c.bits;
    const CRYPT_BIT_STRING_BLOB& publicKey = context->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, publicKey.pbData, publicKey.cbData, 0,
                                    nullptr, nullptr, &size));
    std::vector<BYTE> blob(size);
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, publicKey.pbData, publicKey.cbData, 0,
                                    nullptr, blob.data(), &size));
    EXPECT_EQ(c.bits, word(blob.data() + 12)) << c.bits;
    EXPECT_EQ(3u, word(blob.data() + 16)) << c.bits;
    EXPECT_EQ(20 + c.modulusBytes, size) << c.bits;
    CertFreeCertificateContext(context);
  }
}

TEST(Crypt32, VerificationProvidersAndRandomData) {
  HCRYPTPROV provider = 0;
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  BYTE first[32] = {0};
  BYTE second[32] = {0};
  ASSERT_TRUE(CryptGenRandom(provider, sizeof(first), first));
  ASSERT_TRUE(CryptGenRandom(provider, sizeof(second), second));
  EXPECT_NE(0, memcmp(first, second, sizeof(first)));
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
  SetLastError(0);
  EXPECT_FALSE(CryptGenRandom(provider, sizeof(first), first));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
  EXPECT_FALSE(CryptReleaseContext(provider, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());

  // No key containers here.
  HCRYPTPROV other = 0;
  EXPECT_FALSE(CryptAcquireContextW(&other, L"container", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());

  hvda::platform::setCryptCallFailure("CryptAcquireContextW", static_cast<DWORD>(NTE_FAIL));
  EXPECT_FALSE(CryptAcquireContextW(&other, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(static_cast<DWORD>(NTE_FAIL), GetLastError());
  hvda::platform::setCryptCallFailure("CryptAcquireContextW", 0);
  ASSERT_TRUE(CryptAcquireContextW(&other, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptReleaseContext(other, 0));
}
