#include "deployment/msi_installer.h"

#include <algorithm>

namespace {

class SectionLock {
 public:
  explicit SectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
  ~SectionLock() { LeaveCriticalSection(&m_section); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  CRITICAL_SECTION& m_section;
};

}  // namespace

CMSIInstaller::CMSIInstaller() {
  InitializeCriticalSection(&m_runLock);
  InitializeCriticalSection(&m_stateLock);
}

CMSIInstaller::~CMSIInstaller() {
  DeleteCriticalSection(&m_stateLock);
  DeleteCriticalSection(&m_runLock);
}

int CMSIInstaller::attachObserver(IMSIInstallerObserver* observer) {
  auto it = std::find(m_observers.begin(), m_observers.end(), observer);
  if (it != m_observers.end()) return static_cast<int>(it - m_observers.begin());
  m_observers.push_back(observer);
  return static_cast<int>(m_observers.size() - 1);
}

void CMSIInstaller::detachObserver(IMSIInstallerObserver* observer) {
  m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

void CMSIInstaller::notifyObservers() {
  for (IMSIInstallerObserver* observer : m_observers) observer->update(this);
}

uint32_t CMSIInstaller::getState() const {
  SectionLock lock(m_stateLock);
  return m_state;
}

void CMSIInstaller::setState(uint32_t state) {
  bool changed;
  {
    SectionLock lock(m_stateLock);
    changed = m_state != state;
    m_state = state;
  }
  // Outside the lock: an observer may ask for the state.
  if (changed) notifyObservers();
}

bool CMSIInstaller::isStarted() const {
  SectionLock lock(m_stateLock);
  return m_started != 0;
}

std::wstring CMSIInstaller::getStateText(uint32_t state) {
  switch (state) {
    case StateNotSet: return L"State not set";
    case StateRequested: return L"Installation requested";
    case StateRunning: return L"Installation running";
    case StateSucceeded: return L"Installation finished successfully";
    case StateFailed: return L"Installation failed";
    case StateRequestFailed: return L"State installation failed, used request was asked";
    default: return L"State unknown";
  }
}
