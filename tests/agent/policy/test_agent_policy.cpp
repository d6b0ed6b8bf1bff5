// The agent's own policies: the lists it reports, the delivery of each of its
// types, the client settings and the secure-uninstall material, checked against
// the registry, the stored configuration, the log and independent computations
// (the openssl command line, Python's hmac and hashlib).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/config/config_blob.h"
#include "agent/core/da.h"
#include "agent/core/da_policy.h"
#include "agent/core/da_proxy.h"
#include "comm/protocol/sync_services.h"
#include "common/agent_keys.h"
#include "common/blob.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/win32.h"
#include "agent/policy/uninstall_material.h"
#include "support/test_env.h"

namespace {

using hvda::test::runCommand;

// Guards g_log: mirror appends and logText copies under it, so a line logged from another thread
// during a search cannot change the string underneath.
std::mutex g_logLock;
std::string g_log;

// Takes the size as given and does not look for a terminating zero. The mutex is not recursive, so
// nothing called from here may write to the mirrored log again.
void mirror(const char* line, size_t size) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.append(line, size);
}

// Hands out a copy made under the lock, so callers can search or cut the text for as long as they
// like without holding up threads that log.
std::string logText() {
  std::lock_guard<std::mutex> guard(g_logLock);
  return g_log;
}

// Searches everything gathered since the mirror was installed, because nothing here empties g_log.
// The checks that a secret is absent build on that: they cover every earlier line of the process
// as well as those of the current delivery.
bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }

// The second path is a subkey of the first. The secure-uninstall tests create both before a
// generation, and remove only the lower one when storing a challenge-response pair has to fail.
constexpr const wchar_t* kSecureKey = L"SOFTWARE\\Halvorn\\Guardline\\Secure Uninstall";
constexpr const wchar_t* kChallRespKey = L"SOFTWARE\\Halvorn\\Guardline\\Secure Uninstall\\ChallResp";

// RegCreateKeyExW opens a key that already exists instead of failing, so this may be called again
// for the same path. The assertion needs a function returning void, and on failure it leaves only
// this helper, not the test that called it.
void createKey(const wchar_t* path) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
}

// gtest runs SetUp before the first test, so the registry keys exist and the mirror is listening
// by the time any test builds its agent. Messages logged earlier than that are not in g_log.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const wchar_t* path : {kAgentRegistryKey, kProductRegistryKey}) createKey(path);
    CStelvaneLog::getInstance().setLogLevel(LOG_TRACE);
    CStelvaneLog::getInstance().setMirror(mirror);
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);


// Builds the version element that policyDelivery reads next to the content. A null argument leaves
// its attribute out altogether, which is different from an empty one. Characters are widened one
// by one and not escaped, so arguments have to be plain ASCII without quotes or markup.
// fileElement(51, "c2") gives type 51, id c2, pac p1 and modDate d1.
std::wstring fileElement(int type, const char* id = "c1", const char* pac = "p1", const char* modDate = "d1") {
  std::wstring text = L"<file type=\"" + std::to_wstring(type) + L"\"";
  if (id != nullptr) text += L" id=\"" + std::wstring(id, id + strlen(id)) + L"\"";
  if (pac != nullptr) text += L" pac=\"" + std::wstring(pac, pac + strlen(pac)) + L"\"";
  if (modDate != nullptr) text += L" modDate=\"" + std::wstring(modDate, modDate + strlen(modDate)) + L"\"";
  return text + L" />";
}

// Passes the real size, so the content's end does not depend on a zero byte. The pac and modDate
// are the defaults of fileElement, which is why a test that delivers through here later finds
// L"p1" as the stored pac. The return value is the agent's own code: 0 for accepted, 70001 in the
// refusals below.
int deliver(CDA& agent, int type, const std::string& content, const char* id = "c1") {
  return agent.policyDelivery(L"user", fileElement(type, id), reinterpret_cast<const BYTE*>(content.c_str()),
                              static_cast<DWORD>(content.size()));
}

// Gives two different markers for a missing key and a missing value, so that an empty result means
// the value exists and is empty. The secure-uninstall tests need that difference to see that a key
// id was blanked.
std::wstring readString(const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  wchar_t buffer[512] = {};
  // One wchar_t is held back from the size offered. The buffer starts zeroed, so a value stored
  // without its own terminator still ends properly; up to 511 characters can be read.
  DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? buffer : L"<none>";
}

using uninstall_material::readDword;

// Here a missing key, a missing value and an empty value all come back as an empty string, and so
// does a value above 256 bytes, since the query then fails. The query sets size to the stored
// length, so zero bytes inside the value are kept.
std::string readBinary(const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  BYTE buffer[256] = {};
  DWORD size = sizeof(buffer), type = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, buffer, &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(reinterpret_cast<char*>(buffer), size) : "";
}

// Creates the path first, so a test can set a value below a key that does not exist yet.
void writeDword(const wchar_t* path, const wchar_t* name, DWORD value) {
  createKey(path);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key));
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

// REG_SZ sizes are in bytes and include the terminator, hence size plus one times sizeof(wchar_t).
// An empty string is therefore stored as a lone terminator: the value is present but empty, a
// state the generation test sets up on purpose.
void writeString(const wchar_t* path, const wchar_t* name, const std::wstring& value) {
  createKey(path);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key));
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// Changes the first occurrence only. Text that is not found is a failure, because otherwise an
// edit to kSettings could turn a case into a delivery of the unchanged document. The assertion
// leaves this helper alone, so the calling test still runs on with the text as it was.
void replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(std::string::npos, at) << from;
  text.replace(at, from.size(), to);
}

// Client settings with every part the agent reads, secrets marked so the log
// and the stored document can be searched for them.
const std::string kSettings =
    "<HVSettings>"
    "<userControls showTray=\"true\"><shutdownPermission networkProtection=\"allowed\"/></userControls>"
    "<logs ReportInterval3D=\"7\" PushOpsServerUpdateIntervalSec=\"120\"/>"
    "<installation silentRestart=\"false\" forceInstallationTimeoutHours=\"24\" remindUserPeriodMinutes=\"15\">"
    "<legacyUninstall password=\"LegacySecret1\" fdePassword=\"FdeSecret2\"/>"
    "<uninstall password=\"SGZovLTjI3IlsXB=\" passwordKey=\"U2SksKFfP5ZiySB=\"/>"
    "<tokenAuthentication isTokenAuthenticationEnabled=\"true\"><token id=\"tok1\"/><token id=\"tok2\"/>"
    "</tokenAuthentication>"
    "<deploymentLocations EnableServerDeployment=\"true\">"
    "<location><supportedPlatform>64Bit</supportedPlatform><pkgPath>\\\\srv\\pkg64</pkgPath></location>"
    "<location><supportedPlatform>32Bit</supportedPlatform><pkgPath>\\\\srv\\pkg32</pkgPath></location>"
    "<location><supportedPlatform>16Bit</supportedPlatform><pkgPath>\\\\srv\\pkg16</pkgPath></location>"
    "<location><supportedPlatform>64bit</supportedPlatform><pkgPath>\\\\srv\\pkg64</pkgPath></location>"
    "</deploymentLocations>"
    "</installation>"
    "<updateSettings firstSource=\"quarnet\" secondSource=\"localServer\" updateSearchIntervalMinutes=\"5\" "
    "enablePostponeRestartAfterUpdate=\"true\"><localServerPath>\\\\upd\\share</localServerPath></updateSettings>"
    "<telemetry AllowTelemetry=\"true\"/>"
    "</HVSettings>";

// The values of the four password attributes in kSettings, spelled exactly as they stand there.
// The log test searches for each of them, so a secret added to the settings has to be added here
// too.
const char* const kSecrets[] = {"LegacySecret1", "FdeSecret2", "SGZovLTjI3IlsXB=", "U2SksKFfP5ZiySB="};

