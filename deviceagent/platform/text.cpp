#include "platform/text.h"

#include <cstdint>

namespace hvda::platform {
namespace {

// Windows-1252 0x80..0x9F; the five unassigned bytes map to their C1 controls, as on Windows.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUtf16(std::wstring& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(cp));
  }
}

}  // namespace

std::string toUtf8(std::wstring_view text, bool* ok) {
  std::string out;
  out.reserve(text.size());
  bool good = true;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = static_cast<uint32_t>(text[i]) & 0xFFFFu;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      uint32_t next = static_cast<uint32_t>(text[i + 1]) & 0xFFFFu;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      good = false;
      unit = 0xFFFD;
    }
    appendUtf8(out, unit);
  }
  if (ok != nullptr) *ok = good;
  return out;
}

std::wstring fromUtf8(std::string_view text, bool* ok) {
  std::wstring out;
  out.reserve(text.size());
  bool good = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    // The range of the second byte excludes overlong forms, surrogates and
    // values past U+10FFFF, so a bad sequence is caught at its first bad byte.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        unsigned char b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (len == 0 || k < len) {
      // One replacement for the longest valid start of a sequence, as the
      // Unicode standard recommends (and Python's "replace" does).
      good = false;
      out.push_back(static_cast<wchar_t>(0xFFFD));
      i += k;
      continue;
    }
    appendUtf16(out, cp);
    i += len;
  }
  if (ok != nullptr) *ok = good;
  return out;
}

std::string toUtf16le(std::wstring_view text) {
  std::string out;
  out.resize(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = static_cast<uint32_t>(text[i]);
    out[2 * i] = static_cast<char>(unit & 0xFF);
    out[2 * i + 1] = static_cast<char>((unit >> 8) & 0xFF);
  }
  return out;
}

std::wstring fromUtf16le(const void* bytes, size_t size) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  std::wstring out;
  out.resize(size / 2);
  for (size_t i = 0; i < size / 2; ++i) {
    out[i] = static_cast<wchar_t>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  return out;
}

std::string toAnsi(std::wstring_view text, char defaultChar, bool* usedDefault) {
  std::string out;
  out.reserve(text.size());
  bool used = false;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = static_cast<uint32_t>(text[i]) & 0xFFFFu;
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      out.push_back(static_cast<char>(unit));
      continue;
    }
    int found = -1;
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == unit) {
        found = k;
        break;
      }
    }
    if (found >= 0) {
      out.push_back(static_cast<char>(0x80 + found));
      continue;
    }
    // A surrogate pair is one character and gets one default character.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      uint32_t next = static_cast<uint32_t>(text[i + 1]) & 0xFFFFu;
      if (next >= 0xDC00 && next <= 0xDFFF) ++i;
    }
    out.push_back(defaultChar);
    used = true;
  }
  if (usedDefault != nullptr) *usedDefault = used;
  return out;
}

std::wstring fromAnsi(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    out.push_back(c >= 0x80 && c < 0xA0 ? static_cast<wchar_t>(kCp1252High[c - 0x80]) : static_cast<wchar_t>(c));
  }
  return out;
}

std::string nativePath(std::wstring_view path) {
  std::string out = toUtf8(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::wstring widePath(std::string_view path) { return fromUtf8(path); }

}  // namespace hvda::platform
