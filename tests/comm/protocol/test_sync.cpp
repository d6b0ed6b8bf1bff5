// The synchronisation, the heartbeat and the delivery of a synchronisation
// answer's policies, over the scripted transport; policy downloads checked with
// signatures made by the openssl command line.
#include <gtest/gtest.h>

#include <string>

#include "comm/messages/response_messages.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/policy.h"
#include "common/agent_helpers.h"
#include "common/win_helpers.h"
#include "fakes/fake_comm.h"
#include "protocol_fakes.h"
#include "support/signed_qmdoc.h"
#include "support/test_env.h"
#include "sync_fakes.h"

using prototest::FakePolicyHost;
using prototest::logged;

namespace {

std::string b64(const std::string& bytes) { return g_encodeBase64(bytes); }

// A synchronisation answer with the given file elements.
std::string syncAnswer(const std::string& files, int pat = 9, const char* result = "0") {
  // The ese, clientKey and inline values travel as base64. The group g1 and the lbt of 3 come back
  // in the checks on the services, and of the two callbacks the one named default supplies the
  // peer's default ESE.
  return std::string("<EDE_SYNC_RESP version=\"2\" resultCode=\"") + result + "\"><config patVersion=\"" +
         std::to_string(pat) +
         "\"><loadBalance group=\"g1\" method=\"RANDOM\" lbt=\"3\"/><callBacks>"
         "<callback name=\"default\" ese=\"" + b64("ese-default") + "\" clientKey=\"" + b64("key-default") +
         "\"/><callback name=\"upload\" ese=\"" + b64("ese-log") + "\" clientKey=\"" + b64("key-log") +
         "\"/></callBacks><files>" + files + "</files></config></EDE_SYNC_RESP>";
}

// With empty content the inline attribute is left out altogether, so the element names a policy
// version without bringing its text. The attribute values are not escaped.
std::string file(int type, const char* id, const char* pac, const char* modDate, const std::string& content) {
  return "<file type=\"" + std::to_string(type) + "\" id=\"" + id + "\" pac=\"" + pac + "\" modDate=\"" + modDate +
         "\"" + (content.empty() ? std::string() : " inline=\"" + b64(content) + "\"") + "/>";
}

// Sets the protocol up with one policy host besides the services' own. As the services and the
// host are declared before the protocol, they are still alive when it is destroyed.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetFakes();
    config.sendAllAs(0);
    config.daid.set("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    protocol.setSyncServices(&services);
    services.hosts = {&module};
  }
  void answer(const std::string& body) { hvda::fakes::setHttpReplies({{0, 25, false, 200, body}}); }

  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  prototest::FakeSyncServices services;
  // The module supports type 7 and already holds the policy "old" with pac 1 and date d0. The
  // tests build on both: an answer must contain type 7, and an item equal to "old" counts as
  // known.
  FakePolicyHost module{L"AM_DSM", L"<files><file type=\"7\"/></files>",
                        L"<files><file type=\"7\" pac=\"1\" id=\"old\" modDate=\"d0\"/></files>"};
  CDAProtocol protocol{config, agent};
};