const char* kServerList =
    "<HVGRDNetwork><proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>false"
    "</authenticateEndpoints></operationMode><opGroups><opGroup name=\"g\"><op type=\"SYNC_REQUEST\" "
    "proto=\"HTTP\" port=\"80\" authenticationType=\"NONE\" path=\"/hv/sync\"></op></opGroup></opGroups>"
    "<servers><server addr=\"10.0.0.1\" dn=\"CN=a\" opGroup=\"g\" type=\"HV\" acceptsClients=\"true\"><group name=\"g1\"></group></server>"
    "%s</servers></HVGRDNetwork>";

// With no argument the list holds one server; each server element in more adds another. The result
// has to fit in 2048 bytes with its terminator, as snprintf cuts off what is longer and the XML
// would then end in the middle.
std::string serverList(const std::string& more = "") {
  char text[2048];
  snprintf(text, sizeof(text), kServerList, more.c_str());
  return text;
}

}  // namespace

// ---------------------------------------------------------------- masked log

TEST(PolicyLog, PasswordValuesAreMaskedWhateverTheirPlace) {
  // Only the characters between the quotes may change; attribute order, spacing and the kind of
  // quote have to come through as they were. The rows also fix the edges: an empty value stays
  // empty, attribute names match in any case, element text is left alone, and a value whose
  // closing quote is missing is masked up to the end.
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"<uninstall password=\"s1\" passwordKey=\"s2\"/>", "<uninstall password=\"Not_Empty\" passwordKey=\"Not_Empty\"/>"},
      {"<uninstall passwordKey=\"s2\" password=\"s1\"/>", "<uninstall passwordKey=\"Not_Empty\" password=\"Not_Empty\"/>"},
      {"<legacyUninstall fdePassword=\"s3\" password=\"s4\"/>",
       "<legacyUninstall fdePassword=\"Not_Empty\" password=\"Not_Empty\"/>"},
      {"<legacyUninstall a=\"1\"\n\tpassword = 's5' fdePassword\t=\n\"s6\"/>",
       "<legacyUninstall a=\"1\"\n\tpassword = 'Not_Empty' fdePassword\t=\n\"Not_Empty\"/>"},
      {"<uninstall password=\"\" passwordKey=\"\"/>", "<uninstall password=\"\" passwordKey=\"\"/>"},
      {"<x PASSWORD=\"s7\"/><password>text</password>", "<x PASSWORD=\"Not_Empty\"/><password>text</password>"},
      {"<uninstall password=\"s8", "<uninstall password=\"Not_Empty"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.masked, maskPolicyPasswords(c.text)) << c.text;
}

