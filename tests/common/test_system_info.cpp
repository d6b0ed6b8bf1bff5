#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/system_info.h"
#include "support/fake_machine.h"
#include "support/system_fakes.h"
#include "support/test_env.h"

using sysfakes::Machine;
using sysfakes::setCurrentVersion;
using sysfakes::setDword;
using sysfakes::setString;

namespace {

const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kProduct[] = L"SOFTWARE\\Halvorn\\Guardline";
const wchar_t kLxss[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

std::string json(const boost::property_tree::wptree& tree) {
  std::wostringstream out;
  boost::property_tree::write_json(out, tree, false);
  return hvda::platform::toUtf8(out.str());
}

using sysfakes::logText;

}  // namespace

TEST(SystemInfo, PropertyTreeOfFixedFactsEqualsExpectedJson) {
  Machine machine;
  machine.drivers->list = std::vector<std::string>{"ext4.ko", "LXSS.SYS"};
  setCurrentVersion(L"6.3", L"19045", L"Client");
  setString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn", L"UniqueIntallId", L"0b1cfa1e-5b1e-4c63-9d3e-0d1f2a3b4c5d", false);
  setString(HKEY_CURRENT_USER, kLxss, L"DefaultDistribution", L"{7d1b9c4e}");
  const std::wstring dist = std::wstring(kLxss) + L"\\{7d1b9c4e}";
  setDword(HKEY_CURRENT_USER, dist.c_str(), L"State", 1);
  setDword(HKEY_CURRENT_USER, dist.c_str(), L"Version", 2);
  setDword(HKEY_CURRENT_USER, dist.c_str(), L"DefaultUid", 1000);
  setDword(HKEY_CURRENT_USER, dist.c_str(), L"Flags", 15);
  setString(HKEY_CURRENT_USER, dist.c_str(), L"DistributionName", L"Ubuntu");
  setString(HKEY_CURRENT_USER, dist.c_str(), L"BasePath", L"C:\\wsl\\ubuntu");
  setString(HKEY_CURRENT_USER, dist.c_str(), L"PackageFamilyName", L"CanonicalGroupLimited.Ubuntu");
  setString(HKEY_CURRENT_USER, dist.c_str(), L"KernelCommandLine", L"quiet splash");
  setString(HKEY_LOCAL_MACHINE, kProduct, L"Version", L"5.2.1");
  setString(HKEY_LOCAL_MACHINE, kProduct, L"VersionPatch", L"3");
  setString(HKEY_LOCAL_MACHINE, kProduct, L"InstalledMode", L"7");

  SystemInfo info(2);
  boost::property_tree::wptree tree;
  info.writeOsProperties(tree);
  info.writeProductProperties(tree, true);
  EXPECT_EQ(
      "{\"OsName\":\"Windows 10.0 Professional Edition\",\"OsVersion\":\"10.0-19045-SP0.0-SMP\","
      "\"OsPlatform\":\"x64\",\"UniqueInstallId\":\"0b1cfa1e-5b1e-4c63-9d3e-0d1f2a3b4c5d\","
      "\"WslSupport\":\"WSL On\",\"WslState\":\"1\",\"WslVersion\":\"2\",\"WslDefaultUid\":\"1000\","
      "\"WslFlags\":\"15\",\"WslDistribution\":\"Ubuntu\",\"WslBasePath\":\"C:\\\\wsl\\\\ubuntu\","
      "\"WslPackageFamily\":\"CanonicalGroupLimited.Ubuntu\",\"WslKernelCommandLine\":\"quiet splash\","
      "\"GrdVersion\":\"5.2.1\",\"GrdPatch\":\"3\",\"TorvelsMask\":\"7\",\"Upgradeability\":\"Enabled\"}\n",
      json(tree));
  EXPECT_EQ(L"Desktop", info.getMachineTypeName());
  EXPECT_EQ(L"Workstation", info.getProductTypeName());
  EXPECT_EQ(L"English (United States)", info.getString());
  EXPECT_EQ(L"Win32_NT", info.getPlatformName());
  EXPECT_EQ(L"CK-000000000000", info.getOrganisationId());
}

TEST(SystemInfo, WithoutDistributionOnlyWslSupportIsReported) {
  Machine machine;
  setString(HKEY_CURRENT_USER, kLxss, L"DefaultDistribution", L"{gone}");
  setString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn", L"UniqueOrgId", L"CK-123456789012");
  SystemInfo info(3);
  boost::property_tree::wptree tree;
  info.writeOsProperties(tree);
  EXPECT_EQ(L"WSL Off", tree.get<std::wstring>(L"WslSupport"));
  EXPECT_FALSE(tree.get_child_optional(L"WslState"));
  EXPECT_FALSE(info.getWslInfo().present);
  EXPECT_EQ(L"CK-123456789012", info.getOrganisationId());
  EXPECT_EQ(L"Laptop", info.getMachineTypeName());
}

TEST(SystemInfo, VersionDetectionOverATableOfVersionRecords) {
  struct Case {
    const char* name;
    DWORD major, minor, build;
    BYTE productType;
    WORD suite;
    const wchar_t *regVersion, *regBuild, *regType;  // null: no registry values
    const wchar_t* versionName;
    DWORD outMajor, outMinor, outBuild;
    const wchar_t* productTypeName;
  } cases[] = {
      {"8.1 corrected", 6, 2, 9200, 1, 0, L"6.3", L"9600", L"client", L"Windows 8.1", 6, 3, 9600, L"Workstation"},
      {"2012 R2 corrected", 6, 2, 9200, 3, 0, L"6.3", L"9600", L"Server", L"Windows Server 2012 R2", 6, 3, 9600,
       L"Server"},
      {"10 client", 6, 2, 9200, 1, 0, L"6.3", L"19045", L"Client", L"Windows 10.0", 10, 0, 19045, L"Workstation"},
      {"10 server", 6, 2, 9200, 1, 0, L"6.3", L"19045", L"Server", L"Windows Server 10.0", 10, 0, 19045, L"Server"},
      {"10.0 text", 6, 2, 9200, 1, 0, L"10.0", L"22631", L"Client", L"Windows 10.0", 10, 0, 22631, L"Workstation"},
      {"build exactly 10000", 6, 2, 9200, 1, 0, L"6.3", L"10000", L"Client", L"Windows 8", 6, 2, 9200,
       L"Workstation"},
      {"major 10 reported", 10, 0, 19045, 1, 0, nullptr, nullptr, nullptr, L"Windows version not set", 10, 0, 19045,
       L"Workstation"},
      {"7", 6, 1, 7601, 1, 0, nullptr, nullptr, nullptr, L"Windows 7", 6, 1, 7601, L"Workstation"},
      {"2008 R2", 6, 1, 7601, 3, 0, nullptr, nullptr, nullptr, L"Windows Server 2008 R2", 6, 1, 7601, L"Server"},
      {"Vista", 6, 0, 6002, 1, 0, nullptr, nullptr, nullptr, L"Windows Vista", 6, 0, 6002, L"Workstation"},
      {"XP", 5, 1, 2600, 1, 0, nullptr, nullptr, nullptr, L"Windows XP", 5, 1, 2600, L"Workstation"},
      {"Home Server", 5, 2, 3790, 3, 0x8000, nullptr, nullptr, nullptr, L"Windows Home Server", 5, 2, 3790,
       L"Server"},
      {"XP x64", 5, 2, 3790, 1, 0, nullptr, nullptr, nullptr, L"Windows XP Professional x64", 5, 2, 3790,
       L"Workstation"},
      {"NT 4 server", 4, 0, 1381, 3, 0, nullptr, nullptr, nullptr, L"Windows NT 4.0 Server", 4, 0, 1381, L"Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.os->fact.major = c.major;
    machine.os->fact.minor = c.minor;
    machine.os->fact.build = c.build;
    machine.os->fact.productType = c.productType;
    machine.os->fact.suiteMask = c.suite;
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kCurrentVersion);
    if (c.regVersion != nullptr) setCurrentVersion(c.regVersion, c.regBuild, c.regType);
    SystemInfo info(2);
    EXPECT_EQ(c.versionName, info.getWindowsVersionName());
    EXPECT_EQ(c.outMajor, info.getMajorVersion());
    EXPECT_EQ(c.outMinor, info.getMinorVersion());
    EXPECT_EQ(c.outBuild, info.getBuildNumber());
    EXPECT_EQ(c.productTypeName, info.getProductTypeName());
  }
}

TEST(SystemInfo, EditionFromTheProductNumber) {
  struct Case {
    DWORD product;
    const wchar_t* edition;
  } cases[] = {
      {0, L"Edition unknown"},          {1, L"Ultimate Edition"},
      {48, L"Professional Edition"},    {57, L"Solution Embedded Server Core Edition"},
      {58, L"Edition not set"},         {59, L"Essential Business Server MGMT Edition"},
      {63, L"Small Business Server Premium Core Edition"}, {64, L"Cluster Server V Edition"},
      {71, L"Ultimate E Edition"},      {101, L"Edition not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    Machine machine;
    machine.os->fact.major = 10;
    machine.os->fact.productInfo = c.product;
    SystemInfo info(2);
    EXPECT_EQ(c.edition, info.getEditionName());
    EXPECT_EQ(L"Windows version not set " + std::wstring(c.edition), info.getOsName());
  }
  EXPECT_EQ(L"", SystemInfo::editionName(76));
  EXPECT_EQ(L"", SystemInfo::windowsVersionName(28));
  EXPECT_EQ(L"Windows", SystemInfo::windowsVersionName(27));
  EXPECT_EQ(L"PlatformUnknown", SystemInfo::platformName(3));
}

TEST(SystemInfo, FailedVersionQueryLeavesEverythingUnset) {
  Machine machine;
  machine.os->fact.available = false;
  SystemInfo info(0);
  EXPECT_EQ(L"Windows version not set Edition not set", info.getOsName());
  EXPECT_EQ(L"Unknown", info.getProductTypeName());
  EXPECT_EQ(L"0.0-0-SP0.0-SMP", info.getOsVersionString());
  EXPECT_EQ(0, info.getMachineType());  // never decided
  EXPECT_EQ(L"English (United States)", info.getString());
}

TEST(SystemInfo, ProcessorsServicePackAndLanguage) {
  {
    Machine machine;
    machine.os->fact.numberOfProcessors = 1;
    machine.os->fact.processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    machine.os->fact.servicePackMajor = 2;
    machine.locale->fact = {"de", "DE"};
    SystemInfo info(2);
    EXPECT_EQ(L"6.2-9200-SP2.0-SP", info.getOsVersionString());
    EXPECT_EQ(L"x86", info.getOsPlatform());
    EXPECT_TRUE(info.is32BitProcessor());
    EXPECT_EQ(L"German (Germany)", info.getString());
  }
  {
    Machine machine;
    machine.os->fact.major = 4;
    machine.os->fact.minor = 0;
    machine.os->fact.servicePack = "service pack 6";
    machine.locale->fact = {"xx", "YY"};  // no English names: the text stays empty
    setString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", L"x", L"1");
    SystemInfo info(2);
    EXPECT_EQ(L"Service Pack 6a", info.getServicePack());
    EXPECT_EQ(L"", info.getString());
  }
}

TEST(SystemInfo, RealFactsReportTheOperatingSystemOfOsRelease) {
  std::string release = hvda::test::readFile("/etc/os-release");
  if (release.empty()) release = hvda::test::readFile("/usr/lib/os-release");
  ASSERT_FALSE(release.empty());
  std::string name = hvda::platform::osReleaseValue(release, "PRETTY_NAME");
  if (name.empty()) name = hvda::platform::osReleaseValue(release, "NAME");
  SystemInfo info(2);
  EXPECT_EQ(hvda::platform::fromUtf8(name), info.getOsName());
  EXPECT_EQ(L"Win32_NT", info.getPlatformName());
  EXPECT_FALSE(info.getString().empty());
  boost::property_tree::wptree tree;
  info.writeOsProperties(tree);
  EXPECT_EQ(hvda::platform::fromUtf8(name), tree.get<std::wstring>(L"OsName"));
  EXPECT_EQ(36u, tree.get<std::wstring>(L"UniqueInstallId").size());
}

TEST(SystemInfo, GetInstanceFromManyThreadsBuildsOneInstance) {
  Machine machine;
  std::vector<std::thread> threads;
  std::vector<SystemInfo*> seen(16, nullptr);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &SystemInfo::GetInstance(i % 2 == 0 ? 0 : 3); });
  for (auto& t : threads) t.join();
  for (SystemInfo* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_EQ(1, SystemInfo::instancesBuilt());
  EXPECT_EQ(&SystemInfo::GetInstance(2), seen[0]);
  // A desktop with no battery, whatever the first caller asked for.
  const int type = seen[0]->getMachineType();
  EXPECT_TRUE(type == 2 || type == 3) << type;
}

TEST(SystemInfo, HungMachineTypeDetectionDoesNotBlockConstruction) {
  sysfakes::ensureAgentKey();
  Machine machine;
  machine.hardware->hang = true;
  SystemInfo::setMachineTypeTimeout(300);
  const auto start = std::chrono::steady_clock::now();
  SystemInfo info(1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(1, info.getMachineType());  // as given
  EXPECT_NE(std::string::npos, logText().find("DetectMachineType thread did not finish within 300 ms"));
  machine.hardware->release();
  // Let the detached thread run out before the fakes go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(SystemInfo, DetectedDesktopWithinTheWait) {
  sysfakes::ensureAgentKey();
  Machine machine;
  SystemInfo info(0);
  EXPECT_EQ(2, info.getMachineType());
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Detecting machine type in other thread, and waiting"));
  EXPECT_NE(std::string::npos, log.find("DetectMachineType thread finished"));
  EXPECT_NE(std::string::npos,
            log.find("IsLaptopDesktopFinalDecision: Desktop. Summary of test: laptop=0, desktop=3, unknown=3."));
}

TEST(SystemInfo, ProductPropertiesOverATableOfRegistryTexts) {
  struct Case {
    const wchar_t* mask;  // null: no value
    const wchar_t* expected;
  } cases[] = {
      {L"7", L"7"},   {nullptr, L"0"}, {L"", L"0"},           {L"abc", L"0"},
      {L"12x", L"0"}, {L"-1", L"0"},   {L"4294967296", L"0"}, {L"4294967295", L"4294967295"},
  };
  Machine machine;
  SystemInfo info(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask == nullptr ? L"(none)" : c.mask);
    sysfakes::deleteValue(HKEY_LOCAL_MACHINE, kProduct, L"InstalledMode");
    if (c.mask != nullptr) setString(HKEY_LOCAL_MACHINE, kProduct, L"InstalledMode", c.mask);
    boost::property_tree::wptree tree;
    EXPECT_NO_THROW(info.writeProductProperties(tree, false));
    EXPECT_EQ(c.expected, tree.get<std::wstring>(L"TorvelsMask"));
    EXPECT_EQ(L"Not Available", tree.get<std::wstring>(L"GrdVersion"));
    EXPECT_EQ(L"0", tree.get<std::wstring>(L"GrdPatch"));
    EXPECT_EQ(L"Disabled", tree.get<std::wstring>(L"Upgradeability"));
  }
}

TEST(SystemInfo, InstallIdIsCreatedOnceAndAnEmptyOneIsLeftOut) {
  Machine machine;
  SystemInfo info(2);
  EXPECT_EQ(L"", readLegacyUniqueInstallId());
  boost::property_tree::wptree first, second;
  info.writeOsProperties(first);
  info.writeOsProperties(second);
  const std::wstring id = first.get<std::wstring>(L"UniqueInstallId");
  EXPECT_EQ(36u, id.size());
  EXPECT_EQ(id, second.get<std::wstring>(L"UniqueInstallId"));
  EXPECT_EQ(id, readLegacyUniqueInstallId());
  // Written with a size that leaves out the NUL, which follows in memory and so
  // is stored with it, as Windows stores it.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn", 0, KEY_READ, &key));
  DWORD type = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"UniqueIntallId", nullptr, &type, nullptr, &size));
  RegCloseKey(key);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(37 * sizeof(WCHAR), size);

  setString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn", L"UniqueIntallId", L"");  // one zero character
  boost::property_tree::wptree third;
  info.writeOsProperties(third);
  EXPECT_FALSE(third.get_child_optional(L"UniqueInstallId"));
}

