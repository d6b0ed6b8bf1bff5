// The header itself, in a unit of its own: tests of the transport that script
// the header link a stand-in for getAuthHeader instead of this one.
#include <cstring>
#include <memory>
#include <string>

#include "comm/auth/client_auth.h"
#include "comm/auth/kerberos_client.h"
#include "common/agent_helpers.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/user_impersonator.h"

namespace {

const char kScope[] = "CclientAuth::getAuthHeader";
const char kByTypeScope[] = "CclientAuth::getAuthHeaderByType";

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The server's "HVauth <type> [<token>]": 0, or the code of what is wrong.
int parseServerHeader(const std::string& header, int& type, std::string& token) {
  size_t at = 0;
  auto word = [&]() {
    while (at < header.size() && isSeparator(header[at])) ++at;
    size_t start = at;
    while (at < header.size() && !isSeparator(header[at])) ++at;
    return header.substr(start, at - start);
  };
  std::string scheme = word();
  if (scheme.empty()) {
    log(kScope, LOG_ERROR, L"Failed to parse Authentication header, empty authenticate header");
    return auth_result::kHeaderParseFailed;
  }
  if (scheme != "HVauth") {
    log(kScope, LOG_ERROR,
        L"Authentication header from server, indicates different authentication method is expected. Client does not "
        L"support it");
    return auth_result::kForeignScheme;
  }
  std::string typeText = word();
  if (typeText.empty()) {
    log(kScope, LOG_ERROR, L"Authentication header does not contain any data");
    return auth_result::kHeaderParseFailed;
  }
  if (!CclientAuth::authTypeFromText(widen(typeText), type)) {
    log(kScope, LOG_ERROR, L"Invalid auth type defined: %S", typeText.c_str());
    return auth_result::kInvalidType;
  }
  while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
  size_t end = header.find(',', at);
  token = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (token.empty()) log(kScope, LOG_INFO, L"Authentication header does not contain a token");
  return 0;
}

// What the log may show of a header: its scheme and type, never the token.
std::wstring maskedHeader(const std::string& header) {
  std::wstring shown;
  size_t at = 0;
  while (at < header.size()) {
    size_t next = header.find("Authorization: ", at + 1);
    std::string one = header.substr(at, next == std::string::npos ? std::string::npos : next - at);
    size_t tokenAt = one.find(' ', sizeof("Authorization: HVauth ") - 1);
    size_t tokenLength = tokenAt == std::string::npos ? 0 : one.size() - tokenAt - 1;
    if (!shown.empty()) shown += L" ";
    shown += widen(one.substr(0, tokenAt)) + L" <token, " + std::to_wstring(tokenLength) + L" characters>";
    at = next == std::string::npos ? header.size() : next;
  }
  return shown;
}

}  // namespace

int CclientAuth::getAuthHeader(const std::wstring& authType, const std::string& serverHeader, std::string& header,
                               bool skipPurge) {
  header.clear();
  int rc = 0;
  int type = AUTH_NONE;
  std::string serverToken;
  if (!authTypeFromText(authType, type)) {
    log(kScope, LOG_ERROR, L"Invalid auth type defined: %s", authType.c_str());
    rc = auth_result::kInvalidType;
  } else if (serverHeader.empty() && type == AUTH_NONE) {
    log(kScope, LOG_INFO, L"Authentication is NOT required");
    return 0;
  } else {
    log(kScope, LOG_INFO, L"Authentication is required");
  }
  if (rc == 0 && !serverHeader.empty()) {
    log(kScope, LOG_INFO, L"Retrieve authentication header from previous server response...");
    int serverType = AUTH_NONE;
    rc = parseServerHeader(serverHeader, serverType, serverToken);
    if (rc != 0) {
      log(kScope, LOG_ERROR, L"Authentication header parsing error");
    } else if (serverType != type) {
      log(kScope, LOG_INFO, L"Server authentication type is : %s, will be used instead of clients: %s",
          authTypeToText(serverType), authTypeToText(type));
      type = serverType;
    } else {
      log(kScope, LOG_INFO, L"Client and Server authentication type is same: %s", authTypeToText(type));
    }
  }

  if (rc == 0 && type != AUTH_NONE) {
    int sessions = getInteractiveUserCount();
    log(kScope, LOG_INFO, L"Number of interactive sessions is: %d", sessions);
    if (type == AUTH_USER) {
      if (sessions >= 2) {
        log(kScope, LOG_ERROR,
            L"More than one user is logged in, can not authenticate by user. User authentication is blocked!!!");
        rc = auth_result::kMoreThanOneUser;
      } else if (sessions == 0) {
        log(kScope, LOG_ERROR, L"No logged in user, can not authenticate by user. User authentication is blocked!!!");
        rc = auth_result::kNoUser;
      } else {
        rc = getAuthHeaderByType(AUTH_USER, serverToken, header, skipPurge);
      }
    } else if (type == AUTH_BOTH) {
      if (!serverToken.empty()) {
        rc = auth_result::kNegotiationUnavailable;
      } else if (sessions == 0) {
        log(kScope, LOG_ERROR, L"No logged in user, can not authenticate by user");
        rc = auth_result::kNoUser;
      } else if (sessions >= 2) {
        log(kScope, LOG_ERROR, L"More than one user is logged in, can not authenticate by user");
        rc = auth_result::kMoreThanOneUser;
      } else {
        log(kScope, LOG_INFO, L"User Authentication as part of BOTH authentication type");
        std::string userHeader;
        std::string deviceHeader;
        rc = getAuthHeaderByType(AUTH_USER, serverToken, userHeader, skipPurge);
        if (rc == 0) {
          log(kScope, LOG_INFO, L"Device Authentication as part of BOTH authentication type");
          rc = getAuthHeaderByType(AUTH_DEVICE, serverToken, deviceHeader, skipPurge);
        }
        if (rc == 0) header = userHeader + deviceHeader;
      }
    } else {
      log(kScope, LOG_INFO, L"Getting AuthHeader: Device");
      rc = getAuthHeaderByType(AUTH_DEVICE, serverToken, header, skipPurge);
    }
  }
  if (rc != 0) {
    header.clear();
    log(kScope, LOG_ERROR, L"Kerberos authentication failed - %S", resultText(rc));
  }
  return rc;
}

