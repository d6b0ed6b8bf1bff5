// The log-schema synchronisation's local decisions: the schema folder, the
// versions of schema files, the newest one of a folder, and whether a check
// thread is needed at start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "agent/config/server_list.h"
#include "agent/agent_test_support.h"
#include "agent/core/da.h"
#include "agent/core/log_schema.h"
#include "common/stelvane_log.h"
#include "comm/http/http_call_curl.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/protocol_fakes.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/xml_node.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "support/test_env.h"
#include "support/test_peers.h"

struct CDATestAccess {
  static bool highest(CDA& a, const std::wstring& folder, std::wstring& name, DWORD& version) {
    return a.findHighestSchemaInDir(folder, name, version);
  }
  static void checkState(CDA& a) { a.checkStateSchemaOnServer(); }
  static HANDLE thread(CDA& a) { return a.m_checkSchemaThread; }
  static bool synchronised(CDA& a) { return a.m_schemaOnServer; }
  static void stop(CDA& a) { a.stopCheckSchemaOnServerThread(); }
  static void start(CDA& a) { a.startCheckSchemaOnServerThread(); }
  static CRITICAL_SECTION& protocolLock(CDA& a) { return a.m_protocolLock; }
  // The main thread's side: a protocol and the connected flag, set under the protocol's lock.
  static void connect(CDA& a, CDAProtocol* protocol, bool connected) {
    a.m_protocol = protocol;
    a.m_connected = connected;
  }
  static HANDLE schemaExistsEvent(CDA& a) { return a.m_schemaExistsEvent; }
  static void handleSchemaExists(CDA& a) { a.handleSchemaOnServerExist(); }
  static DWORD pending(CDA& a) { return a.m_pendingSchemaVersion.load(); }
};

// Two agent minutes pass in a fifth of a second here.
const int g_scaled = setenv("HVDA_TIME_SCALE", "600", 1);

namespace {

using agenttest::logHas;

std::wstring wide(const std::string& text) { return hvda::platform::fromUtf8(text); }

TEST(LogSchemaFolder, OnlyAFinalBinIsReplaced) {
  const struct {
    const wchar_t* program;
    const wchar_t* schemas;
  } cases[] = {{L"/opt/guardline/bin", L"/opt/guardline/Conf"},
               {L"/opt/guardline/bin/", L"/opt/guardline/Conf"},
               {L"C:\\Program Files\\Halvorn\\bin", L"C:\\Program Files\\Halvorn\\Conf"},
               {L"/opt/bin/guardline", L"/opt/bin/guardline"},
               {L"/opt/cabinet/bin", L"/opt/cabinet/Conf"},
               {L"/opt/cabinet", L"/opt/cabinet"},
               {L"/opt/binaries", L"/opt/binaries"},
               {L"/opt/Bin", L"/opt/Bin"},
               {L"bin", L"Conf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.program));
    EXPECT_EQ(g_schemaFolderOf(c.program), c.schemas);
  }
}

TEST(LogSchemaFile, VersionIsTheSecondDottedPart) {
  const struct {
    const wchar_t* name;
    bool parsed;
    DWORD version;
  } cases[] = {{L"DaLog.12.SHA256.xml", true, 12}, {L"DaLog..3.SHA256", true, 3}, {L".DaLog.7.SHA256", true, 7},
               {L"SHA256", true, 0},              {L"DaLog.x12.SHA256", true, 0}, {L"DaLog.12abc.SHA256", true, 12},
               {L".", false, 0},                  {L"..", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.name));
    DWORD version = 99;
    EXPECT_EQ(g_parseSchemaVersion(c.name, version), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(version, c.version);
    }
  }
}

class LogSchemaAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::mirrorLog();
    agent = std::make_unique<CDA>();
  }
  void TearDown() override {
    CDATestAccess::stop(*agent);
    agent.reset();
  }
  // The default op group with the given message types.
  void serverList(const std::vector<std::string>& types) {
    std::string ops;
    for (const auto& type : types)
      ops += "<op type=\"" + type + "\" proto=\"HTTP\" port=\"1\" authenticationType=\"NONE\" path=\"/\"></op>";
    CXMLNode node;
    ASSERT_EQ(0, node.parse(("<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>false</authenticateEndpoints>"
                             "</operationMode><opGroups><opGroup name=\"default\">" + ops +
                             "</opGroup></opGroups><servers><server addr=\"127.0.0.1\" dn=\"a\" opGroup=\"default\">"
                             "<group name=\"g\"></group></server></servers>")
                                .c_str()));
    CServerList list;
    ASSERT_EQ(0, list.init(&node, true));
    agent->getDAConfig()->setServerList(list, L"1", L"11111111-2222-3333-4444-555555555555", L"2");
  }
  std::unique_ptr<CDA> agent;
};

