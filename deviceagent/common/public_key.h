// The RSA public key of a certificate, decoded into the CryptoAPI public-key
// blob: PUBLICKEYSTRUC, then magic, modulus length in bits and public exponent
// (32-bit little-endian each), then the modulus, least significant byte first.
#pragma once

#include "common/certificate_context.h"

class PublicKey {
 public:
  // Keys above this many bits, or not a whole number of bytes, are refused.
  static constexpr DWORD kMaxModulusBits = 4096;

  // "uninitialized certificate context", "unable to decode public key data",
  // "invalid public key in certificate".
  explicit PublicKey(const CertificateContext& certificate);
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // Each "uninitialized public key" without a key.
  DWORD getModulusLength() const;  // bits
  DWORD getPublicExponent() const;
  const BYTE* getModulus() const;  // getModulusLength() / 8 bytes, least significant first

 private:
  void check() const;

  BYTE* m_block = nullptr;  // from CryptDecodeObjectEx, released with LocalFree
  DWORD m_size = 0;
};
