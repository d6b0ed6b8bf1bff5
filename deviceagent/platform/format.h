// The printf family as the agent's code expects it on Windows. The formatter is
// our own: it reads its arguments by the Windows conventions, which differ from
// glibc's ("%s" in a wide format is a wide text, "%S" an 8-bit one widened
// through the ANSI code page; "%lu" and "%lx" read 32 bits, "%I64d" 64 bits).
#pragma once

#include <cstdarg>
#include <string>

#include "platform/base.h"

typedef int errno_t;
#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<size_t>(-1))
#endif

// ---- counted forms: the length written, terminated while it fits. An output of
// exactly `count` units is written without a terminator (result count); a longer
// one is cut at `count` units, not terminated, and gives -1. A format error gives
// -1. A null buffer with count 0 gives the length needed.
extern "C" int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
extern "C" int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
extern "C" int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
extern "C" int _snprintf(char* buffer, size_t count, const char* format, ...);

// ---- secure forms: always terminated. With count _TRUNCATE as much as fits is
// written and a cut gives -1; otherwise at most `count` units, and an output that
// cannot fit the buffer leaves it empty and gives -1.
extern "C" int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format,
                             va_list args);
extern "C" int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...);
extern "C" int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args);
extern "C" int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...);
// Whole output or nothing: too small leaves an empty text and gives -1.
extern "C" int vswprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, va_list args);
extern "C" int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, ...);
extern "C" int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args);
extern "C" int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...);

// Length the output would have (no terminator); -1 on a format error.
extern "C" int _vscwprintf(const wchar_t* format, va_list args);
extern "C" int _scwprintf(const wchar_t* format, ...);
extern "C" int _vscprintf(const char* format, va_list args);
extern "C" int _scprintf(const char* format, ...);

// The user32 form: a buffer of at most 1024 units is assumed; the result is the
// number of units written, without the terminator.
extern "C" int wvsprintfW(wchar_t* buffer, const wchar_t* format, va_list args);
extern "C" int wsprintfW(wchar_t* buffer, const wchar_t* format, ...);

template <size_t N>
inline int swprintf_s(wchar_t (&buffer)[N], const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vswprintf_s(buffer, N, format, args);
  va_end(args);
  return r;
}
template <size_t N>
inline int sprintf_s(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vsprintf_s(buffer, N, format, args);
  va_end(args);
  return r;
}
template <size_t N>
inline int _snwprintf_s(wchar_t (&buffer)[N], size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int r = _vsnwprintf_s(buffer, N, count, format, args);
  va_end(args);
  return r;
}

// ---- strsafe -------------------------------------------------------------------
#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER HR(0x8007007A)
#define STRSAFE_E_INVALID_PARAMETER HR(0x80070057)
#define STRSAFE_E_END_OF_FILE HR(0x80070026)

extern "C" HRESULT StringCchVPrintfW(wchar_t* dest, size_t cchDest, const wchar_t* format, va_list args);
extern "C" HRESULT StringCchPrintfW(wchar_t* dest, size_t cchDest, const wchar_t* format, ...);
extern "C" HRESULT StringCbVPrintfW(wchar_t* dest, size_t cbDest, const wchar_t* format, va_list args);
extern "C" HRESULT StringCbPrintfW(wchar_t* dest, size_t cbDest, const wchar_t* format, ...);
extern "C" HRESULT StringCchVPrintfA(char* dest, size_t cchDest, const char* format, va_list args);
extern "C" HRESULT StringCchPrintfA(char* dest, size_t cchDest, const char* format, ...);
extern "C" HRESULT StringCchCopyW(wchar_t* dest, size_t cchDest, const wchar_t* src);
extern "C" HRESULT StringCchCopyNW(wchar_t* dest, size_t cchDest, const wchar_t* src, size_t cchToCopy);
extern "C" HRESULT StringCchCatW(wchar_t* dest, size_t cchDest, const wchar_t* src);
extern "C" HRESULT StringCchCatNW(wchar_t* dest, size_t cchDest, const wchar_t* src, size_t cchToAppend);
extern "C" HRESULT StringCchLengthW(const wchar_t* src, size_t cchMax, size_t* length);
extern "C" HRESULT StringCbCopyW(wchar_t* dest, size_t cbDest, const wchar_t* src);
extern "C" HRESULT StringCbCatW(wchar_t* dest, size_t cbDest, const wchar_t* src);
extern "C" HRESULT StringCbLengthW(const wchar_t* src, size_t cbMax, size_t* length);
extern "C" HRESULT StringCchCopyA(char* dest, size_t cchDest, const char* src);
extern "C" HRESULT StringCchCatA(char* dest, size_t cchDest, const char* src);
extern "C" HRESULT StringCchLengthA(const char* src, size_t cchMax, size_t* length);

namespace hvda::platform {

// Formats into a text that grows as needed. `ok` (when given) is false on a format
// error, in which case the text is what was formatted before the bad specifier.
std::wstring vformatWide(const wchar_t* format, va_list args, bool* ok = nullptr);
std::wstring formatWide(const wchar_t* format, ...);
std::string vformatNarrow(const char* format, va_list args, bool* ok = nullptr);
std::string formatNarrow(const char* format, ...);

}  // namespace hvda::platform
