#include "comm/protocol/uninstall_token.h"

#include <cstring>

#include "bindings/lmx/error.h"
#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"
#include "common/xml_node.h"

namespace {

const char kScope[] = "CUninstallToken";

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Each wide character as one byte.
std::string narrowed(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

bool readString(HKEY key, const std::wstring& name, std::wstring& value, LSTATUS* status = nullptr) {
  wchar_t buffer[256] = {};
  DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (status != nullptr) *status = rc;
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  value = buffer;
  return true;
}

LSTATUS writeString(HKEY key, const std::wstring& name, const std::wstring& value) {
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
};

std::wstring pairName(const std::string& id) { return wide(id) + L"_0"; }

}  // namespace

bool isAcceptableTokenId(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  // The key's own value is no token id, in any case: the registry compares
  // value names without regard to case.
  return _wcsicmp(wide(id).c_str(), kTokenModeValue) != 0;
}

HKEY getTokenRegHKey() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenRegistryKey, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_SUCCESS) return key;
  if (rc != ERROR_FILE_NOT_FOUND) {
    log(kScope, LOG_ERROR, L"Could not open TID registry key");
    return nullptr;
  }
  log(kScope, LOG_DEBUG, L"TID registry key does not exist and will be created");
  HKEY pairs = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTokenChallRespKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &pairs, nullptr) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to create TID regkey");
    return nullptr;
  }
  RegCloseKey(pairs);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenRegistryKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to create TID regkey");
    return nullptr;
  }
  return key;
}

int CUninstallToken::init(CXMLNode* node) {
  log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: Enter initialize Token list from config.bak");
  m_tokenIdAndUpdateMap.clear();
  int result = 0;
  for (int i = 0; node != nullptr && i < node->getCount(); ++i) {
    CXMLValue* token = node->getValueAt(i);
    if (token->getName() == nullptr || std::strcmp(token->getName(), "token") != 0) continue;
    const char* id = token->getAttributes()->getValue("id");
    if (id == nullptr) {
      log(kScope, LOG_ERROR, L"Attr TOKEN_ID missing");
      result = da_result::kGeneralFailure;
      continue;
    }
    m_tokenIdAndUpdateMap.emplace(id, false);
  }
  showTokenIdAndUpdateMap();
  log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: Exit initialize Token list from config.bak");
  return result;
}

int CUninstallToken::getXML(CXMLNode* node) const {
  for (const auto& entry : m_tokenIdAndUpdateMap) {
    CXMLValue* element = nullptr;
    if (node->addChildNode("token", &element) == nullptr) {
      log(kScope, LOG_ERROR, L"addNode failed");
      return da_result::kGeneralFailure;
    }
    if (element->getAttributes()->addAttribute("id", entry.first.c_str()) != 0) {
      log(kScope, LOG_ERROR, L"addValue TOKEN_ID");
      return da_result::kGeneralFailure;
    }
  }
  return 0;
}

int CUninstallToken::addTokenIdAndUpdateToMap(const std::string& id) {
  if (!isAcceptableTokenId(id)) {
    log(kScope, LOG_ERROR, L"Token id refused: not a plain ASCII name of a token");
    return da_result::kGeneralFailure;
  }
  if (!m_tokenIdAndUpdateMap.emplace(id, false).second) {
    log(kScope, LOG_ERROR, L"Token '%S' already exists in map and Could not be inserted", id.c_str());
  }
  return 0;
}

void CUninstallToken::showTokenIdAndUpdateMap() const {
  for (const auto& entry : m_tokenIdAndUpdateMap) {
    log(kScope, LOG_DEBUG,
        L"CUninstallToken::showTokenIdAndUpdateMap TokenID: '%S' and update: '%S' found in tokenIdAndUpdateMap",
        entry.first.c_str(), entry.second ? "true" : "false");
  }
}

