// The telemetry services the main loop starts, drives and stops.
#pragma once

#include <string>

#include "platform/win32.h"

class Telemetry {
 public:
  Telemetry();
  virtual ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  void SetupLog();
  bool isDailyReportDue();
  void SendDailyReport();
  void SendTerminationsReports();
  // An installation-finished event: install mask, version, three times, try count, text.
  void SendInstallationFinished(DWORD installMask, const std::wstring& version, INT64 scheduled, INT64 started,
                                INT64 ended, DWORD tryCount, const std::wstring& text);
};

// The feature-telemetry sender thread.
class FeatureTelemetryDAOImpl {
 public:
  FeatureTelemetryDAOImpl();
  virtual ~FeatureTelemetryDAOImpl();
  FeatureTelemetryDAOImpl(const FeatureTelemetryDAOImpl&) = delete;
  FeatureTelemetryDAOImpl& operator=(const FeatureTelemetryDAOImpl&) = delete;

  // Creates its stop event, then the thread; false when either failed (logged).
  bool startThread();
  // Signals the stop event and waits up to 30 s for the thread.
  void stopThread();

 private:
  struct State;
  State* m_state;
};

namespace hvda {

// Watches the health of the endpoint; run() returns after stop().
class HealthTelemetryWatcher {
 public:
  HealthTelemetryWatcher();
  virtual ~HealthTelemetryWatcher();
  HealthTelemetryWatcher(const HealthTelemetryWatcher&) = delete;
  HealthTelemetryWatcher& operator=(const HealthTelemetryWatcher&) = delete;

  void run();
  void stop();

 private:
  struct State;
  State* m_state;
};

}  // namespace hvda
