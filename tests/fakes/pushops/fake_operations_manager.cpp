// The operations manager's services to the protocol driver until the
// operations-manager work provides them: answers recorded, updates scripted.
#include "fakes/pushops/fake_operations_manager.h"

#include "pushops/operations_manager.h"

namespace {

hvda::fakes::FakeOperationsManagerState& state() {
  static auto* s = new hvda::fakes::FakeOperationsManagerState;
  return *s;
}

class Locked {
 public:
  Locked() { EnterCriticalSection(&COperationsManager::OperationsLock()); }
  ~Locked() { LeaveCriticalSection(&COperationsManager::OperationsLock()); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

namespace hvda::fakes {

FakeOperationsManagerState fakeOperationsManager() {
  Locked lock;
  return state();
}

void setFakeOperationsManager(const FakeOperationsManagerState& s) {
  Locked lock;
  state() = s;
}

void resetFakeOperationsManager() {
  Locked lock;
  state() = FakeOperationsManagerState();
  COperationsManager::GetInstance().m_UpdateSendFailed = false;
}

}  // namespace hvda::fakes

void COperationsManager::GetUpdatesForServer(std::vector<OperationStatusRecord>& updates) {
  Locked lock;
  updates = state().updates;
}

int COperationsManager::HandleGetActionsResponse(const std::string& text) {
  Locked lock;
  state().actionAnswers.push_back(text);
  return state().actionsResult;
}

void COperationsManager::HandleSetActionsStatusResponse(const std::vector<std::wstring>& sentIds) {
  Locked lock;
  state().sentIds.push_back(sentIds);
}