TEST(PolicyLog, APolicyWithPasswordsInEveryOrderLeavesNoneInTheLog) {
  // The passwords stand first, last and between other attributes, with the
  // spacing a server may write.
  std::vector<std::string> documents;
  // The first variant swaps the attributes, so each password is once first and once last, and puts
  // an unrelated attribute between the two of the uninstall element.
  std::string a = kSettings;
  replace(a, "<legacyUninstall password=\"LegacySecret1\" fdePassword=\"FdeSecret2\"/>",
          "<legacyUninstall fdePassword=\"FdeSecret2\" password=\"LegacySecret1\"/>");
  replace(a, "<uninstall password=\"SGZovLTjI3IlsXB=\" passwordKey=\"U2SksKFfP5ZiySB=\"/>",
          "<uninstall passwordKey=\"U2SksKFfP5ZiySB=\" x=\"1\" password=\"SGZovLTjI3IlsXB=\"/>");
  documents.push_back(a);
  // The second variant keeps the legacy order but places spaces, tabs and line breaks around the
  // equals signs, which masking has to cope with even though the XML reader refuses them.
  std::string b = kSettings;
  replace(b, "<legacyUninstall password=\"LegacySecret1\" fdePassword=\"FdeSecret2\"/>",
          "<legacyUninstall  password = \"LegacySecret1\"\n fdePassword=\n\"FdeSecret2\" />");
  replace(b, "<uninstall password=\"SGZovLTjI3IlsXB=\" passwordKey=\"U2SksKFfP5ZiySB=\"/>",
          "<uninstall\tpasswordKey =\"U2SksKFfP5ZiySB=\"\tpassword= \"SGZovLTjI3IlsXB=\"/>");
  documents.push_back(b);
  documents.push_back(kSettings);
  // The document reader takes no spaces around "=": the log line comes first all the same.
  for (const std::string& document : documents) {
    CDA agent;
    // Comparing addresses picks out the second document, the only one expected to fail. Its
    // secrets are searched for like the others, so the check also covers a delivery that ends in a
    // refusal.
    EXPECT_EQ(&document == &documents[1] ? 70001 : 0, deliver(agent, 51, document)) << document;
  }
  const std::string log = logText();
  // Shows that masked policy text really reached the log. Without this line the search for secrets
  // would also pass if the documents had never been logged.
  EXPECT_NE(std::string::npos, log.find("Not_Empty"));
  for (const char* secret : kSecrets) EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// ---------------------------------------------------------------- version lists

TEST(PolicyVersions, TheListsFollowWhatIsStoredAndWhenTheCcsCounts) {
  CDA agent;
  CDAConfig& config = *agent.getDAConfig();
  std::wstring text;
  // Nothing has been stored yet: the supported list names the types whatever is stored, while the
  // known list is empty until a policy has an identity.
  ASSERT_EQ(0, agent.getSupportedPolicies(text));
  EXPECT_EQ(L"<files><file type=\"45\" /><file type=\"50\" /><file type=\"55\" /></files>", text);
  ASSERT_EQ(0, agent.getKnownPolicies(L"u", text));
  EXPECT_EQ(L"<files></files>", text);
  EXPECT_TRUE(logHas("No Deployment policy in config - going to ommit as known policy"));

  // The setters take the pac first, then the id, then the modDate: L"1" shows up below as pac and
  // L"dp" as id. Each policy gets different values, so a mix-up between types would show in the
  // expected text.
  config.setDeplPolicy("<depl productName=\"p\" supportedPlatform=\"_64Bit\"/>", L"1", L"dp", L"m1");
  config.setClientSettingsIdentity(L"2", L"cs", L"m2");
  CXMLNode network;
  ASSERT_EQ(0, network.parse(serverList().c_str()));
  CServerList list;
  // If init fails, the message shows the last 3000 characters of the log, or all of it when it is
  // shorter.
  ASSERT_EQ(0, list.init(network.getChildNode("HVGRDNetwork"), true)) << logText().substr(logText().size() > 3000 ? logText().size() - 3000 : 0);
  config.setServerList(list, L"3", L"sl", L"m3");
  // The last argument is the modDate. It is left empty, and the expected list shows that an empty
  // modDate drops the attribute rather than writing it empty.
  config.setLocationAwareness("<r/>", "1", "2", L"4", L"la", L"");
  ASSERT_EQ(0, agent.getKnownPolicies(L"u", text));
  // Outside a synchronisation with the Keldra communication up the CCS is not listed.
  EXPECT_EQ(L"<files><file type=\"45\" pac=\"1\" id=\"dp\" modDate=\"m1\" />"
            L"<file type=\"50\" pac=\"3\" id=\"sl\" modDate=\"m3\" /><file type=\"55\" pac=\"4\" id=\"la\" /></files>",
            text);
  // While this flag is set, type 51 appears in both the known and the supported list; in the
  // supported list it comes last.
  g_listStoredCcs = true;
  ASSERT_EQ(0, agent.getKnownPolicies(L"u", text));
  EXPECT_NE(std::wstring::npos, text.find(L"<file type=\"51\" pac=\"2\" id=\"cs\" modDate=\"m2\" />"));
  ASSERT_EQ(0, agent.getSupportedPolicies(text));
  EXPECT_EQ(L"<files><file type=\"45\" /><file type=\"50\" /><file type=\"55\" /><file type=\"51\" /></files>", text);
  // The flag is global and outlives this agent, so it is put back before anything else is listed.
  g_listStoredCcs = false;

  // A request without platform keeps the deployment policy from the known list.
  config.setDeplPolicy("<depl productName=\"p\" supportedPlatform=\"_64Bit\"/><depl productName=\"q\"/>", L"1", L"dp",
                       L"m1");
  ASSERT_EQ(0, agent.getKnownPolicies(L"u", text));
  EXPECT_EQ(std::wstring::npos, text.find(L"type=\"45\""));
  EXPECT_TRUE(logHas("Deployment policy in config is missing information - going to ommit as known policy"));

  // While the disk encryption is removed no deployment policy is supported.
  writeDword(L"SOFTWARE\\Halvorn\\Guardline\\Full Disk Encryption", L"Uninstall", 1);
  ASSERT_EQ(0, agent.getSupportedPolicies(text));
  EXPECT_EQ(L"<files><file type=\"50\" /><file type=\"55\" /></files>", text);
  EXPECT_TRUE(logHas("SD policy will be omited from DA supported policies list"));
}

// ---------------------------------------------------------------- delivery

TEST(PolicyDelivery, AVersionWithoutEveryAttributeIsRefusedBeforeAnyContentCounts) {
  // Each of the first four rows leaves out one attribute and keeps the other three, so the message
  // tells which one was missed. The last two have all they need except a known element name or a
  // known type.
  const struct {
    std::wstring file;
    const char* log;
  } cases[] = {
      {L"<file id=\"a\" pac=\"1\" modDate=\"d\"/>", "Missing type attr"},
      {L"<file type=\"51\" pac=\"1\" modDate=\"d\"/>", "Missing id attr"},
      {L"<file type=\"51\" id=\"a\" modDate=\"d\"/>", "Missing pac attr"},
      {L"<file type=\"51\" id=\"a\" pac=\"1\"/>", "Missing modDate attr"},
      {L"<other type=\"51\"/>", "No file element"},
      {L"<file type=\"77\" id=\"a\" pac=\"1\" modDate=\"d\"/>", "Unexpected policy type"},
  };
  for (const auto& c : cases) {
    CDA agent;
    // kSettings turns the tray on. Starting from false makes it visible if any of the content was
    // applied although the version was refused.
    agent.getDAConfig()->setShowTray(false);
    EXPECT_EQ(70001, agent.policyDelivery(L"u", c.file, reinterpret_cast<const BYTE*>(kSettings.c_str()),
                                          static_cast<DWORD>(kSettings.size())));
    EXPECT_TRUE(logHas(c.log)) << c.log;
    EXPECT_FALSE(agent.getDAConfig()->getShowTray());
    EXPECT_TRUE(agent.getDAConfig()->getClientSettingsId().empty());
  }
  CDA agent;
  // This time the version element is complete and the document is broken, so the refusal comes
  // from parsing the content.
  EXPECT_EQ(70001, deliver(agent, 51, "<HVSettings><unclosed></HVSettings>"));
  EXPECT_TRUE(logHas("Failed to parse policy XML"));
}

TEST(PolicyDelivery, ALengthOfMinusOneEndsTheContentAtItsFirstZeroByte) {
  CDA agent;
  // The zero byte is followed by text that is not well-formed XML. Reading on past the zero would
  // make the parse fail.
  std::string content = kSettings + std::string(1, '\0') + "<garbage";
  // Minus one as a DWORD is the largest value, 0xFFFFFFFF. It stands for content that ends at its
  // zero byte, not for a real length.
  EXPECT_EQ(0, agent.policyDelivery(L"u", fileElement(51), reinterpret_cast<const BYTE*>(content.c_str()),
                                    static_cast<DWORD>(-1)));
  // The same bytes with their true size, garbage included, are accepted as well. The id c2 differs
  // from the default c1, so the check below proves that this second delivery took effect.
  EXPECT_EQ(0, agent.policyDelivery(L"u", fileElement(51, "c2"), reinterpret_cast<const BYTE*>(content.data()),
                                    static_cast<DWORD>(content.size())));
  EXPECT_EQ(L"c2", agent.getDAConfig()->getClientSettingsId());
}

TEST(PolicyDelivery, AServerListWaitsForItsCommit) {
  CDA agent;
  CDAConfig& config = *agent.getDAConfig();
  // Every test in these groups that reads the stored configuration back sets a CA certificate
  // first; keep that when adding another.
  config.setCaCert("-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----");
  CXMLNode network;
  ASSERT_EQ(0, network.parse(serverList().c_str()));
  CServerList old;
  ASSERT_EQ(0, old.init(network.getChildNode("HVGRDNetwork"), true));
  // The installed starting point is one server under the id "old". Both the count and the id have
  // to stay like this until the commit.
  config.setServerList(old, L"1", L"old", L"m0");
  config.getServerList().setServerRespTime(0, 42);
  // With a module registered, the commit has someone to work out firewall allowances for; the
  // message naming ModA and 2 servers is looked for below.
  ASSERT_NE(nullptr, config.addDSM(CGUID("11111111-1111-1111-1111-111111111111"),
                                   CGUID("22222222-2222-2222-2222-222222222222"), L"ModA", 'a', false, L"/m"));

  // A document without the expected root is refused at once and does not become a pending list.
  EXPECT_EQ(70001, deliver(agent, 50, "<other/>", "bad"));
  EXPECT_TRUE(logHas("No HVGRDNetwork tag in server list"));
  // Both deliveries return 0 although neither is installed yet. Each list has the template's
  // server plus one of its own, so a commit of the second alone gives 2 servers, while merging
  // both would give 3.
  EXPECT_EQ(0, deliver(agent, 50, serverList("<server addr=\"10.0.0.9\" dn=\"CN=x\" opGroup=\"g\" type=\"HV\"><group name=\"g1\"></group></server>"), "first"));
  EXPECT_EQ(0, deliver(agent, 50, serverList("<server addr=\"10.0.0.2\" dn=\"CN=b\" opGroup=\"g\" type=\"HV\"><group name=\"g1\"></group></server>"), "second"));
  // Nothing is installed before the commit; the second list replaced the first.
  EXPECT_EQ(L"old", config.getServerListId());
  EXPECT_EQ(1, config.getServerList().getServerCount());
  EXPECT_EQ(L"second", agent.getPendingServerListId());

  // This call is the commit. It moves the pending list into the configuration, clears the pending
  // id and, as the read further down shows, saves the result.
  EXPECT_EQ(0, agent.policyEnforcements(L"u", L"<files/>"));
  EXPECT_EQ(L"second", config.getServerListId());
  EXPECT_TRUE(agent.getPendingServerListId().empty());
  ASSERT_EQ(2, config.getServerList().getServerCount());
  // (The response times copied over are measured again by the evaluation that follows.)
  CServer kept;
  EXPECT_TRUE(config.getServerList().findServer(L"10.0.0.1", kept));
  EXPECT_TRUE(logHas("Updating CDAConfig with new server list"));
  EXPECT_TRUE(logHas("ModA: firewall allowances for 2 servers"));
  std::vector<std::wstring> shown;
  std::wstring server;
  // The proxy must offer the new list as well, since it answers from the agent's current servers:
  // two entries instead of the earlier one.
  agent.getDAProxy()->getServerListAndConnectServer(shown, server);
  EXPECT_EQ(2u, shown.size());

  // The commit was saved.
  CDAConfig stored;
  // A separate object reads from the store, so the id can only come from what the commit wrote and
  // not from memory.
  ASSERT_EQ(0, stored.read());
  EXPECT_EQ(L"second", stored.getServerListId());
  // A commit with nothing pending changes nothing.
  EXPECT_EQ(0, agent.savePolicy(nullptr, true));
  EXPECT_EQ(L"second", config.getServerListId());
}

TEST(PolicyDelivery, DeploymentPolicyAndLocationRulesAreStored) {
  CDA agent;
  CDAConfig& config = *agent.getDAConfig();
  // The root element decides: content under another name is refused even though it is well-formed.
  EXPECT_EQ(70001, deliver(agent, 45, "<NotDepl/>"));
  EXPECT_TRUE(logHas("No deplPolicy tag in deployment policy"));
  EXPECT_EQ(0, deliver(agent, 45, "<DeplPolicy><depl productName=\"p\" supportedPlatform=\"_64Bit\"/></DeplPolicy>",
                       "dp1"));
  EXPECT_EQ(L"dp1", config.getDeplPolicyId());
  // Only the children of DeplPolicy are kept. They are written out again rather than copied, so
  // the self-closing element returns as an opening and a closing tag.
  EXPECT_EQ("<depl productName=\"p\" supportedPlatform=\"_64Bit\"></depl>", config.getDeplPolicy().getMarkup());

  // The enabled value sits on the root and the setting on its first child, here "1" and "2". They
  // differ so that the checks below can tell them apart.
  const std::string rules =
      "<LocationAwarenessRules enabled=\"1\"><rule operator=\"or\" setting=\"2\"></rule><expressions>"
      "<expression><operand1 value=\"10.0.0.1\"></operand1><operand2 type=\"s\" name=\"DNS_IP\"></operand2>"
      "</expression></expressions></LocationAwarenessRules>";
  // The rows follow the reader step by step: root name, root attributes, enabled, first child,
  // that child's attributes, setting. Each document gets one step further than the row before it,
  // so the message shows where it stopped.
  const struct {
    std::string content;
    const char* log;
  } refused[] = {
      {"<Other/>", "Failed to get LocationAwareness XML"},
      {"<LocationAwarenessRules><a setting=\"1\"/></LocationAwarenessRules>", "Failed to get LocationAwareness attributes"},
      {"<LocationAwarenessRules x=\"1\"><a setting=\"1\"/></LocationAwarenessRules>",
       "Failed to get LocationAwareness enabled"},
      {"<LocationAwarenessRules enabled=\"1\"/>", "Failed to get LocationAwareness node"},
      {"<LocationAwarenessRules enabled=\"1\"><a/></LocationAwarenessRules>",
       "Failed to get LocationAwareness node attributes"},
      {"<LocationAwarenessRules enabled=\"1\"><a x=\"1\"/></LocationAwarenessRules>",
       "Failed to get LocationAwareness setting"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(70001, deliver(agent, 55, c.content)) << c.content;
    EXPECT_TRUE(logHas(c.log)) << c.log;
  }
  // None of the refused documents may have left an identity behind, although their version element
  // carried the id c1.
  EXPECT_TRUE(config.getLocationAwarenessId().empty());
  ASSERT_EQ(0, deliver(agent, 55, rules, "la1"));
  EXPECT_EQ(L"la1", config.getLocationAwarenessId());
  EXPECT_EQ("1", config.getLocationAwarenessEnabled());
  EXPECT_EQ("2", config.getLocationAwarenessSetting());

  // The stored rules read back through the configuration's own reader.
  config.setCaCert("-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----");
  // The certificate was set after the deliveries, so the configuration is written explicitly here
  // before a second object reads it.
  ASSERT_EQ(0, config.write());
  CDAConfig stored;
  ASSERT_EQ(0, stored.read()) << logText().substr(logText().size() > 3000 ? logText().size() - 3000 : 0);
  EXPECT_EQ("2", stored.getLocationAwarenessSetting());
  EXPECT_EQ(L"la1", stored.getLocationAwarenessId());
}

// ---------------------------------------------------------------- client settings

TEST(ClientSettings, EverySettingReachesItsPlaceAndSurvivesARestart) {
  CDA agent;
  CDAConfig& config = *agent.getDAConfig();
  config.setCaCert("-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----");
  // The opposite of what kSettings asks for. Starting from false proves that "allowed" changed the
  // value and that it was not simply there by default.
  config.setEnableNpShutdown(false);
  ASSERT_EQ(0, deliver(agent, 51, kSettings, "ccs1"));

  EXPECT_TRUE(config.getEnableNpShutdown());
  EXPECT_TRUE(agent.getDAProxy()->getAllowShutdown());
  EXPECT_TRUE(config.getShowTray());
  // Seven and 120 come from the two attributes of the logs element; the next lines take theirs
  // from the installation element, where silentRestart="false" ends up as no forced restart.
  EXPECT_EQ(7, config.getSecurityReportInterval());
  EXPECT_EQ(120, config.getPushServerUpdateIntervalSec());
  EXPECT_FALSE(config.getForceRestart());
  EXPECT_EQ(24u, config.getForceInstallationTimeout());
  EXPECT_EQ(15u, config.getRemindUserPeriod());
  EXPECT_STREQ("LegacySecret1", config.getLegacyUninstallPassword().c_str());
  EXPECT_STREQ("FdeSecret2", config.getLegacyFdeUninstallPassword().c_str());
  EXPECT_TRUE(config.isTokenAuthenticationEnabled());
  EXPECT_EQ(2u, config.getUninstallTokens().size());
  EXPECT_TRUE(config.getEnableServerDeployment());
  // On this 64-bit system only the 64-bit path, once.
  EXPECT_EQ(std::vector<std::wstring>{L"\\\\srv\\pkg64"}, agent.getDeplPkgLocations());
  EXPECT_TRUE(logHas("ExplicitLocations: Non supported platform value received: 16Bit"));
  EXPECT_TRUE(logHas("Location already added"));
  // Sources are kept as numbers in order of preference: quarnet is 1 and localServer is 0, so
  // first quarnet and then localServer gives {1, 0}.
  EXPECT_EQ((std::vector<int>{1, 0}), config.getUpdateOrderLocations());
  EXPECT_EQ(L"\\\\upd\\share", config.getUpdateLocalServerPath());
  // The settings give minutes and the configuration keeps milliseconds: 5 x 60000 = 300000.
  EXPECT_EQ(300000u, config.getPatchCheckIntervalMs());
  EXPECT_TRUE(config.getEnablePatchInstallation());
  EXPECT_TRUE(config.getUpdateEnablePostponeRestart());
  EXPECT_EQ(1u, readDword(kProductRegistryKey, L"Telemetry"));
  // The hash is stored scrambled, the salt as it came.
  std::string hash = readBinary(kProductRegistryKey, L"UninstPwdHash");
  // The length is asserted first because unscrambleBytes works in place on exactly that many
  // bytes. Eleven is the length of the text expected afterwards.
  ASSERT_EQ(11u, hash.size());
  unscrambleBytes(reinterpret_cast<BYTE*>(hash.data()), hash.size());
  EXPECT_EQ("HashSecret3", hash);
  EXPECT_EQ("SaltSecret4", readBinary(kProductRegistryKey, L"UninstPwdSalt"));
  EXPECT_EQ(L"ccs1", config.getClientSettingsId());
  EXPECT_EQ(L"p1", config.getClientSettingsPac());
  EXPECT_TRUE(logHas("New CCS handled. Updating UI"));
  // The push-operations interval below five minutes is used with a warning.
  EXPECT_TRUE(logHas("PushOps: Setting server update interval to less than 5 minutes. Interval: 120 seconds"));
  // The 120 seconds from the settings are not raised to the five-minute mark; they go on as 120 x
  // 1000 milliseconds.
  EXPECT_TRUE(logHas("server update interval 120000 ms"));

  // The delivery saved the configuration: a new agent object reads it back.
  CDAConfig stored;
  ASSERT_EQ(0, stored.read());
  EXPECT_EQ(L"ccs1", stored.getClientSettingsId());
  EXPECT_STREQ("LegacySecret1", stored.getLegacyUninstallPassword().c_str());
  EXPECT_STREQ("FdeSecret2", stored.getLegacyFdeUninstallPassword().c_str());
  EXPECT_EQ((std::vector<int>{1, 0}), stored.getUpdateOrderLocations());
  EXPECT_EQ(2u, stored.getUninstallTokens().size());
  EXPECT_EQ(15u, stored.getRemindUserPeriod());
}

TEST(ClientSettings, PasswordsStayOutOfTheStoredDocumentsClearText) {
  CDA agent;
  CDAConfig& config = *agent.getDAConfig();
  config.setCaCert("-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----");
  // The accented letter checks that a password outside ASCII comes back unchanged. The searches
  // below use only the part before it, whose bytes do not depend on how that letter is encoded.
  config.setLastDeplInstallPassword(CPSWString(L"DeplSecret\u00e95"));
  ASSERT_EQ(0, deliver(agent, 51, kSettings));
  // The document itself, as the store seals it, and its opened copy.
  CXMLNode node;
  // This is the document before the store seals it as a whole, so the passwords must already be
  // sealed inside it.
  ASSERT_EQ(0, config.getXML(&node));
  const std::string document = node.serializeChildren();
  EXPECT_NE(std::string::npos, document.find("<CLIENT_SETTINGS_LEGACY_UNINSTALL_PASSWORD>HVSEALED:"));
  CBlob sealed, plain;
  // Fetches what the delivery saved and opens the outer encryption. Finding a known element name
  // afterwards shows that the text really was opened; otherwise the missing passwords would prove
  // nothing.
  ASSERT_EQ(0, config.retrieveReg(sealed));
  ASSERT_EQ(0, decryptConfigBlob(sealed, plain, CONFIG_BLOB_REGULAR));
  const std::string opened(reinterpret_cast<const char*>(plain.getData()), plain.getSize());
  EXPECT_NE(std::string::npos, opened.find("CLIENT_SETTINGS_LEGACY_FDE_UNINSTALL_PASSWORD"));
  for (const std::string* text : {&document, &opened}) {
    EXPECT_EQ(std::string::npos, text->find("LegacySecret1"));
    EXPECT_EQ(std::string::npos, text->find("FdeSecret2"));
    EXPECT_EQ(std::string::npos, text->find("DeplSecret"));
  }
  CDAConfig stored;
  ASSERT_EQ(0, stored.read());
  EXPECT_STREQ(L"DeplSecret\u00e95", stored.getLastDeplInstallPassword().getStr());
  // Unchanged passwords are written as they were read; an initial file's clear
  // text still reads.
  CDAConfig again;
  bool detected = false;
  CXMLNode read;
  // Parses the document taken earlier, so the sealed passwords that go in are known exactly and
  // can be compared with what comes out.
  ASSERT_EQ(0, read.parse(document.c_str()));
  ASSERT_EQ(0, again.init(&read, false, detected));
  CXMLNode rewritten;
  ASSERT_EQ(0, again.getXML(&rewritten));
  for (const char* name : {"CLIENT_SETTINGS_LEGACY_UNINSTALL_PASSWORD", "CLIENT_SETTINGS_LEGACY_FDE_UNINSTALL_PASSWORD"}) {
    ASSERT_NE(nullptr, rewritten.getValue(name));
    // The sealed text has to match character for character, not only open to the same password.
    EXPECT_STREQ(node.getValue(name), rewritten.getValue(name));
  }
  std::string clear = document;
  // Finds the sealed value behind its own opening tag, not just the first one in the document, and
  // replaces everything up to the next "<", where the closing tag begins. The other sealed
  // passwords stay as they are.
  const size_t from = clear.find("HVSEALED:", clear.find("<CLIENT_SETTINGS_LEGACY_UNINSTALL_PASSWORD>"));
  clear.replace(from, clear.find('<', from) - from, "ClearOne");
  CXMLNode initial;
  ASSERT_EQ(0, initial.parse(clear.c_str()));
  // The second argument is true here and was false above: it marks an initial file, in which a
  // password may stand unsealed.
  ASSERT_EQ(0, again.init(&initial, true, detected));
  EXPECT_STREQ("ClearOne", again.getLegacyUninstallPassword().c_str());
}

TEST(ClientSettings, BooleansReadByTheAllowAndTrueRule) {
  // Anything that begins with "allow" counts as true, so even "allowance" does, while "true" has
  // to match as a whole: "truex" is false. Case does not matter, and every other text, the empty
  // one included, is false.
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"allow", true}, {"ALLOWED", true}, {"allowance", true}, {"true", true}, {"TRUE", true},
               {"yes", false},  {"truex", false},  {"alow", false},      {"", false}};
  for (const auto& c : cases) {
    CXMLNode node;
    // Puts each value in the document twice, at the top and below n, so that the call without a
    // subnode and the call with one are held to the same rule.
    const std::string text = std::string("<e a=\"") + c.value + "\"/><n><s b=\"" + c.value + "\"/></n>";
    ASSERT_EQ(0, node.parse(text.c_str()));
    EXPECT_EQ(c.expected, CDA::GetClientSetting(&node, "e", "a", nullptr)) << c.value;
    EXPECT_EQ(c.expected, CDA::GetClientSetting(&node, "s", "b", "n")) << c.value;
  }
  CXMLNode node;
  ASSERT_EQ(0, node.parse("<e a=\"true\"/>"));
  // A missing attribute, element or subnode reads as false, not as an error, even though the value
  // that does exist here is "true".
  EXPECT_FALSE(CDA::GetClientSetting(&node, "e", "missing", nullptr));
  EXPECT_FALSE(CDA::GetClientSetting(&node, "missing", "a", nullptr));
  EXPECT_FALSE(CDA::GetClientSetting(&node, "e", "a", "missing"));
  EXPECT_TRUE(logHas("Subnode 'missing' NOT found, thus defaulting returned value to false"));
}

