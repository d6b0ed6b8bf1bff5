// The logged-on user, the state of the channel to the sibling service Keldra,
// the running and updating torvel masks with their grace periods, and the
// wait of the agent that has no configuration yet.
#include <ctime>
#include <string>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "agent/events/event_subscriptions.h"
#include "common/agent_helpers.h"
#include "common/agent_keys.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/user_impersonator.h"
#include "deployment/depl_model.h"
#include "modules/dsm_host.h"
#include "modules/tray_proxy.h"

namespace {

constexpr const wchar_t* kKldModule = L"KLD_DSM";
constexpr const wchar_t* kUpdaterKey = L"SOFTWARE\\Halvorn\\Guardline\\Orvex\\Updater";
constexpr DWORD kLegacyVpn = 0x200, kPathmere = 0x100, kKldUnavailable = 0x4000, kClientUiUnavailable = 0x8000;
constexpr ULONGLONG kResumeLieMs = 90000;
constexpr INT64 kUpdatingRelevanceSeconds = 600;

std::string narrow(const std::wstring& text) { return wideToUtf8(text); }

bool userName(CUserImpersonator& user, int format, std::wstring& name, DWORD& error) {
  std::wstring diagnostic;
  return user.GetLoggedInUserName(format, name, error, diagnostic);
}

std::wstring timeText(INT64 seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64] = {};
  std::strftime(text, sizeof(text), "%d/%m/%Y %H:%M:%S", &local);
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

std::wstring spanText(INT64 seconds) {
  wchar_t text[96] = {};
  swprintf(text, 96, L"%lld days, %lld hours, %lld minutes, %lld seconds", static_cast<long long>(seconds / 86400),
           static_cast<long long>(seconds / 3600 % 24), static_cast<long long>(seconds / 60 % 60),
           static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace

// ---- the logged-on user ---------------------------------------------------------------

int CDA::getLoggedInUserData(bool quiet, bool& found, bool& domainUser, std::wstring& userId, std::wstring& name,
                             std::wstring& displayName, std::wstring& principalName, std::wstring& sid,
                             std::wstring* domain) {
  const char* scope = "CDA::getLoggedInUserData";
  found = domainUser = false;
  if (!quiet) log(scope, LOG_DEBUG, L"Trying to impersonate and get logged on user info...");
  CUserImpersonator user;
  if (!user.isImpersonated()) {
    if (!quiet) {
      if (getInteractiveUserCount() == 1) {
        log(scope, LOG_DEBUG,
            L"No impersonation done. ONLY ONE INTERACTIVE SESSION FOUND, id: %lu, HOWEVER NO IMPERSONATION DONE "
            L"ANYWAY!!!",
            WTSGetActiveConsoleSessionId());
      } else {
        log(scope, LOG_DEBUG, L"No impersonation done. No active session found.");
      }
    }
    return 0;
  }
  found = true;
  if (!quiet) {
    log(scope, LOG_DEBUG, L"Impersonate succeeded (but now terminated)");
    log(scope, LOG_DEBUG, L"User is logged in");
  }
  // The canonical identifier: the account as "DOMAIN\user", behind "ntdomain\"
  // for a directory account (one that has a principal name) or "ntlocal\".
  std::wstring account, principal;
  DWORD error = 0;
  if (userName(user, NameSamCompatible, account, error)) {
    const bool directory = userName(user, NameUserPrincipal, principal, error);
    userId = (directory ? L"ntdomain\\" : L"ntlocal\\") + account;
    const size_t slash = account.find(L'\\');
    if (domain != nullptr && slash != std::wstring::npos) *domain = account.substr(0, slash);
    if (!quiet) log(scope, LOG_DEBUG, L"Canonical user ID is: %S", narrow(userId).c_str());
  } else if (!quiet) {
    log(scope, LOG_DEBUG, L"Failed to get canonical user id");
  }
  domainUser = _wcsnicmp(userId.c_str(), L"ntdomain", 8) == 0;
  if (!quiet) {
    log(scope, LOG_DEBUG, domainUser ? L"User type: domain user (based on id)" : L"User type: local user (based on id)");
  }
  if (quiet) return 0;
  bool nameRead = userName(user, 0, name, error);
  if (nameRead) {
    log(scope, LOG_DEBUG, L"User name: %s", name.c_str());
  } else {
    log(scope, LOG_DEBUG, L"GetUserName failed, err: %lu", error);
  }
  if (userName(user, NameDisplay, displayName, error)) {
    log(scope, LOG_DEBUG, L"User display name: %s", displayName.c_str());
  } else {
    log(scope, LOG_DEBUG, L"User display name could not be retrieved, err: %lu", error);
  }
  if (userName(user, NameUserPrincipal, principalName, error)) {
    log(scope, LOG_DEBUG, L"User principal name: %s", principalName.c_str());
  } else {
    log(scope, LOG_DEBUG, L"User principal name could not be retrieved, err: %lu", error);
  }
  if (nameRead) {
    CSid userSid;
    if (user.GetLoggedInUserSID(userSid)) sid = userSid.Sid();
  }
  return 0;
}

std::wstring CDA::getLoggedInUserUniqueName(const std::wstring* user, const std::wstring* userSid,
                                            const bool* loggedIn) {
  const char* scope = "CDA::getLoggedInUserUniqueName";
  std::wstring name, sid;
  bool present = false;
  if (user != nullptr && userSid != nullptr && loggedIn != nullptr) {
    log(scope, LOG_DEBUG, L"Called, with user: %s, sid: %s, isUserLoggedIn: %s", user->c_str(), userSid->c_str(),
        *loggedIn ? L"Yes" : L"No");
    name = *user;
    sid = *userSid;
    present = *loggedIn;
  } else {
    log(scope, LOG_DEBUG, L"Called, with no in params");
    bool domainUser = false;
    std::wstring id, display, principal;
    getLoggedInUserData(false, present, domainUser, id, name, display, principal, sid);
  }
  std::wstring unique;
  if (present && !name.empty()) {
    unique = name + L"_" + sid;
  } else {
    unique = L"ntlocal";
    log(scope, LOG_WARNING, L"Logged in user not detected. Defaulting to user: %s", unique.c_str());
  }
  log(scope, LOG_DEBUG, L"Returning, uniqueName: %s", unique.c_str());
  return unique;
}

int CDA::getExtUserId(std::wstring& externalId) {
  const char* scope = "CDA::getExtUserId";
  int result = 0;
  externalId.clear();
  // Every module is asked: the loop never stops early.
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    CDSM& module = *m_config.getDSM(i);
    std::wstring answer;
    const int code = dsm_host::getSyncContents(module, 1, L"", answer);
    if (code == da_result::kKeldraDown) {
      log(scope, LOG_ERROR, L"KLDServer communication is down, returned PS_MI_KLD_SERVER_DOWN");
      log(scope, LOG_ERROR, L"Failed to get user ID from DSM: %s", module.getName().c_str());
      result = code;
      continue;
    }
    if (code != 0) {
      log(scope, LOG_ERROR, L"getUserId failed. Call to getSyncContents failed");
      log(scope, LOG_ERROR, L"Failed to get user ID from DSM: %s", module.getName().c_str());
      result = code;
      continue;
    }
    if (answer.empty()) continue;
    if (externalId.empty()) {
      externalId = answer;
    } else {
      log(scope, LOG_ERROR, L"User ID already found, unexpected found again for: %s", module.getName().c_str());
      result = da_result::kGeneralFailure;
    }
  }
  return result;
}

// ---- the channel to Keldra -------------------------------------------------------------

CDSM* CDA::findKldModule() {
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    CDSM* module = m_config.getDSM(i);
    if (_wcsicmp(module->getName().c_str(), kKldModule) == 0) return module;
  }
  return nullptr;
}

int CDA::validateKLD_DSM(const wchar_t* name) {
  if (name == nullptr || _wcsicmp(name, kKldModule) != 0) return 0;
  CDSM* module = findKldModule();
  if (module == nullptr) return 0;
  if (isInstallationRunning()) {
    log("CDSM::validateKLD_DSM", LOG_DEBUG, L"g_isInstalling -> returning false");
    return 2;
  }
  if (!dsm_host::hasModuleObject(*module)) return 2;
  DWORD mask = 0;  // only whether Keldra answers counts
  return SUCCEEDED(dsm_host::getRunningTorvelsMask(*module, mask)) ? 1 : 2;
}

void CDA::setKldCommunicationDown(bool down) {
  m_kldCommunicationDown = down;
  for (int i = 0; i < m_config.getDSMCount(); ++i) dsm_host::setKldCommunicationDown(*m_config.getDSM(i), down);
}

void CDA::resumeKldCommunication() {
  log("CDA::resumeKldCommunication", LOG_DEBUG, L"resumeKldCommunication started");
  if (m_kldCommunicationDown.load() && validateKLD_DSM(kKldModule) == 1) {
    log("CDA::resumeKldCommunication", LOG_DEBUG, L"KldServerComm: Setting KLDServer communication to up");
    setKldCommunicationDown(false);
  }
}

// ---- running and updating torvels --------------------------------------------------------

DWORD CDA::installedMasterDeplMask(bool& found) {
  CDeplModule master;
  found = getInstalledMasterDeplModuleFromRegistry(master, 0) == da_result::kSuccess;
  return found ? master.installMask : 0;
}

bool CDA::needToLieRunningTorvelsMask() {
  const char* scope = "CDA::needToLieRunningTorvelsMask";
  if (isInstallationRunning()) {
    log(scope, LOG_DEBUG, L"NeedToLie: return true, installation is running");
    return true;
  }
  if (isInstallationFinished()) {
    log(scope, LOG_DEBUG, L"NeedToLie: installation finished");
    if (m_maskLieAfterInstallation.load()) {
      log(scope, LOG_DEBUG, L"NeedToLie: return true, need to lie due to InstallationFinished");
      return true;
    }
  }
  if (m_suspended[0].load() != 0 || m_suspended[1].load() != 0) {
    log(scope, LOG_DEBUG, L"NeedToLie: return true, need to lie due to Sleep");
    return true;
  }
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG resume = m_lastResumeTime.load();
  if (resume != 0 && now - resume < kResumeLieMs) {
    log(scope, LOG_DEBUG, L"NeedToLie: return true, need to lie due to recent resume currTime=%llu, resume=%llu", now,
        resume);
    return true;
  }
  log(scope, LOG_DEBUG, L"NeedToLie: return false");
  return false;
}

DWORD CDA::getNotRunningTorvelsMask(DWORD installed, DWORD running) {
  const char* scope = "CDA::getNotRunningTorvelsMask";
  DWORD notRunning = installed & ~running;
  if (notRunning == kLegacyVpn && (installed & kPathmere) != 0) {
    log(scope, LOG_DEBUG, L"Legacy VPN installed, but not running - legal state");
    notRunning = 0;
  } else if (notRunning == kPathmere && (installed & kLegacyVpn) != 0) {
    log(scope, LOG_DEBUG, L"Pathmere installed, but not running - legal state");
    notRunning = 0;
  }
  if (!m_clientUiAvailable && (notRunning & kClientUiUnavailable) == 0) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: ClientUI is unavailable. Adding to NOT running bitmask");
    notRunning |= kClientUiUnavailable;
  }
  if (m_kldCommunicationDown.load() && (notRunning & kKldUnavailable) == 0 && !needToLieRunningTorvelsMask()) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: KLDServer is unavailable(communication lost). Adding to NOT running bitmask");
    notRunning |= kKldUnavailable;
  }
  const DWORD stored = m_runningTorvelsMask.load();
  log(scope, LOG_DEBUG, L"RunningTorvelsMask: Installed: %lu(0x%X), Running: %d(0x%X), Non-running: %d(0x%X)", installed,
      installed, static_cast<int>(stored), stored, static_cast<int>(notRunning), notRunning);
  return notRunning;
}