// removeKnownPolicy50 works on the parsed tree, so it removes each element of type 50, whether
// closed by a tag of its own or by itself, and is not misled by similar text inside another
// attribute.
TEST(KnownPolicies, TheType50ElementIsRemovedFromTheParsedDocument) {
  struct Case {
    const char* name;
    std::wstring known;
    std::wstring expected;
  };
  // The expected texts are the tree written out again: line breaks between the elements go, and
  // escaped quotes stay escaped. Text that cannot be parsed comes back as it was.
  const Case cases[] = {
      {"50 before 51", L"<files><file type=\"50\" pac=\"1\" id=\"a\" modDate=\"x\"></file><file type=\"51\" pac=\"2\" id=\"b\" modDate=\"y\"/></files>",
       L"<files><file type=\"51\" pac=\"2\" id=\"b\" modDate=\"y\"/></files>"},
      // A text search stopped at the first element and needed a closing tag.
      {"two self-closed 50s", L"<files><file type=\"50\" id=\"a\"/><file type=\"7\" id=\"c\"/><file type=\"50\" id=\"b\"/></files>",
       L"<files><file type=\"7\" id=\"c\"/></files>"},
      // The attribute text inside another attribute's value is no type.
      {"50 only in a value", L"<files><file type=\"7\" id=\"type=&quot;50&quot;\"/></files>",
       L"<files><file type=\"7\" id=\"type=&quot;50&quot;\"/></files>"},
      {"no 50", L"<files><file type=\"7\" id=\"c\"/></files>", L"<files><file type=\"7\" id=\"c\"/></files>"},
      {"laid out on lines", L"<files>\n  <file type=\"50\" id=\"a\"/>\n  <file type=\"7\" id=\"c\"/>\n</files>",
       L"<files><file type=\"7\" id=\"c\"/></files>"},
      {"not XML", L"type=\"50\" <file", L"type=\"50\" <file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, removeKnownPolicy50(c.known));
  }
}

TEST_F(Sync, TheAnswersPoliciesReachTheHandlersAndTheWholeSetIsEnforced) {
  // Gives the type 51 item a receiver. The services' own host takes it, while the type 7 items go
  // to the module.
  services.own.supported = L"<files><file type=\"51\"/></files>";
  // Four items for four paths: "old" equals the known version, "new" with pac 2 brings its
  // content, "new" with pac 3 has none of its own, and the last belongs to the other host.
  answer(syncAnswer(file(7, "old", "1", "d0", "") + file(7, "new", "2", "d1", "policy-seven") +
                    file(7, "new", "3", "d1", "") + file(51, "ccs", "1", "d2", "ccs-content")));
  // An answer that brought something new ends in 70015, not in 0. The cases of the next test show
  // its neighbours: 70016 for nothing new and 70017 for an old PAT.
  ASSERT_EQ(70015, protocol.sendSynchronization(0x4, false));
  EXPECT_EQ(DA_STATE_SYNC, protocol.getState());

  // The known version is not delivered; the one with another pac takes the
  // earlier item's content without a download.
  ASSERT_EQ(2u, module.deliveries.size());
  EXPECT_EQ(L"alice", module.deliveries[0].user);
  // The element handed to the module no longer has the inline attribute; the decoded content
  // travels beside it.
  EXPECT_EQ(L"<file type=\"7\" pac=\"2\" id=\"new\" modDate=\"d1\"/>", module.deliveries[0].file);
  EXPECT_EQ("policy-seven", module.deliveries[0].content);
  EXPECT_EQ("policy-seven", module.deliveries[1].content);
  // The set is enforced in one call and is complete: it also names "old", which was not delivered
  // again, because a module given just the changes could not tell that the old policy still
  // applies. The type 51 item is not part of the module's set.
  ASSERT_EQ(1u, module.enforcements.size());
  EXPECT_EQ(L"alice|<files><file type=\"7\" pac=\"1\" id=\"old\" modDate=\"d0\"/>"
            L"<file type=\"7\" pac=\"2\" id=\"new\" modDate=\"d1\"/><file type=\"7\" pac=\"3\" id=\"new\" modDate=\"d1\"/></files>",
            module.enforcements[0]);
  // The module saw the flag up during the exchange, and the global is down again once the send has
  // returned. Left up, it would carry over into later calls.
  EXPECT_TRUE(module.sawCcsFlag);
  EXPECT_FALSE(g_listStoredCcs);
  ASSERT_EQ(1u, services.own.deliveries.size());
  EXPECT_EQ("ccs-content", services.own.deliveries[0].content);

  // One sync request went out, no download; the answer was applied.
  ASSERT_EQ(1u, hvda::fakes::sentRequests().size());
  // The stored version takes on the 9 that syncAnswer gives by default, with a single write of the
  // configuration.
  EXPECT_EQ(9, config.patVersion);
  EXPECT_EQ(1, config.writes);
  EXPECT_EQ(L"g1", services.lbGroup);
  EXPECT_EQ(3, services.lbt);
  // The value is compared after decoding, so the peer holds the raw bytes and not the base64 text
  // of the answer.
  EXPECT_EQ("ese-default", prototest::bytesOf(protocol.getPeer().getDefaultEse()));
}

TEST_F(Sync, AnswersThatChangeNothingOrFail) {
  // storedPat is put into the configuration before the send; writes and deliveries are counted
  // afterwards and are zero in each case here.
  struct Case {
    const char* name;
    std::string answer;
    INT64 storedPat;
    int result;
    int writes;
    size_t deliveries;
  };
  const std::string known = file(7, "old", "1", "d0", "");
  // The result code 100 wins even though the answer has a higher version and a new policy with
  // content. The second case matches both the stored version 4 and the known policy. In the third
  // the module supports type 7 but the answer holds type 8 alone, which fails the whole answer
  // before anything is delivered.
  const Case cases[] = {
      {"old PAT on the server", syncAnswer(file(7, "new", "2", "d1", "x"), 9, "100"), 0, 70017, 0, 0},
      {"same PAT, nothing new", syncAnswer(known, 4), 4, 70016, 0, 0},
      {"a supported type missing", syncAnswer(file(8, "n", "1", "d", "x")), 0, 70001, 0, 0},
      {"error answer", "<ErrorResponse errorId=\"72001\" errorString=\"no\"/>", 0, 70001, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves the whole loop, so the version, the counters and the agent's code are set
    // back before each send.
    config.patVersion = c.storedPat;
    config.writes = 0;
    module.deliveries.clear();
    agent.code = 0;
    answer(c.answer);
    EXPECT_EQ(c.result, protocol.sendSynchronization(0, false));
    EXPECT_EQ(c.writes, config.writes);
    EXPECT_EQ(c.deliveries, module.deliveries.size());
    // An error answer to a synchronisation leaves the agent's code alone, unlike a refused
    // registration, which sets one in the end-to-end tests.
    EXPECT_EQ(0u, agent.code);
  }
  EXPECT_TRUE(logged("---ERROR--- Unexpected response message to Sync", "CDAProtocol::handleResponse"));
}

TEST_F(Sync, RefreshForTheLocalSystemUserWhoIsLoggedOnSendsNothing) {
  services.uniqueName = L"ntlocal";
  // The refresh returns success at once for this user name, so a caller cannot tell from the
  // result that no request was made.
  EXPECT_EQ(0, protocol.sendSynchronization(0, true));
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
}

TEST_F(Sync, HeartbeatAnswers) {
  // pushTimestamp is what the services hold afterwards, with -1 meaning that the answer's value
  // was not taken over.
  struct Case {
    const char* name;
    std::string answer;
    int kldCheck;
    int result;
    INT64 pushTimestamp;
    DWORD pendingReasons;
  };
  const std::string ese = b64("hb-ese");
  // The heartbeat carries identifiers as GUIDs and dates as numbers.
  module.known = L"<files><file type=\"7\" pac=\"1\" id=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\" modDate=\"1700\">"
                 L"<users><user id=\"1a1b2c3d-4e5f-6789-abcd-ef0123456789\"/></users></file>"
                 L"<file type=\"50\" pac=\"1\" id=\"2a1b2c3d-4e5f-6789-abcd-ef0123456789\" modDate=\"1\"/></files>";
  // A heartbeatResponse of 1 turns the result into 70014. An empty ESE fails the answer before its
  // timestamp is stored, so 79 never arrives. In the last case 70025 takes the place of 70014, yet
  // the timestamp 80 is kept.
  const Case cases[] = {
      {"nothing to do", "<HeartbeatResponse version=\"2\" heartbeatResponse=\"0\" patVersion=\"3\" ese=\"" + ese +
                            "\" pushTimestamp=\"77\"/>", 0, 0, 77, 0},
      {"sync needed", "<HeartbeatResponse version=\"2\" heartbeatResponse=\"1\" patVersion=\"3\" ese=\"" + ese +
                          "\" pushTimestamp=\"78\"/>", 0, 70014, 78, 0},
      {"no ESE", "<HeartbeatResponse version=\"2\" heartbeatResponse=\"0\" patVersion=\"3\" ese=\"\" pushTimestamp=\"79\"/>",
       0, 70001, -1, 0},
      // The module fails and the KLD server is found down: the sync reason is
      // added even though the server asked for a sync.
      {"KLD server down", "<HeartbeatResponse version=\"2\" heartbeatResponse=\"1\" patVersion=\"3\" ese=\"" + ese +
                              "\" pushTimestamp=\"80\"/>", kKldServerDown, 70025, 80, kSyncReasonKldServerDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the pass before, which the count of exactly one at the end of the
    // loop depends on.
    hvda::fakes::resetFakes();
    // Set again in each pass, so a server found down in one case does not count as down in the
    // next.
    services.kldUp = true;
    services.kldCheck = c.kldCheck;
    // The module fails just in the case where the server check also reports the server down,
    // because that case needs both together.
    module.knownResult = c.kldCheck == kKldServerDown ? 70001 : 0;
    services.pushTimestamp = -1;
    services.pendingReasons = 0;
    answer(c.answer);
    EXPECT_EQ(c.result, protocol.sendHeartbeat());
    EXPECT_EQ(DA_STATE_HEARTBEAT, protocol.getState());
    EXPECT_EQ(c.pushTimestamp, services.pushTimestamp);
    EXPECT_EQ(c.pendingReasons, services.pendingReasons);
    ASSERT_EQ(1u, hvda::fakes::sentRequests().size());
  }
}

// The agent's temporary files in the system's temporary folder.
size_t tempFiles() {
  wchar_t folder[MAX_PATH];
  // The folder comes back with a closing backslash, so the pattern can be appended directly. The
  // callers compare counts from before and after, so files left there by earlier runs do no harm
  // as long as none come or go in between.
  if (GetTempPathW(MAX_PATH, folder) == 0) return 0;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((std::wstring(folder) + L"ep_*").c_str(), &found);
  // Finding no match also ends here, so an empty folder counts as 0, the same as a failed search.
  if (find == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  // FindFirstFileW has already delivered the first match, so the count goes up before the next one
  // is asked for.
  do {
    ++n;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return n;
}

TEST(PolicyDownload, ASignedPolicyIsCheckedWithTheConfiguredKey) {
  const std::string content = "<policy>seven</policy>";
  const hvda::test::SignedQmdoc good = hvda::test::signedQmdoc(content);
  std::string changed = good.doc;
  // Flips one bit and keeps the length, so nothing but a check of the contents can notice it. The
  // signed document must be at least 200 bytes long, or the index would wrap around.
  changed[changed.size() - 200] ^= 0x01;
  struct Case {
    const char* name;
    std::string downloaded;
    std::string publicKey;
    bool ok;
  };
  const Case cases[] = {
      {"signed", good.doc, good.publicKey, true},
      {"a changed byte", changed, good.publicKey, false},
      // A key configured admits no unsigned document.
      {"unsigned with a key", content, good.publicKey, false},
      {"unsigned without a key", content, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvda::fakes::resetFakes();
    hvda::fakes::setHttpReplies({{0, 25, false, 200, c.downloaded}});
    const size_t before = tempFiles();
    // The id and the date contain a blank, a slash, a question mark and colons on purpose, for the
    // check of the request path below.
    CPolicy policy("a b/c?", 7, "1", "2026-01-01 10:00", CBlob(), CBlob(), nullptr, 0);
    std::wstring proxy;
    const BYTE* got = policy.getPolicy(L"hv1.example", L"hv1.example", L"https", 443, L"/policies", false, L"NONE",
                                       reinterpret_cast<const BYTE*>(c.publicKey.data()),
                                       static_cast<DWORD>(c.publicKey.size()), nullptr, proxy, nullptr);
    EXPECT_EQ(c.ok, got != nullptr);
    if (c.ok) {
      // For the signed case this also shows that the wrapping has been taken off: what is left is
      // the bare policy text, the same as for the unsigned document.
      EXPECT_EQ(content, prototest::bytesOf(policy.getContent()));
    }
    // Whatever the outcome, the temporary file is gone.
    EXPECT_EQ(before, tempFiles());
    ASSERT_EQ(1u, hvda::fakes::sentRequests().size());
    // The path is the base, the type, the id and the date, each percent-encoded by itself. In "a
    // b/c?" the blank becomes %20, the slash %2F and the question mark %3F; an unencoded slash
    // would split the id into two segments, and the question mark would start a query.
    EXPECT_EQ(L"/policies/7/a%20b%2Fc%3F/2026-01-01%2010%3A00", hvda::fakes::sentRequests()[0].path);
  }
}

TEST(PolicyDownload, HeldContentIsNeverDownloadedAndAFailedDownloadLeavesNoFile) {
  hvda::fakes::resetFakes();
  const std::string inlineContent = "inline";
  // The content is given at construction, so getPolicy can answer from it and the address passed
  // below is never used.
  CPolicy held("id", 7, "1", "d", prototest::blobOf("key"), CBlob(),
               reinterpret_cast<const BYTE*>(inlineContent.data()), static_cast<DWORD>(inlineContent.size()));
  std::wstring proxy;
  ASSERT_NE(nullptr, held.getPolicy(L"h", L"h", L"http", 80, L"/p", false, L"NONE", nullptr, 0, nullptr, proxy, nullptr));
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());

  hvda::fakes::setHttpReplies({{70001, 25, false, 500, ""}});
  const size_t before = tempFiles();
  // Built without content, so this policy has to be downloaded and meets the scripted failure.
  CPolicy missing("id", 7, "1", "d", CBlob(), CBlob(), nullptr, 0);
  EXPECT_EQ(nullptr, missing.getPolicy(L"h", L"h", L"http", 80, L"/p", false, L"NONE", nullptr, 0, nullptr, proxy, nullptr));
  EXPECT_EQ(before, tempFiles());
  EXPECT_TRUE(logged("---ERROR--- Failed to download policy", "CPolicy::getPolicy"));
}

}  // namespace
