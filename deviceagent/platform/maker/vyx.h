// Vyx, the maker's IPC library between the agent and the programs in the user
// sessions: a stand-in of ours over Unix-domain sockets. Items are
// reference-counted values (maps, lists, strings, integers, system times,
// cargo, blobs); a sink is a listening socket named after it, a service a
// named queue of what arrived at a sink. The wire format is in vyx_wire.md.
#pragma once

#include <cstdarg>

#include "platform/base.h"

typedef struct VyxItem* HVYXITEM;
typedef struct VyxSink* HVYXSINK;
typedef struct VyxService* HVYXSERVICE;
typedef struct VyxConnection* HVYXCONN;
typedef void (*VYXTRACEPROC)(const char* text);

// Item types (VyxGetType).
enum : int {
  VYX_TYPE_NONE = 0,
  VYX_TYPE_MAP = 1,
  VYX_TYPE_BLOB = 2,
  VYX_TYPE_LIST = 3,
  VYX_TYPE_INT = 4,
  VYX_TYPE_SYSTEMTIME = 5,
  VYX_TYPE_CARGO = 6,
  VYX_TYPE_STRING = 9,
};

// What VyxPopCall took from a service's queue.
enum : int { VYX_POP_CALL = 6, VYX_POP_QUERY = 7, VYX_POP_REPLY = 8, VYX_POP_NONE = 9 };

extern "C" {

// The library: set up, torn down, and where it reports what it drops.
int VyxInit();
void VyxExit();
void VyxSetTraceProc(VYXTRACEPROC proc);

// A sink listens under its name; `event` is set when a peer announces itself.
// Null on failure (the name taken by a live sink, no folder, no socket).
HVYXSINK VyxStartSink(const char* name, HANDLE event);
void VyxStopSink(HVYXSINK sink);
// A service of a sink: what arrives for its name is queued and `event` set.
HVYXSERVICE VyxStartService(HVYXSINK sink, const char* name, HANDLE event);
void VyxStopService(HVYXSERVICE service);
// Takes the oldest queued item: VYX_POP_CALL, _QUERY or _REPLY with *item
// (released by the caller), or VYX_POP_NONE when nothing is left.
int VyxPopCall(HVYXSERVICE service, HVYXITEM* item);

// The sink's peer: 0 when it cannot be reached. VyxTestPeers answers 1 while
// the sink's last opened peer still listens.
HVYXCONN VyxOpenPeer(HVYXSINK sink, const char* peer);
int VyxTestPeers(HVYXSINK sink);

// A connection for one request, and the service it goes to.
HVYXCONN VyxOpenConnection(const char* peer);
void VyxCloseConnection(HVYXCONN connection);
HVYXSERVICE VyxOpenService(HVYXCONN connection, const char* service);
void VyxCloseService(HVYXSERVICE service);
// The uid of the process that listens at the connection's socket.
int VyxGetConnectionUid(HVYXCONN connection, DWORD* uid);

// Requests: 1 when sent, 0 otherwise. `flags` is 0. A query names the
// started service the reply is to come back to.
int VyxCall(HVYXSERVICE service, int flags, HVYXITEM name, HVYXITEM item);
int VyxQuery(HVYXSERVICE service, int flags, HVYXITEM name, HVYXITEM item, HVYXSERVICE replyTo, HVYXITEM cookie);
int VyxReply(HVYXSERVICE service, int flags, HVYXITEM proc, HVYXITEM cookie, HVYXITEM item);
int VyxAdvise(HVYXSERVICE service, int flags, HVYXITEM item);
int VyxUpdate(HVYXSERVICE service, int flags, HVYXITEM item);

// Items, each made with one reference.
HVYXITEM VyxCreateMap();
HVYXITEM VyxCreateList();
HVYXITEM VyxCreateStr(const char* text);
HVYXITEM VyxCreateInt(int value);
// `kind` 1: the time is UTC.
HVYXITEM VyxCreateSystemTime(int kind, const SYSTEMTIME* time);
HVYXITEM VyxCreateCargo(const void* data, DWORD size);
HVYXITEM VyxCreateBlob(const void* data, DWORD size);
// From a format: "{s:i, s:s}" a map of keys and values, "[s]" a list, a
// letter a value: i int, s text, b boolean (an int), G SYSTEMTIME*, H an
// existing item (referenced), c a 64-bit value as two 32-bit words (low
// first), in cargo. Null when the format or a value is bad.
HVYXITEM VyxBuildItem(const char* format, ...);
HVYXITEM VyxBuildItemV(const char* format, va_list args);
// The printable text of an item, as a blob.
HVYXITEM VyxCreateFormatted(HVYXITEM item);

void VyxAddRefItem(HVYXITEM item);
void VyxReleaseItem(HVYXITEM item);

// Maps and lists (0 = success). VyxSetAssoc references the item and replaces
// a value under the same key. VyxHasAssoc answers 0 when the key is there.
int VyxSetAssoc(HVYXITEM map, const char* key, HVYXITEM item);
int VyxHasAssoc(HVYXITEM map, const char* key);
int VyxGetAssoc(HVYXITEM map, const char* key, HVYXITEM* item);
int VyxAppend(HVYXITEM list, HVYXITEM item);
int VyxGetCount(HVYXITEM item, DWORD* count);
int VyxGetAt(HVYXITEM list, DWORD index, HVYXITEM* item);

// Values (0 = success). VyxCopyStr copies at most size - 1 characters and a
// NUL; VyxCopyBlob at most `size` bytes, their number in *length.
int VyxGetType(HVYXITEM item, int* type);
int VyxCopyStr(HVYXITEM item, char* buffer, DWORD offset, DWORD size);
int VyxCopyBlob(HVYXITEM item, void* buffer, DWORD* length, DWORD size);
int VyxGetStr(HVYXITEM item, const char** text);
int VyxGetInt(HVYXITEM item, int* value);
int VyxGetSystemTime(HVYXITEM item, SYSTEMTIME* time);
int VyxGetCargo(HVYXITEM item, const void** data, DWORD* size);
int VyxGetBlob(HVYXITEM item, const void** data, DWORD* size);
// 1 when both items hold the same value.
int VyxIsMatch(HVYXITEM a, HVYXITEM b);

// The uid and pid of the process that sent a received item (0 = success).
int VyxGetSender(HVYXITEM item, DWORD* uid, DWORD* pid);
}