TEST(SystemInfo, FreeHelpers) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 8; ++i) {
    const std::wstring g = createGuidString();
    ASSERT_EQ(36u, g.size());
    for (wchar_t c : g) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'-');
    EXPECT_EQ(L'-', g[8]);
    seen.insert(g);
  }
  EXPECT_EQ(8u, seen.size());
  EXPECT_FALSE(getComputerDnsFullName().empty());
  EXPECT_FALSE(getComputerDnsDomain().empty());

  // The first IPv4 address in interface order that is neither 0 nor 127.0.0.1, as the ip command lists them.
  std::string listing;
  ASSERT_EQ(0, hvda::test::runCommand("ip -o -4 addr show", &listing));
  std::istringstream lines(listing);
  std::string line, expected;
  while (expected.empty() && std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, family, address;
    fields >> index >> name >> family >> address;
    address = address.substr(0, address.find('/'));
    if (address != "127.0.0.1" && address != "0.0.0.0") expected = address;
  }
  EXPECT_EQ(hvda::platform::fromUtf8(expected), SystemInfo::GetIpAddress());
}

// The record of the active session's user, over a fake machine: the display
// manager's greeter, a local user and a directory user on the joined computer WS01.
class LoggedInUserInfo : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine->addUser(1001, "alice", "Alice Liddell");
    machine->addUser(1003, "carol", "Carol Chen", true);
    machine->addSession(2, 120, "online", false, 200, "greeter");
    machine->addSession(3, 1001, "online", false, 300);
    machine->addSession(4, 1003, "online", true, 400);
  }
};

