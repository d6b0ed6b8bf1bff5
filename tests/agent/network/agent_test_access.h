// What the network, identity and user-state tests reach inside the agent
// object, and the agent's log kept in memory for them to read.
#pragma once

#include <string>

#include "agent/core/da.h"
#include "agent/events/event_subscriptions.h"
#include "common/startup.h"

struct CDAStateTestAccess {
  static void setConnectionState(CDA& agent, int state) { agent.m_connectionState = state; }
  static void setConnectSource(CDA& agent, const CSourceAddress& source) {
    startup::ScopedLock guard(agent.m_lock);
    agent.m_connectSource = source;
  }
  static void handleRouteChange(CDA& agent) { agent.handleIPRouteChangeEvent(); }
  static void updateConnectionState(CDA& agent) { agent.updateClientConnectionState(); }
  // What a successful synchronisation with the active server leaves.
  static void setConnected(CDA& agent) {
    agent.m_activeHVAvailable = true;
    agent.m_connected = true;
    agent.m_connectionState = 1;
  }
  static void handleProviderConfigChange(CDA& agent, int startUp) { agent.handleProviderConfigChangeEvent(startUp); }
  static void clearRequests(CDA& agent) {
    agent.m_syncRequested = agent.m_heartbeatRequested = agent.m_disconnectPending = agent.m_routeChanged = false;
    agent.m_syncReason = 0;
  }
  static bool syncRequested(CDA& agent) { return agent.m_syncRequested; }
  static bool heartbeatRequested(CDA& agent) { return agent.m_heartbeatRequested; }
  static bool disconnectPending(CDA& agent) { return agent.m_disconnectPending; }
  static bool routeChanged(CDA& agent) { return agent.m_routeChanged; }
  static DWORD syncReason(CDA& agent) { return agent.m_syncReason; }
  static void setLastSidAttempt(CDA& agent, INT64 when) { agent.m_lastSidAttempt = when; }
  static void setOffline(CDA& agent, bool offline) { agent.m_config.setOfflineMode(offline); }
  static void setClientUiAvailable(CDA& agent, bool available) { agent.m_clientUiAvailable = available; }
  static void setLastResume(CDA& agent, ULONGLONG tick) { agent.m_lastResumeTime = tick; }
  static void finishStartupGrace(CDA& agent) { agent.m_startupGraceFinished = true; }
  static void setClientUiDownGrace(CDA& agent, DWORD seconds) { agent.m_clientUiDownGracePeriod = seconds; }
  static bool shutdownInProgress(CDA& agent) { return agent.m_shutdownSubscription->isShutdownInProgress(); }
};

namespace agent_test {

// Starts keeping the agent's log lines (once per process).
void keepLog();
size_t logSize();
// The log written since `from`.
std::string logSince(size_t from);
// Waits (bounded, without polling) until the text appears after `from`.
bool waitForLog(const std::string& text, size_t from, int limitMs = 10000);

}  // namespace agent_test
