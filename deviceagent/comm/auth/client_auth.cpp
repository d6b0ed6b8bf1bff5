#include "comm/auth/client_auth.h"

CclientAuth& CclientAuth::getInstance() {
  // Never destroyed: transfers on other threads may still ask at exit.
  static CclientAuth* instance = new CclientAuth();
  return *instance;
}

void CclientAuth::setAuthPrincipals(const CAuthPrincipals& principals) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_principals = principals;
}

CAuthPrincipals CclientAuth::getAuthPrincipals() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_principals;
}