TEST(ClientSettings, ARequiredPartMissingFailsAndKeepsTheOldIdentity) {
  // Each row makes one change to a copy of the full settings, so everything but the named part is
  // valid and the message can only come from that part.
  const struct {
    std::string from, to;
    const char* log;
  } cases[] = {
      {"<HVSettings>", "<HVSettingz>", "HVSettings tag not found"},
      {"<logs ReportInterval3D=\"7\" PushOpsServerUpdateIntervalSec=\"120\"/>", "", "logs tag not found"},
      {"<uninstall password=\"SGZovLTjI3IlsXB=\" passwordKey=\"U2SksKFfP5ZiySB=\"/>", "", "uninstall tag not found"},
      {"<uninstall password=\"SGZovLTjI3IlsXB=\" ", "<uninstall ", "No password attribute found"},
      {"passwordKey=\"U2SksKFfP5ZiySB=\"", "", "No passwordKey attribute found"},
      {"password=\"SGZovLTjI3IlsXB=\"", "password=\"#not base64#\"", "Failed to base 64 decode pwd hash"},
      {"<token id=\"tok1\"/><token id=\"tok2\"/>", "", "The number of tokens in CCS must be at least one"},
      {"<token id=\"tok1\"/>", "<token x=\"1\"/>", "No tokenId attribute found"},
      {"<location><supportedPlatform>32Bit", "<location/><location><supportedPlatform>32Bit",
       "Failed to get \"location\" node"},
  };
  for (const auto& c : cases) {
    std::string document = kSettings;
    // The closing tag has to change along with the opening one. With only one of them changed the
    // document would fail to parse and never reach the check for the root tag.
    if (c.from == "<HVSettings>") {
      replace(document, "</HVSettings>", "</HVSettingz>");
    }
    replace(document, c.from, c.to);
    CDA agent;
    // The delivery carries the id c1. Finding "old" afterwards shows that the identity is stored
    // only when the settings were handled without failure, so the known list never claims settings
    // that failed.
    agent.getDAConfig()->setClientSettingsIdentity(L"1", L"old", L"d0");
    EXPECT_EQ(70001, deliver(agent, 51, document)) << c.log;
    EXPECT_TRUE(logHas(c.log)) << c.log;
    EXPECT_EQ(L"old", agent.getDAConfig()->getClientSettingsId()) << c.log;
  }
  // An empty hash is no failure.
  std::string document = kSettings;
  // Compare the row above that removes the attribute: a missing password attribute fails, while
  // one that is present but empty is accepted and logged.
  replace(document, "password=\"SGZovLTjI3IlsXB=\"", "password=\"\"");
  CDA agent;
  EXPECT_EQ(0, deliver(agent, 51, document));
  EXPECT_TRUE(logHas("No pwd hash in client settings"));
}

