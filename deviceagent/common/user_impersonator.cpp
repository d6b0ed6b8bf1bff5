#include "common/user_impersonator.h"

#include <mutex>
#include <vector>

#include "common/network_adapters.h"
#include "common/stelvane_log.h"

namespace {

const char kConstructorScope[] = "CUserImpersonator::CUserImpersonator";

// The logged-in user's SID, shared by every impersonator and kept after it is
// gone. Constructors on other threads write it while readers copy it, so both
// go through the lock.
struct LoggedInUserSid {
  std::mutex lock;
  CSid sid;
};

LoggedInUserSid& loggedInUserSid() {
  static auto* shared = new LoggedInUserSid();  // never destroyed: threads may use it at exit
  return *shared;
}

}  // namespace

CUserImpersonator::CUserImpersonator() : m_impersonated(false) {
  if (!m_sessions.Enum()) {
    log(kConstructorScope, LOG_ERROR, L"LSA failure");
    return;
  }
  DWORD active = CLogonSessionEnumerator::GetActiveWTSSessionId();
  if (active == static_cast<DWORD>(-1)) return;

  HANDLE candidate = nullptr;
  for (int i = 0; i < m_sessions.GetCount(); ++i) {
    CLogonSessionInfo& record = m_sessions.GetAt(i);
    if (record.m_sessionId != active) continue;
    std::wstring owner = std::wstring(record.m_sid.Domain()) + L"\\" + record.m_sid.AccountName();
    log(kConstructorScope, LOG_DEBUG, L"SessionFound: Type=%S, Owner=%s, handle=%p, hasExplorerExe=%s",
        record.GetLogonTypeName(), owner.c_str(), record.m_token, record.m_tokenFromExplorer ? L"yes" : L"no");
    if (record.m_token == nullptr) {
      log(kConstructorScope, LOG_ERROR,
          L"SessionFound: Found session HANDLE is NULL, search the another session with valid HANDLE");
      continue;
    }
    if (!isInteractiveLogonType(record.m_logonType)) {
      log(kConstructorScope, LOG_ERROR, L"SessionFound: Found session is not interactive one");
      continue;
    }
    candidate = record.m_token;
    {
      LoggedInUserSid& shared = loggedInUserSid();
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.sid = record.m_sid;
    }
    if (record.m_tokenFromExplorer) break;
  }

  if (candidate == nullptr) {
    log(kConstructorScope, LOG_ERROR,
        L"No Impersonation is done. Active session wasn't found or its handle is invalid");
    return;
  }
  m_impersonated = ImpersonateLoggedOnUser(candidate) != FALSE;
  if (!m_impersonated) {
    log(kConstructorScope, LOG_ERROR, L"ImpersonateLoggedOnUser(%d) failed",
        static_cast<int>(reinterpret_cast<intptr_t>(candidate)));
  }
}

CUserImpersonator::~CUserImpersonator() { revertToSelf(); }

void CUserImpersonator::revertToSelf() {
  if (m_impersonated) {
    RevertToSelf();
    m_impersonated = false;
  }
  m_sessions.clear();
}

bool CUserImpersonator::GetLoggedInUserName(int format, std::wstring& name, DWORD& lastError,
                                            std::wstring& diagnostic) {
  if (!m_impersonated) {
    diagnostic.append(
        L"\n\tError: Logged in user not impersonated, returning false (CUserImpersonator::GetLoggedInUserName)");
    name.clear();
    return false;
  }
  const DWORD kCapacity = 8150;
  std::vector<WCHAR> buffer(kCapacity, L'\0');
  BOOL ok;
  if (format == 0) {
    DWORD size = kCapacity;
    ok = GetUserNameW(buffer.data(), &size);
  } else {
    ULONG size = kCapacity;
    ok = GetUserNameExW(static_cast<EXTENDED_NAME_FORMAT>(format), buffer.data(), &size);
  }
  buffer[kCapacity - 1] = L'\0';
  if (ok) {
    name = buffer.data();
    diagnostic.append(L"\n\tWinAPI: ")
        .append(format == 0 ? L"GetUserName  " : L"GetUserNameEx")
        .append(L" succeeded. Name returned: ")
        .append(name)
        .append(L" (CUserImpersonator::GetLoggedInUserName)");
    return true;
  }
  lastError = GetLastError();
  diagnostic.append(L"\n\tError: WinAPI: ")
      .append(format == 0 ? L"GetUserName" : L"GetUserNameEx")
      .append(L" failed. LastError: ")
      .append(std::to_wstring(lastError))
      .append(L". Returning false (CUserImpersonator::GetLoggedInUserName)");
  return false;
}

