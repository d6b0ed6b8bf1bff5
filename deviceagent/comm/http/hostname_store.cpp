#include "comm/http/hostname_store.h"

#include "common/stelvane_log.h"

CHostnameStore& CHostnameStore::getInstance() {
  // Never destroyed: transfer threads may still run at exit.
  static CHostnameStore* const store = new CHostnameStore();
  return *store;
}

CHostnameStore::CHostnameStore() = default;

CHostnameStore::~CHostnameStore() {
  m_lock.enterWriter();
  m_threads.clear();
  m_names.clear();
  m_lock.leaveWriter();
}

void CHostnameStore::removeLocked(DWORD tid) {
  bool deleted = false;
  for (size_t i = 0; i < m_threads.size(); ++i) {
    if (m_threads[i] == tid) {
      m_threads.erase(m_threads.begin() + static_cast<std::ptrdiff_t>(i));
      m_names.erase(m_names.begin() + static_cast<std::ptrdiff_t>(i));
      deleted = true;
      break;
    }
  }
  log("CHostnameStore::reset", LOG_DEBUG, L"tid: %lu info, %s map", tid,
      deleted ? L"was deleted from" : L"failed to delete from");
}

bool CHostnameStore::setHostname(const std::wstring& hostname) {
  const DWORD tid = GetCurrentThreadId();
  m_lock.enterWriter();
  removeLocked(tid);
  try {
    m_threads.push_back(tid);
    try {
      m_names.push_back(hostname);
    } catch (...) {
      m_threads.pop_back();
    }
  } catch (...) {
    // The arrays could not grow: the pair is not added.
  }
  m_lock.leaveWriter();
  return true;
}

std::wstring CHostnameStore::getHostname() {
  const DWORD tid = GetCurrentThreadId();
  std::wstring name;
  m_lock.enterReader();
  for (size_t i = 0; i < m_threads.size(); ++i) {
    if (m_threads[i] == tid) {
      name = m_names[i];
      break;
    }
  }
  m_lock.leaveReader();
  return name;
}

void CHostnameStore::reset() {
  const DWORD tid = GetCurrentThreadId();
  m_lock.enterWriter();
  removeLocked(tid);
  m_lock.leaveWriter();
}

void CHostnameStore::clear() {
  m_lock.enterWriter();
  m_threads.clear();
  m_names.clear();
  m_lock.leaveWriter();
}