TEST_F(LoggedInUserInfo, SidNameAndPrincipalOfTheActiveSession) {
  using hvda::platform::sidForUid;
  using hvda::platform::toUtf8;
  struct Case {
    uint32_t active;  // 0: none
    std::string sid, user, principal;
  } cases[] = {
      {4, toUtf8(sidForUid(1003)), "carol", "carol@CORP.EXAMPLE.COM"},
      {3, toUtf8(sidForUid(1001)), "alice", ""},  // a local account has no principal name
      {2, "Not Available", "ntlocal", "Not Available"},  // the greeter's "Window Manager" logon is no user's
      {0, "Not Available", "ntlocal", "Not Available"},
  };
  for (const Case& c : cases) {
    for (auto& s : machine->sessionList) s.state = s.id == c.active ? "active" : "online";
    std::string sid = "stale", user = "stale", principal = "stale";
    SystemInfo::GetLoggedInUserInfo(sid, user, principal);
    EXPECT_EQ(c.sid, sid) << c.active;
    EXPECT_EQ(c.user, user) << c.active;
    EXPECT_EQ(c.principal, principal) << c.active;
  }
  EXPECT_EQ(1u, count(logText(), "Active session wasn't found (invalid) (SystemInfo::GetLoggedInUserInfo)"));
}
