// The initial configuration file: which files are taken, what is stored from
// them, and when the file stays for the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/config_dat.h"
#include "agent/config/da_config.h"
#include "common/agent_keys.h"
#include "common/vdi_manager.h"
#include "platform/settings.h"
#include "support/test_env.h"

namespace {

const char* kNetwork =
    "<HVGRDNetwork><operationMode><authenticateEndpoints>true</authenticateEndpoints></operationMode><opGroups>"
    "<opGroup name=\"default\"><op type=\"SYNC_REQUEST\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" "
    "path=\"/s\"></op></opGroup></opGroups><servers><server fqdn=\"hv.example\" dn=\"hv\" opGroup=\"default\">"
    "<group name=\"g\"></group></server></servers></HVGRDNetwork>";

// Puts a UTF-8 byte order mark in front, which the load has to get past. The files built by
// sized() below have none and are accepted as well.
std::string initialFile(const std::string& inner) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DA_CONFIG>" + inner + "</DA_CONFIG>";
}

// The revocation flag is 1 while the other three are 0, so taking it for the non-trusted-CA flag
// would fail the checks below. The escaped ampersand shows whether the text is decoded before it
// is stored.
std::string validContent() {
  return std::string("<CA_CERT>PEM</CA_CERT><MACHINE_TYPE>laptop</MACHINE_TYPE>") + kNetwork +
         "<ALLOW_INVALID_CERT_DATE>0</ALLOW_INVALID_CERT_DATE><ALLOW_INVALID_SITE_NAME>0</ALLOW_INVALID_SITE_NAME>"
         "<ALLOW_NON_TRUSTED_CA>0</ALLOW_NON_TRUSTED_CA><CHECK_FOR_REVOCATION>1</CHECK_FOR_REVOCATION>"
         "<VDS_LOCATION>Site &amp; Co</VDS_LOCATION>";
}

// A VDI manager that answers as told.
class FakeVdi : public VdiManager::IVdiManager {
 public:
  explicit FakeVdi(bool golden) : m_golden(golden) {}
  bool CheckGoldenImageVdi() override { return m_golden; }
  bool CheckVdiVM() override { return false; }
  // Keeps only whether a callback was handed over, not the callback itself; the golden image test
  // checks this.
  void setLogCallback(VdiManager::LogCallback callback) override { told = callback != nullptr; }
  bool told = false;

 private:
  bool m_golden;
};

std::string datPath() { return hvda::platform::programDir() + "/config.dat"; }

std::wstring registryText(const wchar_t* name) {
  std::wstring value;
  ReadRegistryW(name, value);
  return value;
}

}  // namespace

// Each case starts without a stored configuration and checks three effects together: the returned
// code, whether the file is still there, and what a fresh CDAConfig reads back.
TEST(ConfigDat, FilesAndTheirResults) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    int result;
    bool stored;
  };
  const std::string padded = [] {
    // A comment before the root pads the file to an exact size.
    std::string body = initialFile(validContent());
    return body;
  }();
  // The filler takes up whatever head and tail leave of the wanted size. That size must be no
  // smaller than the two together, because the subtraction is unsigned and would wrap.
  auto sized = [](size_t size) {
    std::string head = "<?xml version=\"1.0\"?><!--";
    std::string tail = "--><DA_CONFIG>" + validContent() + "</DA_CONFIG>";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::vector<Case> cases = {
      {"valid", padded, 0, true},
      {"missing file", "", 70002, false},
      {"largest accepted size", sized(19999), 0, true},
      {"one byte too large", sized(20000), 70003, false},
      {"not XML", "this is not xml", 70003, false},
      {"no DA_CONFIG", "<?xml version=\"1.0\"?><OTHER><CA_CERT>x</CA_CERT></OTHER>", 70003, false},
      {"DA_CONFIG with text only", "<DA_CONFIG>text</DA_CONFIG>", 70003, false},
      {"no server list", initialFile("<CA_CERT>PEM</CA_CERT><MACHINE_TYPE>laptop</MACHINE_TYPE>"), 70003, false},
      {"no certificate flags", initialFile(std::string("<CA_CERT>PEM</CA_CERT>") + kNetwork), 70003, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backup file and the registry value both go before each case. A configuration left by the
    // case before would have the next file deleted unread, as the test below shows, and the case
    // would check nothing.
    std::filesystem::remove(CDAConfig::backupPath());
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, L"HVDA_Config");
      RegCloseKey(key);
    }
    std::filesystem::remove(datPath());
    if (!c.bytes.empty()) {
      hvda::test::writeFile(datPath(), c.bytes);
    }
    FakeVdi vdi(false);
    EXPECT_EQ(c.result, applyConfigDatFile(datPath().c_str(), &vdi, nullptr));
    // The file goes only once its configuration is stored.
    EXPECT_EQ(!c.stored && !c.bytes.empty(), std::filesystem::exists(datPath()));
    CDAConfig stored;
    // 70011 is what read() returns when no configuration is stored.
    EXPECT_EQ(c.stored ? 0 : 70011, stored.read());
    if (c.stored) {
      EXPECT_EQ("PEM", stored.getCaCert());
      EXPECT_EQ(L"Site & Co", stored.getVdsLocation());
      EXPECT_TRUE(stored.getCheckForRevocation());
      EXPECT_FALSE(stored.getAllowNonTrustedCa());
      // The file carries neither of these two numbers, nor the log level checked below: they are
      // the values an applied file ends up with when it does not name them.
      EXPECT_EQ(60, stored.getLocalPoll());
      EXPECT_EQ(0, stored.getPatVersion());
      EXPECT_FALSE(stored.getFirstStartTime().empty());  // set to the time of applying
      EXPECT_TRUE(std::filesystem::exists(CDAConfig::backupPath()));
      EXPECT_EQ(L"D", registryText(L"LogLevel"));
    }
  }
}

