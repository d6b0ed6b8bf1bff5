// The agent object, as the service and the debug runner use it: created once,
// initialised from the stored configuration, started (its main thread runs the
// main loop), stopped. The members below the interface belong to the stand-in
// that is linked until the agent object itself is built.
#pragma once

#include "common/vdi_manager.h"
#include "platform/win32.h"

class CDAConfig;

class CDA {
 public:
  CDA();
  virtual ~CDA();

  CDA(const CDA&) = delete;
  CDA& operator=(const CDA&) = delete;

  // 0, 70011 (no stored configuration: the agent runs without one) or 70001.
  int init();
  // Starts the main thread; 0. A thread that cannot be created leaves the
  // main-thread handle null.
  int start(bool noConfig);
  // Sets the stop flag, stops the tray channel, signals the shutdown event and
  // waits (bounded) for the main thread to acknowledge.
  void stop();
  // True while the main thread's stop flag is not set.
  bool running() const;
  // The main thread; null until start created it.
  HANDLE getMainThreadHandle() const;

  // Suspend flags, index 0 power and 1 connected standby: a suspend changes the
  // flag from 0 to 1; a resume stores the tick count as the last-resume time and
  // changes it from 1 to 0.
  void setSuspended(int reason);
  void setResumed(int reason);

  // The dialog threads of software deployment and their close events; the
  // service closes them when the agent has ended.
  HANDLE& installDialogThread();
  HANDLE installDialogCloseEvent() const;
  HANDLE& rebootDialogThread();
  HANDLE rebootDialogCloseEvent() const;
  void setRebootDialogShown(bool shown);

  // Applies an initial configuration file before any agent object exists (agent
  // null) or to the running agent's configuration: 0, 70001, 70002 (missing) or
  // 70003 (invalid).
  static int saveConfigDatConfiguration(const char* path, VdiManager::CVdiManager* vdiManager, CDA* agent);
  // The agent's own configuration.
  CDAConfig* getDAConfig();

 private:
  struct State;
  State* m_state;
};
