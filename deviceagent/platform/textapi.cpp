#include "platform/textapi.h"

#include <cstring>
#include <string>

#include "platform/text.h"

using namespace hvda::platform;

namespace {

enum class Page { Utf8, Ansi, Unknown };

Page pageOf(UINT codePage) {
  switch (codePage) {
    case CP_UTF8: return Page::Utf8;
    case CP_ACP:
    case CP_THREAD_ACP:
    case 1252: return Page::Ansi;
    default: return Page::Unknown;
  }
}

// The Windows size protocol: 0 output size asks for the size; too small fails.
template <class Ch>
int deliver(const std::basic_string<Ch>& result, Ch* out, int outSize) {
  if (result.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (outSize == 0) return static_cast<int>(result.size());
  if (result.size() > static_cast<size_t>(outSize)) {
    std::memcpy(out, result.data(), static_cast<size_t>(outSize) * sizeof(Ch));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, result.data(), result.size() * sizeof(Ch));
  return static_cast<int>(result.size());
}

}  // namespace

extern "C" UINT GetACP() { return 1252; }

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int cbMultiByte, LPWSTR wide,
                                   int cchWide) {
  Page page = pageOf(codePage);
  if (cbMultiByte < 0) cbMultiByte = -1;  // any negative length means NUL-terminated, as on Windows
  if (page == Page::Unknown || multiByte == nullptr || cbMultiByte == 0 || cchWide < 0 ||
      (cchWide > 0 && wide == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = page == Page::Utf8 ? MB_ERR_INVALID_CHARS
                                     : MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  if ((flags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t length = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
  std::string_view input(multiByte, length);
  std::wstring result;
  if (page == Page::Utf8) {
    bool ok = true;
    result = fromUtf8(input, &ok);
    if (!ok && (flags & MB_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    result = fromAnsi(input);  // every 1252 byte has a character
  }
  return deliver(result, wide, cchWide);
}

extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR multiByte,
                                   int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  Page page = pageOf(codePage);
  if (cchWide < 0) cchWide = -1;
  if (page == Page::Unknown || wide == nullptr || cchWide == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && multiByte == nullptr) ||
      (page == Page::Utf8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = page == Page::Utf8
                      ? WC_ERR_INVALID_CHARS
                      : WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
  if ((flags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t length = cchWide == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(cchWide);
  std::wstring_view input(wide, length);
  std::string result;
  bool used = false;
  if (page == Page::Utf8) {
    bool ok = true;
    result = toUtf8(input, &ok);
    if (!ok && (flags & WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    result = toAnsi(input, defaultChar != nullptr ? defaultChar[0] : '?', &used);
  }
  int written = deliver(result, multiByte, cbMultiByte);
  // A conversion that failed for want of room reports no default character as used.
  if (usedDefaultChar != nullptr) *usedDefaultChar = used && written != 0 ? TRUE : FALSE;
  return written;
}