TEST(ClientSettings, RemindPeriodSignalsTheDialogOnlyWhenItChanges) {
  // The period starts at 5. Zero is not taken over, so it stays 5; 5 again is no change; 9 is
  // stored and sets the event.
  const struct {
    const char* minutes;
    DWORD expected;
    bool signalled;
  } cases[] = {{"0", 5, false}, {"5", 5, false}, {"9", 9, true}};
  for (const auto& c : cases) {
    CDA agent;
    CDAConfig& config = *agent.getDAConfig();
    config.setRemindUserPeriod(5);
    config.setInstallDialogShown(true);
    std::string document = kSettings;
    replace(document, "remindUserPeriodMinutes=\"15\"", std::string("remindUserPeriodMinutes=\"") + c.minutes + "\"");
    ASSERT_EQ(0, deliver(agent, 51, document));
    EXPECT_EQ(c.expected, config.getRemindUserPeriod()) << c.minutes;
    // A timeout of zero only asks for the event's state and does not wait. Each row has its own
    // agent and configuration, so a signal from one row is not seen in the next.
    EXPECT_EQ(c.signalled, WaitForSingleObject(config.getRemindUserPeriodChangedEvent(), 0) == WAIT_OBJECT_0)
        << c.minutes;
  }
}

TEST(ClientSettings, PatchSourcesAndIntervals) {
  // Has to match the element in kSettings character for character, because replace looks for
  // exactly this text.
  const std::string update =
      "<updateSettings firstSource=\"quarnet\" secondSource=\"localServer\" updateSearchIntervalMinutes=\"5\" "
      "enablePostponeRestartAfterUpdate=\"true\"><localServerPath>\\\\upd\\share</localServerPath></updateSettings>";
  // The order uses 1 for quarnet or the download center and 2 for other locations. A list ends at
  // the first source it cannot use: with no valid first source it is empty and patches are off,
  // and a bogus second one keeps the third from being read, leaving {1}. In the older element,
  // several ordinary paths give a single 2. That form also sets the interval to the default, 12 x
  // 3600000 = 43200000 ms.
  const struct {
    std::string updateSettings;
    std::string patchInstallation;
    std::vector<int> order;
    DWORD intervalMs;
    bool patches;
  } cases[] = {
      // updateSettings wins; "0" minutes leaves the interval as it was.
      {"<updateSettings firstSource=\"otherLocations\" updateSearchIntervalMinutes=\"0\"><otherLocationsPath>"
       "<location>\\\\a</location></otherLocationsPath></updateSettings>",
       "", {2}, 60000, true},
      {"<updateSettings secondSource=\"quarnet\"/>", "", {}, 60000, false},
      {"<updateSettings firstSource=\"bogus\"/>", "", {}, 60000, false},
      {"<updateSettings firstSource=\"quarnet\" secondSource=\"bogus\" thirdSource=\"localServer\"/>", "", {1}, 60000,
       true},
      // Without it, the older patch element; the download center first whatever its place.
      {"", "<patchInstallation enablePatchInstallation=\"true\"><location>\\\\p1</location>"
           "<location>\\\\HVDownloadCenter</location><location>\\\\p2</location></patchInstallation>",
       {1, 2}, 43200000, true},
      {"", "<patchInstallation enablePatchInstallation=\"true\"><location>\\\\p1</location></patchInstallation>", {2},
       43200000, true},
      {"", "<patchInstallation enablePatchInstallation=\"true\"><location>\\\\hvdownloadcenter</location>"
           "</patchInstallation>",
       {1}, 43200000, true},
      {"", "", {}, 60000, false},
  };
  for (const auto& c : cases) {
    std::string document = kSettings;
    replace(document, update, c.updateSettings);
    // The older element belongs inside installation, so it goes in just before that element's
    // closing tag.
    if (!c.patchInstallation.empty()) replace(document, "</installation>", c.patchInstallation + "</installation>");
    CDA agent;
    CDAConfig& config = *agent.getDAConfig();
    // A minute as the starting value differs from both the default and the 5 minutes in kSettings,
    // so 60000 in a row means that the interval was left alone.
    config.setPatchCheckIntervalMs(60000);
    ASSERT_EQ(0, deliver(agent, 51, document)) << c.updateSettings << c.patchInstallation;
    EXPECT_EQ(c.order, config.getUpdateOrderLocations()) << c.updateSettings << c.patchInstallation;
    EXPECT_EQ(c.intervalMs, config.getPatchCheckIntervalMs()) << c.updateSettings << c.patchInstallation;
    EXPECT_EQ(c.patches, config.getEnablePatchInstallation()) << c.updateSettings << c.patchInstallation;
  }
  // The registry's check interval replaces the 12-hour default.
  writeDword(kProductRegistryKey, L"UpdateCheckIntervalMinutes", 30);
  EXPECT_EQ(1800000u, CDA::getDefaultUpdateCheckInterval());
}