bool CDA::updateRunningTorvelsMask(DWORD installed, DWORD& running) {
  const char* scope = "CDA::updateRunningTorvelsMask";
  if (m_shutdownSubscription->isShutdownInProgress()) {
    log(scope, LOG_DEBUG,
        L"RunningTorvelsMask: Shutdown Event Subscription return true. No running torvels update was received");
    return false;
  }
  if (m_stopFlag.load()) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: Shutdown request was initiated. No running torvels update was received");
    return false;
  }
  DWORD received = 0;
  bool answered = false;
  if (CDSM* module = findKldModule()) {
    if (dsm_host::isKldCommunicationDown(*module) && isInstallationRunning()) {
      log("CDSM::getRunningTorvelsMask", LOG_DEBUG, L"KLDServer communication is down, returned false");
    } else {
      DWORD mask = 0;
      const HRESULT hr = dsm_host::getRunningTorvelsMask(*module, mask);
      if (SUCCEEDED(hr)) {
        received = mask | 1;
        answered = true;
      } else {
        log("CDSM::getRunningTorvelsMask", LOG_ERROR,
            L"DSM returned failure when getRunningTorvelsMask was called, hr=0x%08X", static_cast<unsigned>(hr));
      }
    }
  }
  if (answered) {
    log(scope, LOG_DEBUG, L"GetRunningTorvelsMaskFromKld: Received mask: %lu(0x%X)", received, received);
  } else {
    log(scope, LOG_DEBUG, L"GetRunningTorvelsMaskFromKld: failed");
  }
  if (getNotRunningTorvelsMask(installed, received) == 0) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: All torvels running");
    running = received;
    return true;
  }
  if (!m_startupGraceFinished.load()) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: Grace Period");
    return false;
  }
  if (needToLieRunningTorvelsMask()) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: needToLieRunningTorvelsMask");
    return false;
  }
  if (received != 0) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: real mask received %x (%d)", received, static_cast<int>(received));
    running = received;
  } else {
    log(scope, LOG_ERROR, L"RunningTorvelsMask: updateRunningTorvelsMask failed");
    running = 1;
  }
  return true;
}

