#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32.h"

TEST(Environment, GetSetAndNamesWithoutRegardToCase) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"HvdaTestVar", L"v\u00e4lue"));
  WCHAR buffer[32];
  EXPECT_EQ(GetEnvironmentVariableW(L"HVDATESTVAR", buffer, 32), 5u);
  EXPECT_EQ(std::wstring(buffer), L"v\u00e4lue");
  EXPECT_STREQ(std::getenv("HvdaTestVar"), "v\xc3\xa4lue");  // children see UTF-8
  // Size protocol: too small gives the size needed with the terminator.
  EXPECT_EQ(GetEnvironmentVariableW(L"HvdaTestVar", buffer, 5), 6u);
  EXPECT_EQ(GetEnvironmentVariableW(L"HvdaTestVar", nullptr, 0), 6u);
  EXPECT_EQ(GetEnvironmentVariableW(L"HvdaTestVar", buffer, 6), 5u);
  // Setting under another spelling replaces the one variable.
  ASSERT_TRUE(SetEnvironmentVariableW(L"HVDATESTVAR", L"second"));
  EXPECT_EQ(std::getenv("HvdaTestVar"), nullptr);
  EXPECT_EQ(GetEnvironmentVariableW(L"hvdatestvar", buffer, 32), 6u);
  EXPECT_EQ(std::wstring(buffer), L"second");
  ASSERT_TRUE(SetEnvironmentVariableW(L"HvdaEmpty", L""));
  SetLastError(99);
  EXPECT_EQ(GetEnvironmentVariableW(L"HvdaEmpty", buffer, 32), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_TRUE(SetEnvironmentVariableW(L"hvdatestvar", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(L"HvdaTestVar", buffer, 32), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Environment, ExpandKnownNamesAndKeepUnknownOnes) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"HVDA_ONE", L"1"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"HVDA_DIR", L"/opt/x"));
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  const Case cases[] = {
      {L"%HVDA_DIR%\\bin", L"/opt/x\\bin"},
      {L"%hvda_one%%HVDA_ONE%", L"11"},
      {L"%HVDA_NOPE%\\x", L"%HVDA_NOPE%\\x"},
      {L"%HVDA_NOPE%HVDA_ONE%", L"%HVDA_NOPE%HVDA_ONE%"},
      {L"100% sure", L"100% sure"},
      {L"%%", L"%%"},
      {L"50%%HVDA_ONE%", L"50%%HVDA_ONE%"},  // "%%" names no variable
      {L"%HVDA_ONE%%", L"1%"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.in));
    std::wstring expected(c.out);
    DWORD needed = static_cast<DWORD>(expected.size()) + 1;
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in, nullptr, 0), needed);
    std::vector<WCHAR> buffer(needed, L'#');
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in, buffer.data(), needed), needed);
    EXPECT_EQ(std::wstring(buffer.data()), expected);
    if (needed > 1) {
      std::vector<WCHAR> small(needed - 1, L'#');
      EXPECT_EQ(ExpandEnvironmentStringsW(c.in, small.data(), needed - 1), needed);
    }
  }
}
