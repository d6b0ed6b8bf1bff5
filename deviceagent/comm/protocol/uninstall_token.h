// The uninstall-authentication tokens: the identifiers the server assigned,
// mirrored into the registry, where the answers' serial numbers and
// challenge/response pairs are kept for the product's uninstaller.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "comm/messages/message.h"
#include "platform/win32.h"

class CXMLNode;

// Below the product key.
inline constexpr const wchar_t* kTokenRegistryKey = L"SOFTWARE\\Halvorn\\Guardline\\TID";
inline constexpr const wchar_t* kTokenChallRespKey = L"SOFTWARE\\Halvorn\\Guardline\\TID\\ChallResp";
inline constexpr const wchar_t* kTokenModeValue = L"UninstallAuthentication";

class CUninstallToken {
 public:
  using TokenMap = std::map<std::string, bool>;  // id -> its data must be fetched

  int init(CXMLNode* node);
  int getXML(CXMLNode* node) const;
  int addTokenIdAndUpdateToMap(const std::string& id);
  int compareRegVectorAndTokenMap();
  int setRegistryTokenAuthenticationMode();
  int removeRegistryTokenAuthenticationMode();

  int queryRegTokenID(std::vector<std::string>& ids);
  bool isTokenSerialSet(const std::string& id);
  // Check mode: true when the token needs data; delete mode: true when its
  // pair could not be handled.
  bool checkIfTokenNeedsUpdateOrDeleteChallResp(const std::string& id, bool deleteMode);
  void showTokenIdAndUpdateMap() const;

  TokenMap& getTokenIdAndUpdateMap() { return m_tokenIdAndUpdateMap; }
  bool isUpdateNeeded() const { return m_updateNeeded; }

 private:
  TokenMap m_tokenIdAndUpdateMap;
  bool m_updateNeeded = false;
};

// Whether an identifier may name a registry value of the token key: printable
// ASCII, at most 255 bytes, and not one of the key's own values.
bool isAcceptableTokenId(const std::string& id);

// Opens the token key with full access, creating it with its pair subkey
// (readable by the agent only) when missing; null on failure.
HKEY getTokenRegHKey();

// The GET_UNINSTALL_AUTH_INFO request body; only serialised and carried inside
// a client payload, so its type names no message of its own.
class CDAMessageGetTokenChallResp : public CDAMessage {
 public:
  CDAMessageGetTokenChallResp(const std::string& epGuid, const std::wstring& userId,
                              const CUninstallToken::TokenMap& tokens)
      : m_epGuid(epGuid), m_userId(userId), m_tokens(tokens) {
    setType(DA_MESSAGE_TYPE_GET_TOKEN_CHALL_RESP);
  }
  int getBodyXML(CXMLNode* node) override;

 private:
  std::string m_epGuid;
  std::wstring m_userId;
  CUninstallToken::TokenMap m_tokens;
};

// The answer: stores each token's serial and pair and clears its flag.
class CDAMessageGetTokenChallRespResponse {
 public:
  explicit CDAMessageGetTokenChallRespResponse(CUninstallToken::TokenMap& tokens) : m_tokens(tokens) {}
  int HandleGetTokenChallRespResponse(const std::string& text);

 private:
  int compareResponseToRequest(const std::string& id, const std::string& serial, const std::string& challenge,
                               const std::vector<unsigned char>& response);
  CUninstallToken::TokenMap& m_tokens;
};
