// A certificate, given as the Base64 text of its DER form, held as a CryptoAPI
// certificate context.
#pragma once

#include "platform/win32.h"

class CertificateContext {
 public:
  // "invalid argument - empty encoded certificate string", "Failed to allocate
  // data blob memory", "failed to decode certificate string", "unable to create
  // certificate context".
  explicit CertificateContext(const char* encodedCertificate);
  ~CertificateContext();
  CertificateContext(const CertificateContext&) = delete;
  CertificateContext& operator=(const CertificateContext&) = delete;

  // The subject public key's bytes (for RSA, the DER RSAPublicKey) and their
  // length: "uninitialized certificate context" without a context.
  const BYTE* getPublicKeyData() const;
  DWORD getPublicKeyLength() const;
  PCCERT_CONTEXT get() const { return m_context; }

 private:
  PCCERT_CONTEXT m_context = nullptr;
};
