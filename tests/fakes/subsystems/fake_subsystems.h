// Switches of the subsystem stand-ins for tests.
#pragma once

#include <atomic>

namespace hvda::fakes {

// Whether software deployment's installer runs an installation now.
inline std::atomic<bool> g_installationRunning{false};
// The state a module in state installing reaches when polled; -1 stays.
inline std::atomic<int> g_installingBecomes{-1};
// What scheduling a new deployment module answers.
inline std::atomic<int> g_scheduleResult{0};

}  // namespace hvda::fakes

#include <map>
#include <string>

#include "platform/win32.h"

namespace hvda::fakes {

// What a stand-in module host answers, by module name.
struct ModuleScript {
  bool hasObject = true;
  bool kldDown = false;
  int deliveryResult = 0;
  HRESULT complianceResult = E_NOTIMPL;
  DWORD compliance = 1;
  HRESULT clearResult = E_NOTIMPL;
  HRESULT restrictResult = S_OK;
};
inline std::map<std::wstring, ModuleScript>& moduleScripts() {
  static auto* scripts = new std::map<std::wstring, ModuleScript>;
  return *scripts;
}

}  // namespace hvda::fakes