int CUninstallToken::queryRegTokenID(std::vector<std::string>& ids) {
  ids.clear();
  Key key;
  key.h = getTokenRegHKey();
  if (key.h == nullptr) {
    log(kScope, LOG_ERROR, L"Could not get hKey");
    return da_result::kGeneralFailure;
  }
  DWORD count = 0;
  if (RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Could not QueryInfoKey TID registry key");
    return da_result::kGeneralFailure;
  }
  if (count == 0) {
    log(kScope, LOG_DEBUG, L"CUninstallToken::queryRegTokenID: Registry has no TID's");
    return 0;
  }
  log(kScope, LOG_DEBUG, L"CUninstallToken::queryRegTokenID: %lu values found in TID", count);
  for (DWORD i = 0; i < count; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumValueW(key.h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      log(kScope, LOG_ERROR, L"Could not EnumValue from Registry TID");
      return da_result::kGeneralFailure;
    }
    if (std::wstring(name) != kTokenModeValue) ids.push_back(narrowed(name));
  }
  return 0;
}

bool CUninstallToken::isTokenSerialSet(const std::string& id) {
  Key key;
  key.h = getTokenRegHKey();
  std::wstring serial;
  LSTATUS status = ERROR_SUCCESS;
  if (key.h == nullptr || !readString(key.h, wide(id), serial, &status)) {
    log(kScope, LOG_DEBUG, L"Could not find token id, retCode %lu", static_cast<unsigned long>(status));
    return true;
  }
  if (serial.compare(0, 2, L"NA") == 0) {
    log(kScope, LOG_DEBUG, L"sTokenSerial was found NA");
    return false;
  }
  return true;
}

bool CUninstallToken::checkIfTokenNeedsUpdateOrDeleteChallResp(const std::string& id, bool deleteMode) {
  if (isTokenSerialSet(id)) {
    log(kScope, LOG_DEBUG, L"Found tokenSerial for token id '%S'", id.c_str());
  } else {
    log(kScope, LOG_DEBUG, L"Could not find tokenSerial for TokenId '%S'", id.c_str());
    if (!deleteMode) {
      log(kScope, LOG_DEBUG, L"TokenId '%S' will need update", id.c_str());
      return true;
    }
  }
  Key pairs;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenChallRespKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &pairs.h) !=
      ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Could not open challenge key at checkIfTokenNeedsUpdate");
    return true;
  }
  const std::wstring name = pairName(id);
  if (deleteMode) {
    if (RegDeleteValueW(pairs.h, name.c_str()) == ERROR_SUCCESS) {
      log(kScope, LOG_DEBUG, L"tokenSerial_ind '%s' was removed from ChallResp subkey", name.c_str());
    } else {
      log(kScope, LOG_DEBUG, L"Could not Delete tokenId_ind '%s'", name.c_str());
    }
    return false;
  }
  std::wstring pair;
  LSTATUS status = ERROR_SUCCESS;
  if (!readString(pairs.h, name, pair, &status)) {
    log(kScope, LOG_DEBUG, L"Could not query tokenId_ind '%s' retCode %lu", name.c_str(),
        static_cast<unsigned long>(status));
    log(kScope, LOG_DEBUG, L"Could not find ChallResp for tokenSerial '%S'", id.c_str());
    return true;
  }
  log(kScope, LOG_DEBUG, L"tokenSerial_ind '%s' was found in ChallResp subkey", name.c_str());
  return false;
}

