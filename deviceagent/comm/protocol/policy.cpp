#include "comm/protocol/policy.h"

#include "comm/http/http_request.h"
#include "comm/qmdoc/qmdoc.h"
#include "common/agent_helpers.h"
#include "common/agent_utils.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"

CPolicy::CPolicy(const char* identifier, int type, const char* pac, const char* modDate, const CBlob& key,
                 const CBlob& publicKey, const BYTE* inlineData, DWORD inlineLength)
    : m_identifier(ToWide(identifier != nullptr ? identifier : "").c_str()),
      m_type(type),
      m_pac(pac != nullptr ? pac : ""),
      m_key(key),
      m_publicKey(publicKey),
      m_modDate(modDate != nullptr ? modDate : "") {
  if (inlineData != nullptr && inlineLength != 0) m_content.assign(inlineData, inlineLength);
}

namespace {

// Server values go into the path as one segment each.
std::wstring percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::wstring out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 15]);
    }
  }
  return out;
}

void logBytes(const char* scope, int level, const wchar_t* format, const CBlob& data, DWORD extra = 0) {
  const BYTE* b = data.getData();
  DWORD n = data.getSize();
  auto at = [&](DWORD i) -> unsigned { return i < n ? b[i] : 0u; };
  auto tail = [&](DWORD back) -> unsigned { return n >= 8 ? b[n - back] : 0u; };
  if (extra != 0) {
    log(scope, level, format, extra, n, at(0), at(1), at(2), at(3), tail(4), tail(3), tail(2), tail(1));
  } else {
    log(scope, level, format, n, at(0), at(1), at(2), at(3), tail(4), tail(3), tail(2), tail(1));
  }
}

// Removes the temporary file however the download ended.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty() && !DeleteFileA(path.c_str())) {
      log("CPolicy::getPolicy", LOG_ERROR, L"Failed to delete temporary file.");
    }
  }
};

}  // namespace

const BYTE* CPolicy::getPolicy(const std::wstring& host, const std::wstring& expectedServerName,
                               const std::wstring& scheme, int port, const std::wstring& path, bool clientAuth,
                               const std::wstring& authType, const BYTE* defaultPublicKey,
                               DWORD defaultPublicKeyLength, const wchar_t* caCertPath, std::wstring& proxy,
                               const std::vector<std::wstring>* headers) {
  static const char kScope[] = "CPolicy::getPolicy";
  if (m_content.getSize() != 0) return m_content.getData();
  TempFile temp;
  if (!getTempFileName(temp.path)) {
    log(kScope, LOG_ERROR, L"Failed to create temporary file");
    return nullptr;
  }
  const std::string id = ToNarrow(m_identifier.getStr() != nullptr ? m_identifier.getStr() : L"");
  HttpRequest request;
  request.path = path + L"/" + std::to_wstring(m_type) + L"/" + percentEncoded(id) + L"/" + percentEncoded(m_modDate);
  request.https = scheme == L"https";
  if (!request.https && m_key.getSize() == 0) {
    log(kScope, LOG_WARNING,
        L"Policy download is unprotected if policy is not encrypted. SSL is not used. If policy is encrypted it will "
        L"not be decrypted since no key available");
  }
  log(kScope, LOG_DEBUG, L"DownloadPolicy: policy will be downloaded");
  request.host = host;
  request.port = port;
  request.clientAuth = clientAuth;
  request.authType = authType;
  if (caCertPath != nullptr) request.verifCertPath = caCertPath;
  request.verifyHost = false;
  request.expectedServerName = expectedServerName;
  request.respFile = ToWide(temp.path);
  request.useCache = true;
  if (headers != nullptr && !headers->empty()) request.explicitHeaders = headers;
  if (!g_downloadFile(request)) {
    log(kScope, LOG_ERROR, L"Failed to download policy");
    return nullptr;
  }
  CBlob downloaded;
  if (downloaded.read(temp.path.c_str()) != 0) {
    log(kScope, LOG_ERROR, L"Failed to read policy from tmp file");
    return nullptr;
  }
  proxy = request.proxy;
  logBytes(kScope, LOG_DEBUG,
           L"DownloadPolicy: Downloaded, size: %lu, data: 0x %02X %02X %02X %02X ... %02X %02X %02X %02X", downloaded);
  const BYTE* publicKey = m_publicKey.getSize() != 0 ? m_publicKey.getData() : defaultPublicKey;
  DWORD publicKeyLength = m_publicKey.getSize() != 0 ? m_publicKey.getSize() : defaultPublicKeyLength;
  if (publicKey == nullptr) publicKeyLength = 0;
  // A configured public key admits only documents signed with it, wrapped or not.
  if (m_key.getSize() == 0 && publicKeyLength == 0) {
    m_content.copyFrom(downloaded);
    return m_content.getData();
  }
  BYTE* plain = nullptr;
  DWORD plainLength = 0;
  if (g_qmdocDecrypt(downloaded.getData(), downloaded.getSize(), m_key.getSize() != 0 ? m_key.getData() : nullptr,
                     m_key.getSize(), publicKey, publicKeyLength, &plain, &plainLength) != 0) {
    log(kScope, LOG_ERROR, L"qmdocDecrypt failed");
    m_content.clear();
    return nullptr;
  }
  m_content.assign(plain, plainLength);
  QMDocUtils_FreeMem(plain);
  log(kScope, LOG_INFO, L"DownloadPolicy: Policy decrypted. Encrypted size: %lu, decrypted size: %lu",
      downloaded.getSize(), plainLength);
  logBytes(kScope, LOG_INFO, L"Plain policy, size: %lu, data: 0x %02X %02X %02X %02X ... %02X %02X %02X %02X",
           m_content);
  return m_content.getSize() != 0 ? m_content.getData() : nullptr;
}
