#include "common/active_handler.h"

#include <new>

#include "common/stelvane_log.h"

namespace {

// What the new thread needs: the object and the argument of its body.
struct StartRecord {
  CActiveHandler* handler;
  DWORD argument;
};

}  // namespace

CActiveHandler::CActiveHandler() : m_hThread(nullptr), m_threadId(0), m_finished(false), m_stopRequested(false) {}

CActiveHandler::~CActiveHandler() = default;

int CActiveHandler::start(DWORD argument) {
  m_stopRequested.store(false, std::memory_order_release);
  // A handler started again after its body ended counts as active until the new body ends.
  m_finished.store(false, std::memory_order_release);
  m_hThread.store(nullptr, std::memory_order_release);
  m_threadId.store(0, std::memory_order_release);

  auto* record = new (std::nothrow) StartRecord{this, argument};
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (record != nullptr) {
    // Created suspended so that the handle and id are stored before the body can look at them.
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, threadProc, record, CREATE_SUSPENDED, &id);
    if (thread != nullptr) {
      m_hThread.store(thread, std::memory_order_release);
      m_threadId.store(id, std::memory_order_release);
      if (ResumeThread(thread) != static_cast<DWORD>(-1)) return 0;
      error = GetLastError();
      // It never ran: it ends at its start without touching the record.
      TerminateThread(thread, 0);
      CloseHandle(thread);
      m_hThread.store(nullptr, std::memory_order_release);
      m_threadId.store(0, std::memory_order_release);
    } else {
      error = GetLastError();
    }
    delete record;
  }
  log("CActiveHandler::start", LOG_ERROR, L"Thread failed to start");
  m_finished.store(true, std::memory_order_release);
  return error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

void CActiveHandler::stop() {
  m_stopRequested.store(true, std::memory_order_release);
  // A body that stops this way never returns to set its flag: it has ended all the same.
  if (GetCurrentThreadId() == m_threadId.load(std::memory_order_acquire)) {
    m_finished.store(true, std::memory_order_release);
  }
  ExitThread(0);
}

bool CActiveHandler::isActive() { return !m_finished.load(std::memory_order_acquire); }

DWORD WINAPI CActiveHandler::threadProc(LPVOID parameter) {
  auto* record = static_cast<StartRecord*>(parameter);
  CActiveHandler* handler = record->handler;
  DWORD argument = record->argument;
  delete record;
  handler->threadMethod(argument);
  return 0;
}