TEST(ClientSettings, PushIntervalOfZeroGivesFiveMinutes) {
  std::string document = kSettings;
  // With the attribute gone the settings bring no interval of their own, and the configuration
  // holds zero from the line below. The agent then works with 300 seconds, which it logs as 300000
  // ms.
  replace(document, "PushOpsServerUpdateIntervalSec=\"120\"", "");
  CDA agent;
  agent.getDAConfig()->setPushServerUpdateIntervalSec(0);
  ASSERT_EQ(0, deliver(agent, 51, document));
  // The search is letter by letter, so the spelling here has to stay equal to the text the agent
  // logs.
  EXPECT_TRUE(logHas("PushOps: Setting server update interval default: 300 seconds. Revceived request for zero"));
  EXPECT_TRUE(logHas("server update interval 300000 ms"));
}

namespace {

// The network-protection service as the service manager starts it: it reports
// running and stays until it is stopped or killed.
SERVICE_STATUS_HANDLE g_rutak = nullptr;

// Reports the stopped state through the handle that rutakMain stored; once the service is stopped,
// the dispatcher in the child can return. Other controls are acknowledged without any effect.
DWORD WINAPI rutakHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    SetServiceStatus(g_rutak, &status);
  }
  return NO_ERROR;
}

// Returns right after reporting that it runs. The service still counts as running, because its
// state changes only through SetServiceStatus and not by the end of this function.
void WINAPI rutakMain(DWORD, LPWSTR*) {
  g_rutak = RegisterServiceCtrlHandlerExW(L"rutak", rutakHandler, nullptr);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SetServiceStatus(g_rutak, &status);
}

}  // namespace

