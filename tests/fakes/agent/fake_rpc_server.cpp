// The stand-in RPC server thread, linked until the local RPC server is built.
#include "agent/rpc/rpc_server.h"
#include "common/stelvane_log.h"

DWORD WINAPI RPCServerThreadProc(LPVOID) {
  log("RPCServerThreadProc", LOG_INFO, L"RPC server stand-in: no interface registered");
  return 0;
}
