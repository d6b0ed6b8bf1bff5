#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/win32.h"

using hvda::platform::formatNarrow;
using hvda::platform::formatWide;

namespace {

std::string show(const std::wstring& w) { return hvda::platform::toUtf8(w); }

std::wstring formatChecked(bool* ok, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = hvda::platform::vformatWide(format, args, ok);
  va_end(args);
  return out;
}

}  // namespace

// Each row: the text Windows' wide printf family prints for the call.
TEST(Format, WideSpecifiersAsWindowsPrintsThem) {
  const DWORD big = 4000000000u;
  const DWORD mask = 0xDEADBEEFu;
  const LONG negative = -1;
  const INT64 neg64 = -1234567890123LL;
  const BYTE byte = 0x0A;
  const size_t size40 = size_t{1} << 40;
  struct Case {
    const wchar_t* expected;
    std::wstring actual;
  } cases[] = {
      {L"42", formatWide(L"%d", 42)},
      {L"-7", formatWide(L"%i", -7)},
      {L"-2147483648", formatWide(L"%d", INT_MIN)},
      {L"4294967295", formatWide(L"%u", 0xFFFFFFFFu)},
      {L"4000000000", formatWide(L"%lu", big)},
      {L"-1", formatWide(L"%ld", negative)},
      {L"4294967295", formatWide(L"%lu", static_cast<DWORD>(negative))},
      {L"deadbeef", formatWide(L"%x", mask)},
      {L"DEADBEEF", formatWide(L"%X", mask)},
      {L"deadbeef", formatWide(L"%lx", mask)},
      {L"DEADBEEF", formatWide(L"%08lX", mask)},
      {L"0000001f", formatWide(L"%08x", 0x1Fu)},
      {L"0000ABCD", formatWide(L"%08X", 0xABCDu)},
      {L"   ff", formatWide(L"%5x", 255u)},
      {L"0a", formatWide(L"%02x", byte)},
      {L"0A", formatWide(L"%02X", byte)},
      {L"0a", formatWide(L"%02hx", byte)},
      {L"2345", formatWide(L"%hx", 0x12345)},
      {L"-1", formatWide(L"%hd", 0xFFFF)},
      {L"05", formatWide(L"%02d", 5)},
      {L"2024", formatWide(L"%04d", 2024)},
      {L"0007", formatWide(L"%04d", 7)},
      {L"0000000123", formatWide(L"%010u", 123u)},
      {L"+5", formatWide(L"%+d", 5)},
      {L"-5", formatWide(L"%+d", -5)},
      {L" 5", formatWide(L"% d", 5)},
      {L"42   |", formatWide(L"%-5d|", 42)},
      {L"  007", formatWide(L"%5.3d", 7)},
      {L"", formatWide(L"%.0d", 0)},
      {L"+01:30", formatWide(L"%+.2d:%02d", 1, 30)},
      {L"-05:00", formatWide(L"%+.2d:%02d", -5, 0)},
      {L"+00:00", formatWide(L"%+.2d:%02d", 0, 0)},
      {L"AB", formatWide(L"%.2X", 0xABu)},
      {L"10", formatWide(L"%o", 8u)},
      {L"010", formatWide(L"%#o", 8u)},
      {L"0xff", formatWide(L"%#x", 255u)},
      {L"0XFF", formatWide(L"%#X", 255u)},
      {L"0", formatWide(L"%#x", 0u)},
      {L"-1234567890123", formatWide(L"%I64d", neg64)},
      {L"18446744073709551615", formatWide(L"%I64u", UINT64_MAX)},
      {L"123456789abcdef0", formatWide(L"%I64x", 0x123456789ABCDEF0ULL)},
      {L"-9223372036854775808", formatWide(L"%lld", static_cast<long long>(INT64_MIN))},
      {L"18446744073709551615", formatWide(L"%llu", static_cast<unsigned long long>(UINT64_MAX))},
      {L"ffffffffffffffff", formatWide(L"%llx", static_cast<unsigned long long>(UINT64_MAX))},
      {L"-5", formatWide(L"%I32d", -5)},
      {L"1099511627776", formatWide(L"%Iu", size40)},
      {L"1099511627776", formatWide(L"%zu", size40)},
      {L"0000000000001234", formatWide(L"%p", reinterpret_cast<void*>(0x1234))},
      {L"00007FFF0000ABCD", formatWide(L"%p", reinterpret_cast<void*>(0x7FFF0000ABCDull))},
      {L"0000000000000000", formatWide(L"%p", nullptr)},
      {L"3.141590", formatWide(L"%f", 3.14159)},
      {L"2.50", formatWide(L"%.2f", 2.5)},
      {L"  -1.500", formatWide(L"%8.3f", -1.5)},
      {L"0.0001", formatWide(L"%g", 0.0001)},
      {L"1e+20", formatWide(L"%g", 1e20)},
      {L"1.234568e+04", formatWide(L"%e", 12345.678)},
      {L"1.5E+00", formatWide(L"%.1E", 1.5)},
      {L"inf", formatWide(L"%f", HUGE_VAL)},
      {L"wide", formatWide(L"%s", L"wide")},
      {L"narrow", formatWide(L"%S", "narrow")},
      {L"\u00C3\u00A9", formatWide(L"%S", "\xC3\xA9")},  // é's UTF-8 bytes, read as 1252
      {L"\u20AC", formatWide(L"%S", "\x80")},
      {L"wide", formatWide(L"%ls", L"wide")},
      {L"wide", formatWide(L"%ws", L"wide")},
      {L"narrow", formatWide(L"%hs", "narrow")},
      {L"(null)", formatWide(L"%s", static_cast<const wchar_t*>(nullptr))},
      {L"(null)", formatWide(L"%S", static_cast<const char*>(nullptr))},
      {L"A", formatWide(L"%c", L'A')},
      {L"\u20AC", formatWide(L"%c", static_cast<wchar_t>(0x20AC))},
      {L"B", formatWide(L"%C", 'B')},
      {L"\u00E9", formatWide(L"%C", '\xE9')},
      {L"x", formatWide(L"%hc", 'x')},
      {L"y", formatWide(L"%lc", L'y')},
      {L"  Z", formatWide(L"%3c", L'Z')},
      {L"abc       |", formatWide(L"%-10s|", L"abc")},
      {L"       abc", formatWide(L"%10s", L"abc")},
      {L"ab", formatWide(L"%.2s", L"abcdef")},
      {L"   abc", formatWide(L"%*.*s", 6, 3, L"abcdef")},
      {L"   xy", formatWide(L"%*.*S", 5, 2, "xyz")},
      {L"\u00E9t\u00E9  |", formatWide(L"%-5s|", L"\u00E9t\u00E9")},
      {L"\xD83D\xDE00|", formatWide(L"%.2s|", L"\xD83D\xDE00zz")},
      {L"7   |", formatWide(L"%-*d|", 4, 7)},
      {L"7   |", formatWide(L"%*d|", -4, 7)},
      {L"abcdef", formatWide(L"%.*s", -1, L"abcdef")},
      {L"%", formatWide(L"%%")},
      {L"100% done", formatWide(L"%d%% done", 100)},
      {L"S-1-5-21", formatWide(L"S-%lu-%lu-%lu", DWORD{1}, DWORD{5}, DWORD{21})},
      {L"CDA::run: 3 of 4, id {x}", formatWide(L"%S: %d of %lu, id %s", "CDA::run", 3, DWORD{4}, L"{x}")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::wstring(c.expected), c.actual) << show(c.expected);
  }
}

