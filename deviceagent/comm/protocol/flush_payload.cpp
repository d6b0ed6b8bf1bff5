#include "comm/protocol/flush_payload.h"

#include <atomic>
#include <cstring>

#include "comm/messages/response_messages.h"
#include "common/agent_keys.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"
#include "platform/win32.h"

namespace {

const char kScope[] = "CFlushPayload";
std::atomic<bool> g_flushEnabled{false};

const std::string kKeyName = "SOFTWARE\\Halvorn\\Guardline";

// The product key, or null (logged).
HKEY openProductKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
    log(kScope, LOG_INFO, L"CFlushPayload: failed open reg key: %S", kKeyName.c_str());
    return nullptr;
  }
  return key;
}

// "FlushClientPayload" is the DWORD 1.
bool switchedOn(HKEY key) {
  DWORD value = 0, type = 0, size = sizeof(value);
  if (RegQueryValueExW(key, L"FlushClientPayload", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    log(kScope, LOG_INFO, L"CFlushPayload: failed query reg value: %s", L"FlushClientPayload");
    return false;
  }
  if (value != 1) {
    log(kScope, LOG_INFO, L"CFlushPayload: wrong reg value: %s is %d", L"FlushClientPayload", static_cast<int>(value));
    return false;
  }
  return true;
}

// A REG_SZ of at most 260 characters.
bool readPath(HKEY key, const wchar_t* name, std::wstring& value) {
  wchar_t buffer[261] = {};
  DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    log(kScope, LOG_INFO, L"CFlushPayload: failed query reg value: %s", name);
    return false;
  }
  value = buffer;
  return true;
}

bool isFlushedType(const std::wstring& type) {
  return type == L"AM_INFECTIONS_INFO" || type == L"CHECK_LOG_SCHEMA" || type == L"UPLOAD_LOG_SCHEMA";
}

}  // namespace

void CFlushPayload::initClietPayloadFlush() {
  HKEY key = openProductKey();
  if (key == nullptr) return;
  std::wstring path;
  if (switchedOn(key) && readPath(key, L"ClientPayloadRequestPath", path)) {
    log(kScope, LOG_INFO, L"CFlushPayload: Flush is enabled, reg value: %s is %s", L"ClientPayloadRequestPath",
        path.c_str());
    g_flushEnabled = true;
  }
  RegCloseKey(key);
}

bool CFlushPayload::isEnabled() { return g_flushEnabled; }

CFlushPayload::CFlushPayload(const wchar_t* type, const CBlob* payload, CDAMessageResponse* holder) {
  if (g_flushEnabled && type != nullptr && allowClientPayloadFlush(type)) {
    m_payload = payload;
    m_holder = holder;
  }
}

bool CFlushPayload::allowClientPayloadFlush(const wchar_t* type) {
  log(kScope, LOG_INFO, L"CFlushPayload: Enter ");
  if (!isFlushedType(type)) return false;
  HKEY key = openProductKey();
  if (key == nullptr) return false;
  std::wstring requestPath, responsePath;
  bool ok = switchedOn(key) && readPath(key, L"ClientPayloadRequestPath", requestPath);
  if (ok) {
    log(kScope, LOG_INFO, L"CFlushPayload: reg value: %s is %s", L"ClientPayloadRequestPath", requestPath.c_str());
    m_RequestFilePath = ToNarrow(requestPath + type + L".txt");
    log(kScope, LOG_DEBUG, L"CFlushPayload: m_RequestFilePath %S", m_RequestFilePath.c_str());
    ok = readPath(key, L"ClientPayloadResponsePath", responsePath);
  }
  RegCloseKey(key);
  if (!ok) return false;
  log(kScope, LOG_INFO, L"CFlushPayload: reg value: %s is %s", L"ClientPayloadResponsePath", responsePath.c_str());
  m_ResponseFilePath = ToNarrow(responsePath + type + L".txt");
  log(kScope, LOG_INFO, L"CFlushPayload: flushing is true");
  return true;
}

CFlushPayload::~CFlushPayload() {
  if (m_payload != nullptr) {
    m_payload->write(m_RequestFilePath.c_str());
    log(kScope, LOG_INFO, L"CFlushPayload:Client Payload Request written to file");
  }
  if (m_holder != nullptr) {
    if (auto* answer = dynamic_cast<CDAMessageClientPayloadResponse*>(m_holder->getResponseObject())) {
      answer->getData().write(m_ResponseFilePath.c_str());
      log(kScope, LOG_INFO, L"CFlushPayload: Client Payload Response written to file");
    }
  }
}
