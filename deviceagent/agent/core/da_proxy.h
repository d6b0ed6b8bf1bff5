// The part of the agent's state that the tray shows and that threads other
// than the main thread read, every field behind one lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32.h"

class CDA;

class CDAProxy {
 public:
  explicit CDAProxy(CDA* agent);
  virtual ~CDAProxy();

  CDAProxy(const CDAProxy&) = delete;
  CDAProxy& operator=(const CDAProxy&) = delete;

  void getServerListAndConnectServer(std::vector<std::wstring>& list, std::wstring& server);
  void setServerList(const std::vector<std::wstring>& list);
  // With a configuration, the current system time becomes the last contact.
  void setConnectionInfo(bool noConfig, const std::wstring& server);
  void getConnectionInfo(bool& noConfig, SYSTEMTIME& lastContact, std::wstring& server);
  // Not guarded: written once by the agent's start before other threads read it.
  void setNoConfig(bool noConfig) { m_noConfig = noConfig; }
  bool getNoConfig() const { return m_noConfig; }

  void setDeploymentStatus(DWORD v);
  DWORD getDeploymentStatus();
  void setConnectedState(DWORD v);
  DWORD getConnectedState();
  void setRestrictedStatus(DWORD v);
  DWORD getRestrictedStatus();
  void setShowTrayIcon(bool v);
  bool getShowTrayIcon();
  void setAllowShutdown(bool v);
  bool getAllowShutdown();
  void setInstalledTorvelsMask(DWORD v);
  DWORD getInstalledTorvelsMask();
  void setStatusCode(LONG v);
  LONG getStatusCode();
  void setStatusText(const std::wstring& v);
  std::wstring getStatusText();
  // 3 when restricted, 1 for connected states 1 to 3, else 2.
  DWORD getPolicyActivationCode();

  // The first error wins until it is cleared.
  void setDaErrorCode(DWORD code);
  void setDaErrorCode(const std::wstring& ticket);  // code 8 with its ticket
  bool clearDaErrorCode(DWORD code);
  void resetDaErrorCode();
  DWORD getDaErrorCode();
  std::wstring getTicket();

  // Forwarders of the tray channel's requests into the agent.
  int connectToServer(const std::string& certificate, const std::wstring& server);
  bool getShowUpgradeNow();
  // Replaces the process-wide upgrade time; the previous value.
  INT64 setUpgradeTime(INT64 value);

 private:
  CDA* m_agent;
  CRITICAL_SECTION m_lock;
  std::vector<std::wstring> m_serverList;
  std::wstring m_connectServer;
  bool m_noConfig = false;
  SYSTEMTIME m_lastContact{};
  DWORD m_deploymentStatus = 0;
  DWORD m_connectedState = 4;
  DWORD m_restrictedStatus = 0;
  bool m_showTrayIcon = true;
  bool m_allowShutdown = false;
  DWORD m_installedTorvelsMask = 1;
  LONG m_statusCode = -1;
  std::wstring m_statusText;
  std::wstring m_ticket;
  DWORD m_errorCode = 0;
};

// The process-wide upgrade time of software deployment.
extern std::atomic<INT64> g_upgradeTime;