int CUninstallToken::compareRegVectorAndTokenMap() {
  m_updateNeeded = false;
  std::vector<std::string> registered;
  if (queryRegTokenID(registered) != 0) {
    log(kScope, LOG_ERROR, L"Failed to query Registry TokenID");
    return da_result::kGeneralFailure;
  }
  Key key;
  key.h = getTokenRegHKey();
  if (key.h == nullptr) {
    log(kScope, LOG_ERROR, L"Failed to receive hKey");
    return da_result::kGeneralFailure;
  }
  for (const std::string& id : registered) {
    log(kScope, LOG_DEBUG, L"CUninstallToken::compareRegVectorAndTokenMap TokenID: '%S' was found in registry",
        id.c_str());
  }
  for (const std::string& id : registered) {
    auto entry = m_tokenIdAndUpdateMap.find(id);
    if (entry == m_tokenIdAndUpdateMap.end()) {
      log(kScope, LOG_INFO, L"TokenID '%S' was missing in map and will be removed from registry", id.c_str());
      if (checkIfTokenNeedsUpdateOrDeleteChallResp(id, true)) {
        log(kScope, LOG_ERROR, L"No Serial found in registry for token id '%S', challenge response were not deleted",
            id.c_str());
      }
      if (RegDeleteValueW(key.h, wide(id).c_str()) != ERROR_SUCCESS) {
        log(kScope, LOG_ERROR, L"Could not Delete Value '%S' from registry TID", id.c_str());
        log(kScope, LOG_ERROR, L"Could not remove TokenID '%S' from registry", id.c_str());
        m_updateNeeded = false;
        return da_result::kGeneralFailure;
      }
      log(kScope, LOG_DEBUG, L"CUninstallToken::compareRegVectorAndTokenMap: TokenID '%S' was removed from registry",
          id.c_str());
      continue;
    }
    bool needed = checkIfTokenNeedsUpdateOrDeleteChallResp(id, false);
    if (needed) {
      entry->second = true;
      m_updateNeeded = true;
    }
    log(kScope, LOG_DEBUG,
        L"CUninstallToken::compareRegVectorAndTokenMap: TokenID: '%S' found in registry and Map was tested for "
        L"update and was found: '%S'",
        id.c_str(), needed ? "true" : "false");
  }
  log(kScope, LOG_INFO, L"about to compare Token id's from token map to registry:");
  for (auto& entry : m_tokenIdAndUpdateMap) {
    const std::string& id = entry.first;
    bool present = false;
    for (const std::string& r : registered) present = present || r == id;
    if (present) {
      log(kScope, LOG_DEBUG,
          L"CUninstallToken::compareRegVectorAndTokenMap: TokenID '%S' was found in Map and in registry, therefore it "
          L"will not be added",
          id.c_str());
      continue;
    }
    log(kScope, LOG_DEBUG,
        L"CUninstallToken::compareRegVectorAndTokenMap: TokenID '%S' was missing in registry and will be added",
        id.c_str());
    if (!isAcceptableTokenId(id) || writeString(key.h, wide(id), L"NA") != ERROR_SUCCESS) {
      log(kScope, LOG_ERROR, L"Failed to set TokenID in registry");
      log(kScope, LOG_ERROR, L"TokenID '%S' could not be added to registry", id.c_str());
      m_updateNeeded = false;
      return da_result::kGeneralFailure;
    }
    entry.second = true;
    m_updateNeeded = true;
    log(kScope, LOG_DEBUG,
        L"CUninstallToken::compareRegVectorAndTokenMap: TokenID '%S' was added to registry and update is '%S'",
        id.c_str(), "true");
  }
  return 0;
}

int CUninstallToken::setRegistryTokenAuthenticationMode() {
  log(kScope, LOG_DEBUG, L"CUninstallToken::setRegistryTokenAuthenticationMode: Enter");
  Key key;
  key.h = getTokenRegHKey();
  if (key.h == nullptr) {
    log(kScope, LOG_ERROR, L"CUninstallToken::setRegistryTokenAuthenticationMode: Could not get hKey");
    return da_result::kGeneralFailure;
  }
  DWORD one = 1;
  if (RegSetValueExW(key.h, kTokenModeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)) !=
      ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to set UninstallAuthentication in registry");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO,
      L"UninstallAuthenticationInfo: UninstallAuthentication is set at this machine, GRD can only be removed now by "
      L"Dual authentication");
  return 0;
}

int CUninstallToken::removeRegistryTokenAuthenticationMode() {
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenRegistryKey, 0, KEY_READ, &key.h);
  if (rc == ERROR_FILE_NOT_FOUND) {
    log(kScope, LOG_DEBUG, L"Could not find TID registry key");
    return 0;
  }
  if (rc != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Could not open TID registry key");
    return da_result::kGeneralFailure;
  }
  Key product;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline", 0, KEY_ALL_ACCESS, &product.h) !=
      ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to open Guardline in registry. Access denied");
    return da_result::kGeneralFailure;
  }
  if (RegDeleteTreeW(product.h, L"TID") != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to Delete TID key from registry");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO,
      L"UninstallAuthenticationInfo: UninstallAuthentication was removed from this machine, GRD could be removed "
      L"without Dual authentication");
  return 0;
}

