// The start-up check for an upgrade that a crash interrupted: such an upgrade
// is finished by restarting the computer a minute later.
#include "agent/core/da.h"
#include "common/agent_keys.h"
#include "common/stelvane_log.h"
#include "deployment/computer_restart.h"
#include "pushops/agent_services.h"

namespace {

constexpr const char* kScope = "checkIfCrashDuringUpgrade";
// Set while a run of the agent is in progress; an orderly stop clears it.
constexpr const wchar_t* kRunMarker = L"RunInProgress";
constexpr DWORD kInstallStateNeedsRestart = 15;

bool readAgentDword(const wchar_t* subKey, const wchar_t* name, DWORD& value) {
  return readLocalMachineDword(subKey, name, value);
}

void writeRunMarker(DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, kRunMarker, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

struct RestartTimer {
  HANDLE timer = nullptr;
};

VOID CALLBACK restartLater(PVOID parameter, BOOLEAN) {
  auto* restart = static_cast<RestartTimer*>(parameter);
  setIsRebootRequiredFlagToReg(0);
  initComputerRestart();
  DeleteTimerQueueTimer(nullptr, restart->timer, nullptr);
  delete restart;
}

}  // namespace

void checkIfCrashDuringUpgrade() {
  // Whether the previous run ended without its orderly stop; a plain restart
  // of the service (or the first run of this version) is no crash.
  DWORD runInProgress = 0;
  const bool crashed = readAgentDword(kAgentRegistryKey, kRunMarker, runInProgress) && runInProgress != 0;
  writeRunMarker(1);

  ULONGLONG sinceBoot = 0;
  QueryUnbiasedInterruptTime(&sinceBoot);
  const ULONGLONG minutes = sinceBoot / 600000000ULL;
  if (minutes < 5) {
    // The computer has just started: whatever was pending is done.
    setIsRebootRequiredFlagToReg(0);
    return;
  }
  if (!crashed) {
    log(kScope, LOG_DEBUG, L"Startup: The previous run of the service ended in an orderly stop");
    log(kScope, LOG_DEBUG, L"Startup: reboot is not required");
    return;
  }
  log(kScope, LOG_DEBUG, L"Startup: It seems there was a crash");
  bool readFailed = false;
  const DWORD required = getIsRebootRequiredFlagFromReg(readFailed);
  if (readFailed || required == 0) {
    log(kScope, LOG_DEBUG, L"Startup: reboot is not required");
    return;
  }
  DWORD state = 0;
  if (!readAgentDword(L"SOFTWARE\\Halvorn\\Guardline\\Device Agent\\Deployment Status", L"InstallStateCode", state) ||
      state != kInstallStateNeedsRestart) {
    return;
  }
  auto* restart = new RestartTimer;
  if (CreateTimerQueueTimer(&restart->timer, nullptr, restartLater, restart, 60000, 0, WT_EXECUTEONLYONCE) == FALSE) {
    log(kScope, LOG_ERROR, L"Startup: Failed to create the restart timer");
    delete restart;
    return;
  }
  log(kScope, LOG_DEBUG, L"Startup: reboot one minute later");
}

void markOrderlyStop() { writeRunMarker(0); }
