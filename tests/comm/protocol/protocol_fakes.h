// Stand-ins of the agent for the peer and protocol tests: a configuration with
// a table of message settings, and the shared error state the tray reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "comm/comm_test_log.h"
#include "comm/protocol/protocol_config.h"
#include "common/agent_keys.h"
#include "platform/win32.h"
#include "pushops/operation.h"
#include "support/test_env.h"

namespace prototest {

class FakeConfig : public IProtocolConfig {
 public:
  bool offline = false;
  std::wstring caCertPath;
  bool clientAuth = false;
  std::wstring currentHV = L"hv1.example";
  std::map<std::wstring, MsgConfig> msgConfigs;  // by message type
  std::vector<std::wstring> headers;
  CGUID daid;
  std::wstring vds = L"C:\\vds";
  std::wstring registrationSid;
  INT64 patVersion = 0;
  CBlob signingKey;
  int writeResult = 0;
  int writes = 0;

  bool isOfflineMode() override { return offline; }
  std::wstring getCaCertPath() override { return caCertPath; }
  bool isClientAuth() override { return clientAuth; }
  std::wstring getCurrentHV() override { return currentHV; }
  int getMsgConfig(const std::wstring& host, const std::wstring& type, MsgConfig& config) override {
    auto found = msgConfigs.find(type);
    if (host != currentHV || found == msgConfigs.end()) return 70002;
    config = found->second;
    return 0;
  }
  std::vector<std::wstring> getExtraHeaders() override { return headers; }
  CGUID getDAID() override { return daid; }
  void setDAID(const CGUID& guid) override { daid = guid; }
  std::wstring getVdsLocation() override { return vds; }
  void setRegistrationSid(const std::wstring& sid) override { registrationSid = sid; }
  INT64 getPatVersion() override { return patVersion; }
  void setPatVersion(INT64 v) override { patVersion = v; }
  void setSigningPublicKey(const CBlob& key) override { signingKey.copyFrom(key); }
  int write() override {
    ++writes;
    return writeResult;
  }
  // Module hosts by name and what each was handed.
  std::map<std::wstring, int> dsmResults;
  std::vector<std::pair<std::wstring, std::string>> delivered;
  int deliverPayload(const std::wstring& receiver, const CBlob& payload, const std::wstring& sender,
                     bool& found) override {
    auto host = dsmResults.find(receiver);
    found = host != dsmResults.end();
    if (!found) return 70001;
    delivered.emplace_back(receiver + L"<" + sender,
                           std::string(reinterpret_cast<const char*>(payload.getData()), payload.getSize()));
    return host->second;
  }

  // Every type sent the same way.
  void sendAllAs(int mode, bool https = false, int port = 8080, const std::wstring& path = L"/hv/") {
    for (const wchar_t* type : {L"REGISTER_ENDPOINT", L"UPDATE_REGISTER", L"NEW_QMDOC_KEY", L"SET_UNINSTALL_KEY",
                                L"SYNC_REQUEST", L"HB", L"LOG_UPLOAD", L"GET_ACTIONS"}) {
      MsgConfig c;
      c.https = https;
      c.port = port;
      c.path = path;
      c.qmdocMode = mode;
      c.authType = L"NONE";
      c.expectedServerName = L"hv1.example";
      msgConfigs[type] = c;
    }
  }
};

class FakeAgent : public IProtocolAgentState {
 public:
  DWORD code = 0;
  std::wstring ticket;
  int trayNotified = 0;

  DWORD getDaErrorCode() override { return code; }
  void setDaErrorCode(DWORD c, const std::wstring& t) override {
    if (code != 0) return;
    code = c;
    ticket = t;
  }
  void clearDaErrorCode() override {
    code = 0;
    ticket.clear();
  }
  void notifyTray() override { ++trayNotified; }
};

// The agent's payload services: answers recorded, update records scripted.
class FakePayloadServices : public IPayloadServices {
 public:
  int actionsResult = 0;
  int tokenResult = 0;
  std::string actions, tokens;
  std::vector<OperationStatusRecord> updates;
  std::vector<std::vector<std::wstring>> sentIds;
  int sendFailures = 0;
  DWORD mask = 0;
  INT64 stamp = 0;
  std::vector<std::wstring> featureEvents;
  HRESULT featureResult = S_OK;

  int actionAnswers = 0;
  int handleGetActionsResponse(const std::string& text) override {
    ++actionAnswers;
    actions = text;
    return actionsResult;
  }
  int handleGetUninstallAuthInfoResponse(const std::string& text) override {
    tokens = text;
    return tokenResult;
  }
  void getUpdatesForServer(std::vector<OperationStatusRecord>& out) override { out = updates; }
  void handleSetActionsStatusResponse(const std::vector<std::wstring>& ids) override { sentIds.push_back(ids); }
  void setUpdateSendFailed() override { ++sendFailures; }
  DWORD getInstalledTorvelsMask() override { return mask; }
  INT64 getPushTimestamp() override { return stamp; }
  HRESULT logFeatureEvent(int code, const wchar_t* a, const wchar_t* b, int value, const wchar_t* c,
                          const wchar_t* d) override {
    featureEvents.push_back(std::to_wstring(code) + L"|" + a + L"|" + b + L"|" + std::to_wstring(value) + L"|" + c +
                            L"|" + d);
    return featureResult;
  }
};

using commtest::logged;
using commtest::logText;

inline void setDword(const wchar_t* keyPath, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                           nullptr));
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

inline void setString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                           nullptr));
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// A string value under HKLM; "<no key>" or "<none>" when the key or the value is missing.
inline std::wstring readString(const wchar_t* keyPath, const std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  wchar_t buffer[256] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"<none>";
}

inline CBlob blobOf(const std::string& bytes) {
  CBlob blob;
  blob.assign(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  return blob;
}

inline std::string bytesOf(const CBlob& blob) {
  return std::string(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
}

}  // namespace prototest
