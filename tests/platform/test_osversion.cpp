/*
 * Checks the Windows version, system and locale calls against the Linux host and against facts
 * that the tests supply. Without an override, the expected values are worked out from
 * /etc/os-release and uname and compared with what the calls return. The other tests write
 * facts.json under the machine root and then call the same functions, which must follow the file's
 * current content. Error codes are read straight after the failing call, before another call can
 * replace them.
 */
#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/test_env.h"

using namespace hvda::platform;

TEST(OsVersion, OsReleaseValuesOverATable) {
  const std::string text =
      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\nPRETTY_NAME='Say \\\"hi\\\"'\nEMPTY=\n";
  EXPECT_EQ("Debian GNU/Linux", osReleaseValue(text, "NAME"));
  EXPECT_EQ("12", osReleaseValue(text, "VERSION_ID"));
  EXPECT_EQ("debian", osReleaseValue(text, "ID"));
  // Backslash escapes are resolved inside single quotes too.
  EXPECT_EQ("Say \"hi\"", osReleaseValue(text, "PRETTY_NAME"));
  EXPECT_EQ("", osReleaseValue(text, "EMPTY"));
  // The whole key has to match: VERSION is only the start of VERSION_ID, and NAM only the start of
  // NAME.
  EXPECT_EQ("", osReleaseValue(text, "VERSION"));
  EXPECT_EQ("", osReleaseValue(text, "NAM"));
}

TEST(OsVersion, HostRecordFollowsOsReleaseAndUname) {
  std::string release = hvda::test::readFile("/etc/os-release");
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
  const std::string id = osReleaseValue(release, "VERSION_ID");
  // stoul stops at the first character that is not a digit, so an id such as "22.04" counts as 22.
  // A host without the field reports 0.
  EXPECT_EQ(id.empty() ? 0u : static_cast<DWORD>(std::stoul(id)), v.dwMajorVersion);
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), v.dwPlatformId);
  EXPECT_EQ(L'\0', v.szCSDVersion[0]);
  EXPECT_EQ(VER_NT_WORKSTATION, v.wProductType);
  std::string name = osReleaseValue(release, "PRETTY_NAME");
  EXPECT_EQ(fromUtf8(name), osProductName());
  std::string kernel;
  hvda::test::runCommand("uname -r", &kernel);
  // The build number carries the kernel's major version in its ten-thousands: for a kernel 6.x it
  // must lie between 60000 and 69999.
  EXPECT_EQ(static_cast<DWORD>(std::stoul(kernel)), v.dwBuildNumber / 10000);

  SYSTEM_INFO native{}, wow{};
  GetNativeSystemInfo(&native);
  GetSystemInfo(&wow);
  EXPECT_GE(native.dwNumberOfProcessors, 1u);
  BOOL isWow = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &isWow));
  if (native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
    // On a 64-bit host the process counts as a 32-bit one, so GetSystemInfo reports Intel while
    // GetNativeSystemInfo shows the real processor.
    EXPECT_TRUE(isWow);
    EXPECT_EQ(PROCESSOR_ARCHITECTURE_INTEL, wow.wProcessorArchitecture);
  }
  // Starts with a value that is not expected, so the check fails if the call leaves it alone.
  DWORD product = 99;
  GetProductInfo(10, 0, 0, 0, &product);
  EXPECT_EQ(static_cast<DWORD>(PRODUCT_UNDEFINED), product);
}

TEST(OsVersion, RecordSizesAndFactsJsonOverride) {
  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof(basic);
  EXPECT_TRUE(GetVersionExW(&basic));
  OSVERSIONINFOW wrong{};
  wrong.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(&wrong));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json",
                        R"({"os": {"major": 6, "minor": 2, "build": 9200, "servicePack": "Service Pack 1",
                                   "servicePackMajor": 1, "productType": 3, "productInfo": 7, "serverR2": true,
                                   "productName": "", "extended": false}})");
  OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof(ex);
  // "extended": false makes the larger record fail although its size is right, while the basic one
  // below is still filled in.
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  ASSERT_TRUE(GetVersionExW(&basic));
  EXPECT_EQ(6u, basic.dwMajorVersion);
  EXPECT_EQ(9200u, basic.dwBuildNumber);
  EXPECT_EQ(std::wstring(L"Service Pack 1"), basic.szCSDVersion);
  EXPECT_EQ(1, GetSystemMetrics(SM_SERVERR2));
  DWORD product = 0;
  EXPECT_TRUE(GetProductInfo(6, 2, 0, 0, &product));
  EXPECT_EQ(7u, product);
  // An empty name in the file counts as given and does not fall back to the host's name.
  EXPECT_EQ(L"", osProductName());
}

TEST(Locale, NamesOverATableOfLocales) {
  struct Case {
    const char* setting;
    const wchar_t *language, *country;
    LCID lcid;
  } cases[] = {
      {"en_US.UTF-8", L"English", L"United States", 0x0409},
      {"C", L"English", L"United States", 0x0409},
      {"POSIX", L"English", L"United States", 0x0409},
      {"", L"English", L"United States", 0x0409},
      {"de_DE.UTF-8@euro", L"German", L"Germany", 0x0407},
      {"fr_CA", L"French", L"Canada", 0x0C0C},
      {"pt_BR.utf8", L"Portuguese", L"Brazil", 0x0416},
      {"en_GB", L"English", L"United Kingdom", 0x0809},
      {"nl_AW", L"Dutch", nullptr, LOCALE_CUSTOM_DEFAULT},  // no country name known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Rewritten in each pass, so the locale calls must not hold on to the previous setting.
    hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json",
                          std::string(R"({"locale": {"name": ")") + c.setting + "\"}}");
    EXPECT_EQ(c.lcid, GetSystemDefaultLCID());
    // The language id is the lower 16 bits of the locale id.
    EXPECT_EQ(static_cast<LANGID>(c.lcid), GetUserDefaultLangID());
    wchar_t text[256] = {};
    ASSERT_GT(GetLocaleInfoW(GetSystemDefaultLCID(), LOCALE_SENGLANGUAGE, text, 256), 0);
    EXPECT_EQ(std::wstring(c.language), text);
    if (c.country != nullptr) {
      ASSERT_GT(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGCOUNTRY, text, 256), 0);
      EXPECT_EQ(std::wstring(c.country), text);
    } else {
      EXPECT_EQ(0, GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGCOUNTRY, text, 256));
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
  }
}

TEST(Locale, BufferSizesAndUnknownIds) {
  hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", R"({"locale": {"language": "sv", "country": "SE"}})");
  EXPECT_EQ(8, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SENGLANGUAGE, nullptr, 0));  // "Swedish" and its zero
  wchar_t small[4];
  // Four characters cannot hold the eight that are needed, so the call fails instead of cutting
  // the name short.
  EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SENGLANGUAGE, small, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  wchar_t text[16];
  EXPECT_EQ(0, GetLocaleInfoW(0x7777, LOCALE_SENGLANGUAGE, text, 16));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // An unknown kind of information gives a different error from the unknown locale above.
  EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x4242, text, 16));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
  // An explicit id is answered for that locale, whatever the configured one is.
  ASSERT_GT(GetLocaleInfoW(0x0407, LOCALE_SNAME, text, 16), 0);
  EXPECT_EQ(std::wstring(L"de-DE"), text);
  ASSERT_GT(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO3166CTRYNAME, text, 16), 0);
  EXPECT_EQ(std::wstring(L"SE"), text);
}
