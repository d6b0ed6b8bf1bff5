// Folder change notifications (FindFirstChangeNotificationW and its two partners)
// over inotify. The handle is a waitable object: a bridging thread reads the
// inotify descriptor and signals the object at the first change the filter
// names; it stays signalled, as on Windows, until FindNextChangeNotification,
// which re-arms it (at once signalled again when more changes came meanwhile).
// Changes are seen from the moment the handle is created.
#pragma once

#include "platform/base.h"

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u

// INVALID_HANDLE_VALUE on failure: ERROR_PATH_NOT_FOUND (no such folder),
// ERROR_DIRECTORY (not a folder), ERROR_INVALID_PARAMETER (no filter bits),
// ERROR_ACCESS_DENIED, or ERROR_NOT_ENOUGH_MEMORY (no inotify instance left).
// With `watchSubtree`, the folders below are watched too, those made later included.
extern "C" HANDLE FindFirstChangeNotificationW(LPCWSTR path, BOOL watchSubtree, DWORD filter);
extern "C" HANDLE FindFirstChangeNotificationA(LPCSTR path, BOOL watchSubtree, DWORD filter);
extern "C" BOOL FindNextChangeNotification(HANDLE handle);
// Stops the watch and its thread; CloseHandle on the handle does the same.
extern "C" BOOL FindCloseChangeNotification(HANDLE handle);
#define FindFirstChangeNotification FindFirstChangeNotificationW
