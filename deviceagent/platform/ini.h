// Reading INI files, with the buffer rules of Windows.
//
// The file is read whole at each call: UTF-16LE with its byte-order mark, UTF-8
// (with or without one), otherwise Windows-1252. Section and key names are
// compared without regard to case; the first section of a name counts; lines
// beginning with ";" are comments. A file name without a folder is looked for
// in the Windows folder (files.h), any other through the path rules of files.h.
#pragma once

#include "platform/base.h"

// One value; with a null key the key names of the section, with a null
// section the section names (NUL-separated lists with a final second NUL).
// A value that does not fit is cut and the result is size - 1 (size - 2 for a
// list). A missing key gives the default (its trailing blanks dropped);
// quotes around a whole value are removed.
extern "C" DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue,
                                          LPWSTR returnedString, DWORD size, LPCWSTR fileName);
// "key=value" entries of a section as a NUL-separated list; size - 2 when cut.
extern "C" DWORD GetPrivateProfileSectionW(LPCWSTR appName, LPWSTR returnedString, DWORD size, LPCWSTR fileName);
extern "C" DWORD GetPrivateProfileSectionNamesW(LPWSTR returnBuffer, DWORD size, LPCWSTR fileName);
// The value as a number (decimal, "0x" hexadecimal, a sign allowed); the
// default when the key is missing or empty.
extern "C" UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName);
