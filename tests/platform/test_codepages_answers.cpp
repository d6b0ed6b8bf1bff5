// The code-page calls answer as Windows answers them: each row names the call,
// its arguments, and the result, error code and out-parameters Windows gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"

// Any negative source length means a NUL-terminated source, the NUL counted.
TEST(CodePageAnswers, AnyNegativeSourceLengthIsMinusOne) {
  struct Row {
    const char* call;
    UINT codePage;
    int length;
  } rows[] = {
      {"UTF-8, -1", CP_UTF8, -1}, {"UTF-8, -2", CP_UTF8, -2}, {"ANSI, -7", CP_ACP, -7}, {"1252, INT_MIN", 1252, INT32_MIN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    SetLastError(0);
    WCHAR wide[8];
    std::fill(std::begin(wide), std::end(wide), L'#');
    EXPECT_EQ(4, MultiByteToWideChar(r.codePage, 0, "abc", r.length, nullptr, 0));
    EXPECT_EQ(4, MultiByteToWideChar(r.codePage, 0, "abc", r.length, wide, 8));
    EXPECT_EQ(std::wstring(L"abc\0#", 5), std::wstring(wide, 5));
    char narrow[8];
    std::memset(narrow, '#', sizeof(narrow));
    EXPECT_EQ(3, WideCharToMultiByte(r.codePage, 0, L"ab", r.length, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(3, WideCharToMultiByte(r.codePage, 0, L"ab", r.length, narrow, 8, nullptr, nullptr));
    EXPECT_EQ(std::string("ab\0#", 4), std::string(narrow, 4));
    EXPECT_EQ(0u, GetLastError());
  }
}

// lpUsedDefaultChar: set where a default character went into the result, and
// FALSE when the call fails with ERROR_INSUFFICIENT_BUFFER.
TEST(CodePageAnswers, UsedDefaultCharOnlyOnSuccess) {
  const std::wstring text = L"\x4E00xyz";  // no 1252 character for the first
  struct Row {
    const char* what;
    int capacity;
    int result;
    DWORD error;
    BOOL used;
  } rows[] = {
      {"size query", 0, 4, 0, TRUE},
      {"room for all", 8, 4, 0, TRUE},
      {"too small", 2, 0, ERROR_INSUFFICIENT_BUFFER, FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    char out[8];
    BOOL used = r.used ? FALSE : TRUE;  // the opposite of the answer
    SetLastError(0);
    EXPECT_EQ(r.result, WideCharToMultiByte(1252, 0, text.data(), static_cast<int>(text.size()),
                                            r.capacity != 0 ? out : nullptr, r.capacity, nullptr, &used));
    EXPECT_EQ(r.error, GetLastError());
    EXPECT_EQ(r.used, used);
  }
}
