// The Vyx channel: the library's items and frames, and the wrapper over it,
// against a peer sink "Tray" in this process or in a child.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "common/blob_test_util.h"
#include "modules/vyx_wrapper.h"
#include "platform/maker/vyx_wire.h"
#include "support/test_env.h"
#include "vyx_test_util.h"

using Halvorn::Common::CVyxCall;
using Halvorn::Common::CVyxQuery;
using Halvorn::Common::CVyxReply;
using Halvorn::Common::CVyxWrapper;

namespace {

// A peer of the agent's wrapper: sink and service "Tray".
struct TrayPeer {
  // The members are set up in the order they are declared, and the order matters: the sink and the
  // service are handed events that must already exist, and the service is started on the sink.
  // Both events reset themselves when a wait takes them.
  HANDLE sinkEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE serviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HVYXSINK sink = VyxStartSink("Tray", sinkEvent);
  // Stays null when the sink did not start; the child process below tests the sink for this.
  HVYXSERVICE service = sink ? VyxStartService(sink, "Tray", serviceEvent) : nullptr;
  // Takes things down in reverse, service before sink, and closes the events last because both may
  // signal them until they are stopped.
  ~TrayPeer() {
    VyxStopService(service);
    VyxStopSink(sink);
    CloseHandle(sinkEvent);
    CloseHandle(serviceEvent);
  }
  // The next queued item, waiting up to five seconds for it.
  int pop(HVYXITEM* item) {
    for (int i = 0; i < 500; ++i) {
      // Looks in the queue before waiting, so an item whose signal was already taken is still
      // found.
      int kind = VyxPopCall(service, item);
      if (kind != VYX_POP_NONE) return kind;
      // At most 10 ms in each of 500 rounds, so a signal that was missed costs little time.
      WaitForSingleObject(serviceEvent, 10);
    }
    return VYX_POP_NONE;
  }
};

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor opened for reading
// the directory is counted too, so the number is meant for comparing with another call and not as
// an exact total.
int openDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

using vyxtest::Agent;

TEST(VyxWrapper, EdgeCases) {
  blobtest::enableLog();
  // An ASSERT that fails inside a lambda leaves only that lambda, so the cases after it still run.
  // Cases that use the channel create their own peer and agent, which are gone again before the
  // next case takes the same names.
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"start before init",
       [] {
         CVyxWrapper w("DA", "DA");
         EXPECT_FALSE(w.start());
         EXPECT_FALSE(w.isStarted());
         EXPECT_TRUE(blobtest::logged("Can not start() without init() first", "Halvorn::Common::CVyxWrapper::start"));
         // No socket file was made either, so the refused start left nothing that a peer could
         // connect to.
         EXPECT_EQ(access((hvda::test::machineRoot() + "/run/vyx/DA.sock").c_str(), F_OK), -1);
         EXPECT_FALSE(w.assertConnected());
         EXPECT_TRUE(
             blobtest::logged("Not initialized. Call init() first", "Halvorn::Common::CVyxWrapper::assertConnected"));
       }},
      {"cookies: tick count plus one, then plus two",
       [] {
         TrayPeer tray;
         // The two tick counts enclose the construction of the agent, where the first cookie gets
         // its base. With a base of 5000 the cookies are 5001 and 5002.
         DWORD before = GetTickCount();
         Agent agent;
         DWORD after = GetTickCount();
         HVYXITEM first = agent.wrapper.query("Tray", "Tray", "AcceptCertificate", "{s:s}", "Fingerprint", "ab");
         HVYXITEM second = agent.wrapper.query("Tray", "Tray", "AcceptCertificate", "{s:s}", "Fingerprint", "cd");
         int a = 0, b = 0;
         ASSERT_EQ(VyxGetInt(first, &a), 0);
         ASSERT_EQ(VyxGetInt(second, &b), 0);
         // Subtracting one gives the base back, which must lie between the two readings.
         EXPECT_GE(static_cast<DWORD>(a) - 1, before);
         EXPECT_LE(static_cast<DWORD>(a) - 1, after);
         EXPECT_EQ(static_cast<DWORD>(b), static_cast<DWORD>(a) + 1);
         // The peer sees the same cookies, with where to answer.
         for (int expected : {a, b}) {
           HVYXITEM got = nullptr;
           ASSERT_EQ(tray.pop(&got), VYX_POP_QUERY);
           CVyxQuery q(got);
           EXPECT_TRUE(q.valid);
           EXPECT_EQ(q.name, "AcceptCertificate");
           EXPECT_TRUE(Halvorn::Common::isIntMatch(expected, q.cookie));
           // The agent's own sink and service, which the peer needs for its answer.
           EXPECT_EQ(q.source, "DA");
           EXPECT_EQ(q.service, "DA");
           VyxReleaseItem(got);
         }
         VyxReleaseItem(first);
         VyxReleaseItem(second);
       }},
      {"a bare send is logged, never sent, and fails",
       [] {
         TrayPeer tray;
         Agent agent;
         HVYXITEM item = VyxCreateInt(1);
         // The request is refused whatever its content; the item here is a valid one.
         EXPECT_FALSE(agent.wrapper.sendRequest(Halvorn::Common::kVyxSend, "Tray", "Tray", "x", item, nullptr, nullptr,
                                                nullptr));
         VyxReleaseItem(item);
         EXPECT_NE(blobtest::logText().find("VyxSend 1 (Halvorn::Common::CVyxWrapper::sendRequest)"),
                   std::string::npos);
         HVYXITEM got = nullptr;
         EXPECT_EQ(VyxPopCall(tray.service, &got), VYX_POP_NONE);
       }},
      {"connecting to the peer twice closes the first connection",
       [] {
         TrayPeer tray;
         Agent agent;
         EXPECT_TRUE(agent.wrapper.connectPeer("Tray"));
         // Looked up between the two calls, so the message found later must come from the second
         // one.
         EXPECT_EQ(blobtest::logText().find("Closing previous peer connection"), std::string::npos);
         EXPECT_TRUE(agent.wrapper.connectPeer("Tray"));
         EXPECT_TRUE(blobtest::logged("Closing previous peer connection", "Halvorn::Common::CVyxWrapper::connectPeer"));
         // Closing the old connection must not take the new one with it.
         EXPECT_TRUE(agent.wrapper.isPeerAlive());
       }},
      {"a bare string read as a call",
       [] {
         HVYXITEM item = VyxCreateStr("UpgradeNow");
         CVyxCall call(item);
         EXPECT_EQ(call.name, "UpgradeNow");
         // A bare string has no place for an argument, so the whole text becomes the name and arg
         // stays null.
         EXPECT_EQ(call.arg, nullptr);
         VyxReleaseItem(item);
       }},
      {"the copy limits: 255 characters of a string, 255 bytes of a blob",
       [] {
         std::string text(300, 'x');
         // The letters repeat every 26 places, so a copy that began at the wrong place would
         // differ, not only one of the wrong length.
         for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
         HVYXITEM str = VyxCreateStr(text.c_str());
         HVYXITEM blob = VyxCreateBlob(text.data(), static_cast<DWORD>(text.size()));
         // Exactly at the limit: 255 characters must come through whole, while the 300 above are
         // cut to 255.
         HVYXITEM exact = VyxCreateStr(text.substr(0, 255).c_str());
         HVYXITEM number = VyxCreateInt(5);
         std::string out;
         EXPECT_TRUE(Halvorn::Common::itemText(str, out));
         EXPECT_EQ(out, text.substr(0, 255));
         EXPECT_TRUE(Halvorn::Common::itemText(blob, out));
         EXPECT_EQ(out, text.substr(0, 255));
         EXPECT_TRUE(Halvorn::Common::itemText(exact, out));
         EXPECT_EQ(out, text.substr(0, 255));
         // A number is not turned into text; the call reports failure.
         EXPECT_FALSE(Halvorn::Common::itemText(number, out));
         for (HVYXITEM i : {str, blob, exact, number}) VyxReleaseItem(i);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(VyxWrapper, EveryItemKindAndLetterCrossesTheChannel) {
  TrayPeer tray;
  Agent agent;
  SYSTEMTIME when{2026, 12, 4, 31, 23, 59, 58, 999};
  HVYXITEM nested = VyxBuildItem("[s]", "argument");
  std::string big(1 << 20, '\0');
  // Byte i is i * 7 + 3 modulo 256. As 7 is odd, all byte values occur, zero included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  HVYXITEM blob = VyxCreateBlob(big.data(), static_cast<DWORD>(big.size()));
  // Arguments follow the letters of the format. Most letters take one, but c takes two 32-bit
  // halves, so "Time" is followed by two numbers.
  ASSERT_TRUE(agent.wrapper.advise("Tray", "Tray", "{s:i, s:s, s:b, s:G, s:H, s:c, s:H, s:i}", "Status", -7, "Version",
                                   "1.2.3.4", "Show", 5, "LastContact", &when, "ErrorCodeArgs", nested, "Time",
                                   0x89abcdefu, 0x01234567u, "Blob", blob, "Last", 2147483647));
  HVYXITEM got = nullptr;
  ASSERT_EQ(tray.pop(&got), VYX_POP_CALL);
  HVYXITEM arg = nullptr;
  // What arrives is a map describing the call; the item that was advised sits under "arg".
  ASSERT_EQ(VyxGetAssoc(got, "arg", &arg), 0);
  // "Show" was sent as 5 and is expected as 1, the form in which the letter b stores a true value.
  HVYXITEM expected = VyxBuildItem("{s:i, s:s, s:b, s:G, s:H, s:c, s:H, s:i}", "Status", -7, "Version", "1.2.3.4",
                                   "Show", 1, "LastContact", &when, "ErrorCodeArgs", nested, "Time", 0x89abcdefu,
                                   0x01234567u, "Blob", blob, "Last", 2147483647);
  EXPECT_EQ(VyxIsMatch(arg, expected), 1) << Halvorn::Common::printableText(arg);
  HVYXITEM cargo = nullptr;
  ASSERT_EQ(VyxGetAssoc(arg, "Time", &cargo), 0);
  const void* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(VyxGetCargo(cargo, &data, &size), 0);
  ASSERT_EQ(size, 8u);
  unsigned long long seconds = 0;
  std::memcpy(&seconds, data, 8);
  // The low half comes first: 0x89abcdef and 0x01234567 lie in memory as the little-endian 64-bit
  // number 0x0123456789abcdef.
  EXPECT_EQ(seconds, 0x0123456789abcdefULL);
  DWORD uid = 99, pid = 0;
  EXPECT_EQ(VyxGetSender(got, &uid, &pid), 0);
  EXPECT_EQ(uid, static_cast<DWORD>(getuid()));
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  // arg and cargo are released as well as got, since VyxGetAssoc hands out a reference of its own
  // each time.
  for (HVYXITEM i : {nested, blob, got, arg, expected, cargo}) VyxReleaseItem(i);

  // Formats that are no formats build nothing.
  EXPECT_EQ(VyxBuildItem("{s:x}", "k", 1), nullptr);
  // The four formats fail in different ways: an unknown letter, a brace left open, a letter after
  // the closed list, and a null pointer for a string.
  EXPECT_EQ(VyxBuildItem("{s:i", "k", 1), nullptr);
  EXPECT_EQ(VyxBuildItem("[s] i", "a", 1), nullptr);
  EXPECT_EQ(VyxBuildItem("{s:s}", "k", nullptr), nullptr);
}

TEST(VyxWrapper, QueryAndReply) {
  TrayPeer tray;
  Agent agent;
  HVYXITEM cookie = agent.wrapper.query("Tray", "Tray", "AcceptCertificate", "{s:s, s:s}", "Fingerprint", "00:11",
                                        "DistinguishedName", "server.example");
  ASSERT_NE(cookie, nullptr);
  HVYXITEM got = nullptr;
  ASSERT_EQ(tray.pop(&got), VYX_POP_QUERY);
  CVyxQuery q(got);
  EXPECT_EQ(Halvorn::Common::assocText(q.arg, "Fingerprint"), "00:11");
  EXPECT_EQ(Halvorn::Common::assocTextW(q.arg, "DistinguishedName"), L"server.example");
  // The tray answers where the query says.
  HVYXCONN back = VyxOpenConnection(q.source.c_str());
  ASSERT_NE(back, nullptr);
  // Both names come from the query itself, so the peer needs no knowledge of who asked.
  HVYXSERVICE service = VyxOpenService(back, q.service.c_str());
  HVYXITEM answer = VyxBuildItem("{s:s}", "Accept", "1");
  // The name and cookie of the query go back unchanged; the cookie is what lets the agent match
  // the answer to its question.
  EXPECT_EQ(VyxReply(service, 0, q.proc, q.cookie, answer), 1);
  // The service was opened on the connection, so it is closed first.
  VyxCloseService(service);
  VyxCloseConnection(back);
  HVYXITEM reply = nullptr;
  ASSERT_EQ(agent.pop(&reply), VYX_POP_REPLY);
  CVyxReply r(reply);
  EXPECT_EQ(VyxIsMatch(r.cookie, cookie), 1);
  EXPECT_EQ(Halvorn::Common::assocText(r.arg, "Accept"), "1");
  // And a query the agent received is answered through the wrapper.
  HVYXCONN to = VyxOpenConnection("DA");
  HVYXSERVICE da = VyxOpenService(to, "DA");
  HVYXITEM name = VyxCreateStr("QueryUpdateNow");
  HVYXITEM trayCookie = VyxCreateInt(41);
  HVYXITEM none = VyxCreateMap();
  // tray.service is passed as the place to answer, which is how the agent's reply finds its way
  // back to this peer.
  EXPECT_EQ(VyxQuery(da, 0, name, none, tray.service, trayCookie), 1);
  VyxCloseService(da);
  VyxCloseConnection(to);
  HVYXITEM incoming = nullptr;
  ASSERT_EQ(agent.pop(&incoming), VYX_POP_QUERY);
  CVyxQuery fromTray(incoming);
  CVyxQuery copy;
  // The reply is made through an assigned copy, which shows that assignment carries over all that
  // an answer needs.
  copy = fromTray;
  EXPECT_TRUE(agent.wrapper.reply(copy, "{s:s, s:i, s:i}", "ID", "DA", "Status", 1, "Detailed", 1));
  HVYXITEM answered = nullptr;
  ASSERT_EQ(tray.pop(&answered), VYX_POP_REPLY);
  CVyxReply toTray(answered);
  // The peer's own cookie, 41, has to return with the reply.
  EXPECT_TRUE(Halvorn::Common::isIntMatch(41, toTray.cookie));
  EXPECT_EQ(Halvorn::Common::assocText(toTray.arg, "ID"), "DA");
  for (HVYXITEM i : {cookie, got, answer, reply, name, trayCookie, none, incoming, answered}) VyxReleaseItem(i);
}

TEST(VyxWrapper, QueriesFromTwoThreadsNeverShareACookie) {
  TrayPeer tray;
  Agent agent;
  // One vector for each thread, so recording needs no lock; the wrapper's cookie counter is what
  // the threads compete for.
  std::vector<int> cookies[2];
  auto send = [&](int t) {
    for (int i = 0; i < 10000; ++i) {
      HVYXITEM c = agent.wrapper.query("Tray", "Tray", "Q", "i", i);
      int v = 0;
      // A query that failed is not recorded, so the total checked at the end also shows that none
      // failed.
      if (c && VyxGetInt(c, &v) == 0) cookies[t].push_back(v);
      VyxReleaseItem(c);
      // Nobody else reads the peer's queue, so each thread empties it every 500 queries to keep it
      // from growing through the whole run.
      if (i % 500 == 0) {
        HVYXITEM drained = nullptr;
        while (VyxPopCall(tray.service, &drained) != VYX_POP_NONE) VyxReleaseItem(drained);
      }
    }
  };
  std::thread a(send, 0), b(send, 1);
  a.join();
  b.join();
  std::set<int> distinct(cookies[0].begin(), cookies[0].end());
  distinct.insert(cookies[1].begin(), cookies[1].end());
  // The sum shows that all 2 * 10000 queries got a cookie. The size of the set then shows that no
  // two were equal, since a set keeps a repeated value once.
  EXPECT_EQ(cookies[0].size() + cookies[1].size(), 20000u);
  EXPECT_EQ(distinct.size(), 20000u);
}

// The body of a child process that the next test starts by this name. It holds a running peer
// until it is killed, and exits with 2 if the sink could not be started.
HVDA_TEST_CHILD(trayPeer) {
  TrayPeer tray;
  if (tray.sink == nullptr) return 2;
  // pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

TEST(VyxWrapper, APeerStartingLaterAndAKilledPeer) {
  Agent agent;
  // Taken after the agent is up, so its own descriptors are in both counts and only those of peer
  // connections can make a difference.
  int before = openDescriptors();
  // Nobody listens yet, so the first attempt fails; the same call succeeds once the child has
  // started.
  EXPECT_FALSE(agent.wrapper.connectPeer("Tray"));
  pid_t child = hvda::test::startChild("trayPeer");
  // The starting peer announces itself: the agent's sink event fires.
  EXPECT_EQ(WaitForSingleObject(agent.wrapper.sinkEvent(), 10000), WAIT_OBJECT_0);
  // The wait takes the notify event first, then the sink's, then the service's.
  SetEvent(agent.wrapper.serviceEvent());
  // Set after the service's event, yet reported first: the waits return index 0 and then 2. Index
  // 1, the sink's, is skipped because the wait on the sink event above already took that signal.
  SetEvent(agent.wrapper.notifyEvent());
  EXPECT_EQ(agent.wrapper.wait(), WAIT_OBJECT_0);
  EXPECT_EQ(agent.wrapper.wait(), WAIT_OBJECT_0 + 2);
  EXPECT_TRUE(agent.wrapper.connectPeer("Tray"));
  EXPECT_TRUE(agent.wrapper.isPeerAlive());
  // SIGKILL runs no destructor, so the peer can neither stop its sink nor remove its socket file.
  kill(child, SIGKILL);
  // Once the child is collected its sockets are closed, so the checks that follow do not race with
  // its end.
  hvda::test::waitChild(child);
  EXPECT_FALSE(agent.wrapper.isPeerAlive());
  EXPECT_FALSE(agent.wrapper.call("Tray", "Tray", "UpdateNowStatus", nullptr));
  // The connection to the dead peer has been closed and the failed attempts left nothing open.
  EXPECT_EQ(openDescriptors(), before);
  // The dead peer's socket is cleared by the next one of the same name.
  TrayPeer again;
  // The name can be used again although its last owner never gave it up.
  EXPECT_NE(again.sink, nullptr);
}

// Frames sent by hand: what is malformed is dropped, the channel goes on.
TEST(VyxChannel, MalformedFramesAreDroppedAndTheChannelGoesOn) {
  blobtest::enableLog();
  Agent agent;  // its wrapper hands the library's traces to the log
  TrayPeer tray;
  HVYXITEM name = VyxCreateStr("UpgradeNow");
  HVYXITEM item = VyxBuildItem("{s:i}", "n", 1);
  std::string good = hvda::platform::vyx::encodeFrame(4, "Tray", "DA", "", name, nullptr, item);
  std::string bad = good;
  // The first four bytes of a frame are its length, so index 4 is the first byte of the body. The
  // length stays right, and the reader can step over the frame to the next one.
  bad[4] = 'X';                 // no magic
  std::string trailing = good;  // a byte after the last item
  // Raises the length by one for the byte appended below. The frame is then complete as far as its
  // length says, and only the decoding of its content can find the extra byte.
  trailing[0] = static_cast<char>(trailing[0] + 1);
  trailing += '\0';
  // Well formed, but addressed to a service that the sink does not have. It has to be dropped at a
  // later step than the two before it.
  std::string unknown = hvda::platform::vyx::encodeFrame(4, "Nobody", "DA", "", name, nullptr, item);
  HVYXCONN connection = VyxOpenConnection("Tray");
  ASSERT_NE(connection, nullptr);
  DWORD uid = 99;
  // Asks for the user at the other end of the connection, which is this process too.
  EXPECT_EQ(VyxGetConnectionUid(connection, &uid), 0);
  EXPECT_EQ(uid, static_cast<DWORD>(getuid()));
  VyxCloseConnection(connection);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = hvda::test::machineRoot() + "/run/vyx/Tray.sock";
  std::memcpy(address.sun_path, path.data(), path.size());
  // A plain socket is used because the frames have to reach the sink exactly as they were put
  // together here.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The good frame comes last, so its arrival shows that the three before it neither closed the
  // connection nor lost the place where the next frame begins.
  std::string all = bad + trailing + unknown + good;
  ASSERT_EQ(send(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  // What has been sent is still delivered after the close, so the peer can read it in its own
  // time.
  close(fd);
  HVYXITEM got = nullptr;
  ASSERT_EQ(tray.pop(&got), VYX_POP_CALL);
  CVyxCall call(got);
  EXPECT_EQ(call.name, "UpgradeNow");
  HVYXITEM more = nullptr;
  // No waiting is needed: the other frames came earlier in the same stream and were dealt with
  // before the good one arrived.
  EXPECT_EQ(VyxPopCall(tray.service, &more), VYX_POP_NONE);
  for (HVYXITEM i : {name, item, got}) VyxReleaseItem(i);
  std::string log = blobtest::logText();
  EXPECT_NE(log.find("Vyx: malformed frame dropped (Vyx)"), std::string::npos);
  EXPECT_NE(log.find("Vyx: frame for unknown service Nobody dropped (Vyx)"), std::string::npos);
}

TEST(VyxChannel, EveryCutOfAValidFrameIsRefused) {
  SYSTEMTIME when{2027, 1, 5, 15, 10, 0, 0, 0};
  HVYXITEM name = VyxCreateStr("TellimoResponse");
  HVYXITEM cookie = VyxCreateInt(7);
  // Holds strings, a time, a cargo, a list and a nested map, so that cuts fall inside many kinds
  // of value and at more than one depth.
  HVYXITEM item =
      VyxBuildItem("{s:s, s:G, s:c, s:[s], s:{s:i}}", "a", "text", "b", &when, "c", 1u, 2u, "d", "x", "e", "f", 3);
  std::string frame = hvda::platform::vyx::encodeFrame(5, "DA", "Tray", "Tray", name, cookie, item);
  // decodeFrame takes the body alone, so the four bytes of length are skipped here and taken off
  // the size below.
  const auto* body = reinterpret_cast<const uint8_t*>(frame.data() + 4);
  size_t size = frame.size() - 4;
  {
    hvda::platform::vyx::Frame whole;
    // The uncut body must decode first; otherwise the refusals in the loop could have another
    // cause than the cut.
    ASSERT_TRUE(hvda::platform::vyx::decodeFrame(body, size, &whole));
    EXPECT_EQ(VyxIsMatch(whole.item, item), 1);
  }
  // Runs from an empty body up to one that lacks just its last byte. The full size is left out,
  // since that frame is valid.
  for (size_t cut = 0; cut < size; ++cut) {
    hvda::platform::vyx::Frame part;
    // Prints the length of the cut on failure, which points to the field whose end was not
    // checked.
    EXPECT_FALSE(hvda::platform::vyx::decodeFrame(body, cut, &part)) << cut;
  }
  for (HVYXITEM i : {name, cookie, item}) VyxReleaseItem(i);
}

}  // namespace
