#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/win32.h"

TEST(Crt, CaseInsensitiveComparisonsFoldAsciiOnly) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
  } cases[] = {
      {L"Ferrolith.DLL", L"ferrolith.dll", 0}, {L"abc", L"ABD", -1}, {L"b", L"A", 1},
      {L"_", L"a", -1},  // compared as lower case, so "_" (0x5F) sorts before "a"
      {L"ab", L"abc", -1}, {L"\u00C9", L"\u00E9", -1},  // no folding beyond ASCII
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sign, sign(_wcsicmp(c.a, c.b))) << hvda::platform::toUtf8(c.a);
    std::string a = hvda::platform::toAnsi(c.a), b = hvda::platform::toAnsi(c.b);
    EXPECT_EQ(c.sign, sign(_stricmp(a.c_str(), b.c_str()))) << a;
  }
  EXPECT_EQ(0, _wcsnicmp(L"HKEY_LOCAL", L"hkey_lOther", 6));
  EXPECT_NE(0, _wcsnicmp(L"HKEY_LOCAL", L"hkey_lOther", 8));
  EXPECT_EQ(0, _strnicmp("SOFTWARE\\x", "software\\y", 9));
  EXPECT_EQ(_NLSCMPERROR, _wcsicmp(nullptr, L"a"));
}

TEST(Crt, NumbersInAndOut) {
  struct Parse {
    const wchar_t* text;
    long long asInt, asInt64;
  } parses[] = {
      {L"  42xyz", 42, 42},
      {L"-17", -17, -17},
      {L"+8", 8, 8},
      {L"abc", 0, 0},
      {L"4294967296", INT32_MAX, 4294967296LL},  // LONG is 32 bits: clamped
      {L"-3000000000", INT32_MIN, -3000000000LL},
      {L"99999999999999999999", INT32_MAX, INT64_MAX},
      {L"-9223372036854775808", INT32_MIN, INT64_MIN},
  };
  for (const auto& p : parses) {
    EXPECT_EQ(p.asInt, _wtoi(p.text)) << hvda::platform::toUtf8(p.text);
    EXPECT_EQ(p.asInt, _wtol(p.text));
    EXPECT_EQ(p.asInt64, _wtoi64(p.text));
  }
  EXPECT_EQ(-5000000000LL, _atoi64(" -5000000000"));

  wchar_t w[70];
  EXPECT_EQ(L"-123", std::wstring(_itow(-123, w, 10)));
  EXPECT_EQ(L"ffffffff", std::wstring(_itow(-1, w, 16)));  // other bases: the 32 bits
  EXPECT_EQ(L"4294967295", std::wstring(_ultow(0xFFFFFFFFu, w, 10)));
  EXPECT_EQ(L"-9223372036854775808", std::wstring(_i64tow(INT64_MIN, w, 10)));
  EXPECT_EQ(L"1111", std::wstring(_ui64tow(15, w, 2)));
  EXPECT_EQ(L"z", std::wstring(_ltow(35, w, 36)));
  char a[16];
  EXPECT_EQ("-77", std::string(_itoa(-77, a, 10)));
  EXPECT_EQ(0, _itow_s(12345, w, 6, 10));
  EXPECT_EQ(L"12345", std::wstring(w));
  EXPECT_EQ(ERANGE, _itow_s(123456, w, 6, 10));
  EXPECT_EQ(L"", std::wstring(w));
  EXPECT_EQ(EINVAL, _ultow_s(1, w, 6, 1));
}

TEST(Crt, BoundedCopiesAndCase) {
  wchar_t buf[6];
  EXPECT_EQ(0, wcscpy_s(buf, L"abc"));
  EXPECT_EQ(0, wcscat_s(buf, L"de"));
  EXPECT_EQ(L"abcde", std::wstring(buf));
  EXPECT_EQ(ERANGE, wcscat_s(buf, L"f"));
  EXPECT_EQ(L"", std::wstring(buf));  // left empty, not cut
  EXPECT_EQ(ERANGE, wcscpy_s(buf, L"abcdef"));
  EXPECT_EQ(EINVAL, wcscpy_s(buf, nullptr));
  EXPECT_EQ(0, wcsncpy_s(buf, L"abcdef", 3));
  EXPECT_EQ(L"abc", std::wstring(buf));
  EXPECT_EQ(STRUNCATE, wcsncpy_s(buf, L"abcdefgh", _TRUNCATE));
  EXPECT_EQ(L"abcde", std::wstring(buf));
  EXPECT_EQ(ERANGE, wcsncpy_s(buf, L"abcdefgh", 7));
  EXPECT_EQ(0, wcsncat_s(buf, 6, L"xyz", 2));
  EXPECT_EQ(L"xy", std::wstring(buf));

  char n[4];
  EXPECT_EQ(0, strcpy_s(n, "ab"));
  EXPECT_EQ(ERANGE, strcat_s(n, "cd"));
  EXPECT_EQ("", std::string(n));
  EXPECT_EQ(STRUNCATE, strncpy_s(n, "abcdef", _TRUNCATE));
  EXPECT_EQ("abc", std::string(n));

  wchar_t mixed[] = L"MiXeD-\u00C9";
  EXPECT_EQ(L"mixed-\u00C9", std::wstring(_wcslwr(mixed)));
  EXPECT_EQ(L"MIXED-\u00C9", std::wstring(_wcsupr(mixed)));
  char m[] = "AbC";
  EXPECT_EQ("abc", std::string(_strlwr(m)));
  EXPECT_EQ(0, _wcsupr_s(mixed, 8));
  EXPECT_EQ(EINVAL, _wcslwr_s(mixed, 3));  // not terminated within its size

  wchar_t* dup = _wcsdup(L"copy");
  ASSERT_NE(nullptr, dup);
  EXPECT_EQ(L"copy", std::wstring(dup));
  std::free(dup);

  wchar_t list[] = L",a,,b;c";
  wchar_t* context = nullptr;
  std::wstring pieces;
  for (wchar_t* t = wcstok_s(list, L",;", &context); t != nullptr; t = wcstok_s(nullptr, L",;", &context)) {
    pieces += std::wstring(t) + L"|";
  }
  EXPECT_EQ(L"a|b|c|", pieces);

  unsigned char dst[4] = {1, 2, 3, 4};
  EXPECT_EQ(ERANGE, memcpy_s(dst, 2, "abc", 3));
  EXPECT_EQ(0, dst[0]);
  EXPECT_EQ(0, memcpy_s(dst, 4, "abc", 3));
  EXPECT_EQ('c', dst[2]);
  EXPECT_EQ(3u, wcsnlen_s(L"abc", 10));
  EXPECT_EQ(2u, wcsnlen_s(L"abc", 2));
}

