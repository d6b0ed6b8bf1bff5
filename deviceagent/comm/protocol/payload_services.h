// The payload services that need nothing of the agent object: push-operation
// answers and status updates go to the process-wide operations manager, token
// answers into the agent's token store. The agent derives from it and adds its
// configuration values and its feature events.
#pragma once

#include <string>
#include <vector>

#include "comm/protocol/protocol_config.h"
#include "comm/protocol/uninstall_token.h"

class CPayloadServices : public IPayloadServices {
 public:
  // The store must outlive this object.
  explicit CPayloadServices(CUninstallToken& tokens) : m_tokens(tokens) {}

  int handleGetActionsResponse(const std::string& text) override;
  int handleGetUninstallAuthInfoResponse(const std::string& text) override;
  void getUpdatesForServer(std::vector<OperationStatusRecord>& updates) override;
  void handleSetActionsStatusResponse(const std::vector<std::wstring>& sentIds) override;
  void setUpdateSendFailed() override;

 private:
  CUninstallToken& m_tokens;
};
