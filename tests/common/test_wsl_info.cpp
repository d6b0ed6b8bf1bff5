#include <gtest/gtest.h>

#include <map>

#include "common/wsl_info.h"
#include "support/system_fakes.h"

using CoreCommon::RegistryProvider::IRegistryProvider;

namespace {

// Values by "key|name"; records that the cache was dropped before any read.
class FakeProvider : public IRegistryProvider {
 public:
  std::map<std::wstring, std::wstring> strings;
  std::map<std::wstring, DWORD> numbers;
  bool cacheDisabled = false;
  bool readBeforeDisable = false;

  bool valueExists(int root, const std::wstring& key, const std::wstring& value) override {
    check(root);
    return strings.count(key + L"|" + value) != 0 || numbers.count(key + L"|" + value) != 0;
  }
  std::optional<std::wstring> readString(int root, const std::wstring& key, const std::wstring& value) override {
    check(root);
    auto it = strings.find(key + L"|" + value);
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<DWORD> readDword(int root, const std::wstring& key, const std::wstring& value) override {
    check(root);
    auto it = numbers.find(key + L"|" + value);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
  bool writeDword(int, const std::wstring&, const std::wstring&, DWORD) override { return false; }
  bool writeString(int, const std::wstring&, const std::wstring&, const std::wstring&) override { return false; }
  bool deleteKey(int, const std::wstring&) override { return false; }
  bool disablePredefinedCache() override { return cacheDisabled = true; }
  void setView(int) override {}

 private:
  void check(int root) {
    EXPECT_EQ(1, root);  // HKEY_CURRENT_USER
    if (!cacheDisabled) readBeforeDisable = true;
  }
};

const std::wstring kLxss = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

}  // namespace

TEST(WslInfo, DriverListOverATable) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> drivers;
    int expected;
  } cases[] = {
      {"lower case", std::vector<std::string>{"ext4.ko", "lxss.sys"}, 1},
      {"upper case", std::vector<std::string>{"LXSS.SYS"}, 1},
      {"absent", std::vector<std::string>{"ext4.ko", "lxcore.sys"}, 2},
      {"empty list", std::vector<std::string>{}, 2},
      {"unreadable list", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sysfakes::Machine machine;
    machine.drivers->list = c.drivers;
    EXPECT_EQ(c.expected, detectWslSupport());
  }
}

TEST(WslInfo, HostDriverListReadsAsOff) {
  // /proc/modules never holds the Windows driver.
  const int support = detectWslSupport();
  EXPECT_TRUE(support == 2 || support == 0) << support;
}

TEST(WslInfo, DistributionRecordOverATableOfRegistryStates) {
  sysfakes::Machine machine;  // no sessions: nobody to impersonate, the reading still runs
  {
    FakeProvider p;
    EXPECT_EQ(WslInfo{}, readWslDistributionInfo(p));
    EXPECT_TRUE(p.cacheDisabled);
    EXPECT_FALSE(p.readBeforeDisable);
  }
  {
    FakeProvider p;
    p.strings[kLxss + L"|DefaultDistribution"] = L"{d1}";
    p.strings[kLxss + L"\\{d1}|DistributionName"] = L"Ubuntu";  // no State
    EXPECT_FALSE(readWslDistributionInfo(p).present);
  }
  {
    FakeProvider p;
    p.strings[kLxss + L"|DefaultDistribution"] = L"{d1}";
    const std::wstring k = kLxss + L"\\{d1}|";
    p.numbers[k + L"State"] = 1;
    p.numbers[k + L"Version"] = 2;
    p.strings[k + L"DistributionName"] = L"Debian";
    p.strings[k + L"BasePath"] = L"C:\\Users\\u\\Debian";
    WslInfo expected;
    expected.present = true;
    expected.State = 1;
    expected.Version = 2;
    expected.DistributionName = L"Debian";
    expected.BasePath = L"C:\\Users\\u\\Debian";
    EXPECT_EQ(expected, readWslDistributionInfo(p));
    WslInfo other = expected;
    other.Flags = 1;
    EXPECT_FALSE(other == expected);
  }
}
