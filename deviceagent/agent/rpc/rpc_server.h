// The local RPC server: registers the agent's interface on a thread of its own;
// its calls then run on the RPC runtime's threads for the life of the process.
#pragma once

#include "platform/win32.h"

// The server thread: 0 once the interface is registered and listening, else the
// runtime's status.
DWORD WINAPI RPCServerThreadProc(LPVOID parameter);
