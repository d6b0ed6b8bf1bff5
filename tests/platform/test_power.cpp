/*
 * Feeds machine facts to the platform layer as JSON and checks what the Windows power, driver,
 * hardware and wireless calls answer from them. facts() writes facts.json in the machine root, and
 * calls made afterwards in the same process must reflect the new content, so a test can go through
 * several machines in a row. The two Host tests write no facts and compare the answers with /sys
 * and /proc instead, so they need a machine root without another test's facts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

using namespace hvda::platform;

namespace {
void facts(const std::string& json) { hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", json); }
}  // namespace

TEST(Power, StatusOverATableOfSupplies) {
  // The flag is a sum of bits: 80 percent gives 1 (high), 20 gives 2 (low), 3 gives 6 (low 2 plus
  // critical 4), and charging adds 8. No battery at all is 128, and a battery without any facts is
  // 255, unknown. Two batteries are averaged: 90 and 50 make 70, which is high, and one of them
  // charging makes the flag 9.
  struct Case {
    const char* json;
    BYTE line, flag, percent;
    DWORD lifeTime;
  } cases[] = {
      {R"({"power": {}})", 1, 128, 255, BATTERY_LIFE_UNKNOWN},
      {R"({"power": {"acLine": 0}})", 0, 128, 255, BATTERY_LIFE_UNKNOWN},
      {R"({"power": {"batteries": [{"percent": 80, "discharging": true, "secondsLeft": 3600}]}})", 0, 1, 80, 3600},
      {R"({"power": {"acLine": 1, "batteries": [{"percent": 50, "charging": true}]}})", 1, 8, 50,
       BATTERY_LIFE_UNKNOWN},
      {R"({"power": {"acLine": 1, "batteries": [{"percent": 20, "charging": false, "discharging": false}]}})", 1, 2,
       20, BATTERY_LIFE_UNKNOWN},
      {R"({"power": {"batteries": [{"percent": 3}]}})", 0, 6, 3, BATTERY_LIFE_UNKNOWN},
      {R"({"power": {"batteries": [{"percent": 90, "charging": false, "discharging": false},
                                    {"percent": 50, "charging": true}]}})", 1, 1 | 8, 70, BATTERY_LIFE_UNKNOWN},
      {R"({"power": {"acLine": 255, "batteries": [{}]}})", 255, 255, 255, BATTERY_LIFE_UNKNOWN},
  };
  // Where acLine is left out, the line status follows from the batteries: 1 with none, 0 with one
  // that is discharging or gives just its percentage, 1 for the pair in which one is charging. The
  // remaining time is known only in the row that gives secondsLeft.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    facts(c.json);
    SYSTEM_POWER_STATUS s{};
    ASSERT_TRUE(GetSystemPowerStatus(&s));
    EXPECT_EQ(c.line, s.ACLineStatus);
    EXPECT_EQ(c.flag, s.BatteryFlag);
    EXPECT_EQ(c.percent, s.BatteryLifePercent);
    EXPECT_EQ(c.lifeTime, s.BatteryLifeTime);
  }
  // Not the same as empty power facts, which succeed and describe a machine on mains without a
  // battery. Here both power calls must fail.
  facts(R"({"power": {"available": false}})");
  SYSTEM_POWER_STATUS s{};
  EXPECT_FALSE(GetSystemPowerStatus(&s));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  SYSTEM_POWER_CAPABILITIES caps{};
  EXPECT_FALSE(GetPwrCapabilities(&caps));
}

TEST(Power, CapabilitiesFromTheFacts) {
  // No fact says directly that batteries are present; that follows from the list having an entry.
  facts(R"({"power": {"lid": true, "ups": true, "shortTerm": true, "batteries": [{"percent": 40}]}})");
  SYSTEM_POWER_CAPABILITIES caps{};
  ASSERT_TRUE(GetPwrCapabilities(&caps));
  EXPECT_TRUE(caps.LidPresent);
  EXPECT_TRUE(caps.UpsPresent);
  EXPECT_TRUE(caps.SystemBatteriesPresent);
  EXPECT_TRUE(caps.BatteriesAreShortTerm);
  facts(R"({"power": {}})");
  // caps still holds the true values from the first call, so the false ones below show that the
  // call writes these fields anew.
  ASSERT_TRUE(GetPwrCapabilities(&caps));
  EXPECT_FALSE(caps.LidPresent);
  EXPECT_FALSE(caps.SystemBatteriesPresent);
}

TEST(Power, HostAnswersAndAgreesWithSysfs) {
  SYSTEM_POWER_STATUS s{};
  ASSERT_TRUE(GetSystemPowerStatus(&s));
  std::string out;
  // Counts the supplies whose type is exactly Battery. wc prints 0 when grep finds nothing, so
  // there is always a number to parse.
  hvda::test::runCommand("grep -lx Battery /sys/class/power_supply/*/type 2>/dev/null | wc -l", &out);
  // On a host with a battery, the success of the call above is all that is checked.
  if (std::stoi(out) == 0) {
    EXPECT_EQ(128, s.BatteryFlag);
    EXPECT_EQ(255, s.BatteryLifePercent);
  }
}