int CDAMessageGetTokenChallResp::getBodyXML(CXMLNode* node) {
  static const char scope[] = "CDAMessageGetTokenChallResp::getBodyXML";
  CXMLValue* root = nullptr;
  CXMLNode* request = node->addChildNode("GetUninstallAuthInfoRequest", &root);
  if (request == nullptr) return da_result::kGeneralFailure;
  CXMLAttributeList* attributes = root->getAttributes();
  if (attributes->addAttribute("xmlns", tnsUninstallAuthentication::k_namespace_uri) != 0 ||
      attributes->addAttribute("version", "1") != 0 || attributes->addAttribute("provider", "DA") != 0) {
    return da_result::kGeneralFailure;
  }
  CXMLValue* identification = nullptr;
  if (request->addChildNode("identification", &identification) == nullptr) {
    log(scope, LOG_ERROR, L"Add identification fail");
    return da_result::kGeneralFailure;
  }
  if (identification->getAttributes()->addAttribute("endpointGUID", m_epGuid.c_str()) != 0 ||
      identification->getAttributes()->addAttribute("userIdentifier", m_userId.c_str()) != 0) {
    log(scope, LOG_ERROR, L"Add identification fail");
    return da_result::kGeneralFailure;
  }
  CXMLNode* methods = request->addChildNode("authenticationMethods");
  if (methods == nullptr) {
    log(scope, LOG_ERROR, L"Add authenticationMethods fail");
    return da_result::kGeneralFailure;
  }
  for (const auto& entry : m_tokens) {
    if (!entry.second) continue;
    CXMLValue* method = nullptr;
    if (methods->addChildNode("method", &method) == nullptr) {
      log(scope, LOG_ERROR, L"Add method fail");
      return da_result::kGeneralFailure;
    }
    if (method->getAttributes()->addAttribute("type", "TOKEN") != 0) {
      log(scope, LOG_ERROR, L"addValue for type failed");
      return da_result::kGeneralFailure;
    }
    if (method->getAttributes()->addAttribute("id", entry.first.c_str()) != 0) {
      log(scope, LOG_ERROR, L"addValue for id failed");
      return da_result::kGeneralFailure;
    }
  }
  return 0;
}

int CDAMessageGetTokenChallRespResponse::HandleGetTokenChallRespResponse(const std::string& text) {
  static const char scope[] = "CDAMessageGetTokenChallRespResponse::HandleGetTokenChallRespResponse";
  lmx::elmx_error error = lmx::elmx_ok;
  tnsUninstallAuthentication::c_GetUninstallAuthInfoResponse answer(text.data(), static_cast<unsigned>(text.size()),
                                                                    &error);
  if (error != lmx::elmx_ok) {
    log(scope, LOG_ERROR, L"Failed to construct XML::c_GetUninstallAuthInfoResponse object. LMX_ERROR: %u (%S)",
        static_cast<unsigned>(error), lmx::get_error_description(error));
    return da_result::kGeneralFailure;
  }
  const auto& tokens = answer.get_authenticationMethods().get_tokens();
  log(scope, LOG_DEBUG, L"UninstallAuthenticationInfo: Number of Token challenge response pairs is: %u",
      tokens.size_token());
  for (unsigned i = 0; i < tokens.size_token(); ++i) {
    const auto& token = tokens.get_token(i);
    const char* missing = token.get_id().empty()          ? "tokenId"
                          : token.get_serial().empty()    ? "tokenSerial"
                          : token.get_challenge().empty() ? "tokenChallenge"
                          : token.get_response().size() == 0 ? "tokenResponse"
                                                             : nullptr;
    if (missing != nullptr) {
      log(scope, LOG_ERROR, L"UninstallAuthenticationInfo: could not obtain %S from uninstallAuthenticationInfoResponseObj",
          missing);
      return da_result::kGeneralFailure;
    }
    if (compareResponseToRequest(narrowed(token.get_id()), narrowed(token.get_serial()),
                                 narrowed(token.get_challenge()), token.get_response().get()) != 0) {
      log(scope, LOG_ERROR, L"UninstallAuthenticationInfo: compareResponseToRequest failed");
      return da_result::kGeneralFailure;
    }
  }
  return 0;
}

