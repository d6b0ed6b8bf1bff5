#include <gtest/gtest.h>

#include "common/machine_type.h"
#include "common/system_info.h"
#include "system_fakes.h"
#include "support/test_env.h"

using sysfakes::Machine;

namespace {

bool laptop(int& r) { return r = 3, true; }
bool desktop(int& r) { return r = 2, true; }
bool unknown(int& r) { return r = 1, true; }
bool untouched(int&) { return true; }  // leaves the preset 1: counts as Unknown
bool uncountedLaptop(int& r) { return r = 3, false; }

struct ComInit {
  ComInit() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComInit() { CoUninitialize(); }
};

int run(MachineTypeTest test, bool* counted = nullptr) {
  int result = 1;
  bool c = test(result);
  if (counted != nullptr) *counted = c;
  return result;
}

}  // namespace

TEST(MachineType, VoteOverATableOfTestResults) {
  struct Case {
    const char* name;
    std::vector<MachineTypeTest> tests;
    int laptop, desktop, unknown, decision;
  } cases[] = {
      {"laptop", {laptop, laptop, desktop, unknown}, 2, 1, 1, 3},
      {"desktop", {desktop, unknown, unknown, unknown, desktop}, 0, 2, 3, 2},
      {"tie", {laptop, desktop, unknown, unknown, unknown}, 1, 1, 3, 1},
      {"nothing counted", {uncountedLaptop, uncountedLaptop}, 0, 0, 0, 1},
      {"uncounted votes do not decide", {uncountedLaptop, uncountedLaptop, desktop}, 0, 1, 0, 2},
      {"untouched result is unknown", {untouched, laptop}, 1, 0, 1, 3},
      {"no tests", {}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineTypeVote v = voteMachineType(c.tests.data(), c.tests.size());
    EXPECT_EQ(c.laptop, v.laptop);
    EXPECT_EQ(c.desktop, v.desktop);
    EXPECT_EQ(c.unknown, v.unknown);
    EXPECT_EQ(c.decision, v.decision);
  }
}

TEST(MachineType, PowerStatusOverATableOfStates) {
  struct Case {
    const char* name;
    std::optional<int> acLine;
    std::vector<hvda::platform::BatteryFact> batteries;
    int expected;
  } cases[] = {
      {"no battery", std::nullopt, {}, 2},
      {"on battery", 0, {{50, false, true, 3600, 7200}}, 3},
      {"charging", 1, {{50, true, false, -1, -1}}, 3},    // flag 8: the life-percent rule
      {"high, not charging", 1, {{90, false, false, -1, -1}}, 3},
      {"between low and high", 1, {{50, false, false, -1, -1}}, 3},
      {"unknown battery", 255, {{-1, false, false, -1, -1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.power->fact.acLine = c.acLine;
    machine.power->fact.batteries = c.batteries;
    bool counted = false;
    EXPECT_EQ(c.expected, run(UseGetSystemPowerStatus, &counted));
    EXPECT_TRUE(counted);
  }
  Machine machine;
  machine.power->fact.available = false;
  bool counted = true;
  run(UseGetSystemPowerStatus, &counted);
  EXPECT_FALSE(counted);
  run(UseGetPwrCapabilities, &counted);
  EXPECT_FALSE(counted);
}

TEST(MachineType, PowerCapabilitiesAndPowerScheme) {
  struct Case {
    const char* name;
    bool battery, shortTerm, ups, lid;
    int expected;
  } cases[] = {
      {"battery", true, false, false, false, 3}, {"short-term battery", true, true, false, false, 1},
      {"battery and UPS with lid", true, false, true, true, 3}, {"lid only", false, false, false, true, 3},
      {"nothing", false, false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    if (c.battery) machine.power->fact.batteries.push_back({80, false, false, -1, -1});
    machine.power->fact.shortTerm = c.shortTerm;
    machine.power->fact.ups = c.ups;
    machine.power->fact.lid = c.lid;
    EXPECT_EQ(c.expected, run(UseGetPwrCapabilities));
  }
  bool counted = true;
  run(UseCurrentActivePowerScheme, &counted);
  EXPECT_FALSE(counted);  // no key
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"Other", L"x");
  run(UseCurrentActivePowerScheme, &counted);
  EXPECT_FALSE(counted);  // no value
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"CurrentPowerPolicy", L"1");
  EXPECT_EQ(3, run(UseCurrentActivePowerScheme, &counted));
  EXPECT_TRUE(counted);
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"CurrentPowerPolicy", L"0");
  EXPECT_EQ(1, run(UseCurrentActivePowerScheme, &counted));
  EXPECT_TRUE(counted);
}

TEST(MachineType, WmiTestsOverATableOfHardware) {
  ComInit com;
  struct Case {
    const char* name;
    std::vector<int> chassis;
    int pcSystemType;
    int batteries, portable;
    int enclosure, computer, battery, portableBattery;
  } cases[] = {
      {"desktop", {3}, 1, 0, 0, 2, 2, 1, 1},
      {"notebook", {10}, 2, 1, 1, 3, 3, 3, 3},
      {"both groups", {9, 3}, 0, 0, 0, 1, 1, 1, 1},
      {"neither group", {13}, 3, 0, 0, 1, 1, 1, 1},
      {"no chassis", {}, 8, 0, 2, 1, 1, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.hardware->fact.chassisTypes = c.chassis;
    machine.hardware->fact.pcSystemType = c.pcSystemType;
    machine.hardware->fact.portableBatteries = c.portable;
    for (int i = 0; i < c.batteries; ++i) machine.power->fact.batteries.push_back({70, false, true, -1, -1});
    bool counted = false;
    EXPECT_EQ(c.enclosure, run(UseWin32_SystemEnclosureWMI, &counted));
    EXPECT_TRUE(counted);
    EXPECT_EQ(c.computer, run(UseWin32_ComputerSystemWMI, &counted));
    EXPECT_TRUE(counted);
    EXPECT_EQ(c.battery, run(UseWin32_Battery, &counted));
    EXPECT_TRUE(counted);
    EXPECT_EQ(c.portableBattery, run(UseWin32_PortableBattery, &counted));
    EXPECT_TRUE(counted);
  }
}

TEST(MachineType, WmiTestsWithoutComCountAsUnknown) {
  sysfakes::ensureAgentKey();
  Machine machine;
  machine.hardware->fact.chassisTypes = {10};
  bool counted = false;
  EXPECT_EQ(1, run(UseWin32_SystemEnclosureWMI, &counted));  // no apartment: the query cannot run
  EXPECT_TRUE(counted);
  EXPECT_NE(std::string::npos, sysfakes::logText()
                                   .find("Failed to create IWbemLocator object. Err code = 0x800401f0"));
}

TEST(MachineType, DesktopWithoutBatteryDecidesDesktop) {
  Machine machine;
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"CurrentPowerPolicy", L"0");
  ComInit com;
  MachineTypeVote v = voteMachineType(kMachineTypeTests, std::size(kMachineTypeTests));
  EXPECT_EQ(0, v.laptop);
  EXPECT_EQ(3, v.desktop);
  EXPECT_EQ(4, v.unknown);
  EXPECT_EQ(2, v.decision);
}

TEST(MachineType, MissingPowerPolicyLeavesSixCounted) {
  Machine machine;
  machine.hardware->fact.chassisTypes = {9};
  machine.hardware->fact.pcSystemType = 2;
  machine.power->fact.batteries.push_back({40, false, true, -1, -1});
  machine.power->fact.acLine = 0;
  EXPECT_EQ(3, SystemInfo::DetectMachineType(0));
  ComInit com;
  MachineTypeVote v = voteMachineType(kMachineTypeTests, std::size(kMachineTypeTests));
  EXPECT_EQ(6, v.laptop + v.desktop + v.unknown);
  EXPECT_EQ(5, v.laptop);
}

TEST(MachineType, RealFactsGiveAPlausibleAnswer) {
  const int type = SystemInfo::DetectMachineType(0);
  ASSERT_TRUE(type >= 1 && type <= 3) << type;
  // A machine with no system battery and no lid (a server or a virtual
  // machine, as the build hosts are) is never taken for a laptop.
  SYSTEM_POWER_STATUS status{};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  SYSTEM_POWER_CAPABILITIES caps{};
  ASSERT_TRUE(GetPwrCapabilities(&caps));
  if (status.BatteryFlag == 128 && !caps.LidPresent) {
    EXPECT_NE(3, type);
  }
}