TEST(Drivers, TokensStandForTheListedNames) {
  facts(R"({"drivers": ["ext4.ko", "lxss.sys"]})");
  DWORD needed = 0;
  // Without a buffer the call still succeeds and gives the size needed, in bytes and not in
  // entries.
  ASSERT_TRUE(EnumDeviceDrivers(nullptr, 0, &needed));
  EXPECT_EQ(2 * sizeof(LPVOID), needed);
  LPVOID drivers[1] = {};
  // Room for one of the two drivers is no failure: the array is filled as far as it goes, and the
  // caller must compare needed with its own size to notice the rest.
  ASSERT_TRUE(EnumDeviceDrivers(drivers, sizeof(drivers), &needed));
  EXPECT_EQ(2 * sizeof(LPVOID), needed);  // more than fit
  wchar_t name[MAX_PATH];
  EXPECT_EQ(7u, GetDeviceDriverBaseNameW(drivers[0], name, MAX_PATH));
  EXPECT_EQ(std::wstring(L"ext4.ko"), name);
  // Four characters hold "ext" and the terminator, so the name is cut and the count is 3. The full
  // name above counts 7, also without its terminator.
  EXPECT_EQ(3u, GetDeviceDriverBaseNameW(drivers[0], name, 4));
  EXPECT_EQ(std::wstring(L"ext"), name);
  // Only a token handed out by the enumeration names a driver; a made-up address is refused.
  EXPECT_EQ(0u, GetDeviceDriverBaseNameW(reinterpret_cast<LPVOID>(0x1234), name, MAX_PATH));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Drivers, HostListIsTheLoadedModules) {
  DWORD needed = 0;
  // The call may fail on the host only where the module list cannot be read.
  if (!EnumDeviceDrivers(nullptr, 0, &needed)) {
    EXPECT_NE(0, access("/proc/modules", R_OK));
    return;
  }
  std::string out;
  // The file has one line per module, and reading it by redirection makes wc print the bare
  // number. A module loaded between the two counts would upset the comparison.
  hvda::test::runCommand("wc -l < /proc/modules", &out);
  EXPECT_EQ(static_cast<DWORD>(std::stoul(out) * sizeof(LPVOID)), needed);
}

TEST(Wbem, HardwareFactsFromFactsJson) {
  facts(R"({"hardware": {"chassisTypes": [9, 3], "pcSystemType": 2, "portableBatteries": 1}})");
  HardwareFact f = hardwareFacts()->hardware();
  EXPECT_EQ((std::vector<int>{9, 3}), f.chassisTypes);
  EXPECT_EQ(2, f.pcSystemType);
  EXPECT_EQ(1, f.portableBatteries);
  // The built-in locator needs an apartment like any other class.
  IWbemLocator* locator = nullptr;
  // Nothing in this test initializes COM on the thread, which is what the expected error depends
  // on.
  EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IWbemLocator, reinterpret_cast<void**>(&locator)));
}

