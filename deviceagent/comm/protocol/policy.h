// One policy item of a synchronisation answer: what the policy is (identifier,
// type, assignment counter, modification date), the keys that unwrap and check
// its downloaded container, and its content once known.
#pragma once

#include "common/blob.h"
#include "common/psw_string.h"
#include "platform/win32.h"

#include <string>
#include <vector>

class CPolicy {
 public:
  // The identifier is taken from the thread's ANSI code page; the content is
  // the inline data when its length is not 0.
  CPolicy(const char* identifier, int type, const char* pac, const char* modDate, const CBlob& key,
          const CBlob& publicKey, const BYTE* inlineData, DWORD inlineLength);

  const CPSWString& getIdentifier() const { return m_identifier; }
  int getType() const { return m_type; }
  const std::string& getPac() const { return m_pac; }
  const std::string& getModDate() const { return m_modDate; }
  const CBlob& getKey() const { return m_key; }
  const CBlob& getPublicKey() const { return m_publicKey; }
  const CBlob& getContent() const { return m_content; }
  DWORD getContentLength() const { return m_content.getSize(); }
  void setContent(const CBlob& content) { m_content.copyFrom(content); }

  // The content: held, or downloaded from the server into a temporary file and,
  // with a key, unwrapped. Null on failure; the bytes belong to the item.
  const BYTE* getPolicy(const std::wstring& host, const std::wstring& expectedServerName, const std::wstring& scheme,
                        int port, const std::wstring& path, bool clientAuth, const std::wstring& authType,
                        const BYTE* defaultPublicKey, DWORD defaultPublicKeyLength, const wchar_t* caCertPath,
                        std::wstring& proxy, const std::vector<std::wstring>* headers);

 private:
  CPSWString m_identifier;
  int m_type;
  std::string m_pac;
  CBlob m_key;
  CBlob m_publicKey;
  std::string m_modDate;
  CBlob m_content;
};
