// The process-wide client authentication: the Kerberos header of requests to
// servers that ask for it, and the principal list that the last read server
// list delivered. The transport asks for the header before a request and hands
// back the server's WWW-Authenticate value after a refusal.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "comm/auth/auth_principals.h"

class CCyclicTraceLog;
class CKerberosClient;

// Result codes of client authentication (0 is success; 70001 a library failure).
namespace auth_result {
constexpr int kInvalidType = 80001;
constexpr int kKerberosInitFailed = 80002;
constexpr int kNoRealm = 80003;
constexpr int kEmptyRealm = 80004;
constexpr int kNoPrincipal = 80005;
constexpr int kImpersonationFailed = 80006;
constexpr int kHeaderParseFailed = 80007;
constexpr int kPurgeFailed = 80008;
constexpr int kMoreThanOneUser = 80009;
constexpr int kNoUser = 80010;
constexpr int kNegotiationComplete = 80011;
constexpr int kNegotiationUnavailable = 80012;
constexpr int kForeignScheme = 80013;
}  // namespace auth_result

class CclientAuth {
 public:
  enum AuthType { AUTH_NONE = 0, AUTH_USER = 1, AUTH_DEVICE = 2, AUTH_BOTH = 3 };

  // The single instance, made on first use; `logPath` (first call only) is the
  // Kerberos trace log, else "Authentication.log" in the agent's Logs folder.
  static CclientAuth& getInstance(const wchar_t* logPath = nullptr);

  void setAuthPrincipals(const CAuthPrincipals& principals);
  CAuthPrincipals getAuthPrincipals();

  // The header line for `authType` ("NONE", "USER", "DEVICE", "BOTH"), given the
  // server's last WWW-Authenticate value (empty when none); 0 or an 8000x code.
  // An empty `header` with 0 means no header is needed. `skipPurge` keeps the
  // tickets already held for the server's principal.
  int getAuthHeader(const std::wstring& authType, const std::string& serverHeader, std::string& header,
                    bool skipPurge = false);
  // Whether a header is needed for the type.
  bool isAuthRequired(int type);

  // "none", "user", "device", "both" (any letter case) to 0..3; false otherwise.
  static bool authTypeFromText(const std::wstring& text, int& type);
  // The reverse; "unknown" for other codes.
  static const wchar_t* authTypeToText(int type);
  // The text of a result code.
  static const char* resultText(int code);

  // The trace log, when one could be placed.
  CCyclicTraceLog* traceLog() const { return m_trace.get(); }

 private:
  explicit CclientAuth(const wchar_t* logPath);
  int getAuthHeaderByType(int type, const std::string& serverToken, std::string& header, bool skipPurge);
  // The principal of `realm` (compared without regard to case).
  int findPrincipal(const std::wstring& realm, CAuthPrincipal& found);

  std::mutex m_lock;  // the principal list
  CAuthPrincipals m_principals;
  std::mutex m_kerberosLock;  // one negotiation step at a time
  std::unique_ptr<CCyclicTraceLog> m_trace;
  std::unique_ptr<CKerberosClient> m_kerberos;
};
