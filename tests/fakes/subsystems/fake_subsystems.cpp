// Stand-ins of the module host, tray channel, user prompts, push-operation
// wiring, software deployment and telemetry services that the agent core calls,
// until their subsystems are built. They keep no more state than the agent
// core can observe: the tray's notifications, the modules' events, the worker
// threads' stop.
#include <atomic>
#include <map>
#include <mutex>

#include "agent/config/dsm.h"
#include "agent/config/server_list.h"
#include "agent/core/da.h"
#include "deployment/depl_model.h"
#include "fake_subsystems.h"
#include "common/agent_keys.h"
#include "common/stelvane_log.h"
#include "deployment/computer_restart.h"
#include "fakes/subsystems/fake_dsm_host.h"
#include "modules/dsm_host.h"
#include "modules/tellimo.h"
#include "modules/tray_proxy.h"
#include "pushops/agent_services.h"
#include "telemetry/telemetry.h"

struct CTrayProxy::State {
  HANDLE notify = nullptr;
};

CTrayProxy::CTrayProxy(CDAProxy*) : m_state(new State) {}
CTrayProxy::~CTrayProxy() {
  if (m_state->notify != nullptr) CloseHandle(m_state->notify);
  delete m_state;
}
bool CTrayProxy::init() {
  log("Halvorn::Common::CVyxWrapper::init", LOG_DEBUG, L"InitVyx: Calling init");
  m_state->notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return m_state->notify != nullptr;
}
void CTrayProxy::start() {
  log("CTrayProxy::start", LOG_DEBUG, L"Enter start");
  log("CTrayProxy::start", LOG_DEBUG, L"trayProxy started");
  log("CTrayProxy::start", LOG_DEBUG, L"Exit start");
}
void CTrayProxy::stop() {
  log("CTrayProxy::stop", LOG_DEBUG, L"Enter stop");
  log("CTrayProxy::stop", LOG_DEBUG, L"Exit stop");
}
bool CTrayProxy::notifyTray() { return m_state->notify != nullptr && SetEvent(m_state->notify) != FALSE; }
int CTrayProxy::reportUpdateStatus(int) { return 0; }

CTellimo::CTellimo(CTrayProxy* tray) : m_tray(tray) {}
CTellimo::~CTellimo() = default;

namespace {

struct ModuleEvents {
  HANDLE poll = nullptr;
  HANDLE sync = nullptr;
};

std::mutex g_moduleLock;
// Kept for the life of the process: a module's events outlive its record's moves.
std::map<const CDSM*, ModuleEvents>& moduleEvents() {
  static auto* events = new std::map<const CDSM*, ModuleEvents>;
  return *events;
}

ModuleEvents& eventsOf(CDSM& module) {
  std::lock_guard<std::mutex> guard(g_moduleLock);
  ModuleEvents& e = moduleEvents()[&module];
  if (e.poll == nullptr) e.poll = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (e.sync == nullptr) e.sync = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return e;
}

}  // namespace

namespace dsm_host {
HANDLE getPollEvent(CDSM& module) { return eventsOf(module).poll; }
HANDLE getSyncEvent(CDSM& module) { return eventsOf(module).sync; }
void resetSyncEvent(CDSM& module) { ResetEvent(eventsOf(module).sync); }
void destroyCOMObject(CDSM&) {}
// Logged, so tests see which module got which list.
void enableFireWallAllowRules(CDSM& module, const CServerList& list) {
  CServerList copy(list);
  log("CDSM::enableFireWallAllowRules", LOG_DEBUG, L"%s: firewall allowances for %d servers", module.getName().c_str(),
      copy.getServerCount());
}

// The host's state machine over the record's letter, without a module behind it.
int manage(CDSM& module, bool uninstall, const CBlob*) {
  switch (module.getStateLetter()) {
    case 'a':
      module.setStateLetter('h');
      return 70007;
    case 'i':
      log("CDSM::manage", LOG_DEBUG, L"Uninstalling");
      if (!uninstall) return 0;
      module.setStateLetter('j');
      return 70008;
    case 'j':
      return 70008;
    case 'h':
      return 0;
    default:
      log("CDSM::manage", LOG_DEBUG, L"Unknown DSM state.");
      return 0;
  }
}

std::string getErrorMessage(CDSM&) { return std::string(); }

hvda::fakes::ModuleScript scriptOf(CDSM& module) {
  std::lock_guard<std::mutex> guard(g_moduleLock);
  auto& scripts = hvda::fakes::moduleScripts();
  auto it = scripts.find(module.getName());
  return it != scripts.end() ? it->second : hvda::fakes::ModuleScript();
}
bool hasModuleObject(CDSM& module) { return scriptOf(module).hasObject; }
bool isKldCommunicationDown(CDSM& module) { return scriptOf(module).kldDown; }
int payloadDelivery(CDSM& module, const CBlob& payload, const wchar_t* sender) {
  log("CDSM::payloadDelivery", LOG_DEBUG, L"%s: payload of %lu bytes from %s", module.getName().c_str(),
      payload.getSize(), sender != nullptr ? sender : L"");
  return scriptOf(module).deliveryResult;
}
HRESULT calcCompliance(CDSM& module, DWORD& result) {
  const hvda::fakes::ModuleScript script = scriptOf(module);
  log("CDSM::calcCompliance", LOG_DEBUG, L"asked: %s", module.getName().c_str());
  result = script.compliance;
  return script.complianceResult;
}
HRESULT clearNotifications(CDSM& module) { return scriptOf(module).clearResult; }
HRESULT setRestrictedStatus(CDSM& module, bool restricted) {
  log("CDSM::setRestirctedStatus", LOG_DEBUG, L"%s: restricted %s", module.getName().c_str(),
      restricted ? L"true" : L"false");
  return scriptOf(module).restrictResult;
}
}  // namespace dsm_host

