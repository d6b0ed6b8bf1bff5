// The process-wide client authentication. This holds the principal list that
// the last read server list delivered; the transport asks it for the list and
// for the header of requests to servers that ask for Kerberos.
#pragma once

#include <mutex>
#include <string>

#include "comm/auth/auth_principals.h"

class CclientAuth {
 public:
  static CclientAuth& getInstance();

  void setAuthPrincipals(const CAuthPrincipals& principals);
  CAuthPrincipals getAuthPrincipals();

  // The header line for `authType` ("NONE", "USER", "DEVICE", "BOTH"), given the
  // server's last WWW-Authenticate value (empty when none); 0 or an 8000x code.
  // An empty `header` with 0 means no header is needed.
  int getAuthHeader(const std::wstring& authType, const std::string& serverHeader, std::string& header,
                    bool skipPurge = false);

 private:
  CclientAuth() = default;

  std::mutex m_lock;
  CAuthPrincipals m_principals;
};
