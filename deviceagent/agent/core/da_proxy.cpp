#include "agent/core/da_proxy.h"

#include <atomic>

#include "agent/core/da.h"
#include "common/startup.h"
#include "common/stelvane_log.h"

std::atomic<INT64> g_upgradeTime{0};

using Guard = startup::ScopedLock;

CDAProxy::CDAProxy(CDA* agent) : m_agent(agent) { InitializeCriticalSection(&m_lock); }

CDAProxy::~CDAProxy() { DeleteCriticalSection(&m_lock); }

void CDAProxy::getServerListAndConnectServer(std::vector<std::wstring>& list, std::wstring& server) {
  Guard guard(m_lock);
  list = m_serverList;
  server = m_connectServer;
}

void CDAProxy::setServerList(const std::vector<std::wstring>& list) {
  Guard guard(m_lock);
  m_serverList = list;
}

void CDAProxy::setConnectionInfo(bool noConfig, const std::wstring& server) {
  Guard guard(m_lock);
  m_noConfig = noConfig;
  m_connectServer = server;
  if (!noConfig) GetSystemTime(&m_lastContact);
}

void CDAProxy::getConnectionInfo(bool& noConfig, SYSTEMTIME& lastContact, std::wstring& server) {
  Guard guard(m_lock);
  noConfig = m_noConfig;
  lastContact = m_lastContact;
  server = m_connectServer;
}

#define HVDA_PROXY_FIELD(Name, Type, member)   \
  void CDAProxy::set##Name(Type v) {           \
    Guard guard(m_lock);                       \
    member = v;                                \
  }                                            \
  Type CDAProxy::get##Name() {                 \
    Guard guard(m_lock);                       \
    return member;                             \
  }

HVDA_PROXY_FIELD(DeploymentStatus, DWORD, m_deploymentStatus)
HVDA_PROXY_FIELD(ConnectedState, DWORD, m_connectedState)
HVDA_PROXY_FIELD(RestrictedStatus, DWORD, m_restrictedStatus)
HVDA_PROXY_FIELD(ShowTrayIcon, bool, m_showTrayIcon)
HVDA_PROXY_FIELD(AllowShutdown, bool, m_allowShutdown)
HVDA_PROXY_FIELD(InstalledTorvelsMask, DWORD, m_installedTorvelsMask)
HVDA_PROXY_FIELD(StatusCode, LONG, m_statusCode)
#undef HVDA_PROXY_FIELD

void CDAProxy::setStatusText(const std::wstring& v) {
  Guard guard(m_lock);
  m_statusText = v;
}

std::wstring CDAProxy::getStatusText() {
  Guard guard(m_lock);
  return m_statusText;
}

DWORD CDAProxy::getPolicyActivationCode() {
  Guard guard(m_lock);
  if (m_restrictedStatus == 3) return 3;
  return m_connectedState >= 1 && m_connectedState <= 3 ? 1 : 2;
}

void CDAProxy::setDaErrorCode(DWORD code) {
  Guard guard(m_lock);
  if (m_errorCode != 0) return;
  log("CDAProxy::setDaErrorCode", LOG_DEBUG, L"Set DA error code to: %lu", code);
  m_errorCode = code;
  m_ticket.clear();
}

void CDAProxy::setDaErrorCode(const std::wstring& ticket) {
  Guard guard(m_lock);
  if (m_errorCode != 0) return;
  log("CDAProxy::setDaErrorCode", LOG_DEBUG, L"Set DA error code to: %lu, ticket: %s", 8u, ticket.c_str());
  m_errorCode = 8;
  m_ticket = ticket;
}

bool CDAProxy::clearDaErrorCode(DWORD code) {
  Guard guard(m_lock);
  if (m_errorCode != 0 && m_errorCode != code) return false;
  m_errorCode = 0;
  m_ticket.clear();
  return true;
}

void CDAProxy::resetDaErrorCode() {
  Guard guard(m_lock);
  m_errorCode = 0;
  m_ticket.clear();
}

DWORD CDAProxy::getDaErrorCode() {
  Guard guard(m_lock);
  return m_errorCode;
}

std::wstring CDAProxy::getTicket() {
  Guard guard(m_lock);
  return m_ticket;
}

int CDAProxy::connectToServer(const std::string& certificate, const std::wstring& server) {
  const int result = m_agent->setServerCertificate(certificate);
  if (result != 0) return result;
  return m_agent->connectToNewServer(server);
}

bool CDAProxy::getShowUpgradeNow() { return m_agent->getShowUpgradeNow(); }

INT64 CDAProxy::setUpgradeTime(INT64 value) { return g_upgradeTime.exchange(value); }
