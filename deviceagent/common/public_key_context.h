// The crypto library's RSA key context with the key of one certificate, for
// encrypting with it. The key context lives from construction to destruction.
#pragma once

#include "common/crypto_library.h"

class PublicKeyContext {
 public:
  // Binds the library and makes the key context: "unable to initialize
  // Ferrolith library" (or a binding failure's text).
  PublicKeyContext();
  ~PublicKeyContext();
  PublicKeyContext(const PublicKeyContext&) = delete;
  PublicKeyContext& operator=(const PublicKeyContext&) = delete;

  // Sets the RSA key of the certificate given as Base64 text; the output size
  // becomes its modulus length in bytes (unchanged on failure). Every text of
  // CertificateContext, PublicKey and AsymetricKey, and "unable to set rsa key to
  // Ferrolith", "uninitialized public key context".
  void setPublicKey(const char* encodedCertificate);

  // Encrypts the input into the output blob (its length in, the bytes written
  // out, also its new length); returns that length: "unable to encrypt data",
  // "uninitialized public key context".
  DWORD encrypt(const DataBlob& input, DataBlob& output);

  DWORD getOutputSize() const { return m_outputSize; }

 private:
  FERRO_CONTEXT m_keyContext = 0;
  CryptoLibrary m_library;
  DWORD m_outputSize = 0;
};
