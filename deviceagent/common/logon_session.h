// The users logged on to the machine: the LSA logon sessions of the interactive
// kinds, each with an impersonation token taken from a process of the session.
#pragma once

#include <memory>
#include <vector>

#include "platform/win32.h"

class CLogonSessionInfo {
 public:
  CLogonSessionInfo();

  // The name of the record's logon type ("Interactive", ..., "Unknown").
  const char* GetLogonTypeName() const;
  static const char* GetLogonTypeName(ULONG logonType);

  CSid m_sid;  // account and domain names looked up from the SID on first use
  ULONG m_logonType;
  ULONG m_sessionId;
  LUID m_logonId;
  bool m_hasToken;
  HANDLE m_token;  // an impersonation token, owned by the enumerator
  bool m_tokenFromExplorer;  // taken from the session's shell process
};

class CLogonSessionEnumerator {
 public:
  CLogonSessionEnumerator();
  // Closes every record's token.
  ~CLogonSessionEnumerator();

  CLogonSessionEnumerator(const CLogonSessionEnumerator&) = delete;
  CLogonSessionEnumerator& operator=(const CLogonSessionEnumerator&) = delete;

  // Fills the list anew; false (with the last error) only when the logon
  // sessions cannot be listed.
  bool Enum();
  int GetCount() const;
  // Throws CAtlException(E_INVALIDARG) for an index outside the list.
  CLogonSessionInfo& GetAt(int index) const;

  // The active terminal-services session; (DWORD)-1 when there is none.
  static DWORD GetActiveWTSSessionId();
  // An impersonation token of a process of the logon session (the session's
  // shell process when it has one), or null.
  static HANDLE GetTokenFromSession(const LUID& logonId, bool& fromExplorer);

  int CountInteractiveSessions(bool distinctUsers, bool skipSmsAccounts) const;

  // Closes every record's token and empties the list.
  void clear();

 private:
  std::vector<std::unique_ptr<CLogonSessionInfo>> m_sessions;
};