// Runs in a process of its own: the service's image is this test binary, and the environment
// variable set in the test below selects this branch. It ends with 3 if the dispatcher cannot
// start.
HVDA_TEST_CHILD(rutak) {
  WCHAR name[] = L"rutak";
  // The table ends with an empty entry, and the service name is a local array because the entry
  // takes a pointer to writable text.
  SERVICE_TABLE_ENTRYW table[] = {{name, rutakMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}

TEST(ClientSettings, NetworkProtectionIsRestartedWhenShutdownIsNoLongerAllowed) {
  std::string document = kSettings;
  replace(document, "networkProtection=\"allowed\"", "networkProtection=\"denied\"");
  {
    // Not installed: logged, nothing else.
    CDA agent;
    // The restart depends on a change from allowed to denied, so each block sets the old value to
    // true before it delivers.
    agent.getDAConfig()->setEnableNpShutdown(true);
    ASSERT_EQ(0, deliver(agent, 51, document));
    EXPECT_TRUE(logHas("(CDA::handleShutdownNetworkProtectionChange)"));
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, manager);
  char self[4096] = {};
  // readlink writes no terminator. The zeroed buffer and the byte held back keep the path a proper
  // string.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const std::string image = self;
  // Has to be in the environment when the service process starts. Without it the same binary would
  // run the tests instead of the service.
  setenv("HVDA_TEST_CHILD", "rutak", 1);
  SC_HANDLE service =
      CreateServiceW(manager, L"rutak", L"rutak", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                     SERVICE_ERROR_NORMAL, std::wstring(image.begin(), image.end()).c_str(), nullptr, nullptr,
                     nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, service);
  // Asks the service manager anew on each call, so it can be polled. A failed query leaves the
  // structure zeroed, which matches none of the states compared below.
  auto state = [&] {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed);
    return status;
  };
  {
    // Shutdown still allowed: the service is left as it is.
    CDA agent;
    agent.getDAConfig()->setEnableNpShutdown(true);
    ASSERT_EQ(0, deliver(agent, 51, kSettings));
    EXPECT_EQ(SERVICE_STOPPED, state().dwCurrentState);
  }
  {
    CDA agent;
    agent.getDAConfig()->setEnableNpShutdown(true);
    ASSERT_EQ(0, deliver(agent, 51, document));
    // The service had not been started before, so seeing it run shows that the agent started it.
    // The start takes place in another process, hence the polling.
    EXPECT_TRUE(hvda::test::eventually([&] { return state().dwCurrentState == SERVICE_RUNNING; }));
  }
  unsetenv("HVDA_TEST_CHILD");
  // The process id is zero when the service has no process, and kill with 0 would signal this
  // test's whole process group. That is why it is checked first.
  if (state().dwProcessId != 0) kill(static_cast<pid_t>(state().dwProcessId), SIGKILL);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  {
    // A module still being deployed keeps it from the restart.
    CDA agent;
    agent.getDAConfig()->setEnableNpShutdown(true);
    // One module entry in the deployment state is enough to hold the restart back; the delivery
    // itself still succeeds.
    agent.getDAConfig()->getDeplState().setMarkup("<deployModule name=\"m\" version=\"1\" state=\"3\"/>");
    ASSERT_EQ(0, deliver(agent, 51, document));
    EXPECT_TRUE(logHas("some software deployment stuff in process, exiting..."));
  }
}

// ---------------------------------------------------------------- secure uninstall

namespace {

constexpr const char* kKeyGuid = "8d0c3a55-7f2e-4c1b-9a3d-5e6f7a8b9c0d";

// dir is where the private key k.pem lies, which stays on the test's side; keyData is the part
// handed to the agent, directly or within the settings.
struct ServerKey {
  std::string dir, keyData;
};

ServerKey makeServerKey() {
  ServerKey key;
  key.dir = hvda::test::makeTempDir("serverkey");
  key.keyData = uninstall_material::makeServerKey(key.dir, "k.pem");
  return key;
}

// Plays the server's part: opens with the private key what the agent handed to its sender.
std::string decryptSecret(const ServerKey& key, const std::string& sent) {
  return uninstall_material::decryptSecret(key.dir, "k.pem", sent);
}

using uninstall_material::pairsMatchSecret;
using uninstall_material::storedPairs;

// The length starts at -1 because 0 is one of the lengths tested. A sender that was never called
// can thus be told from one that was given zero.
struct Sent {
  int calls = 0;
  std::string keyGuid, keyData;
  int responseLength = -1;
};

// Stands in for the connection to the server: it notes what would be sent and answers with result,
// 0 for accepted. It holds sent by reference, so that object has to exist for as long as the agent
// may send.
CDA::UninstallKeySender recorder(Sent& sent, int result = 0) {
  return [&sent, result](const char* guid, const char* data, int length) {
    ++sent.calls;
    sent.keyGuid = guid;
    sent.keyData = data;
    sent.responseLength = length;
    return result;
  };
}

void createSecureUninstallKeys() {
  createKey(kSecureKey);
  createKey(kChallRespKey);
}

// Puts the element in front of the uninstall element, inside installation, and leaves the rest in
// place. The search text begins with "<uninstall ", so the legacyUninstall element before it does
// not match. length and enabled are text, just as they appear in the document.
std::string settingsWithSecureUninstall(const std::string& keyData, const char* length = "3",
                                        const char* enabled = "true") {
  std::string document = kSettings;
  replace(document, "<uninstall ",
          std::string("<secureUninstall responseLength=\"") + length + "\" enableSecureUninstall=\"" + enabled +
              "\"><asymmetricKey><keyGUID>" + kKeyGuid + "</keyGUID><keyData>" + keyData +
              "</keyData></asymmetricKey></secureUninstall><uninstall ");
  return document;
}

// Delivers the settings with a sender that tells the parent it was reached,
// then waits to be killed.
const bool g_hangChild = hvda::test::registerChild("deliver-and-hang", [](const std::vector<std::string>& args) {
  CDA agent;
  agent.setUninstallKeySender([&](const char*, const char*, int) {
    hvda::test::writeFile(args[1], "reached");
    for (;;) pause();
    return 0;
  });
  deliver(agent, 51, settingsWithSecureUninstall(args[0]));
  return 3;
});

}  // namespace

TEST(SecureUninstall, TheMaterialMatchesAnIndependentComputation) {
  createSecureUninstallKeys();
  const ServerKey key = makeServerKey();
  // An empty key would make every generation fail for a reason that has nothing to do with the
  // lengths under test.
  ASSERT_FALSE(key.keyData.empty());
  // The lengths include zero and the two-digit 12, which changes the size of each stored pair.
  for (DWORD length : {3u, 1u, 2u, 4u, 5u, 0u, 12u}) {
    CDA agent;
    Sent sent;
    agent.setUninstallKeySender(recorder(sent));
    ASSERT_TRUE(agent.GenerateSecuredUninstallData(kKeyGuid, key.keyData.c_str(), length)) << length;
    EXPECT_EQ(1, sent.calls);
    EXPECT_EQ(kKeyGuid, sent.keyGuid);
    EXPECT_EQ(static_cast<int>(length), sent.responseLength);
    const std::string secret = decryptSecret(key, sent.keyData);
    ASSERT_EQ(64u, secret.size()) << length;
    const std::vector<std::string> pairs = storedPairs();
    for (const std::string& pair : pairs) {
      // Ten random digits, then the response length; a 64-digit hash; a 32-digit seed.
      const std::string suffix = std::to_string(length);
      // For a length of 3 that makes 10 + 1 + 1 + 64 + 1 + 32 = 109 characters, and for 12 it is
      // 110. The two single ones are the underscores between the parts.
      ASSERT_EQ(10 + suffix.size() + 1 + 64 + 1 + 32, pair.size()) << pair;
      EXPECT_EQ(suffix, pair.substr(10, suffix.size())) << pair;
      EXPECT_EQ(std::string::npos, pair.find_first_not_of("0123456789abcdef_")) << pair;
    }
    // The hashes are worked out again from the decrypted secret, so this also proves that the
    // server was sent the very secret the stored pairs were made with.
    EXPECT_TRUE(pairsMatchSecret(key.dir, secret, length, pairs)) << length;
    EXPECT_EQ(std::wstring(kKeyGuid, kKeyGuid + strlen(kKeyGuid)), readString(kSecureKey, L"PublicKeyId"));
    EXPECT_EQ(length, readDword(kSecureKey, L"ResponseLength"));
    // Neither the secret nor a response hash reaches the log.
    EXPECT_FALSE(logHas(secret));
    // Cuts the 64 hash digits out from behind the first underscore of the first pair.
    EXPECT_FALSE(logHas(pairs[0].substr(pairs[0].find('_') + 1, 64)));
  }
}

TEST(SecureUninstall, GenerationIsNeededWhenTheKeyOrTheLengthChanged) {
  const std::wstring guid(kKeyGuid, kKeyGuid + strlen(kKeyGuid));
  // Needs a registry in which the secure-uninstall key does not exist yet; it is created only two
  // lines further down.
  EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 3));  // no key at all
  // Without a key id there is nothing to generate for, so the answer is false although nothing is
  // stored.
  EXPECT_FALSE(CDA::IsSecuredUninstallDataGenerationNeeded(nullptr, 3));
  createSecureUninstallKeys();
  EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 3));  // no length
  writeDword(kSecureKey, L"ResponseLength", 3);
  EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 3));  // no key id
  // An id that is present but empty counts the same as a missing one. The agent relies on this
  // state to mark material as not valid.
  writeString(kSecureKey, L"PublicKeyId", L"");
  EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 3));
  writeString(kSecureKey, L"PublicKeyId", guid);
  // The only combination that needs no work: the same key id and the same length. The calls that
  // follow change one of the two at a time.
  EXPECT_FALSE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 3));
  EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 4));
  EXPECT_TRUE(logHas("Secure Uninstall Challenge Response length has been changed. Current:3, New:4"));
  EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded("11111111-0000-0000-0000-000000000000", 3));
  EXPECT_TRUE(logHas("Secure Uninstall public key has been chaged."));
}

