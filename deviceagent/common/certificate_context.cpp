#include "common/certificate_context.h"

#include <cstring>
#include <stdexcept>

#include "common/blob.h"
#include "common/crypto_library.h"
#include "common/stelvane_log.h"

CertificateContext::CertificateContext(const char* encodedCertificate) {
  if (encodedCertificate == nullptr || encodedCertificate[0] == '\0') {
    throw FerrolithException("invalid argument - empty encoded certificate string");
  }
  DWORD textLength = static_cast<DWORD>(std::strlen(encodedCertificate));
  // The decoded form is shorter than its text; the blob wipes it on every path.
  DataBlob decoded(textLength);
  DWORD decodedLength = decoded.length();
  if (FAILED(g_Base64Decode(encodedCertificate, textLength, decoded.data(), &decodedLength))) {
    throw FerrolithException("failed to decode certificate string");
  }
  decoded.setLength(decodedLength);
  m_context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, decoded.data(), decoded.length());
  if (m_context == nullptr) throw FerrolithException("unable to create certificate context");
  log("CertificateContext::CertificateContext", LOG_INFO, L"Trace");
}

CertificateContext::~CertificateContext() {
  if (m_context != nullptr) CertFreeCertificateContext(m_context);
  log("CertificateContext::~CertificateContext", LOG_INFO, L"Trace");
}

const BYTE* CertificateContext::getPublicKeyData() const {
  if (m_context == nullptr) throw FerrolithException("uninitialized certificate context");
  return m_context->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData;
}

DWORD CertificateContext::getPublicKeyLength() const {
  if (m_context == nullptr) throw FerrolithException("uninitialized certificate context");
  return m_context->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData;
}
