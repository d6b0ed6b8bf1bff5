#include "comm/protocol/payload_services.h"

#include "pushops/operations_manager.h"

int CPayloadServices::handleGetActionsResponse(const std::string& text) {
  return COperationsManager::GetInstance().HandleGetActionsResponse(text);
}

int CPayloadServices::handleGetUninstallAuthInfoResponse(const std::string& text) {
  CDAMessageGetTokenChallRespResponse answer(m_tokens.getTokenIdAndUpdateMap());
  return answer.HandleGetTokenChallRespResponse(text);
}

void CPayloadServices::getUpdatesForServer(std::vector<OperationStatusRecord>& updates) {
  COperationsManager::GetInstance().GetUpdatesForServer(updates);
}

void CPayloadServices::handleSetActionsStatusResponse(const std::vector<std::wstring>& sentIds) {
  COperationsManager::GetInstance().HandleSetActionsStatusResponse(sentIds);
}

void CPayloadServices::setUpdateSendFailed() {
  CRITICAL_SECTION& lock = COperationsManager::OperationsLock();
  EnterCriticalSection(&lock);
  COperationsManager::GetInstance().m_UpdateSendFailed = true;
  LeaveCriticalSection(&lock);
}