// Many 32-bit arguments, the later ones passed on the stack: each "%lu" must take
// one 32-bit value, not 64 bits.
TEST(Format, ThirtyTwoBitArgumentsOnTheStack) {
  DWORD a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFFFFu, 10};
  EXPECT_EQ(L"1 2 3 4 5 6 7 8 4294967295 10 x",
            formatWide(L"%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %s", a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                       a[7], a[8], a[9], L"x"));
  EXPECT_EQ(L"-1 -2 -3 -4 -5 -6 -7 -8 ffffffff 7fffffffffffffff",
            formatWide(L"%ld %ld %ld %d %d %d %d %d %x %I64x", LONG{-1}, LONG{-2}, LONG{-3}, -4, -5, -6, -7, -8,
                       0xFFFFFFFFu, INT64_MAX));
}

TEST(Format, NarrowSpecifiersAsWindowsPrintsThem) {
  struct Case {
    const char* expected;
    std::string actual;
  } cases[] = {
      {"abc", formatNarrow("%s", "abc")},
      {"\xE9", formatNarrow("%S", L"\u00E9")},
      {"\x80", formatNarrow("%S", L"\u20AC")},
      {"?", formatNarrow("%S", L"\u4E2D")},
      {"wide", formatNarrow("%ls", L"wide")},
      {"narrow", formatNarrow("%hs", "narrow")},
      {"-1 4294967295", formatNarrow("%ld %lu", LONG{-1}, DWORD{0xFFFFFFFFu})},
      {"q", formatNarrow("%c", 'q')},
      {"\x80", formatNarrow("%C", static_cast<wchar_t>(0x20AC))},
      {"-1234567890123", formatNarrow("%I64d", -1234567890123LL)},
      {"  5.00", formatNarrow("%6.2f", 5.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.expected), c.actual) << c.expected;
}

TEST(Format, UnknownSpecifiersAndNFail) {
  wchar_t buf[32];
  int n = 0;
  for (const wchar_t* bad : {L"%n", L"abc%", L"%y", L"%k", L"%5", L"%ll", L"%I64s", L"%hhs", L"%lp%"}) {
    EXPECT_EQ(-1, _snwprintf(buf, 32, bad, &n)) << show(bad);
    EXPECT_EQ(-1, _snwprintf_s(buf, 32, _TRUNCATE, bad, &n)) << show(bad);
    EXPECT_EQ(L"", std::wstring(buf));
    EXPECT_EQ(-1, swprintf_s(buf, 32, bad, &n)) << show(bad);
    EXPECT_EQ(-1, _scwprintf(bad, &n));
  }
  EXPECT_EQ(0, n);  // "%n" never writes
  bool ok = true;
  EXPECT_EQ(L"ab", formatChecked(&ok, L"ab%q", 1));
  EXPECT_FALSE(ok);
  char nb[8];
  EXPECT_EQ(-1, _snprintf(nb, 8, "%n", &n));
  EXPECT_EQ(-1, sprintf_s(nb, 8, "%w", 1));
}

// Sentinels after the buffer show where the counted forms stop writing.
TEST(Format, CountedFormsCutAsWindowsDoes) {
  wchar_t buf[8];
  auto reset = [&] { std::wmemset(buf, L'#', 8); };

  reset();
  EXPECT_EQ(2, _snwprintf(buf, 5, L"%s", L"ab"));
  EXPECT_EQ(L"ab", std::wstring(buf));

  reset();
  EXPECT_EQ(3, _snwprintf(buf, 3, L"abc"));  // exactly full: no terminator
  EXPECT_EQ(L"abc#", std::wstring(buf, 4));

  reset();
  EXPECT_EQ(-1, _snwprintf(buf, 5, L"%s", L"abcdef"));  // too long: cut, no terminator
  EXPECT_EQ(L"abcde#", std::wstring(buf, 6));

  EXPECT_EQ(6, _snwprintf(nullptr, 0, L"%d", 123456));
  EXPECT_EQ(6, _scwprintf(L"%S", "abcdef"));

  char nb[8];
  std::memset(nb, '#', 8);
  EXPECT_EQ(-1, _snprintf(nb, 4, "%d", 123456));
  EXPECT_EQ("1234#", std::string(nb, 5));
  EXPECT_EQ(6, _snprintf(nullptr, 0, "%s", "abcdef"));
}

TEST(Format, SecureFormsAlwaysTerminate) {
  wchar_t buf[8];
  auto reset = [&] { std::wmemset(buf, L'#', 8); };
  struct Case {
    size_t size, count;
    const wchar_t* text;
    int result;
    const wchar_t* stored;
  } cases[] = {
      {5, _TRUNCATE, L"abcdef", -1, L"abcd"},  // as much as fits
      {5, _TRUNCATE, L"abcd", 4, L"abcd"},
      {8, 3, L"abcdef", -1, L"abc"},  // cut where asked
      {8, 6, L"abcdef", 6, L"abcdef"},
      {5, 10, L"abcdef", -1, L""},  // does not fit and no cut asked: empty
      {5, 5, L"abcde", -1, L""},    // no room for the terminator
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(c.result, _snwprintf_s(buf, c.size, c.count, L"%s", c.text)) << show(c.text) << " " << c.size;
    EXPECT_EQ(std::wstring(c.stored), std::wstring(buf)) << show(c.text) << " " << c.size;
  }

  reset();
  EXPECT_EQ(-1, swprintf_s(buf, 4, L"%s", L"abcd"));
  EXPECT_EQ(L"", std::wstring(buf));
  EXPECT_EQ(3, swprintf_s(buf, 4, L"%s", L"abc"));
  EXPECT_EQ(L"abc", std::wstring(buf));
  wchar_t arr[6];
  EXPECT_EQ(5, swprintf_s(arr, L"%05d", 42));  // the array form takes its own size
  EXPECT_EQ(L"00042", std::wstring(arr));

  char nb[6];
  EXPECT_EQ(-1, sprintf_s(nb, 6, "%s", "abcdef"));
  EXPECT_EQ("", std::string(nb));
  EXPECT_EQ(-1, _snprintf_s(nb, 6, _TRUNCATE, "%s", "abcdef"));
  EXPECT_EQ("abcde", std::string(nb));
}

TEST(Format, StrsafeCalls) {
  wchar_t buf[6];
  EXPECT_EQ(S_OK, StringCchPrintfW(buf, 6, L"%d-%s", 1, L"ab"));
  EXPECT_EQ(L"1-ab", std::wstring(buf));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchPrintfW(buf, 6, L"%s", L"abcdefgh"));
  EXPECT_EQ(L"abcde", std::wstring(buf));
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchPrintfW(buf, 0, L"x"));
  EXPECT_EQ(S_OK, StringCbPrintfW(buf, sizeof(buf), L"%lu", DWORD{12345}));
  EXPECT_EQ(L"12345", std::wstring(buf));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCbPrintfW(buf, sizeof(buf), L"%lu", DWORD{123456}));

  EXPECT_EQ(S_OK, StringCchCopyW(buf, 6, L"abc"));
  EXPECT_EQ(S_OK, StringCchCatW(buf, 6, L"de"));
  EXPECT_EQ(L"abcde", std::wstring(buf));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchCatW(buf, 6, L"f"));
  EXPECT_EQ(L"abcde", std::wstring(buf));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchCopyW(buf, 6, L"123456789"));
  EXPECT_EQ(L"12345", std::wstring(buf));
  EXPECT_EQ(S_OK, StringCchCopyNW(buf, 6, L"xyz", 2));
  EXPECT_EQ(L"xy", std::wstring(buf));

  size_t len = 99;
  EXPECT_EQ(S_OK, StringCchLengthW(L"abcd", 5, &len));
  EXPECT_EQ(4u, len);
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchLengthW(L"abcd", 4, &len));  // no terminator within 4
  EXPECT_EQ(0u, len);
  EXPECT_EQ(S_OK, StringCbLengthW(L"abcd", 10 * sizeof(wchar_t), &len));
  EXPECT_EQ(4 * sizeof(wchar_t), len);

  char nb[4];
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchPrintfA(nb, 4, "%d", 12345));
  EXPECT_EQ("123", std::string(nb));
}

TEST(Format, GrowingAndUserFormsAndLimits) {
  std::wstring longText(5000, L'x');
  std::wstring out = formatWide(L"[%s] %6000d", longText.c_str(), 1);
  EXPECT_EQ(5000u + 3 + 6000, out.size());
  EXPECT_EQ(L'1', out.back());

  wchar_t user[1024];
  EXPECT_EQ(1023, wsprintfW(user, L"%s", std::wstring(2000, L'y').c_str()));  // 1024 units at most
  EXPECT_EQ(std::wstring(1023, L'y'), std::wstring(user));
  EXPECT_EQ(7, wsprintfW(user, L"%s=%lu", L"id", DWORD{1234}));

  // A width past the output limit fails instead of allocating without bound.
  wchar_t buf[8];
  EXPECT_EQ(-1, _snwprintf(buf, 8, L"%2000000000d", 1));
  EXPECT_EQ(-1, _snwprintf(buf, 8, L"%99999999999d", 1));
}
