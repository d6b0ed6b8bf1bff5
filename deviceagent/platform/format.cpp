#include "platform/format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/text.h"

namespace hvda::platform {
namespace {

// Refuses outputs beyond this many units rather than allocating without bound
// for a width such as "%2000000000d"; Windows fails those with -1 as well.
constexpr size_t kMaxOutput = size_t{1} << 26;

enum class Size { None, Char, Short, Long, LongLong, Wide, I32, I64, Ptr, LongDouble };

struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  int precision = -1;  // -1: none given
  Size size = Size::None;
};

template <class Ch>
class Formatter {
 public:
  Formatter(std::basic_string<Ch>& out, va_list* args) : out_(out), args_(args) {}

  bool run(const Ch* f) {
    if (f == nullptr) return false;
    while (*f != 0) {
      if (*f != '%') {
        out_.push_back(*f++);
        continue;
      }
      ++f;
      if (!conversion(f)) return false;
      if (out_.size() > kMaxOutput) return false;
    }
    return true;
  }

 private:
  static constexpr bool kWide = std::is_same_v<Ch, wchar_t>;

  static bool isDigit(Ch c) { return c >= '0' && c <= '9'; }

  bool conversion(const Ch*& f) {
    Spec s;
    for (;; ++f) {
      if (*f == '-') s.left = true;
      else if (*f == '+') s.plus = true;
      else if (*f == ' ') s.space = true;
      else if (*f == '0') s.zero = true;
      else if (*f == '#') s.alt = true;
      else break;
    }
    if (*f == '*') {
      ++f;
      int w = va_arg(*args_, int);
      if (w < 0) {
        s.left = true;
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      s.width = w;
    } else {
      while (isDigit(*f)) {
        if (!accumulate(s.width, *f++)) return false;
      }
    }
    if (*f == '.') {
      ++f;
      s.precision = 0;
      if (*f == '*') {
        ++f;
        int p = va_arg(*args_, int);
        s.precision = p < 0 ? -1 : p;  // a negative precision counts as none
      } else {
        while (isDigit(*f)) {
          if (!accumulate(s.precision, *f++)) return false;
        }
      }
    }
    if (static_cast<size_t>(s.width) > kMaxOutput) return false;
    if (s.precision > 0 && static_cast<size_t>(s.precision) > kMaxOutput) return false;

    switch (*f) {
      case 'h':
        ++f;
        s.size = Size::Short;
        if (*f == 'h') ++f, s.size = Size::Char;
        break;
      case 'l':
        ++f;
        s.size = Size::Long;
        if (*f == 'l') ++f, s.size = Size::LongLong;
        break;
      case 'w': ++f, s.size = Size::Wide; break;
      case 'L': ++f, s.size = Size::LongDouble; break;
      case 'z':
      case 't':
        ++f, s.size = Size::Ptr;
        break;
      case 'j': ++f, s.size = Size::I64; break;
      case 'I':
        if (f[1] == '6' && f[2] == '4') {
          f += 3, s.size = Size::I64;
        } else if (f[1] == '3' && f[2] == '2') {
          f += 3, s.size = Size::I32;
        } else {
          ++f, s.size = Size::Ptr;
        }
        break;
      default: break;
    }

    Ch c = *f;
    if (c == 0) return false;
    ++f;
    switch (c) {
      case '%': out_.push_back('%'); return true;
      case 'd':
      case 'i': return integer(s, true, 10, false);
      case 'u': return integer(s, false, 10, false);
      case 'o': return integer(s, false, 8, false);
      case 'x': return integer(s, false, 16, false);
      case 'X': return integer(s, false, 16, true);
      case 'p': return pointer(s);
      case 'c':
      case 'C': return character(s, c == 'C');
      case 's':
      case 'S': return text(s, c == 'S');
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        return floating(s, static_cast<char>(c));
      default: return false;  // "%n" among them: never written through
    }
  }

  static bool accumulate(int& value, Ch digit) {
    if (value > (INT32_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<int>(digit - '0');
    return true;
  }

  void pad(size_t count, Ch fill) { out_.append(count, fill); }

  // The prefix (sign or "0x"), then the body, padded to the width.
  void emit(const std::string& prefix, const std::basic_string<Ch>& body, const Spec& s, bool zeroPad) {
    size_t len = prefix.size() + body.size();
    size_t padding = static_cast<size_t>(s.width) > len ? static_cast<size_t>(s.width) - len : 0;
    if (!s.left && !zeroPad) pad(padding, ' ');
    for (char p : prefix) out_.push_back(static_cast<Ch>(p));
    if (!s.left && zeroPad) pad(padding, '0');
    out_.append(body);
    if (s.left) pad(padding, ' ');
  }

  static std::basic_string<Ch> widen(const std::string& ascii) {
    std::basic_string<Ch> r;
    r.reserve(ascii.size());
    for (char c : ascii) r.push_back(static_cast<Ch>(static_cast<unsigned char>(c)));
    return r;
  }

  bool integer(const Spec& s, bool isSigned, unsigned radix, bool upper) {
    uint64_t magnitude = 0;
    bool negative = false;
    if (isSigned) {
      int64_t v = 0;
      switch (s.size) {
        case Size::None:
        case Size::Long:  // LONG is 32 bits on Windows
        case Size::I32: v = va_arg(*args_, int32_t); break;
        case Size::Short: v = static_cast<int16_t>(va_arg(*args_, int)); break;
        case Size::Char: v = static_cast<int8_t>(va_arg(*args_, int)); break;
        case Size::LongLong:
        case Size::I64: v = va_arg(*args_, int64_t); break;
        case Size::Ptr: v = va_arg(*args_, intptr_t); break;
        default: return false;
      }
      negative = v < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
      switch (s.size) {
        case Size::None:
        case Size::Long:
        case Size::I32: magnitude = va_arg(*args_, uint32_t); break;
        case Size::Short: magnitude = static_cast<uint16_t>(va_arg(*args_, int)); break;
        case Size::Char: magnitude = static_cast<uint8_t>(va_arg(*args_, int)); break;
        case Size::LongLong:
        case Size::I64: magnitude = va_arg(*args_, uint64_t); break;
        case Size::Ptr: magnitude = va_arg(*args_, uintptr_t); break;
        default: return false;
      }
    }
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    for (uint64_t m = magnitude; m != 0; m /= radix) digits.push_back(digitSet[m % radix]);
    size_t minDigits = s.precision < 0 ? 1 : static_cast<size_t>(s.precision);
    if (digits.size() < minDigits) digits.append(minDigits - digits.size(), '0');
    if (radix == 8 && s.alt && (digits.empty() || digits.back() != '0')) digits.push_back('0');
    std::string body(digits.rbegin(), digits.rend());

    std::string prefix;
    if (isSigned) {
      if (negative) prefix = "-";
      else if (s.plus) prefix = "+";
      else if (s.space) prefix = " ";
    }
    if (radix == 16 && s.alt && magnitude != 0) prefix = upper ? "0X" : "0x";
    // An explicit precision turns the 0 flag off, as the C runtime does.
    emit(prefix, widen(body), s, s.zero && s.precision < 0);
    return true;
  }

  bool pointer(const Spec& s) {
    auto v = reinterpret_cast<uintptr_t>(va_arg(*args_, void*));
    char buf[2 * sizeof(uintptr_t) + 1];
    std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(uintptr_t)),
                  static_cast<unsigned long long>(v));
    emit("", widen(buf), s, false);
    return true;
  }

  // Which kind of text a "%s"/"%c" reads: the format's own width by default,
  // the other for the upper-case letter; "l"/"w" force wide, "h" 8-bit.
  static bool readsWide(const Spec& s, bool upperLetter, bool& ok) {
    ok = true;
    switch (s.size) {
      case Size::None: return kWide != upperLetter;
      case Size::Long:
      case Size::Wide: return true;
      case Size::Short: return false;
      default: ok = false; return false;
    }
  }

  std::basic_string<Ch> fromNarrow(std::string_view text) {
    if constexpr (kWide) return fromAnsi(text);
    else return std::string(text);
  }
  std::basic_string<Ch> fromWideText(std::wstring_view text) {
    if constexpr (kWide) return std::wstring(text);
    else return toAnsi(text);
  }

  bool character(const Spec& s, bool upperLetter) {
    bool ok = false;
    bool wide = readsWide(s, upperLetter, ok);
    if (!ok) return false;
    int v = va_arg(*args_, int);
    std::basic_string<Ch> body;
    if (wide) {
      wchar_t w = static_cast<wchar_t>(v & 0xFFFF);
      body = fromWideText(std::wstring_view(&w, 1));
    } else {
      char n = static_cast<char>(v);
      body = fromNarrow(std::string_view(&n, 1));
    }
    emit("", body, s, s.zero);
    return true;
  }

  bool text(const Spec& s, bool upperLetter) {
    bool ok = false;
    bool wide = readsWide(s, upperLetter, ok);
    if (!ok) return false;
    size_t limit = s.precision < 0 ? SIZE_MAX : static_cast<size_t>(s.precision);
    std::basic_string<Ch> body;
    if (wide) {
      const wchar_t* p = va_arg(*args_, const wchar_t*);
      if (p == nullptr) p = L"(null)";
      size_t n = 0;
      while (n < limit && p[n] != 0) ++n;
      body = fromWideText(std::wstring_view(p, n));
    } else {
      const char* p = va_arg(*args_, const char*);
      if (p == nullptr) p = "(null)";
      size_t n = 0;
      while (n < limit && p[n] != 0) ++n;
      body = fromNarrow(std::string_view(p, n));
    }
    // The C runtime pads texts with zeros too when the 0 flag is given.
    emit("", body, s, s.zero);
    return true;
  }

  bool floating(const Spec& s, char conv) {
    if (s.size != Size::None && s.size != Size::Long && s.size != Size::LongDouble) return false;
    double v = va_arg(*args_, double);  // long double is double on Windows
    bool upper = conv >= 'A' && conv <= 'Z';
    if (std::isnan(v)) {
      // Windows names the default (negative) quiet NaN "-nan(ind)".
      std::string body = std::signbit(v) ? "-nan(ind)" : "nan";
      if (upper) {
        for (char& ch : body) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      emit("", widen(body), s, false);
      return true;
    }
    std::string spec = "%";
    if (s.left) spec += '-';
    if (s.plus) spec += '+';
    if (s.space) spec += ' ';
    if (s.zero && std::isfinite(v)) spec += '0';
    if (s.alt) spec += '#';
    spec += "*.*";
    spec += conv;
    int precision = s.precision < 0 ? 6 : s.precision;
    int n = std::snprintf(nullptr, 0, spec.c_str(), s.width, precision, v);
    if (n < 0 || static_cast<size_t>(n) > kMaxOutput) return false;
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), spec.c_str(), s.width, precision, v);
    buf.resize(static_cast<size_t>(n));
    out_.append(widen(buf));
    return true;
  }