bool CDA::UpdateGraceMaskInKld() {
  const char* scope = "CDA::UpdateGraceMaskInKld";
  bool found = false;
  DWORD installed = installedMasterDeplMask(found);
  if (!found) installed = 0;
  if (CDSM* module = findKldModule()) {
    if (dsm_host::isKldCommunicationDown(*module) && isInstallationRunning()) {
      log("CDSM::suspendEventReceived", LOG_DEBUG, L"KLDServer communication is down, returned false");
    } else {
      const DWORD running = m_runningTorvelsMask.load();
      const HRESULT hr = dsm_host::suspendEventReceived(*module, installed, running);
      if (SUCCEEDED(hr)) {
        log(scope, LOG_INFO, L"UpdateGraceMaskInKld - installedMask=%d, runningTorvelsMask=%d",
            static_cast<int>(installed), static_cast<int>(running));
        return true;
      }
      log("CDSM::suspendEventReceived", LOG_ERROR,
          L"DSM returned failure when suspendEventReceived was called, hr=0x%08X", static_cast<unsigned>(hr));
    }
  }
  log(scope, LOG_ERROR, L"Fail inform KLD about new GraceMask");
  return false;
}

bool CDA::UpdateRunningTorvelsStatus() {
  const char* scope = "CDA::UpdateRunningTorvelsStatus";
  bool changed = false;
  bool found = false;
  DWORD installed = installedMasterDeplMask(found);
  if (!found) installed = 0xFFFFFFFF;
  if (!m_startupGraceFinished.load() && GetTickCount64() - m_constructedTick > static_cast<ULONGLONG>(m_startupGracePeriod) * 1000) {
    log(scope, LOG_DEBUG, L"GracePeriod: SystemStartupGracePeriod: %lu finished", m_startupGracePeriod);
    m_startupGraceFinished = true;
    changed = true;
  }
  DWORD running = m_runningTorvelsMask.load();
  const bool stored = updateRunningTorvelsMask(installed, running);
  if (stored) {
    const DWORD previous = m_runningTorvelsMask.exchange(running);
    if (previous != running) {
      log(scope, LOG_DEBUG, L"RunningTorvelsMask: Mask changed. Previous: %d(0x%X), updated: %lu(0x%X)",
          static_cast<int>(previous), previous, running, running);
      changed = true;
    }
  }
  m_runningMaskKnown = true;
  UpdateGraceMaskInKld();

  const bool trayRunning = m_trayProxy->isTrayRunning();
  log(scope, LOG_DEBUG, L"ClientUI: Current cached UI state: %s. IsTrayRunning returned: %s",
      m_clientUiAvailable ? L"available" : L"not available", trayRunning ? L"true" : L"false");
  bool available = true;
  const INT64 now = static_cast<INT64>(std::time(nullptr));
  if (!trayRunning) {
    if (m_clientUiDownSince == 0) {
      log(scope, LOG_DEBUG,
          L"RunningTorvelsMask: GracePeriod: ClientUI is down, setting: %lu (max) seconds grace period before "
          L"reporting it or caching it",
          m_clientUiDownGracePeriod);
      m_clientUiDownSince = now;
      available = true;
    } else if (now - m_clientUiDownSince < static_cast<INT64>(m_clientUiDownGracePeriod)) {
      log(scope, LOG_DEBUG,
          L"RunningTorvelsMask: GracePeriod: ClientUI is down %I64d seconds. Max grace period: %lu seconds not "
          L"reached yet, cached client UI state is used: %s",
          now - m_clientUiDownSince, m_clientUiDownGracePeriod, m_clientUiAvailable ? L"available" : L"not available");
      available = m_clientUiAvailable;
    } else {
      if (m_clientUiAvailable) {
        log(scope, LOG_DEBUG, L"RunningTorvelsMask: GracePeriod: ClientUI is down %I64d seconds. Max grace period: %lu seconds reached",
            now - m_clientUiDownSince, m_clientUiDownGracePeriod);
      }
      available = false;
    }
  } else if (m_clientUiDownSince != 0) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: ClientUI is now running, resetting UI's not running start time");
    m_clientUiDownSince = 0;
  }
  if (available != m_clientUiAvailable) {
    log(scope, LOG_DEBUG, L"RunningTorvelsMask: ClientUI status changed to %s available, setting DA cached client UI state",
        available ? L"" : L"not");
    m_clientUiAvailable = available;
    changed = true;
  }
  if (!m_startupGraceFinished.load() && stored && trayRunning &&
      getNotRunningTorvelsMask(installed, m_runningTorvelsMask.load()) == 0) {
    log(scope, LOG_DEBUG,
        L"RunningTorvelsMask: GracePeriod: Client SystemStartupGracePeriod: %lu (max). All torvels are running. Finish "
        L"SystemStartupGracePeriod",
        m_startupGracePeriod);
    m_startupGraceFinished = true;
  }
  return changed;
}