bool CUserImpersonator::GetLoggedInUserSID(CSid& sid) {
  if (m_impersonated) {
    LoggedInUserSid& shared = loggedInUserSid();
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.sid.IsValid() && IsValidSid(const_cast<SID*>(shared.sid.GetPSID()))) {
      sid = shared.sid;
      return true;
    }
  }
  log("CUserImpersonator::GetLoggedInUserSID", LOG_DEBUG,
      L"User SID could not be retrieved. Please make sure that impersonation is on.");
  return false;
}

bool CUserImpersonator::GetUserRealm(std::wstring& realm, DWORD& lastError, std::wstring& diagnostic) {
  std::wstring principal;
  std::wstring loginName;
  if (!GetLoggedInUserName(NameUserPrincipal, principal, lastError, diagnostic)) {
    diagnostic.append(L"\n\tError: Failed to get user principal name (CUserImpersonator::GetUserRealm)");
  } else if (!GetLoggedInUserName(0, loginName, lastError, diagnostic)) {
    diagnostic.append(L"\n\tError: Failed to get user log in name  (CUserImpersonator::GetUserRealm)");
  } else if (principal.empty()) {
    diagnostic.append(L"\n\tError: User principal name is empty (CUserImpersonator::GetUserRealm)");
  } else {
    return realmFromNames(principal, loginName, realm, diagnostic);
  }
  diagnostic.append(L"\n\tError: Failed to get user realm, returning false (CUserImpersonator::GetUserRealm)");
  realm.clear();
  return false;
}

bool CUserImpersonator::realmFromNames(const std::wstring& principal, const std::wstring& loginName,
                                       std::wstring& realm, std::wstring& diagnostic) {
  if (_wcsnicmp(principal.c_str(), loginName.c_str(), loginName.size()) == 0) {
    diagnostic.append(L"\n\tUser name and Principal name match (CUserImpersonator::GetUserRealm)");
  } else {
    diagnostic.append(
        L"\n\tUser name and Principal name do not match, using principal name to extract realm "
        L"(CUserImpersonator::GetUserRealm)");
  }
  size_t at = principal.rfind(L'@');
  if (at != std::wstring::npos) {
    realm = principal.substr(at + 1);
    return true;
  }
  diagnostic.append(L"\n\tERROR: Realm could not be extracted, returning false (CUserImpersonator::GetUserRealm)");
  diagnostic.append(L"\n\tError: Failed to get user realm, returning false (CUserImpersonator::GetUserRealm)");
  realm.clear();
  return false;
}

int getInteractiveUserCount() {
  CLogonSessionEnumerator sessions;
  if (!sessions.Enum()) return 0;
  return sessions.CountInteractiveSessions(true, true);
}

void getCurrentTokenUser(std::wstring& text) {
  text.clear();
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_READ, TRUE, &token)) {
    if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) return;
  }
  alignas(TOKEN_USER) BYTE buffer[500];
  DWORD length = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length);
  CloseHandle(token);
  if (!ok) return;
  WCHAR name[256];
  WCHAR domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameLength, domain,
                         &domainLength, &use)) {
    return;
  }
  text = std::wstring(domain) + L"\\" + name;
}