  std::basic_string<Ch>& out_;
  va_list* args_;
};

template <class Ch>
bool formatInto(std::basic_string<Ch>& out, const Ch* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  bool ok = Formatter<Ch>(out, &copy).run(format);
  va_end(copy);
  return ok;
}

// The counted (_vsnwprintf) protocol over a formatted text.
template <class Ch>
int countedCopy(Ch* buffer, size_t count, const Ch* format, va_list args) {
  std::basic_string<Ch> out;
  if (!formatInto(out, format, args)) {
    if (buffer != nullptr && count > 0) buffer[0] = 0;
    return -1;
  }
  if (out.size() > static_cast<size_t>(INT32_MAX)) return -1;
  if (buffer == nullptr) return count == 0 ? static_cast<int>(out.size()) : -1;
  if (out.size() < count) {
    std::memcpy(buffer, out.data(), out.size() * sizeof(Ch));
    buffer[out.size()] = 0;
    return static_cast<int>(out.size());
  }
  std::memcpy(buffer, out.data(), count * sizeof(Ch));
  return out.size() == count ? static_cast<int>(count) : -1;
}

// The secure (_vsnwprintf_s) protocol: always terminated.
template <class Ch>
int secureCopy(Ch* buffer, size_t size, size_t count, const Ch* format, va_list args) {
  if (buffer == nullptr || size == 0 || format == nullptr) return -1;
  std::basic_string<Ch> out;
  if (!formatInto(out, format, args) || out.size() > static_cast<size_t>(INT32_MAX)) {
    buffer[0] = 0;
    return -1;
  }
  size_t limit = count == _TRUNCATE ? size - 1 : count;
  if (out.size() <= limit && out.size() < size) {
    std::memcpy(buffer, out.data(), out.size() * sizeof(Ch));
    buffer[out.size()] = 0;
    return static_cast<int>(out.size());
  }
  if (limit < size) {  // cut where asked, still terminated
    std::memcpy(buffer, out.data(), limit * sizeof(Ch));
    buffer[limit] = 0;
    return -1;
  }
  buffer[0] = 0;  // would overrun the buffer: an error, not a cut
  return -1;
}

template <class Ch>
HRESULT strsafePrintf(Ch* dest, size_t cch, const Ch* format, va_list args) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  std::basic_string<Ch> out;
  bool ok = formatInto(out, format, args);
  size_t n = out.size() < cch ? out.size() : cch - 1;
  std::memcpy(dest, out.data(), n * sizeof(Ch));
  dest[n] = 0;
  // A format error reads as a cut, as the C runtime's -1 does there.
  return ok && n == out.size() ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

template <class Ch>
size_t boundedLength(const Ch* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Appends up to `maxCopy` units of src at `start`; cuts and terminates when full.
template <class Ch>
HRESULT strsafeCopyAt(Ch* dest, size_t cch, size_t start, const Ch* src, size_t maxCopy) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (src == nullptr) {
    dest[start] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t room = cch - start;  // start < cch is the caller's duty
  size_t want = boundedLength(src, maxCopy);
  size_t n = want < room ? want : room - 1;
  std::memmove(dest + start, src, n * sizeof(Ch));
  dest[start + n] = 0;
  return n == want ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

template <class Ch>
HRESULT strsafeCat(Ch* dest, size_t cch, const Ch* src, size_t maxCopy) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t have = boundedLength(dest, cch);
  if (have == cch) return STRSAFE_E_INVALID_PARAMETER;  // destination not terminated
  if (src == nullptr) return STRSAFE_E_INVALID_PARAMETER;
  return strsafeCopyAt(dest, cch, have, src, maxCopy);
}

template <class Ch>
HRESULT strsafeLength(const Ch* src, size_t cchMax, size_t* length) {
  if (src == nullptr || cchMax > STRSAFE_MAX_CCH) {
    if (length != nullptr) *length = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t n = boundedLength(src, cchMax);
  if (n == cchMax) {
    if (length != nullptr) *length = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  if (length != nullptr) *length = n;
  return S_OK;
}

}  // namespace

std::wstring vformatWide(const wchar_t* format, va_list args, bool* ok) {
  std::wstring out;
  bool good = formatInto(out, format, args);
  if (ok != nullptr) *ok = good;
  return out;
}

std::wstring formatWide(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = vformatWide(format, args);
  va_end(args);
  return out;
}

std::string vformatNarrow(const char* format, va_list args, bool* ok) {
  std::string out;
  bool good = formatInto(out, format, args);
  if (ok != nullptr) *ok = good;
  return out;
}

std::string formatNarrow(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformatNarrow(format, args);
  va_end(args);
  return out;
}

}  // namespace hvda::platform

using namespace hvda::platform;

#define HVDA_VARIADIC(call) \
  va_list args;             \
  va_start(args, format);   \
  auto r = call;            \
  va_end(args);             \
  return r

extern "C" int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  return countedCopy(buffer, count, format, args);
}
extern "C" int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  HVDA_VARIADIC(_vsnwprintf(buffer, count, format, args));
}
extern "C" int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return countedCopy(buffer, count, format, args);
}
extern "C" int _snprintf(char* buffer, size_t count, const char* format, ...) {
  HVDA_VARIADIC(_vsnprintf(buffer, count, format, args));
}

