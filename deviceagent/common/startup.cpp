#include "common/startup.h"

#include <stdexcept>
#include <system_error>

#include "common/agent_keys.h"

namespace startup {
namespace {

CRITICAL_SECTION* makeLock() {
  auto* section = new CRITICAL_SECTION;
  if (!InitializeCriticalSectionAndSpinCount(section, 0)) {
    const DWORD error = GetLastError();
    delete section;
    throw std::system_error(static_cast<int>(error), std::system_category(), "process-wide lock");
  }
  return section;
}

}  // namespace

CRITICAL_SECTION& pushOperationLock(int number) {
  static CRITICAL_SECTION* const locks[5] = {makeLock(), makeLock(), makeLock(), makeLock(), makeLock()};
  if (number < 1 || number > 5) throw std::out_of_range("push-operation lock number");
  return *locks[number - 1];
}

CRITICAL_SECTION& downloadManagerLock() {
  static CRITICAL_SECTION* const lock = makeLock();
  return *lock;
}

ProxyResolver& mainProxyResolver() {
  static ProxyResolver* const resolver =
      new ProxyResolver(kAgentRegistryKey, L"ProxiesResolveLevel");
  return *resolver;
}

ProxyResolver& newCaCertProxyResolver() {
  static ProxyResolver* const resolver =
      new ProxyResolver(kAgentRegistryKey, L"ProxiesResolveLevel");
  return *resolver;
}

CMSIInstaller& msiInstaller() {
  static CMSIInstaller* const installer = new CMSIInstaller();
  return *installer;
}

}  // namespace startup
