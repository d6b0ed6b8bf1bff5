// What the agent core asks of the push-operations manager beyond its list and
// store: wiring it to the agent at start-up, and the flag that operation
// updates wait until the agent can send them.
#pragma once

#include "platform/win32.h"

class CDA;
class CDAConfig;
class CTellimo;

namespace pushops_agent {

// Wires the manager to the agent, loads its store and starts its threads.
void initOperationsManager(CDA* agent, CDAConfig* config, CTellimo* tellimo);
// Under the manager's lock: updates must be sent once the agent can.
void setSendUpdatesNeeded();
// Under the manager's lock: the interval of its server-update thread.
void setServerUpdateIntervalMs(DWORD milliseconds);

}  // namespace pushops_agent

// The DWORD "IsRebootRequired" under the agent's key; `readFailed` when it cannot be read.
DWORD getIsRebootRequiredFlagFromReg(bool& readFailed);
void setIsRebootRequiredFlagToReg(DWORD value);