bool CDA::updateUpdatingTorvelsMask(DWORD& mask) {
  const char* scope = "CDA::updateUpdatingTorvelsMask";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdaterKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    log(scope, LOG_DEBUG, L"Could not open registry key: %s", kUpdaterKey);
    return false;
  }
  WCHAR buffer[261] = {};
  DWORD size = 260 * sizeof(WCHAR);
  DWORD type = 0;
  const LONG read = RegQueryValueExW(key, L"UpdatingTorvels", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    log(scope, LOG_DEBUG, L"Could not read registry string value: %s", L"UpdatingTorvels");
    return false;
  }
  buffer[260] = L'\0';
  const std::wstring text = buffer;
  log(scope, LOG_DEBUG, L"UpdatingTorvelsMask Reg string: %s", text.c_str());
  const size_t colon = text.find(L':');
  if (colon == std::wstring::npos) {
    log(scope, LOG_ERROR, L"Could not parse updating torvels string");
    return false;
  }
  const std::wstring maskText = text.substr(0, colon), stampText = text.substr(colon + 1);
  if (maskText.empty() || stampText.empty()) return false;
  log(scope, LOG_DEBUG, L"timestamp:%s bitmask:%s", stampText.c_str(), maskText.c_str());
  // Decimal numbers only: anything else is not a stamp the updater wrote.
  wchar_t* end = nullptr;
  const unsigned long long stamp = wcstoull(stampText.c_str(), &end, 10);
  if (end == nullptr || *end != L'\0') {
    log(scope, LOG_ERROR, L"Could not parse updating torvels string");
    return false;
  }
  const unsigned long value = wcstoul(maskText.c_str(), &end, 10);
  if (end == nullptr || *end != L'\0') {
    log(scope, LOG_ERROR, L"Could not parse updating torvels string");
    return false;
  }
  const INT64 now = static_cast<INT64>(std::time(nullptr));
  const INT64 updated = static_cast<INT64>(stamp);
  log(scope, LOG_DEBUG, L"current time:%s (%lu)", timeText(now).c_str(), static_cast<DWORD>(now));
  log(scope, LOG_DEBUG, L"update time:%s (%lu)", timeText(updated).c_str(), static_cast<DWORD>(updated));
  if (updated > now) {
    log(scope, LOG_ERROR, L"update time is in the future");
    return false;
  }
  if (now - updated > kUpdatingRelevanceSeconds) {
    log(scope, LOG_DEBUG, L"updating torvels string is not relevant. offset:%s", spanText(now - updated).c_str());
    return false;
  }
  mask = static_cast<DWORD>(value);
  log(scope, LOG_DEBUG, L"Valid Timestamp. UpdatingTorvelsMask:%d(0x%X)", static_cast<int>(mask), mask);
  return true;
}

