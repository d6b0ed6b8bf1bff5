// Certificates made in-process with OpenSSL for the CryptoAPI and public-key
// tests: any subject key (RSA keys of any modulus, which need no primes since
// nothing decrypts with them, or EC keys), signed by a throw-away EC key.
// Header-only; the test binary links OpenSSL::Crypto.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hvda::test {

using ByteVector = std::vector<uint8_t>;

// An RSA public key with the given modulus (most significant byte first).
inline EVP_PKEY* rsaPublicKeyOf(const ByteVector& modulus, unsigned long exponent = 65537) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* factory = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(factory) != 1 || EVP_PKEY_fromdata(factory, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(factory);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(n);
  BN_free(e);
  if (key == nullptr) throw std::runtime_error("test RSA key");
  return key;
}

// An odd modulus of exactly `bits` bits (most significant byte first).
inline ByteVector modulusOfBits(unsigned bits) {
  ByteVector out((bits + 7) / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x5A + i * 7);
  unsigned topBits = bits % 8 == 0 ? 8 : bits % 8;
  out[0] = static_cast<uint8_t>((out[0] | 0x80) >> (8 - topBits));
  out[0] |= static_cast<uint8_t>(1u << (topBits - 1));
  out.back() |= 1;
  return out;
}

inline EVP_PKEY* ecKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test EC key");
  return key;
}

// The DER of a certificate for the subject key, serial number and validity.
inline ByteVector certificateDer(EVP_PKEY* subjectKey, long serial = 1, long validSeconds = 86400) {
  EVP_PKEY* signer = ecKey();
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), validSeconds);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hvda test"), -1, -1,
                             0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, subjectKey);
  X509_sign(certificate, signer, EVP_sha256());
  int length = i2d_X509(certificate, nullptr);
  ByteVector out(length > 0 ? static_cast<size_t>(length) : 0);
  unsigned char* cursor = out.data();
  i2d_X509(certificate, &cursor);
  X509_free(certificate);
  EVP_PKEY_free(signer);
  if (out.empty()) throw std::runtime_error("test certificate");
  return out;
}

inline std::string base64Of(const ByteVector& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// The Base64 text of a certificate whose RSA key has this modulus.
inline std::string rsaCertificateText(const ByteVector& modulus, unsigned long exponent = 65537) {
  EVP_PKEY* key = rsaPublicKeyOf(modulus, exponent);
  std::string text = base64Of(certificateDer(key));
  EVP_PKEY_free(key);
  return text;
}

// The Base64 body of a PEM file's first block (the lines between its markers).
inline std::string pemBody(const std::string& pem) {
  std::string out;
  size_t start = pem.find('\n', pem.find("-----BEGIN"));
  size_t end = pem.find("-----END");
  if (start == std::string::npos || end == std::string::npos) return out;
  for (size_t i = start; i < end; ++i) {
    if (pem[i] != '\n' && pem[i] != '\r') out.push_back(pem[i]);
  }
  return out;
}

}  // namespace hvda::test
