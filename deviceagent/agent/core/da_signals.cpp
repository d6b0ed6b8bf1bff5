// The small operations through which other threads wake the main loop or read
// a few of the agent's fields.
#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/startup.h"
#include "common/stelvane_log.h"
#include "modules/tray_proxy.h"

namespace {

// Signals one of the agent's events; the system's error (never 0) on failure.
DWORD signal(HANDLE event) {
  if (event != nullptr && SetEvent(event) != FALSE) return 0;
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_INVALID_HANDLE;
}

}  // namespace

bool CDA::setUpdateNowEvent() {
  const DWORD error = signal(m_updateNowEvent);
  if (error == 0) {
    log("CDA::setUpdateNowEvent", LOG_DEBUG, L"setUpdateNowEvent succeeded");
  } else {
    log("CDA::setUpdateNowEvent", LOG_DEBUG, L"Fail to set UpdateNowEvent, err: %lu", error);
  }
  return error == 0;
}

bool CDA::SetNewCaCertEvent() {
  const DWORD error = signal(m_newCaCertEvent);
  if (error == 0) {
    log("CDA::SetNewCaCertEvent", LOG_DEBUG, L"NewCaCert: setNewCaCertEvent succeeded");
  } else {
    log("CDA::SetNewCaCertEvent", LOG_ERROR, L"NewCaCert: Failed to set newCaCertEvent, err: %lu", error);
  }
  return error == 0;
}

bool CDA::SetCalculateProximityEvent() {
  DWORD error = 0;
  {
    startup::ScopedLock guard(m_lock);
    error = signal(m_explicitProximityEvent);
  }
  if (error == 0) {
    log("CDA::SetCalculateProximityEvent", LOG_DEBUG, L"setCalculatProximityEvent succeeded");
  } else {
    log("CDA::SetCalculateProximityEvent", LOG_ERROR, L"Failed to set CalculateProximityEvent, err: %lu", error);
  }
  return error == 0;
}

bool CDA::SignalSendOpUpdateToServer() {
  log("CDA::SignalSendOpUpdateToServer", LOG_DEBUG, L"PushOpsUpdate: Setting send operations update event");
  const DWORD error = signal(m_sentOperationsUpdateEvent);
  if (error != 0) {
    log("CDA::SignalSendOpUpdateToServer", LOG_ERROR, L"Failed to set SendOperationsUpdateEvent, err: %lu", error);
  }
  return error == 0;
}

bool CDA::notifyTray() { return m_trayProxy->notifyTray(); }

void CDA::setShowUpgradeNow(bool show) {
  m_showUpgradeNow = show;
  notifyTray();
}

int CDA::setSuspended(int reason) {
  LONG expected = 0;
  m_suspended[reason].compare_exchange_strong(expected, 1);
  return 1;
}

int CDA::setResumed(int reason) {
  m_lastResumeTime = GetTickCount64();
  LONG expected = 1;
  m_suspended[reason].compare_exchange_strong(expected, 0);
  return 1;
}

std::wstring CDA::getCurrentHVName() {
  const wchar_t* current = m_config.getCurrentHV();
  return current != nullptr ? std::wstring(current) : std::wstring();
}

std::wstring CDA::getLastUsedUserId() const {
  startup::ScopedLock guard(m_lock);
  return m_lastUsedUserId;
}

std::wstring CDA::getLastUsedExtUserId() const {
  startup::ScopedLock guard(m_lock);
  return m_lastUsedExtUserId;
}

void CDA::setLastUsedUserIds(const std::wstring& userId, const std::wstring& extUserId) {
  // Two texts are not single words: the copies go under the agent's lock.
  startup::ScopedLock guard(m_lock);
  m_lastUsedUserId = userId;
  m_lastUsedExtUserId = extUserId;
}


DWORD CDA::getRunningTorvelsMask() {
  if (!m_startupGraceFinished.load()) {
    log("CDA::getRunningTorvelsMask", LOG_DEBUG,
        L"GracePeriod: SystemStartupGracePeriod did not passed, returned mask equals to installed torvels mask");
    return m_config.getInstalledTorvelsMask();
  }
  return m_runningTorvelsMask.load();
}

DWORD CDA::getUpdatingTorvelsMask() {
  if (!m_startupGraceFinished.load()) {
    log("CDA::getUpdatingTorvelsMask", LOG_DEBUG,
        L"GracePeriod: SystemStartupGracePeriod did not passed, returned mask equals to no updating torvels");
    return 0;
  }
  return m_updatingTorvelsMask.load() & ~0x40000u;
}

bool CDA::UserLoggedOn() {
  log("CDA::UserLoggedOn", LOG_INFO, L"User logon detected - going to reset Proxy cache records");
  return true;
}

int CDA::upgradeNowButtonPressed() {
  const char* scope = "CDA::upgradeNowButtonPressed";
  m_showUpgradeNow = false;
  notifyTray();
  if (m_installDialogCloseEvent != nullptr && SetEvent(m_installDialogCloseEvent) != FALSE) {
    log(scope, LOG_DEBUG, L"Installation dialog close event set");
  } else {
    log(scope, LOG_ERROR, L"Fail to set installation dialog close event");
  }
  m_deploymentScheduleTime = 0;
  return 0;
}
