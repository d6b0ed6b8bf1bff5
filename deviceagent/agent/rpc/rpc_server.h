// The local RPC server: registers the agent's interface on a thread of its own;
// its calls then run on the server's own threads for the life of the process.
// The wire format is described in README.md beside this file.
#pragma once

#include <string>

#include "platform/win32.h"

// The server thread: 0 once the interface is registered and listening, else the
// runtime's status.
DWORD WINAPI RPCServerThreadProc(LPVOID parameter);

namespace DaRpc {

inline constexpr const char* kInterfaceId = "2a3ac2b3-43df-471f-b621-f94769c30081";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kMaxCalls = 1234;
inline constexpr int kMaxPendingCalls = 10;

// The procedures, numbered in the interface's order.
enum Procedure : int { kRequestStop = 0, kGetEPID = 1, kGetGRDVersion = 2 };

// The runtime's answers besides a method's own result.
inline constexpr DWORD kAccessDenied = 5;
inline constexpr DWORD kUnknownInterface = 1717;   // another interface or version
inline constexpr DWORD kServerTooBusy = 1723;      // kMaxCalls calls already run
inline constexpr DWORD kCallFailed = 1726;         // the method raised an error (its text follows)
inline constexpr DWORD kProtocolError = 1728;      // not a request
inline constexpr DWORD kProcedureOutOfRange = 1745;

// The endpoint "hvda": "<machine root>/run/hvda".
std::string endpointPath();

// The security callback's decision for the peer of a connected socket: 0
// (admit) or kAccessDenied.
DWORD RPCSecurityCallback(int connection);

}  // namespace DaRpc