extern "C" int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format,
                             va_list args) {
  return secureCopy(buffer, sizeOfBuffer, count, format, args);
}
extern "C" int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...) {
  HVDA_VARIADIC(_vsnwprintf_s(buffer, sizeOfBuffer, count, format, args));
}
extern "C" int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args) {
  return secureCopy(buffer, sizeOfBuffer, count, format, args);
}
extern "C" int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...) {
  HVDA_VARIADIC(_vsnprintf_s(buffer, sizeOfBuffer, count, format, args));
}

// Not a cut: the whole output or an empty text.
extern "C" int vswprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, va_list args) {
  return secureCopy(buffer, sizeOfBuffer, sizeOfBuffer, format, args);
}
extern "C" int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, ...) {
  HVDA_VARIADIC(vswprintf_s(buffer, sizeOfBuffer, format, args));
}
extern "C" int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args) {
  return secureCopy(buffer, sizeOfBuffer, sizeOfBuffer, format, args);
}
extern "C" int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...) {
  HVDA_VARIADIC(vsprintf_s(buffer, sizeOfBuffer, format, args));
}

extern "C" int _vscwprintf(const wchar_t* format, va_list args) { return countedCopy<wchar_t>(nullptr, 0, format, args); }
extern "C" int _scwprintf(const wchar_t* format, ...) { HVDA_VARIADIC(_vscwprintf(format, args)); }
extern "C" int _vscprintf(const char* format, va_list args) { return countedCopy<char>(nullptr, 0, format, args); }
extern "C" int _scprintf(const char* format, ...) { HVDA_VARIADIC(_vscprintf(format, args)); }

