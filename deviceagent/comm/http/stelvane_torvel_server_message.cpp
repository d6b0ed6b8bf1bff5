#include "comm/http/stelvane_torvel_server_message.h"

#include <cstdint>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>

#include "common/da_results.h"

int g_bytesToVariant(const BYTE* bytes, DWORD count, VARIANT* variant) {
  if (variant == nullptr || (bytes == nullptr && count != 0)) return da_result::kGeneralFailure;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, count);
  if (array == nullptr) return da_result::kGeneralFailure;
  if (count != 0) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      return da_result::kGeneralFailure;
    }
    std::memcpy(data, bytes, count);
    SafeArrayUnaccessData(array);
  }
  VariantInit(variant);
  V_VT(variant) = VT_ARRAY | VT_UI1;
  V_ARRAY(variant) = array;
  return 0;
}

int g_safeArrayToBlob(const VARIANT* variant, SAFEARRAY** array, BYTE** data, DWORD* count) {
  if (variant == nullptr || array == nullptr || data == nullptr || count == nullptr) return da_result::kGeneralFailure;
  VARTYPE type = V_VT(variant);
  SAFEARRAY* source = nullptr;
  if (type == (VT_ARRAY | VT_UI1)) {
    source = V_ARRAY(variant);
  } else if (type == (VT_BYREF | VT_ARRAY | VT_UI1) && V_ARRAYREF(variant) != nullptr) {
    source = *V_ARRAYREF(variant);
  }
  if (source == nullptr || SafeArrayGetDim(source) != 1 || SafeArrayGetElemsize(source) != 1) return da_result::kGeneralFailure;
  LONG lower = 0;
  LONG upper = 0;
  if (FAILED(SafeArrayGetLBound(source, 1, &lower)) || FAILED(SafeArrayGetUBound(source, 1, &upper))) return da_result::kGeneralFailure;
  // Counted from the lower bound: "upper bound + 1" would read past an array
  // whose lower bound is not 0.
  int64_t elements = static_cast<int64_t>(upper) - lower + 1;
  if (elements < 0) return da_result::kGeneralFailure;
  void* bytes = nullptr;
  if (FAILED(SafeArrayAccessData(source, &bytes))) return da_result::kGeneralFailure;
  *array = source;
  *data = static_cast<BYTE*>(bytes);
  *count = static_cast<DWORD>(elements);
  return 0;
}

// ---- property rows ----------------------------------------------------------------------

namespace {

const wchar_t kSectionProperty[] = L"PROP";
const wchar_t kSectionRequestHeader[] = L"HEADER_REQ";
const wchar_t kSectionResponseHeader[] = L"HEADER_RESP";

using RowHandler = std::function<bool(const std::wstring& section, const std::wstring& key, const std::wstring& value)>;

std::wstring bstrText(BSTR text) { return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text)); }

// Hands every row of a {3, rows} BSTR array to `handler`, on a copy of the
// array; E_FAIL for another shape or when the handler refuses a row.
HRESULT readRows(SAFEARRAY* rows, const RowHandler& handler) {
  VARTYPE type = VT_EMPTY;
  if (rows == nullptr || FAILED(SafeArrayGetVartype(rows, &type)) || type != VT_BSTR) return E_INVALIDARG;
  SAFEARRAY* copy = nullptr;
  HRESULT hr = SafeArrayCopy(rows, &copy);
  if (FAILED(hr)) return hr;
  LONG columnLow = 0, columnHigh = -1, rowLow = 0, rowHigh = -1;
  hr = E_FAIL;
  if (SafeArrayGetDim(copy) == 2 && SUCCEEDED(SafeArrayGetLBound(copy, 1, &columnLow)) &&
      SUCCEEDED(SafeArrayGetUBound(copy, 1, &columnHigh)) && SUCCEEDED(SafeArrayGetLBound(copy, 2, &rowLow)) &&
      SUCCEEDED(SafeArrayGetUBound(copy, 2, &rowHigh)) && static_cast<int64_t>(columnHigh) - columnLow + 1 == 3 &&
      rowHigh >= rowLow) {
    hr = S_OK;
    for (LONG row = rowLow; row <= rowHigh && SUCCEEDED(hr); ++row) {
      std::wstring cells[3];
      for (LONG column = 0; column < 3 && SUCCEEDED(hr); ++column) {
        LONG index[2] = {columnLow + column, row};
        BSTR cell = nullptr;
        hr = SafeArrayGetElement(copy, index, &cell);
        if (SUCCEEDED(hr)) cells[column] = bstrText(cell);
        SysFreeString(cell);
      }
      if (SUCCEEDED(hr) && !handler(cells[0], cells[1], cells[2])) hr = E_FAIL;
    }
  }
  SafeArrayDestroy(copy);
  return hr;
}

