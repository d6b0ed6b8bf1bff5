// Until the change of the CA certificate is built, an operation of type 105
// that a restart found running is only reported; it stays IN_PROGRESS.
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "pushops/operations_manager.h"

int COperationsManager::HandleNewCaCertOperation(const COperation& operation) {
  log("COperationsManager::HandleNewCaCertOperation", LOG_WARNING,
      L"PushOps: NewCaCert: the change of the CA certificate is not available. Op: %s", operation.GetOpGuid().c_str());
  return da_result::kGeneralFailure;
}
