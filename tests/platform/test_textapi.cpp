#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

std::wstring toWide(UINT cp, DWORD flags, const std::string& in, int* result = nullptr, DWORD* error = nullptr) {
  SetLastError(0);
  int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n > 0) n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n);
  if (result != nullptr) *result = n;
  if (error != nullptr) *error = GetLastError();
  return out;
}

std::string toBytes(UINT cp, DWORD flags, const std::wstring& in, BOOL* usedDefault = nullptr,
                    int* result = nullptr, DWORD* error = nullptr, const char* defaultChar = nullptr) {
  SetLastError(0);
  int n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, defaultChar,
                              usedDefault);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) {
    n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n, defaultChar,
                            usedDefault);
  }
  if (result != nullptr) *result = n;
  if (error != nullptr) *error = GetLastError();
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string utf16Hex(const std::wstring& w) { return hex(hvda::platform::toUtf16le(w)); }

std::string python(const std::string& expression, const std::string& argument) {
  std::string out;
  std::string cmd = "python3 -c 'import sys; print(" + expression + ")' " + argument;
  EXPECT_EQ(0, hvda::test::runCommand(cmd, &out)) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const std::wstring kReplacement(1, static_cast<wchar_t>(0xFFFD));

}  // namespace

TEST(TextApi, Utf8ToWideTable) {
  const std::wstring R = kReplacement;
  struct Case {
    std::string in;
    std::wstring out;  // without MB_ERR_INVALID_CHARS
    bool valid;
  } cases[] = {
      {"abc", L"abc", true},
      {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9", true},
      {"\xE2\x82\xAC", L"\u20AC", true},
      {"\xEF\xBF\xBF", L"\uFFFF", true},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00", true},  // outside the basic plane: a surrogate pair
      {"\xF0\x90\x80\x80", L"\xD800\xDC00", true},
      {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF", true},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
      {"\x80", R, false},                                // stray continuation byte
      {"\xC3", R, false},                                // cut short at the end
      {"a\xE2\x82", L"a" + R, false},                    // one replacement for the cut sequence
      {"\xE2\x82" "A", R + L"A", false},
      {"\xC0\xAF", R + R, false},                        // overlong
      {"\xED\xA0\x80", R + R + R, false},                // an encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},        // past U+10FFFF
      {"a\xFF" "b", L"a" + R + L"b", false},
  };
  for (const auto& c : cases) {
    int n = 0;
    DWORD error = 0;
    EXPECT_EQ(utf16Hex(c.out), utf16Hex(toWide(CP_UTF8, 0, c.in, &n))) << hex(c.in);
    EXPECT_EQ(static_cast<int>(c.out.size()), n) << hex(c.in);
    std::wstring strict = toWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.in, &n, &error);
    if (c.valid) {
      EXPECT_EQ(utf16Hex(c.out), utf16Hex(strict)) << hex(c.in);
    } else {
      EXPECT_EQ(0, n) << hex(c.in);
      EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), error) << hex(c.in);
    }
  }
}

TEST(TextApi, WideToUtf8Table) {
  struct Case {
    std::wstring in;
    std::string out;  // without WC_ERR_INVALID_CHARS
    bool valid;
  } cases[] = {
      {L"abc", "abc", true},
      {L"\u00E9", "\xC3\xA9", true},
      {L"\u20AC", "\xE2\x82\xAC", true},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
      {L"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", true},
      {L"\xD83D", "\xEF\xBF\xBD", false},                  // lone high surrogate
      {L"\xDE00x", "\xEF\xBF\xBDx", false},                // lone low surrogate
      {L"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // a pair the wrong way round
      {L"a\xD83D" L"b", "a\xEF\xBF\xBD" "b", false},
  };
  for (const auto& c : cases) {
    int n = 0;
    DWORD error = 0;
    EXPECT_EQ(hex(c.out), hex(toBytes(CP_UTF8, 0, c.in, nullptr, &n))) << utf16Hex(c.in);
    std::string strict = toBytes(CP_UTF8, WC_ERR_INVALID_CHARS, c.in, nullptr, &n, &error);
    if (c.valid) {
      EXPECT_EQ(hex(c.out), hex(strict));
    } else {
      EXPECT_EQ(0, n) << utf16Hex(c.in);
      EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), error) << utf16Hex(c.in);
    }
  }
}