namespace pushops_agent {
void initOperationsManager(CDA*, CDAConfig*, CTellimo*) {}
void setSendUpdatesNeeded() {}
void setServerUpdateIntervalMs(DWORD milliseconds) {
  log("COperationsManager::SetServerUpdateIntervalSec", LOG_DEBUG, L"server update interval %lu ms", milliseconds);
}
}  // namespace pushops_agent

void CDA::loadPatchesInfoFromDaRegistry() {}
void CDA::updateDeplStatePatchRemoveNotSuitingCurrentEpsVerPatches() {}
int CDA::updateDeplStatePatchFromOs(int) { return 0; }
void CDA::updateDeplStatePatchFromPatchStorage() {}
void CDA::updateDaDeploymentStatusInDaRegistry() {}
void CDA::updateToOnlineClientMode() {
  m_config.setOfflineMode(false);
  m_firstRemoteCall = true;
}
bool CDA::isInstallationRunning() { return hvda::fakes::g_installationRunning.load(); }

// Software deployment's steps over the deployment records: logged, so tests
// see them; an installation "finishes" into the state the test chose.
void CDA::writeDeploymentStatusToRegistry(DWORD status, const CDeplModule& module, DWORD) {
  log("CDA::writeDeploymentStatusToRegistry", LOG_DEBUG, L"Deployment status %lu for %s %s", status,
      module.name.c_str(), module.version.c_str());
}
void CDA::handleSWMgmtModuleStateInstalling(CDeplModule& module) {
  const int next = hvda::fakes::g_installingBecomes.load();
  if (next >= 0) module.state = next;
}
int CDA::schedule(CDeplModule& module) {
  module.setStateToScheduled(0, false);
  return hvda::fakes::g_scheduleResult.load();
}
void CDA::handleSWMgmtMasterDepl() { log("CDA::handleSWMgmtMasterDepl", LOG_DEBUG, L"Master deployment handled"); }
void CDA::resetInstallationDialog() { log("CDA::resetInstallationDialog", LOG_DEBUG, L"Installation dialog reset"); }

Telemetry::Telemetry() = default;
Telemetry::~Telemetry() = default;
void Telemetry::SetupLog() {}
bool Telemetry::isDailyReportDue() { return false; }
void Telemetry::SendDailyReport() {}
void Telemetry::SendTerminationsReports() {}
void Telemetry::SendInstallationFinished(DWORD mask, const std::wstring& version, INT64, INT64, INT64, DWORD,
                                         const std::wstring& text) {
  log("Telemetry::SendInstallationFinished", LOG_DEBUG, L"Installation finished: %s, mask %lu, %s", version.c_str(),
      mask, text.c_str());
}

// The sender thread waits for its stop event, as the real one does between sends.
struct FeatureTelemetryDAOImpl::State {
  HANDLE stop = nullptr;
  HANDLE thread = nullptr;
};

