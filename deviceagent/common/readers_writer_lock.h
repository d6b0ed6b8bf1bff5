// A readers-writer lock over critical sections and an event: any number of
// readers, or one writer that waits until no reader is inside. A writer
// holds the writers' lock, so no new reader enters while it waits.
#pragma once

#include "platform/win32.h"

class CReadersWriterLock {
 public:
  CReadersWriterLock() {
    InitializeCriticalSection(&m_writerLock);
    InitializeCriticalSection(&m_countLock);
    m_noReaders = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~CReadersWriterLock() {
    if (m_noReaders != nullptr) CloseHandle(m_noReaders);
    DeleteCriticalSection(&m_countLock);
    DeleteCriticalSection(&m_writerLock);
  }
  CReadersWriterLock(const CReadersWriterLock&) = delete;
  CReadersWriterLock& operator=(const CReadersWriterLock&) = delete;

  void enterReader() {
    EnterCriticalSection(&m_writerLock);
    EnterCriticalSection(&m_countLock);
    if (m_readers++ == 0) ResetEvent(m_noReaders);
    LeaveCriticalSection(&m_countLock);
    LeaveCriticalSection(&m_writerLock);
  }
  void leaveReader() {
    EnterCriticalSection(&m_countLock);
    if (--m_readers == 0) SetEvent(m_noReaders);
    LeaveCriticalSection(&m_countLock);
  }
  void enterWriter() {
    EnterCriticalSection(&m_writerLock);
    WaitForSingleObject(m_noReaders, INFINITE);
  }
  void leaveWriter() { LeaveCriticalSection(&m_writerLock); }

 private:
  CRITICAL_SECTION m_writerLock;
  CRITICAL_SECTION m_countLock;
  LONG m_readers = 0;
  HANDLE m_noReaders = nullptr;
};
