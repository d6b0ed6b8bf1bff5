#include "common/asymetric_key.h"

#include <cstring>

#include "common/crypto_library.h"
#include "common/stelvane_log.h"

void reverseBytes(BYTE* bytes, DWORD length) {
  if (length < 2) return;
  for (DWORD low = 0, high = length - 1; low < high; ++low, --high) {
    BYTE swap = bytes[low];
    bytes[low] = bytes[high];
    bytes[high] = swap;
  }
}

AsymetricKey::AsymetricKey(const PublicKey& key) {
  std::memset(&m_record, 0, sizeof(m_record));
  DWORD exponent = key.getPublicExponent();
  DWORD bits = key.getModulusLength();
  const BYTE* modulus = key.getModulus();
  m_record.exponentBits = 32;
  // The blob's exponent is a little-endian word; the record wants it big-endian.
  for (int i = 0; i < 4; ++i) m_record.exponent[i] = static_cast<BYTE>(exponent >> (8 * (3 - i)));
  m_record.modulusBits = bits;
  std::memcpy(m_record.modulus, modulus, bits / 8);
  reverseBytes(m_record.modulus, bits / 8);
  m_record.kind = FERRO_RSA_KIND_PUBLIC;
  log("AsymetricKey::AsymetricKey", LOG_INFO, L"Trace");
}

AsymetricKey::~AsymetricKey() { log("AsymetricKey::~AsymetricKey", LOG_INFO, L"Trace"); }
