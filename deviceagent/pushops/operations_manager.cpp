#include "pushops/operations_manager.h"

#include "common/startup.h"

COperationsManager& COperationsManager::GetInstance() {
  static COperationsManager* const instance = new COperationsManager;
  return *instance;
}

// The push-operation locks of the process: the first is the operations lock,
// which the agent core takes too; the second guards the store.
CRITICAL_SECTION& COperationsManager::OperationsLock() { return startup::pushOperationLock(1); }
CRITICAL_SECTION& COperationsManager::StoreLock() { return startup::pushOperationLock(2); }

COperationsManager::OperationList COperationsManager::CopyOperations() {
  startup::ScopedLock lock(OperationsLock());
  return m_operations;
}

void COperationsManager::AddOperation(const COperation& operation) {
  startup::ScopedLock lock(OperationsLock());
  m_operations.insert_or_assign(upperCaseGuid(operation.GetOpGuid()), operation);
}