bool CDA::UpdateUpdatingTorvelsStatus() {
  DWORD mask = 0;
  const DWORD previous = m_updatingTorvelsMask.load();
  if (updateUpdatingTorvelsMask(mask)) {
    if (mask == previous) return false;
    log("CDA::UpdateUpdatingTorvelsStatus", LOG_DEBUG, L"UpdatingTorvelsMask: Mask changed. Previous: %d(0x%X), updated: %d(0x%X)",
        static_cast<int>(previous), previous, static_cast<int>(mask), mask);
    m_updatingTorvelsMask = mask;
    return true;
  }
  if (previous == 0) return false;
  m_updatingTorvelsMask = 0;
  return true;
}

// ---- no configuration yet ---------------------------------------------------------------

void CDA::WaitInUnconfiguredMode() {
  const char* scope = "CDA::WaitInUnconfiguredMode";
  log(scope, LOG_DEBUG, L"Wait in unconfigured mode...");
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (timer == nullptr) {
    log(scope, LOG_ERROR, L"Failed to create running torvels update timer");
    m_hits.unexpected = true;
    return;
  }
  if (!setTimerSeconds(timer, 60, 0)) log(scope, LOG_ERROR, L"Failed to set running torvels update timer");
  HANDLE handles[] = {m_shutdownEvent, m_exitNoConfigEvent, timer};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
      log(scope, LOG_DEBUG, L"EventOccured: shutdown event in noConfig mode wait");
      m_hits.shutdown = true;
      break;
    }
    if (result == WAIT_OBJECT_0 + 1) {
      log(scope, LOG_DEBUG, L"EventOccured: exit event in noConfig modewait");
      m_noConfig = false;
      m_proxy->setNoConfig(false);
      break;
    }
    if (result != WAIT_OBJECT_0 + 2) {
      log(scope, LOG_ERROR, L"Result in noConfig mode wait: Unexpected");
      m_hits.unexpected = true;
      break;
    }
    log(scope, LOG_DEBUG, L"EventOccured: updateRunningTorvelsTimer event in noConfig mode wait");
    const bool runningChanged = UpdateRunningTorvelsStatus();
    const bool updatingChanged = UpdateUpdatingTorvelsStatus();
    if (runningChanged || updatingChanged) m_trayProxy->notifyTray();
    if (!setTimerSeconds(timer, 60, 0)) log(scope, LOG_ERROR, L"Failed to set running torvels update timer");
  }
  CloseHandle(timer);
}
