// Paths.
//
// Paths are native Linux paths. Every call here accepts both "\" and "/" as
// separators and writes "/" where it joins or returns a path. A path is turned
// into a host path by hostPath():
//   - separators become "/", "." and ".." are resolved in the text (as Windows
//     does before it looks at the disk, so "bin\..\Logs" works even if the
//     "bin" part is odd), repeated separators collapse;
//   - an absolute path begins with "/" and is taken as it is;
//   - a path that begins with a drive letter ("c:\windows\temp", "D:/pkgs") is
//     taken below the machine root: <root>/drive_c/windows/temp (the letter in
//     lower case). Nothing of the host outside the machine root is reachable
//     through a drive letter;
//   - a UNC path ("\\server\share\x", either separator) is taken below the
//     machine root: <root>/unc/server/share/x, a root-only folder that tests
//     fill; it never reaches the host's own root, and ".." stops at unc/. The
//     "\\?\" prefix is dropped ("\\?\UNC\server\share" is a UNC path);
//   - any other path is relative to the current folder.
// Names are compared by the file system (case-sensitive); the agent spells
// each file's name one way everywhere.
//
// Known folders sit below the machine root: <root>/ProgramData (common
// application data), <root>/Program Files, <root>/Program Files (x86),
// <root>/Windows and <root>/Windows/System32; they are created when asked for.
#pragma once

#include <string>
#include <string_view>

#include "platform/base.h"
#include "platform/files.h"  // SECURITY_ATTRIBUTES

namespace hvda::platform {

// A wide agent path as a host path (see the top of this file).
std::string hostPath(std::wstring_view path);
std::string hostPath(std::string_view ansiPath);

// The Windows folder and the known folders below the machine root.
std::string windowsDir();

}  // namespace hvda::platform

// ---- current folder and full paths -------------------------------------------
extern "C" DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
extern "C" BOOL SetCurrentDirectoryW(LPCWSTR pathName);
extern "C" DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
// There are no short (8.3) names here: both give the existing path as it is.
extern "C" DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
extern "C" DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength);
extern "C" UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
extern "C" UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
extern "C" BOOL PathFileExistsW(LPCWSTR path);
extern "C" BOOL PathFileExistsA(LPCSTR path);

// ---- known folders -------------------------------------------------------------
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1
typedef GUID KNOWNFOLDERID;
typedef const GUID& REFKNOWNFOLDERID;
#define KF_FLAG_CREATE 0x00008000u
extern "C" const KNOWNFOLDERID FOLDERID_ProgramData;
extern "C" const KNOWNFOLDERID FOLDERID_ProgramFiles;
extern "C" const KNOWNFOLDERID FOLDERID_ProgramFilesX86;
extern "C" const KNOWNFOLDERID FOLDERID_Windows;
extern "C" const KNOWNFOLDERID FOLDERID_System;

// The path into a buffer of MAX_PATH characters.
extern "C" HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
extern "C" HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);
// The path in memory from CoTaskMemAlloc (the caller frees it with CoTaskMemFree).
extern "C" HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folder, DWORD flags, HANDLE token, PWSTR* path);
// Creates every missing level of an absolute path: ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// when it was there, ERROR_BAD_PATHNAME for a relative path, or the failure.
extern "C" int SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
