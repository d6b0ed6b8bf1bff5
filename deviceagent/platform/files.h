// Files and folders (paths: platform/paths.h).
//
// Share modes are kept with open-file-description locks on bytes far beyond any
// file's end, one byte per access kind and one per share kind not granted, so
// they hold between processes as well. DeleteFileW and MoveFileW respect a
// missing FILE_SHARE_DELETE of other openers.
#pragma once

#include <string>
#include <string_view>

#include "platform/base.h"

// ---- access rights, share modes, creation and attributes --------------------
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
// Here: the open fails on a symbolic link instead of following it.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001u
#define COPY_FILE_RESTARTABLE 0x00000002u

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAW LPWIN32_FIND_DATA;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// Progress of CopyFileExW.
#define PROGRESS_CONTINUE 0u
#define PROGRESS_CANCEL 1u
#define PROGRESS_STOP 2u
#define PROGRESS_QUIET 3u
#define CALLBACK_CHUNK_FINISHED 0x00000000u
#define CALLBACK_STREAM_SWITCH 0x00000001u
typedef DWORD (*LPPROGRESS_ROUTINE)(LARGE_INTEGER totalFileSize, LARGE_INTEGER totalBytesTransferred,
                                    LARGE_INTEGER streamSize, LARGE_INTEGER streamBytesTransferred,
                                    DWORD streamNumber, DWORD callbackReason, HANDLE sourceFile,
                                    HANDLE destinationFile, LPVOID data);

namespace hvda::platform {

// The Windows error for an errno value; ENOENT gives ERROR_FILE_NOT_FOUND (see
// pathErrorToWin32 for the file-or-path distinction Windows makes).
DWORD errnoToWin32(int error);

// Like errnoToWin32, for a failed call on `hostPath`: ENOENT becomes
// ERROR_PATH_NOT_FOUND when the folder that should hold the last name is
// missing, as Windows tells the two apart.
DWORD pathErrorToWin32(int error, const std::string& hostPath);

// The whole content of a regular file at a host path. Opened without waiting,
// so a named pipe or device there is refused instead of blocking the reader.
bool readRegularFile(const std::string& hostPath, std::string* out);

// Removes `folder` with what it holds, as the agent's folder removal asks: names
// beginning with "." are kept (so a folder holding one stays and the removal
// fails), a link is removed as the link, a read-only file or one held open
// without delete sharing fails it, and so does a path of `pathLimit` characters
// or more ("\" joins, as the agent counts them). It stops at the first failure
// (GetLastError tells which). The walk goes by folder descriptors, so a folder
// replaced by a link while it runs is never followed.
bool removeFolderTree(const wchar_t* folder, size_t pathLimit);

// Resolves a non-null module handle to its file (the module loader installs
// it); null modules are the executable.
using ModulePathResolver = bool (*)(HMODULE module, std::wstring* path);
void setModulePathResolver(ModulePathResolver resolver);

}  // namespace hvda::platform

// ---- module file -------------------------------------------------------------
// The executable's path (programPath()); a short buffer gets the truncated,
// terminated text, the result nSize and ERROR_INSUFFICIENT_BUFFER.
extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// ---- file handles ------------------------------------------------------------
extern "C" HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES security, DWORD creationDisposition, DWORD flagsAndAttributes,
                              HANDLE templateFile);
extern "C" HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
extern "C" BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
extern "C" BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                          LPOVERLAPPED overlapped);
extern "C" DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod);
extern "C" BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                                 DWORD moveMethod);
extern "C" DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
extern "C" BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize);
extern "C" BOOL FlushFileBuffers(HANDLE file);
extern "C" BOOL SetEndOfFile(HANDLE file);
extern "C" DWORD GetFileType(HANDLE file);
extern "C" BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                            LPFILETIME lastWriteTime);

// ---- names -------------------------------------------------------------------
extern "C" BOOL DeleteFileW(LPCWSTR fileName);
extern "C" BOOL DeleteFileA(LPCSTR fileName);
// Fails with ERROR_ALREADY_EXISTS when the target exists; moves files across
// file systems by copying.
extern "C" BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
extern "C" BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
extern "C" BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
extern "C" BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPPROGRESS_ROUTINE progressRoutine,
                            LPVOID data, LPBOOL cancel, DWORD copyFlags);
extern "C" BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
extern "C" BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES security);
extern "C" BOOL RemoveDirectoryW(LPCWSTR pathName);
extern "C" DWORD GetFileAttributesW(LPCWSTR fileName);
extern "C" DWORD GetFileAttributesA(LPCSTR fileName);
extern "C" BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation);
// FILE_ATTRIBUTE_READONLY clears the write permissions, its absence restores
// the owner's; the other attributes have no place on this file system.
extern "C" BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);

// ---- folder listings ("*" and "?" wildcards, matched without regard to case;
// "." and ".." come first, then the names in order) -------------------------
extern "C" HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData);
extern "C" BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData);
extern "C" BOOL FindClose(HANDLE findFile);

// ---- temporary files ---------------------------------------------------------
// The agent's own folder "<machine root>/temp/" (0700, made when missing; 0
// with ERROR_ACCESS_DENIED when others could change it), never the shared /tmp.
extern "C" DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
extern "C" DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
// "<path>/<prefix, 3 characters><hex number>.tmp"; with unique 0 the file is
// created exclusively, 0600 and never through a link, under a random 32-bit
// number (more than the four hex digits of Windows, so a user who can write the
// folder cannot take every name in advance); otherwise only the name is made.
extern "C" UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
extern "C" UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefixString, UINT unique, LPSTR tempFileName);
