// What crosses COM between the agent and its feature modules: byte arrays in
// VARIANTs, and a module's HTTP request and its answer as rows of text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

// The VARIANT becomes VT_ARRAY|VT_UI1 holding a new one-dimensional byte
// SAFEARRAY (lower bound 0) with a copy of the bytes; 0 or 70001.
int g_bytesToVariant(const BYTE* bytes, DWORD count, VARIANT* variant);

// Follows VT_BYREF to a one-dimensional byte SAFEARRAY, gives its element count
// and its data, locked for access: the caller copies the bytes and then calls
// SafeArrayUnaccessData(*array). 0 or 70001.
int g_safeArrayToBlob(const VARIANT* variant, SAFEARRAY** array, BYTE** data, DWORD* count);

// The connection part of a module's request. Each setter checks its value and
// changes nothing when the check fails.
class ServerMessageSettings {
 public:
  bool setType(const std::wstring& type);
  bool setProtocol(const std::wstring& protocol);  // "HTTP" or "HTTPS"
  bool setAuthType(const std::wstring& authType);  // "BOTH", "NONE", "DEVICE" or "USER"
  bool setPort(int port);                          // 1 or more
  bool setPath(const std::wstring& path);
  bool set(const std::wstring& type, const std::wstring& protocol, const std::wstring& authType, int port,
           const std::wstring& path);

  const std::wstring& getType() const { return m_type; }
  const std::wstring& getProtocol() const { return m_protocol; }
  const std::wstring& getAuthType() const { return m_authType; }
  int getPort() const { return m_port; }
  const std::wstring& getPath() const { return m_path; }

 private:
  std::wstring m_type;
  std::wstring m_protocol;
  std::wstring m_authType;
  std::wstring m_path;
  int m_port = -1;  // not given
};

// A module's HTTP request as rows of (section, key, value): a two-dimensional
// BSTR SAFEARRAY with bounds {3, rows}, element [column, row].
class StelvaneTorvelServerMessageRequest {
 public:
  explicit StelvaneTorvelServerMessageRequest(const std::wstring& type = std::wstring());

  // S_OK, E_FAIL for a bad shape, row or value, E_INVALIDARG for an array not
  // of BSTR. The caller's array is left as it is.
  HRESULT fromSafeArray(SAFEARRAY* rows);
  // S_OK, E_FAIL when *rows already holds an array, E_OUTOFMEMORY.
  HRESULT toSafeArray(SAFEARRAY** rows) const;
  bool isValid(bool withSettings = true) const;

  // One "name: value" line per request header, in map order.
  void buildHeaderLines(std::vector<std::wstring>& lines) const;
  bool getRequestHeader(size_t index, std::wstring& name, std::wstring& value) const;
  bool getResponseHeader(size_t index, std::wstring& name, std::wstring& value) const;
  // Rows after the five settings rows.
  size_t getRowCountWithoutSettings() const { return m_requestHeaders.size() + m_responseHeaders.size() + 6; }
  std::wstring toString() const;

  ServerMessageSettings& settings() { return m_settings; }
  const ServerMessageSettings& settings() const { return m_settings; }
  const std::wstring& getType() const { return m_type; }
  const std::wstring& getDestination() const { return m_destination; }
  const std::wstring& getData() const { return m_data; }
  int getTransferTimeout() const { return m_transferTimeout; }
  int getConnectTimeout() const { return m_connectTimeout; }
  bool isInternal() const { return m_isInternal; }
  bool isPayload() const { return m_isPayload; }
  const std::map<std::wstring, std::wstring>& requestHeaders() const { return m_requestHeaders; }
  const std::vector<std::wstring>& responseHeaders() const { return m_responseHeaders; }

  void setDestination(const std::wstring& destination) { m_destination = destination; }
  void setData(const std::wstring& data) { m_data = data; }
  void setTimeouts(int transferMs, int connectMs) {
    m_transferTimeout = transferMs;
    m_connectTimeout = connectMs;
  }
  void setInternal(bool internal) { m_isInternal = internal; }
  void setPayload(bool payload) { m_isPayload = payload; }
  void addRequestHeader(const std::wstring& name, const std::wstring& value) { m_requestHeaders[name] = value; }
  void addResponseHeader(const std::wstring& name) { m_responseHeaders.push_back(name); }

 private:
  bool readProperty(const std::wstring& key, const std::wstring& value);

  std::wstring m_type;
  std::wstring m_destination;
  std::wstring m_data;
  int m_transferTimeout = 0;
  int m_connectTimeout = 0;
  bool m_isInternal = true;
  bool m_isPayload = false;
  ServerMessageSettings m_settings;
  std::map<std::wstring, std::wstring> m_requestHeaders;
  std::vector<std::wstring> m_responseHeaders;
};

// The answer handed back to the module, in the same row form.
class StelvaneTorvelServerMessageResponse {
 public:
  HRESULT fromSafeArray(SAFEARRAY* rows);
  HRESULT toSafeArray(SAFEARRAY** rows) const;
  std::wstring toString() const;

  bool getHeader(size_t index, std::wstring& name, std::wstring& value) const;
  size_t getRowCount() const { return headers.size() + 5; }
  bool hasHeaders() const { return !headers.empty(); }
  bool hasHeader(const std::wstring& name) const { return headers.count(name) != 0; }
  bool isRetCodeSet() const { return retCode != -1; }

  std::wstring type;
  std::wstring data;
  int httpCode = -1;
  int retCode = -1;  // the transport's detail code
  std::wstring retText;
  std::map<std::wstring, std::wstring> headers;
};
