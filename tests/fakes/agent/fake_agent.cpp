// A stand-in of the agent object's life cycle and initial-configuration step
// over the agent's own header, for the service tests that script start-up and
// failures. The agent's behaviour is scripted by
// HVDA_FAKE_AGENT, a comma-separated list read when each object is made:
//   init=N          what CDA::init returns (default 70011: no stored configuration)
//   initDelayMs=N   how long CDA::init takes
//   noThread=1      CDA::start returns 0 but makes no main thread
//   threadExitMs=N  the main thread ends by itself after N ms
//   config=N        what saveConfigDatConfiguration returns (default 0)
// Durations run on the platform clock.
#include <cstdlib>
#include <map>
#include <string>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "modules/tellimo.h"
#include "modules/tray_proxy.h"
#include "telemetry/telemetry.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"

namespace {

std::map<std::string, long> script() {
  std::map<std::string, long> values;
  const char* text = std::getenv("HVDA_FAKE_AGENT");
  std::string all = text != nullptr ? text : "";
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) values[item.substr(0, eq)] = std::strtol(item.c_str() + eq + 1, nullptr, 10);
    pos = end + 1;
  }
  return values;
}

long scripted(const std::map<std::string, long>& values, const char* key, long fallback) {
  auto it = values.find(key);
  return it != values.end() ? it->second : fallback;
}

}  // namespace

namespace {

// One agent per process: its script is read when it is made.
std::map<std::string, long> g_script;

}  // namespace

CDA::CDA() : m_mainThread(*this), m_config(this) {
  g_script = script();
  InitializeCriticalSection(&m_lock);
  m_shutdownEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_installDialogCloseEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_rebootDialogCloseEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CDA::~CDA() {
  for (HANDLE h : {m_shutdownEvent, m_mainThread.getThreadHandle(), m_installDialogCloseEvent,
                   m_rebootDialogCloseEvent}) {
    if (h != nullptr) CloseHandle(h);
  }
  DeleteCriticalSection(&m_lock);
}

int CDA::init() {
  log("CDA::init", LOG_DEBUG, L"InitDA: Enter DA initialization");
  Sleep(static_cast<DWORD>(scripted(g_script, "initDelayMs", 0)));
  return static_cast<int>(scripted(g_script, "init", da_result::kNoStoredConfig));
}

// The main loop, reduced to its shutdown wait.
DWORD CDA::MainThread::threadMethod(DWORD) {
  const long exitMs = scripted(g_script, "threadExitMs", -1);
  log("CDA::threadMethod", LOG_DEBUG, L"----- STARTING THREAD LOOP -----");
  WaitForSingleObject(m_agent.m_shutdownEvent, exitMs < 0 ? INFINITE : static_cast<DWORD>(exitMs));
  log("CDA::threadMethod", LOG_DEBUG, L"----- THREAD LOOP ENDED -----");
  m_agent.m_mainThreadActive = false;
  return 0;
}

int CDA::start(bool) {
  log("CDA::start", LOG_DEBUG, L"StartDA: Starting DA MAIN thread");
  if (scripted(g_script, "noThread", 0) == 0) {
    m_mainThreadActive = true;
    m_mainThread.start(0);
  }
  return 0;
}

void CDA::stop() {
  log("CDA::stop", LOG_DEBUG, L"Enter stop");
  m_stopFlag = true;
  SetEvent(m_shutdownEvent);
  log("CDA::stop", LOG_DEBUG, L"Wait for DA main thread inactive ack (%d msec)", 20000);
  HANDLE thread = m_mainThread.getThreadHandle();
  if (thread != nullptr && WaitForSingleObject(thread, 20000) != WAIT_OBJECT_0) {
    log("CDA::stop", LOG_ERROR, L"DA thread still active!!!");
  }
  Sleep(2000);
  log("CDA::stop", LOG_DEBUG, L"Exit stop");
}

bool CDA::running() const { return !m_stopFlag.load(); }
HANDLE CDA::getMainThreadHandle() const { return m_mainThread.getThreadHandle(); }

int CDA::setSuspended(int reason) {
  LONG expected = 0;
  if (m_suspended[reason].compare_exchange_strong(expected, 1)) {
    log("CDA::setSuspended", LOG_DEBUG, L"Suspended, reason %d", reason);
  }
  return 1;
}

int CDA::setResumed(int reason) {
  m_lastResumeTime = GetTickCount64();
  LONG expected = 1;
  if (m_suspended[reason].compare_exchange_strong(expected, 0)) {
    log("CDA::setResumed", LOG_DEBUG, L"Resumed, reason %d", reason);
  }
  return 1;
}

void CDA::CurrentHVChanged(CDAConfig*, const wchar_t*) {}
// The scripted agent holds no policies of its own.
int CDA::getSupportedPolicies(std::wstring& text) {
  text = L"<files></files>";
  return 0;
}
int CDA::getKnownPolicies(const std::wstring&, std::wstring& text) { return getSupportedPolicies(text); }
int CDA::policyEnforcements(const std::wstring&, const std::wstring&) { return 0; }
int CDA::policyDelivery(const std::wstring&, const std::wstring&, const BYTE*, DWORD) {
  return da_result::kGeneralFailure;
}
int CDA::setServerCertificate(const std::string&) { return da_result::kGeneralFailure; }
int CDA::connectToNewServer(const std::wstring&) { return da_result::kGeneralFailure; }

int CDA::saveConfigDatConfiguration(const char* path, VdiManager::CVdiManager*, CDA*) {
  log("CDA::saveConfigDatConfiguration", LOG_DEBUG, L"Enter saveConfigDatConfiguration (%S)", path);
  return static_cast<int>(scripted(script(), "config", da_result::kSuccess));
}

// The stand-in agent knows no installed products.
int CDA::getInstalledMasterDeplModuleFromRegistry(CDeplModule&, int) { return 70001; }
