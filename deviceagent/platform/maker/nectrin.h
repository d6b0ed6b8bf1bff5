// The maker's security library (Nectrin.dll): the security attributes and the
// named threads of the COM security checks, and the validity check of a module
// library. Its entry points are found with GetProcAddress by these names.
//
// The validity check (IsPEFileValidExT) accepts a file that is
//  - a regular file owned by root or by the agent's own user,
//  - writable by neither its group nor others, and
//  - signed by the maker ("<file>.p7s", verified by the trust check over the
//    very bytes of the file that was opened, signer organisation "Halvorn Ltd.").
// The two numbers name the library's own check profile; this platform has one.
// Each file accepted is remembered by its identity (device, inode, size and
// change times), so that the loader can refuse a file that is not the one that
// was checked (matchesAcceptedFile).
#pragma once

#include <optional>
#include <string>

#include "platform/base.h"
#include "platform/files.h"
#include "platform/thread.h"

// Null: default security.
extern "C" LPSECURITY_ATTRIBUTES NtrGetSecurityAttributes();
// CreateThread with a thread name (at most 15 bytes of it are kept by the system).
extern "C" HANDLE NtrCreateNamedThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD creationFlags,
                                       LPDWORD threadId, LPCWSTR threadName);
extern "C" BOOL IsPEFileValidExT(LPCWSTR path, DWORD profile, DWORD level);

typedef LPSECURITY_ATTRIBUTES(WINAPI* PFN_NtrGetSecurityAttributes)();
typedef HANDLE(WINAPI* PFN_NtrCreateNamedThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                                 LPDWORD, LPCWSTR);
typedef BOOL(WINAPI* PFN_IsPEFileValidExT)(LPCWSTR, DWORD, DWORD);

namespace hvda::platform::nectrin {

// The checks of IsPEFileValidExT on a file already open; `path` names it for its
// signature ("<path>.p7s"). True when acceptable.
bool isFileValid(int fd, const std::wstring& path);

// Empty when IsPEFileValidExT never accepted `path` (or refused it last);
// otherwise whether the open file `fd` is the very file it accepted.
std::optional<bool> matchesAcceptedFile(const std::wstring& path, int fd);

}  // namespace hvda::platform::nectrin
