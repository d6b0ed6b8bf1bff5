#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/win32.h"

TEST(Guid, TextRoundTripAndRejects) {
  GUID g{};
  ASSERT_EQ(S_OK, CLSIDFromString(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", &g));
  EXPECT_EQ(0x6B29FC40u, g.Data1);
  EXPECT_EQ(0xCA47, g.Data2);
  EXPECT_EQ(0x1067, g.Data3);
  EXPECT_EQ(0xB3, g.Data4[0]);
  EXPECT_EQ(0xDA, g.Data4[7]);
  wchar_t text[39];
  ASSERT_EQ(39, StringFromGUID2(g, text, 39));
  EXPECT_STREQ(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", text);
  EXPECT_EQ(0, StringFromGUID2(g, text, 38));  // too small for the terminator

  // Lower case is read; the form without braces and bad digits are not.
  EXPECT_EQ(S_OK, CLSIDFromString(L"{6b29fc40-ca47-1067-b31d-00dd010662da}", &g));
  for (const wchar_t* bad : {L"6B29FC40-CA47-1067-B31D-00DD010662DA", L"{6B29FC40-CA47-1067-B31D-00DD010662DG}",
                             L"{6B29FC40-CA47-1067-B31D-00DD010662D}", L"", L"{6B29FC40+CA47-1067-B31D-00DD010662DA}"}) {
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &g)) << static_cast<const void*>(bad);
  }
}

TEST(Guid, CreatedGuidsAreVersion4AndDistinct) {
  GUID a{}, b{};
  ASSERT_EQ(S_OK, CoCreateGuid(&a));
  ASSERT_EQ(S_OK, CoCreateGuid(&b));
  EXPECT_NE(a, b);
  EXPECT_EQ(0x4000, a.Data3 & 0xF000);
  EXPECT_EQ(0x80, a.Data4[0] & 0xC0);
}

TEST(Time, SystemTimeFileTimeTable) {
  struct Case {
    SYSTEMTIME st;
    uint64_t fileTime;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},
      {{2026, 12, 4, 31, 23, 59, 59, 999}, 134432351999990000ull},
  };
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_EQ(c.fileTime, v) << c.st.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(c.st.wYear, back.wYear);
    EXPECT_EQ(c.st.wMonth, back.wMonth);
    EXPECT_EQ(c.st.wDay, back.wDay);
    EXPECT_EQ(c.st.wDayOfWeek, back.wDayOfWeek);
    EXPECT_EQ(c.st.wHour, back.wHour);
    EXPECT_EQ(c.st.wMilliseconds, back.wMilliseconds);
  }
  SYSTEMTIME bad = {2023, 2, 0, 29, 0, 0, 0, 0};  // not a leap year
  FILETIME ft;
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Time, LocalTimeFollowsTimeZone) {
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  int diff = (local.wHour - utc.wHour + 24) % 24;
  EXPECT_EQ(2, diff);
  TIME_ZONE_INFORMATION tz;
  EXPECT_EQ(TIME_ZONE_ID_STANDARD, GetTimeZoneInformation(&tz));
  EXPECT_EQ(-120, tz.Bias);
  SYSTEMTIME noon = {2026, 6, 0, 15, 12, 0, 0, 0}, shifted;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &noon, &shifted));
  EXPECT_EQ(14, shifted.wHour);
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &shifted, &noon));
  EXPECT_EQ(12, noon.wHour);
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other = 1;
  std::thread t([&] {
    other = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  });
  t.join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST(HResult, WindowsValues) {
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(ERROR_SUCCESS));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_EQ(4u, sizeof(DWORD));
  EXPECT_EQ(4u, sizeof(LONG));
  EXPECT_EQ(4u, sizeof(ULONG));
}

namespace {
struct Probe : hvda::platform::KernelObject {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  void onLastHandleClosed() override { ++*closed; }
};
}  // namespace

TEST(Handles, DuplicatesShareOneObjectUntilTheLastClose) {
  int closed = 0;
  HANDLE a = hvda::platform::insertHandle(std::make_shared<Probe>(&closed));
  HANDLE b = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(a, b);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(0, closed);
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(hvda::platform::lookupHandleAs<Probe>(b));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(1, closed);
  EXPECT_FALSE(hvda::platform::lookupHandle(b));
}

TEST(Settings, TestProcessHasItsOwnRoot) {
  std::string root = hvda::platform::machineRoot();
  EXPECT_NE("/var/lib/hvda", root);
  EXPECT_EQ(root + "/program", hvda::platform::programDir());
}

TEST(Identity, SidsOfRootMachineAndUsers) {
  const std::wstring& machine = hvda::platform::machineSid();
  EXPECT_EQ(0u, machine.rfind(L"S-1-5-21-", 0));
  EXPECT_EQ(L"S-1-5-18", hvda::platform::sidForUid(0));
  EXPECT_EQ(machine + L"-1000", hvda::platform::sidForUid(1000));
  uid_t uid = 1;
  EXPECT_TRUE(hvda::platform::uidForSid(machine + L"-1000", &uid));
  EXPECT_EQ(1000u, uid);
  EXPECT_FALSE(hvda::platform::uidForSid(L"S-1-5-21-1-2-3-1000x", &uid));
  EXPECT_FALSE(hvda::platform::uidForSid(machine, &uid));

  std::wstring own = hvda::platform::threadSid();
  hvda::platform::setThreadUid(4242);
  EXPECT_EQ(machine + L"-4242", hvda::platform::threadSid());
  std::wstring seenByOther;
  std::thread([&] { seenByOther = hvda::platform::threadSid(); }).join();
  EXPECT_EQ(own, seenByOther);
  hvda::platform::clearThreadUid();
  EXPECT_EQ(own, hvda::platform::threadSid());
}
