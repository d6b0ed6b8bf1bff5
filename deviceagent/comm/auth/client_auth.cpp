#include "comm/auth/client_auth.h"

#include <cwctype>

#include "comm/auth/cyclic_trace_log.h"
#include "comm/auth/kerberos_client.h"
#include "common/stelvane_log.h"

namespace {

const wchar_t* const kTypeNames[] = {L"none", L"user", L"device", L"both"};

bool equalNoCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return i == a.size() && b[i] == L'\0';
}

}  // namespace

CclientAuth& CclientAuth::getInstance(const wchar_t* logPath) {
  // Never destroyed: transfers on other threads may still ask at exit.
  static CclientAuth* instance = new CclientAuth(logPath);
  return *instance;
}

CclientAuth::CclientAuth(const wchar_t* logPath) {
  static const char* kScope = "CclientAuth::CclientAuth";
  log(kScope, LOG_INFO, L"Creating instance of CclientAuth");
  std::wstring path;
  if (logPath != nullptr && *logPath != L'\0') {
    path = logPath;
  } else {
    std::wstring folder = getModuleFolder();
    if (folder.empty()) {
      log(kScope, LOG_ERROR, L"Failed to find the agent's folder, no Kerberos client is created");
      return;
    }
    path = folder + L"\\..\\Logs\\" + L"Authentication.log";
  }
  log(kScope, LOG_INFO, L"KerberosAuthLog, if needed, will be created in: %s", path.c_str());
  m_trace = std::make_unique<CCyclicTraceLog>(path, 10, 10485760, 5);
  m_trace->addTopic("KERBEROS_CLIENT");
  m_trace->addTopic("KERBEROS_MESSAGE");
  m_kerberos = std::make_unique<CKerberosClient>(m_trace.get());
}

void CclientAuth::setAuthPrincipals(const CAuthPrincipals& principals) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_principals = principals;
}

CAuthPrincipals CclientAuth::getAuthPrincipals() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_principals;
}

int CclientAuth::findPrincipal(const std::wstring& realm, CAuthPrincipal& found) {
  if (realm.empty()) return auth_result::kEmptyRealm;
  std::lock_guard<std::mutex> guard(m_lock);
  for (const CAuthPrincipal& principal : m_principals.getPrincipals()) {
    if (equalNoCase(realm, principal.realm.getStr())) {
      found = principal;
      return 0;
    }
  }
  return auth_result::kNoPrincipal;
}

bool CclientAuth::isAuthRequired(int type) {
  bool required = type != AUTH_NONE;
  log("CclientAuth::isAuthRequired", LOG_INFO,
      required ? L"Authentication is required" : L"Authentication is NOT required");
  return required;
}

bool CclientAuth::authTypeFromText(const std::wstring& text, int& type) {
  for (int i = 0; i < 4; ++i) {
    if (equalNoCase(text, kTypeNames[i])) {
      type = i;
      return true;
    }
  }
  return false;
}

const wchar_t* CclientAuth::authTypeToText(int type) {
  return type >= 0 && type < 4 ? kTypeNames[type] : L"unknown";
}

const char* CclientAuth::resultText(int code) {
  switch (code) {
    case 0: return "OK";
    case auth_result::kInvalidType: return "Authentication type is not valid.";
    case auth_result::kKerberosInitFailed: return "Failed to initialize Kerberos.";
    case auth_result::kNoRealm: return "Failed to retrieve realm(domain name).";
    case auth_result::kEmptyRealm: return "Realm(domain name) is empty.";
    case auth_result::kNoPrincipal: return "No authentication principals is found.";
    case auth_result::kImpersonationFailed: return "Impersonation failed.";
    case auth_result::kHeaderParseFailed: return "Parsing of the authentication header failed.";
    case auth_result::kPurgeFailed: return "Failed to purge Kerberos ticket(s).";
    case auth_result::kMoreThanOneUser: return "More than one logged in User";
    case auth_result::kNoUser: return "No logged in User";
    case auth_result::kNegotiationComplete: return "Kerberos Negotiation was already complete";
    case auth_result::kNegotiationUnavailable: return "Kerberos Negotiation is unavailable";
    default: return "Unknown error.";
  }
}