TEST_F(LogSchemaAgent, TheHighestSignedSchemaWinsWhateverTheOrder) {
  const std::string folder = hvda::test::makeTempDir("schemas");
  for (const char* name : {"DaLog.12.SHA256.xml", "DaLog.3.SHA256.xml", "DaLog.40.xml", "SHA256", "DaLog.5.sha256"})
    hvda::test::writeFile(folder + "/" + name, "<schema/>");
  std::wstring name;
  DWORD version = 0;
  ASSERT_TRUE(CDATestAccess::highest(*agent, wide(folder), name, version));
  EXPECT_EQ(name, L"DaLog.12.SHA256.xml");
  EXPECT_EQ(version, 12u);

  const std::string unsigned_ = hvda::test::makeTempDir("unsigned");
  hvda::test::writeFile(unsigned_ + "/DaLog.40.xml", "<schema/>");
  hvda::test::writeFile(unsigned_ + "/DaLog.0.SHA256.xml", "<schema/>");
  EXPECT_FALSE(CDATestAccess::highest(*agent, wide(unsigned_), name, version)) << "version 0 never counts";
  EXPECT_FALSE(CDATestAccess::highest(*agent, wide(folder + "/missing"), name, version));
  EXPECT_TRUE(logHas("SyncSchemaWithServer: Target FindFirstFile not found in path"));
  EXPECT_FALSE(CDATestAccess::highest(*agent, std::wstring(258, L'a'), name, version));
  EXPECT_TRUE(logHas("SyncSchemaWithServer: Directory path is too long."));
}

TEST_F(LogSchemaAgent, NoThreadWhenTheServerCannotTakeSchemasOrHoldsTheNewest) {
  hvda::test::writeFile(hvda::test::programDir() + "/DaLog.12.SHA256.xml", "<schema/>");
  const struct {
    std::vector<std::string> types;
    DWORD stored;
    bool thread;
    const char* line;
  } cases[] = {{{"CHECK_LOG_SCHEMA"}, 0, false, "SyncSchemaWithServer: set schema is not supported by server"},
               {{"UPLOAD_LOG_SCHEMA"}, 0, false, "SyncSchemaWithServer: set schema is not supported by server"},
               {{"CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA"}, 12, false,
                "SyncSchemaWithServer: latest schema on client supported by server"},
               {{"CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA"}, 3, true, "SyncSchemaWithServer: Thread created,id:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    agenttest::clearLog();
    SetUp();
    serverList(c.types);
    agent->getDAConfig()->setSchemaVersionOnServer(c.stored);
    CDATestAccess::checkState(*agent);
    EXPECT_EQ(CDATestAccess::thread(*agent) != nullptr, c.thread);
    EXPECT_EQ(CDATestAccess::synchronised(*agent), !c.thread);
    EXPECT_TRUE(logHas(c.line));
  }
  // The thread, not connected, waits for its next pass; the agent's stop ends it.
  const auto before = std::chrono::steady_clock::now();
  CDATestAccess::stop(*agent);
  EXPECT_EQ(CDATestAccess::thread(*agent), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(logHas("SyncSchemaWithServer: client not in connected state, payload will be sent later"));
  std::remove((hvda::test::programDir() + "/DaLog.12.SHA256.xml").c_str());
}

TEST_F(LogSchemaAgent, TheCheckTakesItsTurnOnTheProtocolAndHandsTheVersionToTheMainThread) {
  hvda::test::TestServer server;
  hvda::test::writeFile(server.stateDir() + "/payloads.json", R"({"schemas": []})");
  hvda::test::writeFile(hvda::test::programDir() + "/DaLog.12.SHA256.xml", "<schema v=\"12\"/>");
  static ProxyResolver* const resolver = new ProxyResolver();
  ASSERT_EQ(0, CHTTPCall_curl::Initialize(resolver, nullptr));
  prototest::FakeConfig config;
  config.currentHV = L"127.0.0.1";
  config.sendAllAs(0, false, server.httpPort(), L"/hv/");
  for (const wchar_t* type : {L"CLIENT_PAYLOAD", L"CHECK_LOG_SCHEMA", L"UPLOAD_LOG_SCHEMA"})
    config.msgConfigs[type] = config.msgConfigs[L"GET_ACTIONS"];
  config.daid.set("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  config.dsmResults[L"KLD_DSM"] = 0;
  prototest::FakeAgent state;
  CDAProtocol protocol(config, state);

  // The main thread is in an exchange: the check waits for its turn.
  CRITICAL_SECTION& lock = CDATestAccess::protocolLock(*agent);
  EnterCriticalSection(&lock);
  CDAProtocol* own = nullptr;
  CDATestAccess::connect(*agent, &protocol, true);
  CDATestAccess::start(*agent);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(server.requests().empty()) << "no request while the main thread holds the protocol";
  LeaveCriticalSection(&lock);

  // Checked, uploaded at once, checked again a pass later; then the main thread is told.
  // (Waits on the platform clock are scaled: the test waits in real time.)
  HANDLE told = CDATestAccess::schemaExistsEvent(*agent);
  ASSERT_TRUE(hvda::test::eventually([&] { return WaitForSingleObject(told, 0) == WAIT_OBJECT_0; }, 20000))
      << prototest::logText();
  EXPECT_EQ((std::vector<std::string>{"CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA", "CHECK_LOG_SCHEMA"}),
            agenttest::payloadTypes(server.stateDir()));
  EXPECT_EQ(CDATestAccess::pending(*agent), 12u);
  EXPECT_EQ(agent->getDAConfig()->getSchemaVersionOnServer(), 0u) << "only the main thread records it";
  CDATestAccess::handleSchemaExists(*agent);
  EXPECT_EQ(agent->getDAConfig()->getSchemaVersionOnServer(), 12u);
  EXPECT_TRUE(CDATestAccess::synchronised(*agent));

  EnterCriticalSection(&lock);
  CDATestAccess::connect(*agent, own, false);
  LeaveCriticalSection(&lock);
  std::remove((hvda::test::programDir() + "/DaLog.12.SHA256.xml").c_str());
}

}  // namespace
