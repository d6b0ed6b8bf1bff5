// Proximity evaluation: one probe thread per connection point, each timing an
// HTTPS request to its server; every finished probe re-sorts the list so that
// its first entry is the best server.
#include <algorithm>
#include <ctime>

#include "agent/config/server_list.h"
#include "common/agent_utils.h"
#include "common/stelvane_log.h"

namespace {

// Rank of a connection point: answered and accepting clients first, then
// answered, then silent, and last those that failed on the CA certificate.
int rankOf(const CServer& server) {
  if (server.responseTime != -1) {
    return server.acceptsClients != 0 ? 0 : 1;
  }
  return server.caCertError != 0 ? 3 : 2;
}

}  // namespace

static bool ranksBefore(const CServer& a, const CServer& b) {
  const int ra = rankOf(a);
  const int rb = rankOf(b);
  if (ra != rb) {
    return ra < rb;
  }
  return static_cast<DWORD>(a.responseTime) < static_cast<DWORD>(b.responseTime);
}

void sortByProximityRank(std::vector<CServer>& servers) { std::sort(servers.begin(), servers.end(), ranksBefore); }

namespace {

INT64 now() { return static_cast<INT64>(std::time(nullptr)); }

DWORD WINAPI probeThread(LPVOID argument) {
  CServerProximityCalcTask::DoTask(static_cast<CServerProximityCalcTask*>(argument));
  return 0;
}

}  // namespace

void CServerProximityCalcTask::DoTask(CServerProximityCalcTask* task) {
  static const char* kScope = "CServerProximityCalcTask::DoTask";
  const wchar_t* host = task->host.getStr();
  log(kScope, LOG_DEBUG, L"TaskExecution: Task picked for execution. Calculating proximity to: %s", host);
  CPSWString dn, path, auth;
  bool https = false;
  int port = 0, mode = 0;
  std::vector<std::wstring> headers;
  int rc = 0;
  {
    // The creator holds the write lock until every probe is started.
    task->list->m_lock.readLock();
    rc = task->list->getConfigLocked(host, L"SYNC_REQUEST", dn, https, port, path, mode, auth);
    headers = task->list->m_probeHeaderLines;
    task->list->m_lock.readUnlock();
  }
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"GetConfig failed for server: %s. Setting proximity calculation to -1", host);
  } else {
    int time = -1;
    bool caError = false;
    if (g_getRespTime(host, port, path.getStr(), time, caError, dn.getStr(), &headers, true, task->newCertificate != 0)) {
      task->responseTime = time;
      log(kScope, LOG_DEBUG, L"ServerRespTime: Server: %s, response time: %lu", host, static_cast<DWORD>(time));
    } else {
      log(kScope, LOG_DEBUG,
          L"ServerRespTime: server %s, response time: None. Server will be used only if all others don't response",
          host);
    }
    task->caCertError = caError ? 1 : 0;
  }
  CServerList* list = task->list;
  list->proximityTaskFinished(task);
  delete task;
}

void CServerList::proximityTaskFinished(CServerProximityCalcTask* task) {
  static const char* kScope = "CServerList::proximityTaskFinished";
  const wchar_t* host = task->host.getStr();
  log(kScope, LOG_DEBUG, L"ServerRespTime: Task for Server: %s, response time: %d", host, task->responseTime);
  bool found = false;
  {
    m_lock.writeLock();
    for (CServer& server : m_servers) {
      if (_wcsicmp(server.host.getStr(), host) == 0) {
        server.responseTime = task->responseTime;
        server.caCertError = task->caCertError;
        log(kScope, LOG_DEBUG, L"ServerRespTime: Updated Server: %s, response time: %d%s", host, task->responseTime,
            task->caCertError != 0 ? L", SSL error occured" : L"");
        found = true;
        break;
      }
    }
    if (found) {
      sortByProximityRank(m_servers);
    }
    if (!m_servers.empty()) {
      const CServer& best = m_servers.front();
      log(kScope, LOG_DEBUG, L"ServerRespTime: Best Server: %s, response time: %d%s", best.host.getStr(),
          best.responseTime, best.caCertError != 0 ? L", SSL error occured" : L"");
    }
    // Last, under the lock: once the count is 0 the list may be destroyed.
    --m_runningProbes;
    if (!SetEvent(m_proximityTaskReadyEvent)) {
      log(kScope, LOG_ERROR, L"Failed to set _proximityTaskReadyEvent: %d", GetLastError());
    }
    if (!found) {
      log(kScope, LOG_ERROR, L"Could not find server host: %s, in server list, to set it's response time", host);
    }
    m_lock.writeUnlock();
  }
}

