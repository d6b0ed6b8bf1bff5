#include <gtest/gtest.h>

#include "common/wlan.h"
#include "platform/win32.h"

using hvda::platform::WlanInterfaceFact;
using hvda::platform::WlanNetworkFact;

namespace {

struct FakeWlan : hvda::platform::IWlanFacts {
  std::vector<WlanInterfaceFact> list;
  std::vector<WlanInterfaceFact> interfaces() override { return list; }
};

std::shared_ptr<FakeWlan> install(std::vector<WlanNetworkFact> networks, int interfaces = 1) {
  auto fake = std::make_shared<FakeWlan>();
  for (int i = 0; i < interfaces; ++i) {
    WlanInterfaceFact f;
    f.guid.Data1 = 0x1000u + static_cast<unsigned>(i);
    f.description = "wlan" + std::to_string(i);
    if (i == 0) f.networks = networks;
    fake->list.push_back(f);
  }
  hvda::platform::setWlanFacts(fake);
  return fake;
}

}  // namespace

TEST(Wlan, ConnectedAndConfiguredNamesOverATable) {
  struct Case {
    const char* name;
    std::vector<WlanNetworkFact> networks;
    const char* configured;
    bool expected;
  } cases[] = {
      {"exact", {{"Office", "", true, 90}}, "Office", true},
      {"second of several", {{"Branch", "", true, 90}}, "Office;Branch", true},
      {"two separators count as two names", {{"Branch", "", true, 90}}, "Office;;Branch", true},
      {"SSID a prefix of the name", {{"Bra", "", true, 90}}, "Office;;Branch", true},
      {"name a prefix of the SSID", {{"Branch-5G", "", true, 90}}, "Branch", false},
      {"visible but not connected", {{"Office", "Office", false, 90}}, "Office", false},
      {"case differs", {{"office", "", true, 90}}, "Office", false},
      {"empty SSID never matches", {{"", "", true, 90}}, "Office", false},
      {"empty list of names", {{"Office", "", true, 90}}, "", false},
      {"only separators", {{"Office", "", true, 90}}, ";;;", false},
      {"second network connected", {{"Guest", "", false, 60}, {"Office", "", true, 80}}, "Lab;Office", true},
      {"no networks", {}, "Office", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.networks);
    EXPECT_EQ(c.expected, isConnectedToSsid(c.configured));
    EXPECT_EQ(0, hvda::platform::wlanOpenHandles());
    EXPECT_EQ(0, hvda::platform::wlanOutstandingBlocks());
  }
  hvda::platform::setWlanFacts(nullptr);
}

TEST(Wlan, OnlyTheFirstInterfaceIsAsked) {
  auto fake = install({}, 2);
  fake->list[1].networks = {{"Office", "", true, 90}};
  EXPECT_FALSE(isConnectedToSsid("Office"));
  hvda::platform::setWlanFacts(nullptr);
}

TEST(Wlan, WithoutInterfaceOrLibraryTheAnswerIsFalse) {
  install({}, 0);
  EXPECT_FALSE(isConnectedToSsid("Office"));
  install({{"Office", "", true, 90}});
  hvda::platform::setExportAbsent(L"wlanapi.dll", "WlanGetAvailableNetworkList", true);
  EXPECT_FALSE(isConnectedToSsid("Office"));
  hvda::platform::setExportAbsent(L"wlanapi.dll", "WlanGetAvailableNetworkList", false);
  hvda::platform::setStandInAbsent(L"wlanapi.dll", true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(isConnectedToSsid("Office"));
  EXPECT_EQ("WLANAPI is not installed on this client.\n", testing::internal::GetCapturedStdout());
  hvda::platform::setStandInAbsent(L"wlanapi.dll", false);
  EXPECT_TRUE(isConnectedToSsid("Office"));
  EXPECT_FALSE(isConnectedToSsid(nullptr));
  hvda::platform::setWlanFacts(nullptr);
}
