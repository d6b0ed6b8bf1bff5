// The C runtime calls of the Windows program that glibc lacks or has in another
// shape. Case-insensitive comparisons and case changes fold A-Z only, as the C
// runtime does in its default "C" locale. Numbers follow Windows' sizes: LONG is
// 32 bits, so _wtol clamps to the 32-bit range.
#pragma once

#include <cerrno>
#include <cstddef>

#include "platform/base.h"
#include "platform/format.h"

#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _NLSCMPERROR
#define _NLSCMPERROR 2147483647
#endif

extern "C" int _wcsicmp(const wchar_t* a, const wchar_t* b);
extern "C" int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
extern "C" int _stricmp(const char* a, const char* b);
extern "C" int _strnicmp(const char* a, const char* b, size_t count);

extern "C" int _wtoi(const wchar_t* text);
extern "C" LONG _wtol(const wchar_t* text);
extern "C" INT64 _wtoi64(const wchar_t* text);
extern "C" INT64 _atoi64(const char* text);

// Digits in lower case; a negative value is written with "-" in base 10 only.
extern "C" wchar_t* _itow(int value, wchar_t* buffer, int radix);
extern "C" wchar_t* _ltow(LONG value, wchar_t* buffer, int radix);
extern "C" wchar_t* _ultow(ULONG value, wchar_t* buffer, int radix);
extern "C" wchar_t* _i64tow(INT64 value, wchar_t* buffer, int radix);
extern "C" wchar_t* _ui64tow(UINT64 value, wchar_t* buffer, int radix);
extern "C" char* _itoa(int value, char* buffer, int radix);
extern "C" char* _ultoa(ULONG value, char* buffer, int radix);
extern "C" char* _i64toa(INT64 value, char* buffer, int radix);
extern "C" errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix);
extern "C" errno_t _ultow_s(ULONG value, wchar_t* buffer, size_t size, int radix);
extern "C" errno_t _i64tow_s(INT64 value, wchar_t* buffer, size_t size, int radix);
extern "C" errno_t _ui64tow_s(UINT64 value, wchar_t* buffer, size_t size, int radix);
extern "C" errno_t _itoa_s(int value, char* buffer, size_t size, int radix);

extern "C" wchar_t* _wcslwr(wchar_t* text);
extern "C" wchar_t* _wcsupr(wchar_t* text);
extern "C" errno_t _wcslwr_s(wchar_t* text, size_t size);
extern "C" errno_t _wcsupr_s(wchar_t* text, size_t size);
extern "C" char* _strlwr(char* text);
extern "C" char* _strupr(char* text);

// Released with free().
extern "C" wchar_t* _wcsdup(const wchar_t* text);
extern "C" char* _strdup(const char* text);

// The bounded copies: 0, or EINVAL/ERANGE with the destination left empty; with
// count _TRUNCATE what fits is copied and STRUNCATE reports the cut.
extern "C" errno_t wcscpy_s(wchar_t* dest, size_t size, const wchar_t* src);
extern "C" errno_t wcscat_s(wchar_t* dest, size_t size, const wchar_t* src);
extern "C" errno_t wcsncpy_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count);
extern "C" errno_t wcsncat_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count);
extern "C" errno_t strcpy_s(char* dest, size_t size, const char* src);
extern "C" errno_t strcat_s(char* dest, size_t size, const char* src);
extern "C" errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count);
extern "C" errno_t memcpy_s(void* dest, size_t size, const void* src, size_t count);
extern "C" errno_t wmemcpy_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count);
extern "C" size_t wcsnlen_s(const wchar_t* text, size_t max);
extern "C" wchar_t* wcstok_s(wchar_t* text, const wchar_t* delimiters, wchar_t** context);
extern "C" char* strtok_s(char* text, const char* delimiters, char** context);

template <size_t N>
inline errno_t wcscpy_s(wchar_t (&dest)[N], const wchar_t* src) { return wcscpy_s(dest, N, src); }
template <size_t N>
inline errno_t wcscat_s(wchar_t (&dest)[N], const wchar_t* src) { return wcscat_s(dest, N, src); }
template <size_t N>
inline errno_t wcsncpy_s(wchar_t (&dest)[N], const wchar_t* src, size_t count) {
  return wcsncpy_s(dest, N, src, count);
}
template <size_t N>
inline errno_t strcpy_s(char (&dest)[N], const char* src) { return strcpy_s(dest, N, src); }
template <size_t N>
inline errno_t strcat_s(char (&dest)[N], const char* src) { return strcat_s(dest, N, src); }
template <size_t N>
inline errno_t strncpy_s(char (&dest)[N], const char* src, size_t count) { return strncpy_s(dest, N, src, count); }