HRESULT putCell(SAFEARRAY* rows, LONG column, LONG row, const std::wstring& text) {
  BSTR cell = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (cell == nullptr) return E_OUTOFMEMORY;
  LONG index[2] = {column, row};
  HRESULT hr = SafeArrayPutElement(rows, index, cell);
  SysFreeString(cell);
  return hr;
}

using Row = std::array<std::wstring, 3>;

// A new {3, rows.size()} BSTR array with the rows, or the failure and no array.
HRESULT writeRows(const std::vector<Row>& rows, SAFEARRAY** out) {
  if (out == nullptr || *out != nullptr) return E_FAIL;
  SAFEARRAYBOUND bounds[2] = {{3, 0}, {static_cast<ULONG>(rows.size()), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
  if (array == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (size_t r = 0; r < rows.size() && SUCCEEDED(hr); ++r) {
    for (LONG c = 0; c < 3 && SUCCEEDED(hr); ++c) hr = putCell(array, c, static_cast<LONG>(r), rows[r][c]);
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

// A whole decimal number of at least 1 that fits an int.
bool parsePort(const std::wstring& text, int& port) {
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  if (value < 1 || value > INT_MAX) return false;
  port = static_cast<int>(value);
  return true;
}

// A sign and as many digits as follow it; 0 for none, clamped to an int.
int leadingNumber(const std::wstring& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > INT_MAX) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

bool parseYesNo(const std::wstring& text, bool& value) {
  if (text == L"YES" || text == L"NO") {
    value = text == L"YES";
    return true;
  }
  return false;
}

const wchar_t* yesNo(bool value) { return value ? L"YES" : L"NO"; }

// The index-th header in map order; false and empty texts past the end.
bool entryAt(const std::map<std::wstring, std::wstring>& headers, size_t index, std::wstring& name,
             std::wstring& value) {
  name.clear();
  value.clear();
  if (index >= headers.size()) return false;
  auto it = std::next(headers.begin(), static_cast<std::ptrdiff_t>(index));
  name = it->first;
  value = it->second;
  return true;
}

}  // namespace

bool ServerMessageSettings::setType(const std::wstring& type) {
  if (type.empty()) return false;
  m_type = type;
  return true;
}

bool ServerMessageSettings::setProtocol(const std::wstring& protocol) {
  if (protocol != L"HTTP" && protocol != L"HTTPS") return false;
  m_protocol = protocol;
  return true;
}

bool ServerMessageSettings::setAuthType(const std::wstring& authType) {
  if (authType != L"BOTH" && authType != L"NONE" && authType != L"DEVICE" && authType != L"USER") return false;
  m_authType = authType;
  return true;
}

bool ServerMessageSettings::setPort(int port) {
  if (port < 1) return false;
  m_port = port;
  return true;
}

bool ServerMessageSettings::setPath(const std::wstring& path) {
  m_path = path;
  return true;
}

bool ServerMessageSettings::set(const std::wstring& type, const std::wstring& protocol, const std::wstring& authType,
                                int port, const std::wstring& path) {
  ServerMessageSettings checked(*this);
  if (!checked.setType(type) || !checked.setProtocol(protocol) || !checked.setAuthType(authType) ||
      !checked.setPort(port) || !checked.setPath(path)) {
    return false;
  }
  *this = checked;
  return true;
}

StelvaneTorvelServerMessageRequest::StelvaneTorvelServerMessageRequest(const std::wstring& type) : m_type(type) {
  m_settings.setType(type);
}

bool StelvaneTorvelServerMessageRequest::readProperty(const std::wstring& key, const std::wstring& value) {
  if (key == L"MSG_TYPE") {
    if (!m_settings.setType(value)) return false;
    m_type = value;
    return true;
  }
  if (key == L"MSG_PROTOCOL") return m_settings.setProtocol(value);
  if (key == L"MSG_AUTH_TYPE") return m_settings.setAuthType(value);
  if (key == L"MSG_PORT") {
    int port = -1;
    return parsePort(value, port) && m_settings.setPort(port);
  }
  if (key == L"MSG_DST_PATH") return m_settings.setPath(value);
  if (key == L"MSG_DST_IPDNS") {
    m_destination = value;
    return true;
  }
  if (key == L"MSG_REQ_DATA") {
    m_data = value;
    return true;
  }
  if (key == L"MSG_REQ_TRANSFER_TIMEOUT") {
    m_transferTimeout = leadingNumber(value);
    return true;
  }
  if (key == L"MSG_REQ_CONNECT_TIMEOUT") {
    m_connectTimeout = leadingNumber(value);
    return true;
  }
  if (key == L"MSG_REQ_IS_INTERNAL") return parseYesNo(value, m_isInternal);
  if (key == L"MSG_REQ_IS_PAYLOAD") return parseYesNo(value, m_isPayload);
  return false;
}

HRESULT StelvaneTorvelServerMessageRequest::fromSafeArray(SAFEARRAY* rows) {
  HRESULT hr = readRows(rows, [this](const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    if (section == kSectionProperty) return readProperty(key, value);
    if (key.empty()) return false;
    if (section == kSectionRequestHeader) {
      m_requestHeaders[key] = value;
      return true;
    }
    if (section == kSectionResponseHeader) {
      m_responseHeaders.push_back(key);
      return true;
    }
    return false;
  });
  if (FAILED(hr)) return hr;
  return isValid(true) ? S_OK : E_FAIL;
}

bool StelvaneTorvelServerMessageRequest::isValid(bool withSettings) const {
  if (m_type.empty() || m_transferTimeout < 0 || m_connectTimeout < 0) return false;
  for (const auto& header : m_requestHeaders) {
    if (header.first.empty()) return false;
  }
  if (!withSettings) return true;
  return !m_settings.getType().empty() && !m_settings.getProtocol().empty() && !m_settings.getAuthType().empty() &&
         !m_settings.getPath().empty() && m_settings.getPort() >= 0;
}

HRESULT StelvaneTorvelServerMessageRequest::toSafeArray(SAFEARRAY** rows) const {
  std::vector<Row> table = {
      {kSectionProperty, L"MSG_TYPE", m_settings.getType()},
      {kSectionProperty, L"MSG_PROTOCOL", m_settings.getProtocol()},
      {kSectionProperty, L"MSG_AUTH_TYPE", m_settings.getAuthType()},
      {kSectionProperty, L"MSG_PORT", std::to_wstring(m_settings.getPort())},
      {kSectionProperty, L"MSG_DST_PATH", m_settings.getPath()},
      {kSectionProperty, L"MSG_DST_IPDNS", m_destination},
      {kSectionProperty, L"MSG_REQ_DATA", m_data},
      {kSectionProperty, L"MSG_REQ_TRANSFER_TIMEOUT", std::to_wstring(m_transferTimeout)},
      {kSectionProperty, L"MSG_REQ_CONNECT_TIMEOUT", std::to_wstring(m_connectTimeout)},
      {kSectionProperty, L"MSG_REQ_IS_INTERNAL", yesNo(m_isInternal)},
      {kSectionProperty, L"MSG_REQ_IS_PAYLOAD", yesNo(m_isPayload)},
  };
  for (const auto& header : m_requestHeaders) table.push_back({kSectionRequestHeader, header.first, header.second});
  for (const auto& name : m_responseHeaders) table.push_back({kSectionResponseHeader, name, L""});
  return writeRows(table, rows);
}

void StelvaneTorvelServerMessageRequest::buildHeaderLines(std::vector<std::wstring>& lines) const {
  for (const auto& header : m_requestHeaders) lines.push_back(header.first + L": " + header.second);
}

bool StelvaneTorvelServerMessageRequest::getRequestHeader(size_t index, std::wstring& name, std::wstring& value) const {
  return entryAt(m_requestHeaders, index, name, value);
}

bool StelvaneTorvelServerMessageRequest::getResponseHeader(size_t index, std::wstring& name,
                                                           std::wstring& value) const {
  name.clear();
  value.clear();
  if (index >= m_responseHeaders.size()) return false;
  name = m_responseHeaders[index];
  return true;
}

std::wstring StelvaneTorvelServerMessageRequest::toString() const {
  if (!isValid(true)) return std::wstring();
  std::wstring dump = L"RequestType: " + m_settings.getType() + L"\n";
  dump += L"RequestProtocol: " + m_settings.getProtocol() + L"\n";
  dump += L"RequestPort: " + std::to_wstring(m_settings.getPort()) + L"\n";
  dump += L"RequestAuthType: " + m_settings.getAuthType() + L"\n";
  dump += L"RequestDstPath: " + m_settings.getPath() + L"\n";
  dump += std::wstring(L"RequestIsInternal: ") + (m_isInternal ? L"yes" : L"no") + L"\n";
  dump += std::wstring(L"RequestIsPayload: ") + (m_isPayload ? L"yes" : L"no") + L"\n";
  dump += L"RequestDestination: " + m_destination + L"\n";
  dump += L"RequestTransferTimeout: " + std::to_wstring(m_transferTimeout) + L" ms\n";
  dump += L"RequestConnectTimeout: " + std::to_wstring(m_connectTimeout) + L" ms\n";
  dump += L"RequestData: " + m_data + L"\n";
  int index = 0;
  for (const auto& header : m_requestHeaders) {
    dump += L"HeaderSend[" + std::to_wstring(index++) + L"]: hName: " + header.first + L", hValue: " + header.second +
            L"\n";
  }
  index = 0;
  for (const auto& name : m_responseHeaders) dump += L"HeaderReturn[" + std::to_wstring(index++) + L"]: hName: " + name + L"\n";
  return dump;
}

HRESULT StelvaneTorvelServerMessageResponse::fromSafeArray(SAFEARRAY* rows) {
  return readRows(rows, [this](const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    if (section == kSectionResponseHeader) {
      if (key.empty()) return false;
      headers[key] = value;
      return true;
    }
    if (section != kSectionProperty) return false;
    if (key == L"MSG_TYPE") {
      type = value;
    } else if (key == L"MSG_RESP_DATA") {
      data = value;
    } else if (key == L"MSG_RESP_HTTP_CODE") {
      httpCode = leadingNumber(value);
    } else if (key == L"MSG_RESP_EP_RET_CODE") {
      retCode = leadingNumber(value);
    } else if (key == L"MSG_RESP_EP_RET_STR") {
      retText = value;
    } else {
      return false;
    }
    return true;
  });
}

HRESULT StelvaneTorvelServerMessageResponse::toSafeArray(SAFEARRAY** rows) const {
  std::vector<Row> table = {
      {kSectionProperty, L"MSG_TYPE", type},
      {kSectionProperty, L"MSG_RESP_DATA", data},
      {kSectionProperty, L"MSG_RESP_HTTP_CODE", std::to_wstring(httpCode)},
      {kSectionProperty, L"MSG_RESP_EP_RET_CODE", std::to_wstring(retCode)},
      {kSectionProperty, L"MSG_RESP_EP_RET_STR", retText},
  };
  for (const auto& header : headers) table.push_back({kSectionResponseHeader, header.first, header.second});
  return writeRows(table, rows);
}

bool StelvaneTorvelServerMessageResponse::getHeader(size_t index, std::wstring& name, std::wstring& value) const {
  return entryAt(headers, index, name, value);
}

std::wstring StelvaneTorvelServerMessageResponse::toString() const {
  if (type.empty()) return std::wstring();
  std::wstring dump = L"RespType: " + type + L"\n";
  int index = 0;
  for (const auto& header : headers) {
    dump += L"RespHeader[" + std::to_wstring(index++) + L"]: hName: " + header.first + L", hValue: " + header.second +
            L"\n";
  }
  return dump + L"RespData: " + data;
}
