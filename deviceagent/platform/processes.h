// Processes (kernel32, psapi): the process list, process handles and their
// images, sessions and tokens, from /proc through the process facts.
//
// Image names are native paths ("/usr/bin/bash"): there is no device form on
// this platform, so GetProcessImageFileNameW and QueryFullProcessImageNameW
// give the same text. Reading another user's process needs root, as on Windows
// it needs an administrator: OpenProcess of it fails with ERROR_ACCESS_DENIED.
#pragma once

#include <sys/types.h>

#include "platform/base.h"

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF
#define PROCESS_NAME_NATIVE 0x00000001

// Fills as many ids as fit; a full array means the caller should grow it and ask again.
extern "C" BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
// A handle to a running process; ERROR_INVALID_PARAMETER when there is none with that id.
extern "C" HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// The image path's length in characters; 0 with ERROR_INSUFFICIENT_BUFFER when it does not fit.
extern "C" DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR buffer, DWORD size);
extern "C" BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR buffer, PDWORD size);
// The image path, cut to fit (the result is then `size`); `module` must be null.
extern "C" DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size);
extern "C" DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size);
extern "C" BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
extern "C" DWORD GetProcessId(HANDLE process);

namespace hvda::platform {

// The pid a process handle (or GetCurrentProcess()) stands for; 0 when it stands for none.
pid_t processIdOfHandle(HANDLE process);

}  // namespace hvda::platform