TEST(TextApi, Utf8AgreesWithPython) {
  for (const std::wstring& text : {std::wstring(L"h\u00E9llo w\u00F6rld"), std::wstring(L"\u20AC 5 \u4E2D\u6587"),
                                   std::wstring(L"\xD83D\xDE00\xD800\xDC00\xDBFF\xDFFF"), std::wstring(L"\uFFFD\uFFFF")}) {
    std::string ours = toBytes(CP_UTF8, 0, text);
    EXPECT_EQ(python("bytes.fromhex(sys.argv[1]).decode(\"utf-16-le\").encode(\"utf-8\").hex()", utf16Hex(text)),
              hex(ours));
  }
  // Replacement of bad input, one U+FFFD per maximal bad part, as Python's "replace".
  for (const std::string& bytes : {std::string("\xED\xA0\x80 \xC0\xAF"), std::string("a\xE2\x82\xF0\x9F\x98"),
                                   std::string("\xF4\x90\x80\x80\xFF\xFE\xC3")}) {
    EXPECT_EQ(python("bytes.fromhex(sys.argv[1]).decode(\"utf-8\", \"replace\").encode(\"utf-16-le\").hex()",
                     hex(bytes)),
              utf16Hex(toWide(CP_UTF8, 0, bytes)))
        << hex(bytes);
  }
}

TEST(TextApi, AnsiCodePageTable) {
  struct Case {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"abc", L"abc"},
      {"\x80\x82\x9F", L"\u20AC\u201A\u0178"},
      {"\x81\x8D\x8F\x90\x9D", L"\u0081\u008D\u008F\u0090\u009D"},  // the five unassigned bytes
      {"\xA0\xE9\xFF", L"\u00A0\u00E9\u00FF"},
  };
  for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_THREAD_ACP), 1252u}) {
    for (const auto& c : cases) {
      EXPECT_EQ(utf16Hex(c.wide), utf16Hex(toWide(cp, MB_ERR_INVALID_CHARS, c.bytes))) << hex(c.bytes);
      BOOL used = TRUE;
      EXPECT_EQ(hex(c.bytes), hex(toBytes(cp, 0, c.wide, &used))) << hex(c.bytes);
      EXPECT_FALSE(used);
    }
  }
  struct Lossy {
    std::wstring wide;
    std::string bytes;
  } lossy[] = {
      {L"\u4E2D", "?"},
      {L"a\xD83D\xDE00" L"b", "a?b"},  // one character, one default character
      {L"\xD83D", "?"},
      {L"\u20AC\u0100", "\x80?"},
  };
  for (const auto& c : lossy) {
    BOOL used = FALSE;
    EXPECT_EQ(hex(c.bytes), hex(toBytes(CP_ACP, 0, c.wide, &used))) << utf16Hex(c.wide);
    EXPECT_TRUE(used);
  }
  BOOL used = FALSE;
  EXPECT_EQ("x*", toBytes(CP_ACP, 0, L"x\u4E2D", &used, nullptr, nullptr, "*"));
  EXPECT_TRUE(used);
}

TEST(TextApi, SizeProtocolAndBadArguments) {
  wchar_t wide[8];
  SetLastError(0);
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0));  // the terminator counts
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 8));
  EXPECT_EQ(L"ab", std::wstring(wide));
  EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, 0, "ab", 2, wide, 2));
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1));  // a pair needs two units
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  char bytes[8];
  EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, L"\u00E9a", -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, L"\u00E9a", -1, bytes, 8, nullptr, nullptr));
  EXPECT_EQ("\xC3\xA9" "a", std::string(bytes));
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, L"\u00E9a", -1, bytes, 3, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(2, WideCharToMultiByte(CP_ACP, 0, L"\u00E9", -1, bytes, 2, nullptr, nullptr));

  BOOL used = FALSE;
  struct Bad {
    std::function<int()> call;
    DWORD error;
  } bad[] = {
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "ab", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "ab", 2, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(437, 0, "ab", 2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "ab", 2, wide, 8); }, ERROR_INVALID_FLAGS},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, L"ab", 2, bytes, 8, nullptr, &used); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, L"ab", 2, bytes, 8, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"ab", 2, bytes, 8, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
      {[&] { return WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, L"ab", 2, bytes, 8, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
      {[&] { return WideCharToMultiByte(CP_ACP, 0, L"ab", 0, bytes, 8, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    SetLastError(0);
    EXPECT_EQ(0, bad[i].call()) << i;
    EXPECT_EQ(bad[i].error, GetLastError()) << i;
  }
  EXPECT_EQ(1252u, GetACP());
}