bool CServerList::createServerProximityTasks(bool full) {
  static const char* kScope = "CServerList::createServerProximityTasks";
  m_lock.writeLock();
  ResetEvent(m_proximityTaskReadyEvent);
  if (m_servers.empty()) {
    log(kScope, LOG_ERROR, L"Server list is empty");
    m_lock.writeUnlock();
    return false;
  }
  bool started = false;
  for (const CServer& server : m_servers) {
    CServerProximityCalcTask* task = new CServerProximityCalcTask();
    task->list = this;
    task->host = server.host;
    task->newCertificate = full ? 1 : 0;
    ++m_runningProbes;
    // Detached at once: the probe owns its task and reports through the list.
    HANDLE thread = CreateThread(nullptr, 0, &probeThread, task, 0, nullptr);
    if (thread == nullptr) {
      --m_runningProbes;
      log(kScope, LOG_ERROR, L"Failed to add new server proximity calculation task. server: %s. error %d",
          server.host.getStr(), static_cast<int>(GetLastError()));
      delete task;
      continue;
    }
    CloseHandle(thread);
    started = true;
  }
  m_lock.writeUnlock();
  return started;
}

void CServerList::doProximityEvaluation(bool full) {
  static const char* kScope = "CServerList::doProximityEvaluation";
  if (!createServerProximityTasks(full)) {
    log(kScope, LOG_DEBUG, L"ProximityEvaluation: createServerProximityTasks failed");
    return;
  }
  // Bounded: a probe that hangs past its own transfer time-outs must not keep
  // the caller (the agent's main thread) waiting for ever.
  const ULONGLONG deadline = GetTickCount64() + m_proximityWaitMs;
  for (;;) {
    const ULONGLONG tick = GetTickCount64();
    const DWORD left = tick >= deadline ? 0 : static_cast<DWORD>(deadline - tick);
    const DWORD result = WaitForSingleObject(m_proximityTaskReadyEvent, left);
    if (result == WAIT_TIMEOUT) {
      log(kScope, LOG_ERROR, L"ProximityEvaluation: probes did not finish within %lu ms, going on with the list as it is",
          m_proximityWaitMs);
      return;
    }
    if (result != WAIT_OBJECT_0) {
      log(kScope, LOG_ERROR, L"WaitForSingleObject failed, res = %d, error = %d", result, GetLastError());
      return;
    }
    log(kScope, LOG_DEBUG, L"ProximityEvaluation: _proximityTaskReadyEvent detected");
    m_lock.readLock();
    if (m_servers.empty()) {
      m_lock.readUnlock();
      log(kScope, LOG_DEBUG, L"ProximityEvaluation: _servers is empty");
      return;
    }
    const CServer& best = m_servers.front();
    if (m_runningProbes == 0 || (!full && best.responseTime != -1)) {
      log(kScope, LOG_DEBUG, L"ProximityEvaluation: best server %s - RespTime %d", best.host.getStr(),
          best.responseTime);
      m_lock.readUnlock();
      return;
    }
    m_lock.readUnlock();
  }
}

void CServerList::evalAndSortByRespTime(const std::vector<std::wstring>& headerLines, bool full) {
  static const char* kScope = "CServerList::evalAndSortByRespTime";
  m_lock.writeLock();
  m_probeHeaderLines = headerLines;
  const bool running = m_runningProbes > 0;
  const int count = static_cast<int>(m_servers.size());
  if (!running) {
    // Times of an earlier evaluation must not rank servers in this one.
    for (CServer& server : m_servers) {
      server.responseTime = -1;
      server.caCertError = 0;
    }
  }
  m_lock.writeUnlock();
  if (running) {
    log(kScope, LOG_ERROR, L"Proximity evaluation is still in progress.");
    return;
  }
  if (count > 1 || full) {
    log(kScope, LOG_DEBUG,
        L"ProximityEvaluation: Full evaluation requested. Connect to each server and sort server list by server "
        L"response time");
    m_lastFullEvaluationTime = m_lastEvaluationTime = now();
    log(kScope, LOG_DEBUG, L"ProximityEvaluation: Num of servers in server list: %d", count);
    doProximityEvaluation(full);
  } else {
    log(kScope, LOG_DEBUG,
        L"ProximityEvaluation: Server list contains only one server, thus no proximity evaluation is done");
    m_lastFullEvaluationTime = m_lastEvaluationTime = now();
  }
}

bool CServerList::isEvaluating() {
  m_lock.readLock();
  const bool running = m_runningProbes > 0;
  m_lock.readUnlock();
  return running;
}

void CServerList::waitForProbes() {
  // Each finished probe signals the event after lowering the count, so a
  // wake-up is never lost between the look and the wait.
  while (isEvaluating()) {
    WaitForSingleObject(m_proximityTaskReadyEvent, INFINITE);
  }
}