FeatureTelemetryDAOImpl::FeatureTelemetryDAOImpl() : m_state(new State) {}
FeatureTelemetryDAOImpl::~FeatureTelemetryDAOImpl() {
  stopThread();
  delete m_state;
}
bool FeatureTelemetryDAOImpl::startThread() {
  m_state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_state->stop == nullptr) return false;
  m_state->thread = CreateThread(
      nullptr, 0,
      [](LPVOID stop) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
        return 0;
      },
      m_state->stop, 0, nullptr);
  if (m_state->thread == nullptr) log("FeatureTelemetryDAOImpl::startThread", LOG_ERROR, L"Failed to start thread");
  return m_state->thread != nullptr;
}
void FeatureTelemetryDAOImpl::stopThread() {
  if (m_state->stop != nullptr) SetEvent(m_state->stop);
  if (m_state->thread != nullptr) {
    WaitForSingleObject(m_state->thread, 30000);
    CloseHandle(m_state->thread);
    m_state->thread = nullptr;
  }
  if (m_state->stop != nullptr) CloseHandle(m_state->stop);
  m_state->stop = nullptr;
}

namespace hvda {

struct HealthTelemetryWatcher::State {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

HealthTelemetryWatcher::HealthTelemetryWatcher() : m_state(new State) {}
HealthTelemetryWatcher::~HealthTelemetryWatcher() {
  CloseHandle(m_state->stop);
  delete m_state;
}
void HealthTelemetryWatcher::run() { WaitForSingleObject(m_state->stop, INFINITE); }
void HealthTelemetryWatcher::stop() { SetEvent(m_state->stop); }

}  // namespace hvda

// ---- scripted module hosts, tray and installer state ------------------------------

namespace {

std::mutex g_scriptLock;
std::map<const CDSM*, fake_dsm_host::Script>& scripts() {
  static auto* s = new std::map<const CDSM*, fake_dsm_host::Script>;
  return *s;
}
std::atomic<bool> g_trayRunning{true};
std::atomic<bool> g_installFinished{false};
std::atomic<int> g_restarts{0};

template <class F>
auto withScript(const CDSM& module, F&& f) {
  std::lock_guard<std::mutex> guard(g_scriptLock);
  return f(scripts()[&module]);
}

}  // namespace

namespace fake_dsm_host {
Script& script(const CDSM& module) {
  std::lock_guard<std::mutex> guard(g_scriptLock);
  return scripts()[&module];
}
void reset() {
  std::lock_guard<std::mutex> guard(g_scriptLock);
  scripts().clear();
}
}  // namespace fake_dsm_host

namespace fake_tray {
void setRunning(bool running) { g_trayRunning = running; }
}  // namespace fake_tray

namespace fake_deployment {
void setInstallation(bool running, bool finished) {
  hvda::fakes::g_installationRunning = running;
  g_installFinished = finished;
}
int restarts() { return g_restarts.load(); }
}  // namespace fake_deployment

namespace dsm_host {
void setKldCommunicationDown(CDSM& module, bool down) {
  std::lock_guard<std::mutex> guard(g_moduleLock);
  hvda::fakes::moduleScripts()[module.getName()].kldDown = down;
}
HRESULT getRunningTorvelsMask(CDSM& module, DWORD& mask) {
  return withScript(module, [&](fake_dsm_host::Script& s) {
    if (SUCCEEDED(s.maskResult)) mask = s.mask;
    return s.maskResult;
  });
}
HRESULT suspendEventReceived(CDSM& module, DWORD installedMask, DWORD runningMask) {
  return withScript(module, [&](fake_dsm_host::Script& s) {
    ++s.graceCalls;
    s.graceInstalled = installedMask;
    s.graceRunning = runningMask;
    return s.graceResult;
  });
}
int getSyncContents(CDSM& module, int, const std::wstring&, std::wstring& output) {
  return withScript(module, [&](fake_dsm_host::Script& s) {
    ++s.syncCalls;
    output = s.syncAnswer;
    return s.syncResult;
  });
}
}  // namespace dsm_host

bool CTrayProxy::isTrayRunning() { return g_trayRunning.load(); }

bool CDA::isInstallationFinished() { return g_installFinished.load(); }

int initComputerRestart() {
  ++g_restarts;
  log("initComputerRestart", LOG_DEBUG, L"Restart: Initiate of computer restart done");
  return 0;
}

// The reboot-required flag of the push-operations manager: its registry value.
DWORD getIsRebootRequiredFlagFromReg(bool& readFailed) {
  DWORD value = 0;
  readFailed = !CDA::readDARegister(L"IsRebootRequired", value);
  return value;
}

void setIsRebootRequiredFlagToReg(DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExW(key, L"IsRebootRequired", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }
}
