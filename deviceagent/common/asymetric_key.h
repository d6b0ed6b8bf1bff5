// A public key in the record the crypto library takes (FERRO_RSA_KEY): numbers
// most significant byte first, exponent length 32 bits, key kind 1.
#pragma once

#include "common/public_key.h"
#include "platform/maker/ferrolith.h"

// Swaps the first and last bytes and moves inwards.
void reverseBytes(BYTE* bytes, DWORD length);

class AsymetricKey {
 public:
  // "uninitialized public key" for a key without its block.
  explicit AsymetricKey(const PublicKey& key);
  ~AsymetricKey();
  AsymetricKey(const AsymetricKey&) = delete;
  AsymetricKey& operator=(const AsymetricKey&) = delete;

  const FERRO_RSA_KEY* get() const { return &m_record; }

 private:
  FERRO_RSA_KEY m_record;
};