int CDAMessageGetTokenChallRespResponse::compareResponseToRequest(const std::string& id, const std::string& serial,
                                                                  const std::string& challenge,
                                                                  const std::vector<unsigned char>& response) {
  static const char scope[] = "CDAMessageGetTokenChallRespResponse::compareResponseToRequest";
  auto entry = m_tokens.find(id);
  if (entry == m_tokens.end()) {
    log(scope, LOG_ERROR, L"UninstallAuthenticationInfo: Request did not contain this token id: '%S'", id.c_str());
    return da_result::kGeneralFailure;
  }
  if (!entry->second) {
    log(scope, LOG_ERROR, L"UninstallAuthenticationInfo: Token id: '%S' is marked as updated", id.c_str());
    return da_result::kGeneralFailure;
  }
  if (!isAcceptableTokenId(id)) {
    log(scope, LOG_ERROR, L"UninstallAuthenticationInfo: Token id refused");
    return da_result::kGeneralFailure;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string pair = challenge + "_";
  for (unsigned char b : response) {
    pair += kHex[b >> 4];
    pair += kHex[b & 15];
  }
  log(scope, LOG_DEBUG, L"UninstallAuthenticationInfo: storing token id '%S'", id.c_str());
  Key key;
  key.h = getTokenRegHKey();
  if (key.h == nullptr) {
    log(scope, LOG_ERROR, L"Failed to get HV_REG_KEY_TID hKey");
    return da_result::kGeneralFailure;
  }
  LSTATUS rc = writeString(key.h, wide(id), wide(serial));
  if (rc != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Failed to set serial in registry, lret is %d", static_cast<int>(rc));
    return da_result::kGeneralFailure;
  }
  Key pairs;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenChallRespKey, 0, KEY_ALL_ACCESS, &pairs.h) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Failed to get HV_REG_KEY_TID_CHALL_RESP hKey");
    return da_result::kGeneralFailure;
  }
  // The pair itself never reaches the log.
  const std::wstring name = pairName(id);
  std::wstring existing;
  LSTATUS status = ERROR_SUCCESS;
  if (!readString(pairs.h, name, existing, &status)) {
    if (status != ERROR_FILE_NOT_FOUND) {
      log(scope, LOG_ERROR, L"Could not Query tokenChallResp '%s' value, retCode %lu", name.c_str(),
          static_cast<unsigned long>(status));
      return da_result::kGeneralFailure;
    }
    rc = writeString(pairs.h, name, wide(pair));
    if (rc != ERROR_SUCCESS) {
      log(scope, LOG_ERROR, L"Failed to set tokenChallResp '%s' in registry, retCode is %lu", name.c_str(),
          static_cast<unsigned long>(rc));
      log(scope, LOG_ERROR, L"Failed to set tokenChallResp");
      return da_result::kGeneralFailure;
    }
    log(scope, LOG_DEBUG, L"tokenChallResp '%s' was set in registry", name.c_str());
  } else if (existing == wide(pair)) {
    log(scope, LOG_DEBUG, L"tokenId_ind '%s' was already set at registry with same tokenChallResp", name.c_str());
  } else {
    log(scope, LOG_ERROR, L"Could not set tokenChallResp '%s' value already exists in registry", name.c_str());
    log(scope, LOG_ERROR, L"Failed to set tokenChallResp");
    return da_result::kGeneralFailure;
  }
  log(scope, LOG_DEBUG,
      L"UninstallAuthenticationInfo: compareResponseToRequest: token id: '%S' AuthenticationInfo was updated ",
      id.c_str());
  entry->second = false;
  return 0;
}