// The C runtime's path splitter: both separators count, the extension starts at
// the last dot of the last piece, and a piece that does not fit leaves all empty.
TEST(Crt, SplitPathPiecesAndSizes) {
  struct Case {
    const wchar_t* path;
    const wchar_t* drive;
    const wchar_t* dir;
    const wchar_t* name;
    const wchar_t* ext;
  } cases[] = {
      {L"C:\\Program Files\\Hv\\hvda.log.1", L"C:", L"\\Program Files\\Hv\\", L"hvda.log", L".1"},
      {L"/var/lib/hvda/config.dat", L"", L"/var/lib/hvda/", L"config", L".dat"},
      {L"dir.v2/sub\\file", L"", L"dir.v2/sub\\", L"file", L""},  // a dot in a folder is no extension
      {L"file", L"", L"", L"file", L""},
      {L".hidden", L"", L"", L"", L".hidden"},
      {L"Logs\\", L"", L"Logs\\", L"", L""},
      {L"D:name.txt", L"D:", L"", L"name", L".txt"},
      {L"", L"", L"", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << hvda::platform::toUtf8(c.path));
    wchar_t drive[3], dir[64], name[64], ext[16];
    ASSERT_EQ(0, _wsplitpath_s(c.path, drive, 3, dir, 64, name, 64, ext, 16));
    EXPECT_EQ(std::wstring(c.drive), drive);
    EXPECT_EQ(std::wstring(c.dir), dir);
    EXPECT_EQ(std::wstring(c.name), name);
    EXPECT_EQ(std::wstring(c.ext), ext);
  }
  // Only the pieces asked for; a buffer without a size (or the reverse) is refused.
  wchar_t name[8] = L"#", ext[8] = L"#";
  EXPECT_EQ(0, _wsplitpath_s(L"a\\b.c", nullptr, 0, nullptr, 0, name, 8, ext, 8));
  EXPECT_EQ(std::wstring(L"b"), name);
  EXPECT_EQ(std::wstring(L".c"), ext);
  EXPECT_EQ(EINVAL, _wsplitpath_s(L"a\\b.c", nullptr, 0, nullptr, 5, name, 8, ext, 8));
  EXPECT_EQ(std::wstring(L""), name);
  EXPECT_EQ(EINVAL, _wsplitpath_s(nullptr, nullptr, 0, nullptr, 0, name, 8, ext, 8));
  // One piece too long for its buffer (the terminator counts): every piece is emptied.
  wchar_t dir[4] = L"#";
  std::wcscpy(name, L"#");
  EXPECT_EQ(ERANGE, _wsplitpath_s(L"abc\\n.e", nullptr, 0, dir, 4, name, 8, ext, 8));
  EXPECT_EQ(std::wstring(L""), dir);
  EXPECT_EQ(std::wstring(L""), name);
  EXPECT_EQ(0, _wsplitpath_s(L"ab\\n.e", nullptr, 0, dir, 4, name, 8, ext, 8));
  EXPECT_EQ(std::wstring(L"ab\\"), dir);

  struct Make {
    const wchar_t *drive, *dir, *name, *ext, *expected;
  } makes[] = {
      {L"C", L"\\dir", L"name", L"txt", L"C:\\dir/name.txt"},  // colon, separator and dot added
      {L"C:", L"\\dir\\", L"name", L".txt", L"C:\\dir\\name.txt"},
      {nullptr, L"/var/lib", L"registry", L"db", L"/var/lib/registry.db"},
      {L"", L"", L"file", nullptr, L"file"},
  };
  for (const auto& m : makes) {
    wchar_t out[64];
    ASSERT_EQ(0, _wmakepath_s(out, 64, m.drive, m.dir, m.name, m.ext));
    EXPECT_EQ(std::wstring(m.expected), out);
  }
  wchar_t small[6] = L"#";
  EXPECT_EQ(ERANGE, _wmakepath_s(small, 6, nullptr, L"ab", L"cd", L"e"));  // "ab/cd.e" needs 8
  EXPECT_EQ(std::wstring(L""), small);
  EXPECT_EQ(EINVAL, _wmakepath_s(nullptr, 0, nullptr, nullptr, L"x", nullptr));
}
