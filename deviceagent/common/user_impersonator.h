// Makes the calling thread act as the user of the active interactive session
// for as long as the object lives, and answers that user's name, SID and realm.
#pragma once

#include <string>

#include "common/logon_session.h"
#include "platform/win32.h"

class CUserImpersonator {
 public:
  // Finds the active interactive session and impersonates its user; never
  // fails outwards (isImpersonated tells).
  CUserImpersonator();
  // Reverts on the constructing thread; must run on that thread.
  ~CUserImpersonator();

  CUserImpersonator(const CUserImpersonator&) = delete;
  CUserImpersonator& operator=(const CUserImpersonator&) = delete;

  bool isImpersonated() const { return m_impersonated; }
  // Ends the impersonation and closes the session tokens; the destructor then
  // has nothing left to do.
  void revertToSelf();

  // format 0: GetUserNameW; else GetUserNameExW with that EXTENDED_NAME_FORMAT.
  bool GetLoggedInUserName(int format, std::wstring& name, DWORD& lastError, std::wstring& diagnostic);
  // A copy of the process-wide logged-in user's SID, while impersonated.
  bool GetLoggedInUserSID(CSid& sid);
  // The text after the last "@" of the user's principal name.
  bool GetUserRealm(std::wstring& realm, DWORD& lastError, std::wstring& diagnostic);

 protected:
  // Steps 3 to 5 of the realm: the realm from the principal and log-in names.
  static bool realmFromNames(const std::wstring& principal, const std::wstring& loginName, std::wstring& realm,
                             std::wstring& diagnostic);

 private:
  CLogonSessionEnumerator m_sessions;
  bool m_impersonated;
};

// The number of distinct interactive users with a token (SMS client accounts
// left out); 0 when the logon sessions cannot be listed.
int getInteractiveUserCount();

// "DOMAIN\user" of the calling thread's token, or of the process token when
// the thread has none; empty on any failure.
void getCurrentTokenUser(std::wstring& text);
