// The generic Windows-service base: connects the process to the service
// manager, runs the start-up sequence on the service main thread, turns controls
// into calls of its virtual operations with the status reports around them, and
// offers the static operations that manage a service by name.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/win32.h"

// The record of QueryStatus: service type, current state, accepted controls,
// Win32 exit code, service-specific exit code, progress count, wait hint.
typedef SERVICE_STATUS ServiceStatusRecord;

// The record of QueryConfig and ChangeConfig; every text is terminated within its
// field (dependencies as a list closed by a second NUL).
struct ServiceConfigRecord {
  DWORD startType;
  DWORD serviceType;
  DWORD errorControl;
  DWORD tag;
  WCHAR displayName[512];
  WCHAR binaryPath[512];
  WCHAR dependencies[512];
  WCHAR loadOrderGroup[512];
  WCHAR account[512];
  WCHAR description[512];
  WCHAR password[512];  // read by ChangeConfig only
};

class CWindowsService {
 public:
  explicit CWindowsService(const wchar_t* serviceName);
  virtual ~CWindowsService();

  CWindowsService(const CWindowsService&) = delete;
  CWindowsService& operator=(const CWindowsService&) = delete;

  virtual bool OnServiceStopping() { return true; }
  virtual bool OnServiceStopped() { return true; }
  virtual bool OnServicePausing() { return true; }
  virtual bool OnServicePaused() { return true; }
  virtual bool OnServiceResuming() { return true; }
  virtual bool OnServiceResumed() { return true; }
  virtual bool OnServiceStart() { return true; }
  virtual bool OnServiceInitialize() { return true; }
  virtual bool OnServiceRunning() { return true; }
  virtual bool OnPowerResume() { return true; }
  virtual bool OnPowerSuspend() { return true; }
  virtual bool OnSessionChange(DWORD /*eventType*/) { return true; }
  virtual bool IsStoppable() = 0;

  // Moves the current state into the previous one, stores the new state and
  // reports it; stop and pause/continue are accepted when IsStoppable() or forced.
  bool SetStatus(DWORD state, DWORD win32ExitCode, DWORD progressCount, bool forceAcceptStop);

  // Hands the process to the service manager; returns when the service has stopped.
  BOOL StartServiceMainThread();

  // The control handlers (the dispatcher thread runs them; the console one runs on
  // a thread of the layer).
  void ServiceControlManagerHandler(DWORD control);
  static DWORD WINAPI ServiceControlManagerHandlerEx(DWORD control, DWORD eventType, LPVOID eventData,
                                                      LPVOID context);
  static BOOL WINAPI ServiceConsoleControlHandler(DWORD controlType);
  static void WINAPI ServiceMainThread(DWORD argc, LPWSTR* argv);

  void TryToRegisterModernStandbyEvents();
  static ULONG CALLBACK OnPowerSuspendResumeNotification(PVOID context, ULONG type, PVOID setting);

  // ---- the service operations by name ----
  static bool Install(const wchar_t* name, const wchar_t* displayName, const wchar_t* description, DWORD startType,
                      const wchar_t* executablePath, DWORD serviceType, const wchar_t* account,
                      const wchar_t* password, const wchar_t* dependencies);
  static bool Remove(const wchar_t* name);
  static bool Start(const wchar_t* name);
  static bool Stop(const wchar_t* name);
  static bool Pause(const wchar_t* name);
  static bool Continue(const wchar_t* name);
  static DWORD GetState(const wchar_t* name);
  static bool QueryStatus(const wchar_t* name, ServiceStatusRecord& record);
  static bool QueryConfig(const wchar_t* name, ServiceConfigRecord& record);
  static bool ChangeConfig(const wchar_t* name, const ServiceConfigRecord& record);
  static bool IsInstalled(const wchar_t* name);

  // True when the service reached `wanted` within `timeoutMs` (INFINITE: no limit);
  // false on a failed query, on ERROR_TIMEOUT, or when it stops making progress.
  static bool waitForServiceState(SC_HANDLE service, DWORD wanted, SERVICE_STATUS& status, DWORD timeoutMs);

  DWORD currentState() const { return m_currentState.load(); }
  DWORD previousState() const { return m_previousState.load(); }
  // The accepted controls of the last report.
  DWORD lastAcceptedControls() const { return m_lastAccepted.load(); }

 protected:
  // The stop sequence, once at a time: a stop and a shutdown (or the console's
  // shutdown) arriving together run it once.
  void runStopSequence();
  // A control sequence: each step in turn; the first failure reports the previous
  // state again.
  void runSequence(DWORD pending, bool (CWindowsService::*first)(), DWORD done, DWORD doneProgress,
                   bool (CWindowsService::*second)());

  SERVICE_STATUS_HANDLE m_statusHandle;
  const wchar_t* m_serviceName;
  std::atomic<DWORD> m_currentState;
  std::atomic<DWORD> m_previousState;
  HMODULE m_powerLibrary;
  HANDLE m_powerRegistration;

 private:
  std::mutex m_statusLock;
  std::atomic<DWORD> m_lastAccepted{0};
  std::atomic<bool> m_stopping{false};
};

// The process-wide service instance every callback uses; set before the
// dispatcher starts, cleared by the instance's destructor.
extern std::atomic<CWindowsService*> g_serviceInstance;
