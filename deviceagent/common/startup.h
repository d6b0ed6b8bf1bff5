// The process-wide objects and constants that several subsystems share: the
// locks of the push operations and the download manager, the two proxy
// resolvers, the installer object, and the constant texts of the defaults.
// Each object is made on first use and never destroyed, since threads still
// running at exit may use them; first use is thread-safe.
#pragma once

#include "comm/proxy/proxy_resolver.h"
#include "common/startup_constants.h"
#include "deployment/msi_installer.h"
#include "platform/win32.h"

namespace startup {

// The five push-operation locks, numbered 1 to 5 (the first is also taken by
// the agent core; the fifth also by the report of action status). Throws
// std::out_of_range for any other number.
CRITICAL_SECTION& pushOperationLock(int number);
CRITICAL_SECTION& downloadManagerLock();

// The resolver every server request and download uses, and the one for
// probing servers with a new CA certificate; both read "ProxiesResolveLevel"
// under the agent's key when made.
ProxyResolver& mainProxyResolver();
ProxyResolver& newCaCertProxyResolver();

CMSIInstaller& msiInstaller();

// Holds one of the process-wide locks for a scope.
class ScopedLock {
 public:
  explicit ScopedLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
  ~ScopedLock() { LeaveCriticalSection(&m_section); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CRITICAL_SECTION& m_section;
};

}  // namespace startup
