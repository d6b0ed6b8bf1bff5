#include "common/public_key.h"

#include <stdexcept>

#include "common/crypto_library.h"
#include "common/stelvane_log.h"

namespace {

constexpr DWORD kHeaderSize = sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY);

DWORD readWord(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
         static_cast<DWORD>(bytes[3]) << 24;
}

}  // namespace

PublicKey::PublicKey(const CertificateContext& certificate) {
  const BYTE* keyData = certificate.getPublicKeyData();
  DWORD keyLength = certificate.getPublicKeyLength();
  void* block = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, keyData, keyLength,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size) ||
      block == nullptr) {
    throw FerrolithException("unable to decode public key data");
  }
  m_block = static_cast<BYTE*>(block);
  m_size = size;
  DWORD bits = size >= kHeaderSize ? readWord(m_block + sizeof(PUBLICKEYSTRUC) + 4) : 0;
  // The block must also hold the modulus its header announces.
  if (size < kHeaderSize || bits > kMaxModulusBits || bits % 8 != 0 || size < kHeaderSize + bits / 8) {
    LocalFree(m_block);
    m_block = nullptr;
    throw FerrolithException("invalid public key in certificate");
  }
  log("PublicKey::PublicKey", LOG_INFO, L"Trace");
}

PublicKey::~PublicKey() {
  if (m_block != nullptr) LocalFree(m_block);
  log("PublicKey::~PublicKey", LOG_INFO, L"Trace");
}

void PublicKey::check() const {
  if (m_block == nullptr) throw FerrolithException("uninitialized public key");
}

DWORD PublicKey::getModulusLength() const {
  check();
  return readWord(m_block + sizeof(PUBLICKEYSTRUC) + 4);
}

DWORD PublicKey::getPublicExponent() const {
  check();
  return readWord(m_block + sizeof(PUBLICKEYSTRUC) + 8);
}

const BYTE* PublicKey::getModulus() const {
  check();
  return m_block + kHeaderSize;
}