// Nothing is cleared first, yet the first read expects an empty store. After the test above this
// holds, because its last case stores nothing. The steps then build on each other and cannot be
// reordered.
TEST(ConfigDat, StoredConfigurationWinsAndGoldenImageSkips) {
  hvda::test::writeFile(datPath(), initialFile(validContent()));
  FakeVdi golden(true);
  // The result is 0 although nothing was applied, so the code alone does not tell the two outcomes
  // apart; the file that remains and the failed read do.
  EXPECT_EQ(0, applyConfigDatFile(datPath().c_str(), &golden, nullptr));
  EXPECT_TRUE(golden.told);
  EXPECT_TRUE(std::filesystem::exists(datPath()));  // a golden image never consumes it
  CDAConfig none;
  EXPECT_EQ(70011, none.read());

  FakeVdi plain(false);
  // Applies the very file that the golden image run left in place. The rest needs a stored
  // configuration, hence the ASSERT.
  ASSERT_EQ(0, applyConfigDatFile(datPath().c_str(), &plain, nullptr));
  // With a stored configuration the next file is deleted unread.
  hvda::test::writeFile(datPath(), initialFile("<CA_CERT>OTHER</CA_CERT>"));
  // The file holds a certificate and no server list, and incomplete files like it get 70003 and
  // stay in the table above. A 0 and a deleted file therefore show that it was not parsed.
  EXPECT_EQ(0, applyConfigDatFile(datPath().c_str(), &plain, nullptr));
  EXPECT_FALSE(std::filesystem::exists(datPath()));
  CDAConfig stored;
  ASSERT_EQ(0, stored.read());
  EXPECT_EQ("PEM", stored.getCaCert());

  // A running agent's own configuration takes the file even so.
  hvda::test::writeFile(datPath(), initialFile(std::string("<CA_CERT>ONLINE</CA_CERT><MACHINE_TYPE>laptop</MACHINE_TYPE>") +
                                               kNetwork + "<ALLOW_INVALID_CERT_DATE>1</ALLOW_INVALID_CERT_DATE>"
                                               "<ALLOW_INVALID_SITE_NAME>1</ALLOW_INVALID_SITE_NAME>"
                                               "<ALLOW_NON_TRUSTED_CA>1</ALLOW_NON_TRUSTED_CA>"
                                               "<CHECK_FOR_REVOCATION>0</CHECK_FOR_REVOCATION>"));
  CDAConfig running;
  // The third argument makes the difference: with a configuration object passed in, the file is
  // applied over the stored one, and the object receives the new values too.
  EXPECT_EQ(0, applyConfigDatFile(datPath().c_str(), &plain, &running));
  EXPECT_EQ("ONLINE", running.getCaCert());
  EXPECT_FALSE(std::filesystem::exists(datPath()));
  // This object still holds PEM from its earlier read, so it must read again to show that the
  // store itself was replaced.
  ASSERT_EQ(0, stored.read());
  EXPECT_EQ("ONLINE", stored.getCaCert());
}
