// The one installer object of software deployment: the state of the package
// operation that the agent core, the module host and the push operations ask
// about. This unit holds its record and state; the run of a package (the
// installation thread and the setters it freezes) comes with the installer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

class CMSIInstaller;

class IMSIInstallerObserver {
 public:
  virtual ~IMSIInstallerObserver() = default;
  virtual void update(CMSIInstaller* installer) = 0;
};

// Three texts compared member by member; empty when all three are.
struct CMSIRecord {
  std::wstring first;
  std::wstring second;
  std::wstring third;

  bool operator==(const CMSIRecord&) const = default;
  bool empty() const { return first.empty() && second.empty() && third.empty(); }
};

class CMSIInstaller {
 public:
  enum State : uint32_t {
    StateNotSet = 0,
    StateRequested = 1,
    StateRunning = 2,
    StateSucceeded = 3,
    StateFailed = 4,
    StateRequestFailed = 5,
  };

  CMSIInstaller();
  virtual int attachObserver(IMSIInstallerObserver* observer);
  virtual void detachObserver(IMSIInstallerObserver* observer);
  virtual void notifyObservers();
  virtual ~CMSIInstaller();
  CMSIInstaller(const CMSIInstaller&) = delete;
  CMSIInstaller& operator=(const CMSIInstaller&) = delete;

  // Read without a lock, as the pollers of the state do.
  bool isInstallationRunning() const { return m_state == StateRunning; }
  bool isInstallationFinished() const {
    const uint32_t state = m_state;
    return state == StateSucceeded || state == StateFailed || state == StateRequestFailed;
  }
  bool isStateSet() const { return m_state != StateNotSet; }

  uint32_t getState() const;
  // Stores the state under its lock and tells the observers when it changed.
  void setState(uint32_t state);
  std::wstring getStateText() const { return getStateText(getState()); }
  static std::wstring getStateText(uint32_t state);

  uint32_t getLogMode() const { return m_logMode; }
  uint32_t getLogAttributes() const { return m_logAttributes; }
  uint32_t getMessageFilter() const { return m_messageFilter; }
  uint32_t getResult() const { return m_result; }
  bool getFillErrorFromResult() const { return m_fillErrorFromResult != 0; }
  bool isStarted() const;

 private:
  std::wstring m_packagePath;
  std::wstring m_productCode;
  std::wstring m_installationArguments;
  std::wstring m_logPath;
  uint32_t m_logMode = 4096;        // verbose
  uint32_t m_logAttributes = 1;     // append
  uint32_t m_messageFilter = 1799;  // fatal exit, error, warning, action start and data, progress
  uint32_t m_result = 0xFFFFFFFFu;
  // Kept for the installer run, which times the installation.
  [[maybe_unused]] int64_t m_startTime = 0;
  [[maybe_unused]] int64_t m_endTime = 0;
  std::vector<std::wstring> m_actionFilter;
  int32_t m_fillErrorFromResult = 1;
  int32_t m_started = 0;

 public:
  int32_t m_isPatch = 0;

 private:
  // Atomic so that the lock-free state tests are not a data race.
  std::atomic<uint32_t> m_state{StateNotSet};
  CMSIRecord m_error;   // code, description, parameters
  CMSIRecord m_action;  // time, name, description
  mutable CRITICAL_SECTION m_runLock;    // held for a whole run, by the setters and the reset
  mutable CRITICAL_SECTION m_stateLock;  // guards the started flag and the state
  std::vector<IMSIInstallerObserver*> m_observers;
};
