// The stand-in agent object, initial-configuration step and RPC server thread,
// linked until the real ones are built. The agent's behaviour is scripted by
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
#include "agent/rpc/rpc_server.h"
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

struct CDA::State {
  std::map<std::string, long> script;
  HANDLE shutdown = nullptr;
  HANDLE thread = nullptr;
  volatile LONG stopFlag = 0;
  volatile LONG suspended[2] = {0, 0};
  ULONGLONG lastResume = 0;
  HANDLE installDialog = nullptr;
  HANDLE rebootDialog = nullptr;
  HANDLE installClose = nullptr;
  HANDLE rebootClose = nullptr;
};

CDA::CDA() : m_state(new State) {
  m_state->script = script();
  m_state->shutdown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_state->installClose = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_state->rebootClose = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CDA::~CDA() {
  for (HANDLE h : {m_state->shutdown, m_state->thread, m_state->installClose, m_state->rebootClose}) {
    if (h != nullptr) CloseHandle(h);
  }
  delete m_state;
}

int CDA::init() {
  log("CDA::init", LOG_DEBUG, L"InitDA: Enter DA initialization");
  Sleep(static_cast<DWORD>(scripted(m_state->script, "initDelayMs", 0)));
  return static_cast<int>(scripted(m_state->script, "init", da_result::kNoStoredConfig));
}

int CDA::start(bool) {
  log("CDA::start", LOG_DEBUG, L"StartDA: Starting DA MAIN thread");
  if (scripted(m_state->script, "noThread", 0) == 0) {
    // The main loop, reduced to its shutdown wait.
    LPTHREAD_START_ROUTINE body = [](LPVOID parameter) -> DWORD {
      auto* state = static_cast<State*>(parameter);
      const long exitMs = scripted(state->script, "threadExitMs", -1);
      log("CDA::threadMethod", LOG_DEBUG, L"----- STARTING THREAD LOOP -----");
      WaitForSingleObject(state->shutdown, exitMs < 0 ? INFINITE : static_cast<DWORD>(exitMs));
      log("CDA::threadMethod", LOG_DEBUG, L"----- THREAD LOOP ENDED -----");
      return 0;
    };
    m_state->thread = CreateThread(nullptr, 0, body, m_state, 0, nullptr);
  }
  return 0;
}

void CDA::stop() {
  log("CDA::stop", LOG_DEBUG, L"Enter stop");
  InterlockedExchange(&m_state->stopFlag, 1);
  SetEvent(m_state->shutdown);
  log("CDA::stop", LOG_DEBUG, L"Wait for DA main thread inactive ack (%d msec)", 20000);
  if (m_state->thread != nullptr && WaitForSingleObject(m_state->thread, 20000) != WAIT_OBJECT_0) {
    log("CDA::stop", LOG_ERROR, L"DA thread still active!!!");
  }
  Sleep(2000);
  log("CDA::stop", LOG_DEBUG, L"Exit stop");
}

bool CDA::running() const { return InterlockedCompareExchange(&m_state->stopFlag, 0, 0) == 0; }
HANDLE CDA::getMainThreadHandle() const { return m_state->thread; }

void CDA::setSuspended(int reason) {
  if (InterlockedCompareExchange(&m_state->suspended[reason], 1, 0) == 0) {
    log("CDA::setSuspended", LOG_DEBUG, L"Suspended, reason %d", reason);
  }
}

void CDA::setResumed(int reason) {
  m_state->lastResume = GetTickCount64();
  if (InterlockedCompareExchange(&m_state->suspended[reason], 0, 1) == 1) {
    log("CDA::setResumed", LOG_DEBUG, L"Resumed, reason %d", reason);
  }
}

HANDLE& CDA::installDialogThread() { return m_state->installDialog; }
HANDLE CDA::installDialogCloseEvent() const { return m_state->installClose; }
HANDLE& CDA::rebootDialogThread() { return m_state->rebootDialog; }
HANDLE CDA::rebootDialogCloseEvent() const { return m_state->rebootClose; }
void CDA::setRebootDialogShown(bool) {}

int CDA::saveConfigDatConfiguration(const char* path, VdiManager::CVdiManager*, CDA*) {
  log("CDA::saveConfigDatConfiguration", LOG_DEBUG, L"Enter saveConfigDatConfiguration (%S)", path);
  return static_cast<int>(scripted(script(), "config", da_result::kSuccess));
}

DWORD WINAPI RPCServerThreadProc(LPVOID) {
  log("RPCServerThreadProc", LOG_INFO, L"RPC server stand-in: no interface registered");
  return 0;
}
