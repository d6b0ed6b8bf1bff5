#include "common/logon_session.h"

#include <map>
#include <new>
#include <string>

#include "common/network_adapters.h"
#include "common/stelvane_log.h"

namespace {

const char kEnumScope[] = "CLogonSessionEnumerator::Enum";
const char kActiveScope[] = "CLogonSessionEnumerator::GetActiveWTSSessionId";
const char kTokenScope[] = "CLogonSessionEnumerator::GetTokenFromSession";

// The name the session's shell has on the desktop this agent was written for.
const wchar_t kShellImage[] = L"explorer.exe";

std::wstring lsaText(const LSA_UNICODE_STRING& text) {
  if (text.Buffer == nullptr) return std::wstring();
  return std::wstring(text.Buffer, text.Length / sizeof(WCHAR));
}

// Sessions of the display manager and of the font driver: interactive by type,
// but no user sits behind them.
bool isSystemLogonDomain(const std::wstring& domain) {
  return _wcsicmp(domain.c_str(), L"Window Manager") == 0 || _wcsicmp(domain.c_str(), L"Font Driver Host") == 0;
}

bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// A process is its session's shell when its image is the shell's or when it is
// the process the platform names as the session's shell (its leader).
class ShellDetector {
 public:
  bool isShell(DWORD pid, const std::wstring& image) {
    if (image.find(kShellImage) != std::wstring::npos) return true;
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session) || session == 0) return false;
    auto found = shells_.find(session);
    if (found == shells_.end()) {
      found = shells_.emplace(session, hvda::platform::sessionShellProcess(session)).first;
    }
    return found->second > 0 && static_cast<DWORD>(found->second) == pid;
  }

 private:
  std::map<DWORD, pid_t> shells_;
};

}  // namespace

// ---- CLogonSessionInfo -----------------------------------------------------------------
CLogonSessionInfo::CLogonSessionInfo()
    : m_logonType(0), m_sessionId(0), m_logonId{0, 0}, m_hasToken(false), m_token(nullptr),
      m_tokenFromExplorer(false) {}

const char* CLogonSessionInfo::GetLogonTypeName() const { return GetLogonTypeName(m_logonType); }

const char* CLogonSessionInfo::GetLogonTypeName(ULONG logonType) {
  switch (logonType) {
    case 2: return "Interactive";
    case 3: return "Network";
    case 4: return "Batch";
    case 5: return "Service";
    case 6: return "Proxy";
    case 7: return "Unlock";
    case 8: return "NetworkCleartext";
    case 9: return "NewCredentials";
    case 10: return "RemoteInteractive";
    case 11: return "CachedInteractive";
    case 12: return "CachedRemoteInteractive";
    case 13: return "CachedUnlock";
    default: return "Unknown";
  }
}

// ---- CLogonSessionEnumerator -----------------------------------------------------------
CLogonSessionEnumerator::CLogonSessionEnumerator() = default;

CLogonSessionEnumerator::~CLogonSessionEnumerator() { clear(); }

void CLogonSessionEnumerator::clear() {
  for (auto& record : m_sessions) {
    if (record->m_token != nullptr) CloseHandle(record->m_token);
    record->m_token = nullptr;
  }
  m_sessions.clear();
}

bool CLogonSessionEnumerator::Enum() {
  clear();
  ULONG count = 0;
  PLUID list = nullptr;
  NTSTATUS status = LsaEnumerateLogonSessions(&count, &list);
  if (!NT_SUCCESS(status)) {
    SetLastError(LsaNtStatusToWinError(status));
    return false;
  }
  for (ULONG i = 0; i < count; ++i) {
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    status = LsaGetLogonSessionData(&list[i], &data);
    if (!NT_SUCCESS(status) || data == nullptr) {
      SetLastError(LsaNtStatusToWinError(status));
      log(kEnumScope, LOG_ERROR, L"Unable to retrieve logon session data.");
      continue;
    }
    if (!isInteractiveLogonType(data->LogonType) || isSystemLogonDomain(lsaText(data->LogonDomain))) {
      LsaFreeReturnBuffer(data);
      continue;
    }
    std::unique_ptr<CLogonSessionInfo> record(new (std::nothrow) CLogonSessionInfo());
    if (!record) {
      LsaFreeReturnBuffer(data);
      LsaFreeReturnBuffer(list);
      AtlThrow(E_OUTOFMEMORY);
    }
    if (data->Sid != nullptr && IsValidSid(data->Sid)) record->m_sid = *static_cast<const SID*>(data->Sid);
    record->m_logonType = data->LogonType;
    record->m_sessionId = data->Session;
    record->m_logonId = data->LogonId;
    bool fromExplorer = false;
    record->m_token = GetTokenFromSession(data->LogonId, fromExplorer);
    record->m_hasToken = record->m_token != nullptr;
    record->m_tokenFromExplorer = fromExplorer;
    LsaFreeReturnBuffer(data);
    try {
      m_sessions.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      if (record && record->m_token != nullptr) CloseHandle(record->m_token);
      LsaFreeReturnBuffer(list);
      AtlThrow(E_OUTOFMEMORY);
    }
  }
  LsaFreeReturnBuffer(list);
  return true;
}

