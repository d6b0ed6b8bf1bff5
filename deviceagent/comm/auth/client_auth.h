// The process-wide client authentication. This holds the principal list that
// the last read server list delivered; the transport asks it for the list.
#pragma once

#include <mutex>

#include "comm/auth/auth_principals.h"

class CclientAuth {
 public:
  static CclientAuth& getInstance();

  void setAuthPrincipals(const CAuthPrincipals& principals);
  CAuthPrincipals getAuthPrincipals();

 private:
  CclientAuth() = default;

  std::mutex m_lock;
  CAuthPrincipals m_principals;
};
