// Stands in for the change of the CA certificate: records what it is handed.
#include "pushops_test_util.h"

namespace pushtest {

std::vector<std::wstring>& newCaCertCalls() {
  static std::vector<std::wstring> calls;
  return calls;
}

}  // namespace pushtest

int COperationsManager::HandleNewCaCertOperation(const COperation& operation) {
  pushtest::newCaCertCalls().push_back(operation.GetOpGuid());
  return 0;
}
