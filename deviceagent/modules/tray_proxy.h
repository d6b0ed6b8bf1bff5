// The tray channel as the agent core uses it: set up at initialisation,
// started by the main loop, stopped by the agent's stop, and told to advise
// the status again whenever the shared agent state changed.
#pragma once

class CDAProxy;

class CTrayProxy {
 public:
  explicit CTrayProxy(CDAProxy* proxy);
  virtual ~CTrayProxy();

  CTrayProxy(const CTrayProxy&) = delete;
  CTrayProxy& operator=(const CTrayProxy&) = delete;

  // Initialises the channel and its events; false on failure (logged).
  bool init();
  // Starts the channel, or its retry thread when it does not start yet.
  void start();
  // Stops the tray thread (bounded wait, logged when it does not end).
  void stop();
  // Sets the pending-update flag and signals the channel; whether it was signalled.
  bool notifyTray();
  int reportUpdateStatus(int status);
  // Whether the tray peer of the channel runs (VyxTestPeers).
  bool isTrayRunning();

 private:
  struct State;
  State* m_state;
};
