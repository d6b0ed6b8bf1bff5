#include "common/public_key_context.h"

#include <stdexcept>

#include "common/asymetric_key.h"

PublicKeyContext::PublicKeyContext() { m_library.initKeyContext(&m_keyContext); }

PublicKeyContext::~PublicKeyContext() {
  if (m_keyContext != 0) m_library.releaseKeyContext(m_keyContext);
}

void PublicKeyContext::setPublicKey(const char* encodedCertificate) {
  if (m_keyContext == 0) throw FerrolithException("uninitialized public key context");
  // Destroyed in reverse order on every path, each with its trace record.
  CertificateContext certificate(encodedCertificate);
  PublicKey key(certificate);
  AsymetricKey record(key);
  m_library.setRsaKey(m_keyContext, record.get());
  m_outputSize = key.getModulusLength() / 8;
}

DWORD PublicKeyContext::encrypt(const DataBlob& input, DataBlob& output) {
  if (m_keyContext == 0) throw FerrolithException("uninitialized public key context");
  return m_library.encrypt(m_keyContext, input, output);
}