int CclientAuth::getAuthHeaderByType(int type, const std::string& serverToken, std::string& header, bool skipPurge) {
  header.clear();
  const wchar_t* typeName = authTypeToText(type);
  log(kByTypeScope, LOG_INFO, L"Authenticate by: %s", typeName);

  // The user's tickets are reached as the user, for the whole exchange.
  std::unique_ptr<CUserImpersonator> impersonator;
  std::wstring realm;
  std::wstring debug;
  bool haveRealm = false;
  if (type == AUTH_USER) {
    impersonator = std::make_unique<CUserImpersonator>();
    if (!impersonator->isImpersonated()) {
      log(kByTypeScope, LOG_ERROR, L"Failed getting realm, for type: %s. Debug: %s", typeName,
          L"\n\tError: Logged in user not impersonated");
      return auth_result::kImpersonationFailed;
    }
    DWORD error = 0;
    haveRealm = impersonator->GetUserRealm(realm, error, debug);
  } else {
    haveRealm = g_getDNSDomainName(realm);
  }
  if (!haveRealm) {
    log(kByTypeScope, LOG_ERROR, L"Failed getting realm, for type: %s. Debug: %s", typeName, debug.c_str());
    return auth_result::kNoRealm;
  }
  log(kByTypeScope, LOG_INFO, L"Succeeded getting realm. Type: %s, realm: %s", typeName, realm.c_str());

  std::lock_guard<std::mutex> guard(m_kerberosLock);
  CAuthPrincipal principal;
  if (!skipPurge && serverToken.empty()) {
    if (int rc = findPrincipal(realm, principal)) return rc;
    if (m_kerberos == nullptr || !m_kerberos->purgeTickets(principal.name.getStr())) return auth_result::kPurgeFailed;
  }
  if (int rc = findPrincipal(realm, principal)) return rc;
  if (m_kerberos == nullptr || !m_kerberos->init(principal.name.getStr(), principal.realm.getStr())) {
    return auth_result::kKerberosInitFailed;
  }

  CBlob input;
  if (!serverToken.empty()) {
    std::string compact;
    for (char c : serverToken) {
      if (c != '\t' && c != ' ' && c != '\r' && c != '\n') compact.push_back(c);
    }
    if (input.fromBase64(compact.c_str()) != 0 || input.getSize() == 0) {
      log(kByTypeScope, LOG_ERROR, L"The server's token is not Base64");
      return auth_result::kHeaderParseFailed;
    }
  }
  CBlob output;
  CKerberosClient::StepResult step = m_kerberos->step(input, output);
  if (step == CKerberosClient::StepResult::Failed) return da_result::kGeneralFailure;
  if (step == CKerberosClient::StepResult::Complete || output.getSize() == 0) {
    return auth_result::kNegotiationComplete;
  }
  std::string token(output.getBase64Size() + 1, '\0');
  if (output.toBase64(token.data()) != 0) return da_result::kGeneralFailure;
  token.resize(std::strlen(token.c_str()));
  // A token text ends its line; line feeds cannot travel inside a header line.
  token += "\n";
  for (char& c : token) {
    if (c == '\n') c = '\t';
  }
  header = std::string("Authorization: HVauth ") + (type == AUTH_USER ? "user " : "device ") + token;
  log(kByTypeScope, LOG_INFO, L"Authentication principal is: %s", principal.name.getStr());
  log(kByTypeScope, LOG_INFO, L"Authentication response header is: %s", maskedHeader(header).c_str());
  return 0;
}