int CLogonSessionEnumerator::GetCount() const { return static_cast<int>(m_sessions.size()); }

CLogonSessionInfo& CLogonSessionEnumerator::GetAt(int index) const {
  if (index < 0 || index >= GetCount()) AtlThrow(E_INVALIDARG);
  return *m_sessions[static_cast<size_t>(index)];
}

DWORD CLogonSessionEnumerator::GetActiveWTSSessionId() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    log(kActiveScope, LOG_ERROR, L"WTSEnumerateSessions failed!");
    return static_cast<DWORD>(-1);
  }
  bool taken = false;
  DWORD active = static_cast<DWORD>(-1);
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State != WTSActive) continue;
    if (!taken) {
      taken = true;
      active = sessions[i].SessionId;
      log(kActiveScope, LOG_INFO, L"ActiveSession: Active session id: %lu", active);
    } else {
      log(kActiveScope, LOG_WARNING,
          L"ActiveSession: There were found more than one active session! SessionIdChossen: %lu, SessionIdOther: %lu",
          active, sessions[i].SessionId);
    }
  }
  WTSFreeMemory(sessions);
  if (!taken) log(kActiveScope, LOG_DEBUG, L"ActiveSession: No active session was found");
  return active;
}

HANDLE CLogonSessionEnumerator::GetTokenFromSession(const LUID& logonId, bool& fromExplorer) {
  std::vector<DWORD> pids(1024);
  DWORD bytes = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(pids.size() * sizeof(DWORD));
    if (!EnumProcesses(pids.data(), size, &bytes)) return nullptr;
    if (bytes < size) break;
    pids.resize(pids.size() * 2);
  }
  pids.resize(bytes / sizeof(DWORD));

  ShellDetector shells;
  HANDLE fallback = nullptr;
  std::wstring fallbackImage;
  for (DWORD pid : pids) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process == nullptr) continue;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_READ | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, &token)) {
      CloseHandle(process);
      continue;
    }
    TOKEN_STATISTICS statistics{};
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &length) ||
        !sameLuid(statistics.AuthenticationId, logonId)) {
      CloseHandle(token);
      CloseHandle(process);
      continue;
    }
    // An image path that does not fit counts as unreadable, like any other failure here.
    std::wstring image;
    std::vector<WCHAR> buffer(2048);
    DWORD imageLength = GetProcessImageFileNameW(process, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (imageLength == 0) {
      log(kTokenScope, LOG_ERROR, L"GetProcessImageFileName fail");
    } else {
      image.assign(buffer.data(), imageLength);
    }
    if (fallback == nullptr && DuplicateToken(token, SecurityImpersonation, &fallback)) {
      fallbackImage = image;
    }
    if (shells.isShell(pid, image)) {
      HANDLE shellToken = nullptr;
      if (DuplicateToken(token, SecurityImpersonation, &shellToken)) {
        log(kTokenScope, LOG_TRACE, L"%s found and used to get token", kShellImage);
        fromExplorer = true;
        if (fallback != nullptr) CloseHandle(fallback);
        CloseHandle(token);
        CloseHandle(process);
        return shellToken;
      }
    }
    CloseHandle(token);
    CloseHandle(process);
  }
  log(kTokenScope, LOG_TRACE, L"No process: %s found. Process: %s was used to get token", kShellImage,
      fallbackImage.c_str());
  return fallback;
}

int CLogonSessionEnumerator::CountInteractiveSessions(bool distinctUsers, bool skipSmsAccounts) const {
  std::vector<CSid> counted;
  int count = 0;
  for (const auto& record : m_sessions) {
    if (!record->m_hasToken || !isInteractiveLogonType(record->m_logonType)) continue;
    bool validSid = record->m_sid.IsValid() && IsValidSid(const_cast<SID*>(record->m_sid.GetPSID()));
    if (skipSmsAccounts && validSid) {
      // The accounts of the configuration manager's client ("SMS...&") are no users.
      std::wstring name = record->m_sid.AccountName();
      if (_wcsnicmp(name.c_str(), L"SMS", 3) == 0 && !name.empty() && name.back() == L'&') continue;
    }
    if (distinctUsers) {
      if (!validSid) continue;
      bool seen = false;
      for (const CSid& sid : counted) {
        if (EqualSid(const_cast<SID*>(sid.GetPSID()), const_cast<SID*>(record->m_sid.GetPSID()))) {
          seen = true;
          break;
        }
      }
      if (seen) continue;
      counted.push_back(record->m_sid);
    }
    ++count;
  }
  return count;
}
