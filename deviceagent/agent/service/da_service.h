// The agent's service "HVDA": applies the initial configuration file, starts the
// local RPC server, creates, initialises and starts the agent object and waits
// for it to end; stops, pauses and resumes the agent's main thread.
#pragma once

#include <atomic>
#include <mutex>

#include "agent/core/da.h"
#include "agent/service/windows_service.h"

class CDAService : public CWindowsService {
 public:
  CDAService();

  bool OnServiceStopping() override;
  bool OnServiceStopped() override { return true; }
  bool OnServicePausing() override;
  bool OnServiceResuming() override;
  bool OnServiceInitialize() override;
  bool OnServiceRunning() override;
  bool OnPowerResume() override;
  bool OnPowerSuspend() override;
  bool OnSessionChange(DWORD eventType) override;
  bool IsStoppable() override { return m_stoppable; }

  // The agent object; throws std::runtime_error("DA is not ready") before it exists.
  CDA* getDA();
  // Reports the current state again with stop accepted, so that the agent can
  // stop its own service even when "Stoppable" says no.
  void reportStoppable();

 private:
  // Signals a dialog thread's close event, gives it 500 ms and closes it.
  static void closeDialogThread(HANDLE& thread, HANDLE closeEvent);
  // Stops the agent once; the stop handler and the running handler may both ask.
  void stopAgent();

  std::atomic<HANDLE> m_agentThread{nullptr};
  bool m_stoppable = true;
  std::atomic<CDA*> m_agent{nullptr};
  // A stop may come before the agent exists or while it starts: the running
  // handler then does not start it, or the stop handler stops it, never both.
  std::mutex m_agentLock;
  bool m_stopRequested = false;
  bool m_agentStarted = false;
};
