// Per thread, the DNS name that the server certificate of the thread's current
// HTTPS transfer must carry: the transport stores it, the certificate check run
// inside the handshake on the same thread reads it.
#pragma once

#include <string>
#include <vector>

#include "common/readers_writer_lock.h"
#include "platform/win32.h"

class CHostnameStore {
 public:
  static CHostnameStore& getInstance();

  // Replaces the calling thread's name; true.
  bool setHostname(const std::wstring& hostname);
  // The calling thread's name, empty when it has none.
  std::wstring getHostname();
  // Removes the calling thread's name.
  void reset();
  // Removes every name.
  void clear();

  virtual ~CHostnameStore();
  CHostnameStore(const CHostnameStore&) = delete;
  CHostnameStore& operator=(const CHostnameStore&) = delete;

 private:
  CHostnameStore();
  void removeLocked(DWORD tid);

  std::vector<DWORD> m_threads;
  std::vector<std::wstring> m_names;
  CReadersWriterLock m_lock;  // the writer waits until no reader is inside
};