extern "C" int wvsprintfW(wchar_t* buffer, const wchar_t* format, va_list args) {
  if (buffer == nullptr || format == nullptr) return 0;
  std::wstring out;
  formatInto(out, format, args);
  size_t n = out.size() < 1024 ? out.size() : 1023;
  std::memcpy(buffer, out.data(), n * sizeof(wchar_t));
  buffer[n] = 0;
  return static_cast<int>(n);
}
extern "C" int wsprintfW(wchar_t* buffer, const wchar_t* format, ...) {
  HVDA_VARIADIC(wvsprintfW(buffer, format, args));
}

extern "C" HRESULT StringCchVPrintfW(wchar_t* dest, size_t cchDest, const wchar_t* format, va_list args) {
  return strsafePrintf(dest, cchDest, format, args);
}
extern "C" HRESULT StringCchPrintfW(wchar_t* dest, size_t cchDest, const wchar_t* format, ...) {
  HVDA_VARIADIC(StringCchVPrintfW(dest, cchDest, format, args));
}
extern "C" HRESULT StringCbVPrintfW(wchar_t* dest, size_t cbDest, const wchar_t* format, va_list args) {
  return strsafePrintf(dest, cbDest / sizeof(wchar_t), format, args);
}
extern "C" HRESULT StringCbPrintfW(wchar_t* dest, size_t cbDest, const wchar_t* format, ...) {
  HVDA_VARIADIC(StringCbVPrintfW(dest, cbDest, format, args));
}
extern "C" HRESULT StringCchVPrintfA(char* dest, size_t cchDest, const char* format, va_list args) {
  return strsafePrintf(dest, cchDest, format, args);
}
extern "C" HRESULT StringCchPrintfA(char* dest, size_t cchDest, const char* format, ...) {
  HVDA_VARIADIC(StringCchVPrintfA(dest, cchDest, format, args));
}

