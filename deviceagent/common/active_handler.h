// The base of objects that own one worker thread whose body is a virtual
// operation (the agent object, the tray channel).
#pragma once

#include <atomic>

#include "platform/win32.h"

class CActiveHandler {
 public:
  CActiveHandler();
  // The thread handle is not closed: the owner waits on it and keeps it.
  virtual ~CActiveHandler();

  CActiveHandler(const CActiveHandler&) = delete;
  CActiveHandler& operator=(const CActiveHandler&) = delete;

  // Starts the thread that runs threadMethod(argument). 0 when it runs; the
  // system's error (never 0) when the thread could not be created, in which
  // case the handle stays null.
  virtual int start(DWORD argument);
  // Asks the thread body to stop and ends the calling thread with exit code 0.
  // The body calls it on its own thread; an owner thread that calls it ends too.
  [[noreturn]] virtual void stop();
  // True while the thread body has not finished.
  virtual bool isActive();

  bool isStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
  HANDLE getThreadHandle() const { return m_hThread.load(std::memory_order_acquire); }
  DWORD getThreadId() const { return m_threadId.load(std::memory_order_acquire); }

 protected:
  virtual DWORD threadMethod(DWORD argument) = 0;

  // Written by the owner's thread and read by the worker (and back), so both
  // sides see each other's writes without a lock.
  std::atomic<HANDLE> m_hThread;
  std::atomic<DWORD> m_threadId;
  std::atomic<bool> m_finished;       // set by the derived body when it ends (and by stop on its thread)
  std::atomic<bool> m_stopRequested;  // set by stop, cleared by start

 private:
  static DWORD WINAPI threadProc(LPVOID parameter);
};