TEST(SecureUninstall, TheMaterialCountsOnlyOnceTheServerAcceptedIt) {
  createSecureUninstallKeys();
  const ServerKey key = makeServerKey();
  const std::string document = settingsWithSecureUninstall(key.keyData);
  // An older, complete generation for another key.
  writeString(kSecureKey, L"PublicKeyId", L"older-key");
  writeDword(kSecureKey, L"ResponseLength", 3);
  {
    CDA agent;
    Sent refused;
    agent.setUninstallKeySender(recorder(refused, 70019));
    // A refusal by the server does not fail the delivery. The settings count as handled, and only
    // the blank key id shows that the material still has to be made.
    ASSERT_EQ(0, deliver(agent, 51, document));
    EXPECT_EQ(1, refused.calls);
    EXPECT_TRUE(logHas("Failed to store uninstallation key"));
    // Expects an empty string and not the marker for a missing value: the id is blanked, not
    // deleted.
    EXPECT_EQ(L"", readString(kSecureKey, L"PublicKeyId"));
    EXPECT_TRUE(CDA::IsSecuredUninstallDataGenerationNeeded(kKeyGuid, 3));
  }
  std::vector<std::string> accepted;
  {
    CDA agent;
    Sent sent;
    agent.setUninstallKeySender(recorder(sent));
    ASSERT_EQ(0, deliver(agent, 51, document, "c2"));
    EXPECT_EQ(1, sent.calls);
    accepted = storedPairs();
    EXPECT_TRUE(pairsMatchSecret(key.dir, decryptSecret(key, sent.keyData), 3, accepted));
    // Delivered again unchanged: nothing is made anew.
    ASSERT_EQ(0, deliver(agent, 51, document, "c3"));
    EXPECT_EQ(1, sent.calls);
    EXPECT_EQ(accepted, storedPairs());
    // Switched off: the key id goes, so switching it on again makes new material.
    std::string off = settingsWithSecureUninstall(key.keyData, "3", "false");
    ASSERT_EQ(0, deliver(agent, 51, off, "c4"));
    EXPECT_EQ(L"", readString(kSecureKey, L"PublicKeyId"));
  }
  // Without the pair key the generation fails at its first pair.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kChallRespKey);
  CDA agent;
  Sent sent;
  agent.setUninstallKeySender(recorder(sent));
  // The pairs are stored before anything is sent, so a failure there must leave the server without
  // a message; the call count below checks that.
  EXPECT_FALSE(agent.GenerateSecuredUninstallData(kKeyGuid, key.keyData.c_str(), 3));
  EXPECT_TRUE(logHas("Failed to store challenge response pair"));
  EXPECT_EQ(0, sent.calls);
  // An unusable server key.
  createKey(kChallRespKey);
  EXPECT_FALSE(agent.GenerateSecuredUninstallData(kKeyGuid, "bm90IGEgY2VydGlmaWNhdGU=", 3));
  EXPECT_TRUE(logHas("Failed on Ferrolith - "));
  EXPECT_EQ(0, sent.calls);
}

TEST(SecureUninstall, AKillBeforeTheServerAnswersLeadsToANewSecretAtTheNextDelivery) {
  createSecureUninstallKeys();
  const ServerKey key = makeServerKey();
  // The directory is made for this test, so the marker cannot be there before the child writes it.
  const std::string marker = hvda::test::makeTempDir("kill") + "/reached";
  const pid_t child = hvda::test::startChild("deliver-and-hang", {key.keyData, marker});
  // The child writes the marker from inside its sender, so a file with content means that the
  // agent has got as far as sending.
  ASSERT_TRUE(hvda::test::eventually([&] { return !hvda::test::readFileIfAny(marker).empty(); }));
  kill(child, SIGKILL);
  // 128 plus the signal number means that the child ended by the kill. A child that returned by
  // itself would give 3.
  EXPECT_EQ(128 + SIGKILL, hvda::test::waitChild(child));
  const std::vector<std::string> killed = storedPairs();
  // Index 19 is the last of the twenty pairs. Its presence shows that the whole set was stored
  // before the send began.
  EXPECT_EQ(std::string::npos, killed[19].find("<none>"));
  // The id is still blank while the send is under way. This makes the next start treat the
  // complete-looking pairs as not valid.
  EXPECT_EQ(L"", readString(kSecureKey, L"PublicKeyId"));

  // The agent starts again; the client settings come again (their identity was
  // not saved), and the material is made and sent anew.
  CDA agent;
  Sent sent;
  agent.setUninstallKeySender(recorder(sent));
  ASSERT_EQ(0, deliver(agent, 51, settingsWithSecureUninstall(key.keyData)));
  EXPECT_EQ(1, sent.calls);
  const std::vector<std::string> fresh = storedPairs();
  // Every pair has to be new, not just some of them: the server never confirmed the first secret,
  // so no pair made from it may remain.
  for (int i = 0; i < 20; ++i) EXPECT_NE(killed[i], fresh[i]);
  EXPECT_TRUE(pairsMatchSecret(key.dir, decryptSecret(key, sent.keyData), 3, fresh));
  // Only now, after the sender returned 0, does the stored id name the key, and a further delivery
  // would find nothing to do.
  EXPECT_EQ(std::wstring(kKeyGuid, kKeyGuid + strlen(kKeyGuid)), readString(kSecureKey, L"PublicKeyId"));
}
