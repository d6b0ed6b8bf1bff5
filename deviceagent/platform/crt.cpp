#include "platform/crt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <type_traits>

namespace {

template <class Ch>
Ch foldLower(Ch c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Ch>(c - 'A' + 'a') : c;
}
template <class Ch>
Ch foldUpper(Ch c) {
  return c >= 'a' && c <= 'z' ? static_cast<Ch>(c - 'a' + 'A') : c;
}

template <class Ch>
int compareNoCase(const Ch* a, const Ch* b, size_t count) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return _NLSCMPERROR;
  }
  for (size_t i = 0; i < count; ++i) {
    // Unsigned units, so that bytes past 0x7F sort after ASCII as on Windows.
    auto x = static_cast<std::make_unsigned_t<Ch>>(foldLower(a[i]));
    auto y = static_cast<std::make_unsigned_t<Ch>>(foldLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

template <class Ch>
bool isBlank(Ch c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads an optional sign and decimal digits after blanks, clamped to [lo, hi].
template <class Ch>
int64_t parseDecimal(const Ch* text, int64_t lo, int64_t hi) {
  if (text == nullptr) {
    errno = EINVAL;
    return 0;
  }
  while (isBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t limit = negative ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  uint64_t value = 0;
  bool overflow = false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (overflow || value > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) {
    errno = ERANGE;
    return negative ? lo : hi;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

template <class Ch>
size_t writeNumber(uint64_t magnitude, bool negative, int radix, Ch* out) {
  char digits[66];
  size_t n = 0;
  do {
    unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(radix));
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    magnitude /= static_cast<unsigned>(radix);
  } while (magnitude != 0);
  size_t len = 0;
  if (negative) out[len++] = '-';
  while (n > 0) out[len++] = static_cast<Ch>(digits[--n]);
  out[len] = 0;
  return len;
}

// Signed values are written with a sign only in base 10; other bases show the
// bits of the value's own width, as the C runtime does.
template <class Ch, class T>
Ch* toText(T value, Ch* buffer, int radix) {
  if (buffer == nullptr || radix < 2 || radix > 36) return buffer;
  using U = std::make_unsigned_t<T>;
  bool negative = std::is_signed_v<T> && radix == 10 && value < 0;
  uint64_t magnitude = negative ? static_cast<uint64_t>(0 - static_cast<U>(value)) : static_cast<U>(value);
  writeNumber(magnitude, negative, radix, buffer);
  return buffer;
}

template <class Ch, class T>
errno_t toTextSafe(T value, Ch* buffer, size_t size, int radix) {
  if (buffer == nullptr || size == 0) return EINVAL;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return EINVAL;
  }
  Ch tmp[68];
  toText(value, tmp, radix);
  size_t len = std::char_traits<Ch>::length(tmp);
  if (len + 1 > size) {
    buffer[0] = 0;
    return ERANGE;
  }
  std::memcpy(buffer, tmp, (len + 1) * sizeof(Ch));
  return 0;
}

template <class Ch>
size_t lengthOf(const Ch* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Copies at most `count` units of src behind the first `start` units of dest.
template <class Ch>
errno_t copyAt(Ch* dest, size_t size, size_t start, const Ch* src, size_t count) {
  if (src == nullptr) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t want = lengthOf(src, count);
  size_t room = size - start;  // start < size is the caller's duty
  if (want < room) {
    std::memmove(dest + start, src, want * sizeof(Ch));
    dest[start + want] = 0;
    return 0;
  }
  if (count == _TRUNCATE) {
    std::memmove(dest + start, src, (room - 1) * sizeof(Ch));
    dest[size - 1] = 0;
    return STRUNCATE;
  }
  dest[0] = 0;
  return ERANGE;
}

template <class Ch>
errno_t copyBounded(Ch* dest, size_t size, const Ch* src, size_t count) {
  if (dest == nullptr || size == 0) return EINVAL;
  return copyAt(dest, size, 0, src, count);
}

template <class Ch>
errno_t catBounded(Ch* dest, size_t size, const Ch* src, size_t count) {
  if (dest == nullptr || size == 0) return EINVAL;
  size_t have = lengthOf(dest, size);
  if (have == size) {  // not terminated
    dest[0] = 0;
    return EINVAL;
  }
  return copyAt(dest, size, have, src, count);
}

template <class Ch>
Ch* tokenize(Ch* text, const Ch* delimiters, Ch** context) {
  if (context == nullptr || delimiters == nullptr || (text == nullptr && *context == nullptr)) {
    errno = EINVAL;
    return nullptr;
  }
  Ch* p = text != nullptr ? text : *context;
  auto isDelimiter = [&](Ch c) {
    for (const Ch* d = delimiters; *d != 0; ++d) {
      if (*d == c) return true;
    }
    return false;
  };
  while (*p != 0 && isDelimiter(*p)) ++p;
  if (*p == 0) {
    *context = p;
    return nullptr;
  }
  Ch* token = p;
  while (*p != 0 && !isDelimiter(*p)) ++p;
  if (*p != 0) *p++ = 0;
  *context = p;
  return token;
}

template <class Ch, class F>
Ch* mapInPlace(Ch* text, F f) {
  if (text == nullptr) return nullptr;
  for (Ch* p = text; *p != 0; ++p) *p = f(*p);
  return text;
}

template <class Ch, class F>
errno_t mapInPlaceSafe(Ch* text, size_t size, F f) {
  if (text == nullptr) return EINVAL;
  if (lengthOf(text, size) == size) {
    if (size > 0) text[0] = 0;
    return EINVAL;
  }
  mapInPlace(text, f);
  return 0;
}

template <class Ch>
Ch* duplicate(const Ch* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::char_traits<Ch>::length(text) + 1;
  auto* copy = static_cast<Ch*>(std::malloc(n * sizeof(Ch)));
  if (copy != nullptr) std::memcpy(copy, text, n * sizeof(Ch));
  return copy;
}

}  // namespace

extern "C" int _wcsicmp(const wchar_t* a, const wchar_t* b) { return compareNoCase(a, b, SIZE_MAX); }
extern "C" int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) { return compareNoCase(a, b, count); }
extern "C" int _stricmp(const char* a, const char* b) { return compareNoCase(a, b, SIZE_MAX); }
extern "C" int _strnicmp(const char* a, const char* b, size_t count) { return compareNoCase(a, b, count); }

extern "C" int _wtoi(const wchar_t* text) { return static_cast<int>(parseDecimal(text, INT32_MIN, INT32_MAX)); }
extern "C" LONG _wtol(const wchar_t* text) { return static_cast<LONG>(parseDecimal(text, INT32_MIN, INT32_MAX)); }
extern "C" INT64 _wtoi64(const wchar_t* text) { return parseDecimal(text, INT64_MIN, INT64_MAX); }
extern "C" INT64 _atoi64(const char* text) { return parseDecimal(text, INT64_MIN, INT64_MAX); }

extern "C" wchar_t* _itow(int value, wchar_t* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" wchar_t* _ltow(LONG value, wchar_t* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" wchar_t* _ultow(ULONG value, wchar_t* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" wchar_t* _i64tow(INT64 value, wchar_t* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" wchar_t* _ui64tow(UINT64 value, wchar_t* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" char* _itoa(int value, char* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" char* _ultoa(ULONG value, char* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" char* _i64toa(INT64 value, char* buffer, int radix) { return toText(value, buffer, radix); }
extern "C" errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix) {
  return toTextSafe(value, buffer, size, radix);
}
extern "C" errno_t _ultow_s(ULONG value, wchar_t* buffer, size_t size, int radix) {
  return toTextSafe(value, buffer, size, radix);
}
extern "C" errno_t _i64tow_s(INT64 value, wchar_t* buffer, size_t size, int radix) {
  return toTextSafe(value, buffer, size, radix);
}
extern "C" errno_t _ui64tow_s(UINT64 value, wchar_t* buffer, size_t size, int radix) {
  return toTextSafe(value, buffer, size, radix);
}
extern "C" errno_t _itoa_s(int value, char* buffer, size_t size, int radix) {
  return toTextSafe(value, buffer, size, radix);
}

extern "C" wchar_t* _wcslwr(wchar_t* text) { return mapInPlace(text, foldLower<wchar_t>); }
extern "C" wchar_t* _wcsupr(wchar_t* text) { return mapInPlace(text, foldUpper<wchar_t>); }
extern "C" errno_t _wcslwr_s(wchar_t* text, size_t size) { return mapInPlaceSafe(text, size, foldLower<wchar_t>); }
extern "C" errno_t _wcsupr_s(wchar_t* text, size_t size) { return mapInPlaceSafe(text, size, foldUpper<wchar_t>); }
extern "C" char* _strlwr(char* text) { return mapInPlace(text, foldLower<char>); }
extern "C" char* _strupr(char* text) { return mapInPlace(text, foldUpper<char>); }

extern "C" wchar_t* _wcsdup(const wchar_t* text) { return duplicate(text); }
extern "C" char* _strdup(const char* text) { return duplicate(text); }

extern "C" errno_t wcscpy_s(wchar_t* dest, size_t size, const wchar_t* src) {
  return copyBounded(dest, size, src, SIZE_MAX - 1);
}
extern "C" errno_t wcscat_s(wchar_t* dest, size_t size, const wchar_t* src) {
  return catBounded(dest, size, src, SIZE_MAX - 1);
}
extern "C" errno_t wcsncpy_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count) {
  return copyBounded(dest, size, src, count);
}
extern "C" errno_t wcsncat_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count) {
  return catBounded(dest, size, src, count);
}
extern "C" errno_t strcpy_s(char* dest, size_t size, const char* src) {
  return copyBounded(dest, size, src, SIZE_MAX - 1);
}
extern "C" errno_t strcat_s(char* dest, size_t size, const char* src) {
  return catBounded(dest, size, src, SIZE_MAX - 1);
}
extern "C" errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count) {
  return copyBounded(dest, size, src, count);
}
extern "C" errno_t memcpy_s(void* dest, size_t size, const void* src, size_t count) {
  if (count == 0) return 0;
  if (dest == nullptr) return EINVAL;
  if (src == nullptr || count > size) {
    std::memset(dest, 0, size);
    return src == nullptr ? EINVAL : ERANGE;
  }
  std::memmove(dest, src, count);
  return 0;
}
extern "C" errno_t wmemcpy_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count) {
  if (count > SIZE_MAX / sizeof(wchar_t) || size > SIZE_MAX / sizeof(wchar_t)) return EINVAL;
  return memcpy_s(dest, size * sizeof(wchar_t), src, count * sizeof(wchar_t));
}
extern "C" size_t wcsnlen_s(const wchar_t* text, size_t max) { return text == nullptr ? 0 : lengthOf(text, max); }
extern "C" wchar_t* wcstok_s(wchar_t* text, const wchar_t* delimiters, wchar_t** context) {
  return tokenize(text, delimiters, context);
}
extern "C" char* strtok_s(char* text, const char* delimiters, char** context) {
  return tokenize(text, delimiters, context);
}