TEST(Wbem, HardwareFactsOfTheWrongTypeAreSkipped) {
  // An operator's typo in the file must not take the query (or the agent) down.
  facts(R"({"hardware": {"chassisTypes": ["laptop", 9, {"type": 3}, [], 10], "pcSystemType": "two"}})");
  // Of the five chassis entries only the numbers 9 and 10 survive, in their order, and the text
  // "two" leaves pcSystemType at 0. One bad value does not discard its neighbours.
  HardwareFact f = hardwareFacts()->hardware();
  EXPECT_EQ((std::vector<int>{9, 10}), f.chassisTypes);
  EXPECT_EQ(0, f.pcSystemType);
}

TEST(WlanApi, HandlesAndListsAreChecked) {
  facts(R"({"wlan": [{"guid": "{11111111-2222-3333-4444-555555555555}", "description": "Test adapter",
                      "networks": [{"ssid": "Office", "connected": true, "profile": "Office"}]}]})");
  HMODULE m = LoadLibraryW(L"C:\\Windows\\System32\\wlanapi.dll");
  ASSERT_NE(nullptr, m);
  // The functions are looked up by name in the loaded module, so they are usable only until
  // FreeLibrary at the end.
  auto open = reinterpret_cast<PFN_WlanOpenHandle>(GetProcAddress(m, "WlanOpenHandle"));
  auto close = reinterpret_cast<PFN_WlanCloseHandle>(GetProcAddress(m, "WlanCloseHandle"));
  auto enumerate = reinterpret_cast<PFN_WlanEnumInterfaces>(GetProcAddress(m, "WlanEnumInterfaces"));
  auto networks = reinterpret_cast<PFN_WlanGetAvailableNetworkList>(GetProcAddress(m, "WlanGetAvailableNetworkList"));
  auto freeMemory = reinterpret_cast<PFN_WlanFreeMemory>(GetProcAddress(m, "WlanFreeMemory"));
  DWORD negotiated = 0;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), open(1, nullptr, &negotiated, &h));
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  // A handle that open did not give out must be refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), enumerate(reinterpret_cast<HANDLE>(0x1), nullptr, &list));
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), enumerate(h, nullptr, &list));
  ASSERT_EQ(1u, list->dwNumberOfItems);
  EXPECT_EQ(std::wstring(L"Test adapter"), list->InterfaceInfo[0].strInterfaceDescription);
  PWLAN_AVAILABLE_NETWORK_LIST nets = nullptr;
  // The GUID is passed as a pointer into list, so list may not be freed before this call returns.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), networks(h, &list->InterfaceInfo[0].InterfaceGuid, 3, nullptr, &nets));
  ASSERT_EQ(1u, nets->dwNumberOfItems);
  // An SSID carries its length and not a terminator: "Office" is 6 bytes.
  EXPECT_EQ(6u, nets->Network[0].dot11Ssid.uSSIDLength);
  EXPECT_EQ(static_cast<DWORD>(WLAN_AVAILABLE_NETWORK_CONNECTED | WLAN_AVAILABLE_NETWORK_HAS_PROFILE),
            nets->Network[0].dwFlags);
  // The two blocks are the interface list and the network list, each owned by the caller until
  // freeMemory. The open handle is not counted.
  EXPECT_EQ(2, wlanOutstandingBlocks());
  freeMemory(nets);
  freeMemory(list);
  EXPECT_EQ(0, wlanOutstandingBlocks());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), close(h, nullptr));
  // The first close ended the handle, so a second one is an error and not a silent success.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), close(h, nullptr));
  FreeLibrary(m);
}