extern "C" HRESULT StringCchCopyW(wchar_t* dest, size_t cchDest, const wchar_t* src) {
  return strsafeCopyAt(dest, cchDest, 0, src, SIZE_MAX);
}
extern "C" HRESULT StringCchCopyNW(wchar_t* dest, size_t cchDest, const wchar_t* src, size_t cchToCopy) {
  return strsafeCopyAt(dest, cchDest, 0, src, cchToCopy);
}
extern "C" HRESULT StringCchCatW(wchar_t* dest, size_t cchDest, const wchar_t* src) {
  return strsafeCat(dest, cchDest, src, SIZE_MAX);
}
extern "C" HRESULT StringCchCatNW(wchar_t* dest, size_t cchDest, const wchar_t* src, size_t cchToAppend) {
  return strsafeCat(dest, cchDest, src, cchToAppend);
}
extern "C" HRESULT StringCchLengthW(const wchar_t* src, size_t cchMax, size_t* length) {
  return strsafeLength(src, cchMax, length);
}
extern "C" HRESULT StringCbCopyW(wchar_t* dest, size_t cbDest, const wchar_t* src) {
  return StringCchCopyW(dest, cbDest / sizeof(wchar_t), src);
}
extern "C" HRESULT StringCbCatW(wchar_t* dest, size_t cbDest, const wchar_t* src) {
  return StringCchCatW(dest, cbDest / sizeof(wchar_t), src);
}
extern "C" HRESULT StringCbLengthW(const wchar_t* src, size_t cbMax, size_t* length) {
  size_t cch = 0;
  HRESULT hr = strsafeLength(src, cbMax / sizeof(wchar_t), &cch);
  if (length != nullptr) *length = cch * sizeof(wchar_t);
  return hr;
}
extern "C" HRESULT StringCchCopyA(char* dest, size_t cchDest, const char* src) {
  return strsafeCopyAt(dest, cchDest, 0, src, SIZE_MAX);
}
extern "C" HRESULT StringCchCatA(char* dest, size_t cchDest, const char* src) {
  return strsafeCat(dest, cchDest, src, SIZE_MAX);
}
extern "C" HRESULT StringCchLengthA(const char* src, size_t cchMax, size_t* length) {
  return strsafeLength(src, cchMax, length);
}
