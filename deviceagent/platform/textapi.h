// MultiByteToWideChar and WideCharToMultiByte for the code pages the agent uses:
// UTF-8 and the ANSI code page, Windows-1252.
#pragma once

#include "platform/base.h"

typedef const char* LPCCH;
typedef const wchar_t* LPCWCH;
typedef char* LPCH;
typedef wchar_t* LPWCH;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

// The ANSI code page of the layer.
extern "C" UINT GetACP();

// Lengths of -1 mean a NUL-terminated input, and the terminator is converted and
// counted. An output size of 0 asks for the size needed. Other code pages than
// UTF-8 and 1252 (CP_ACP, CP_THREAD_ACP) fail with ERROR_INVALID_PARAMETER.
extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int cbMultiByte, LPWSTR wide,
                                   int cchWide);
// 1252 maps what it has no byte for to the default character ("?" unless given)
// and reports that in *usedDefaultChar; no best-fit mapping is made.
extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR multiByte,
                                   int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar);
