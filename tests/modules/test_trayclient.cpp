// The agent's wrapper against the Python tray client (tools/trayclient),
// which was written from the wire format's description alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "modules/vyx_wrapper.h"
#include "support/test_env.h"
#include "vyx_test_util.h"

// Runs the agent's wrapper in this process against a Python client in a child process and compares
// the items that cross between them as JSON text. PyTray starts the client, writes commands as
// lines into a FIFO and polls a file for the events the client reports. toJson and mapJson put the
// library's items into the client's notation, so a test can look for a whole item inside an event
// line. A test must see the client's start, by its event or by the agent's sink event, before the
// agent sends to it. The environment declared here is handed on to the client.
extern char** environ;

using Halvorn::Common::CVyxCall;
using Halvorn::Common::CVyxReply;
using Halvorn::Common::CVyxWrapper;

namespace {

// Two lower-case digits for each byte, high half first: the byte 0xe9 becomes "e9". The loop
// variable is unsigned because a negative char would give a negative index into digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

// The client's JSON form of an item: every text in hex.
std::string toJson(HVYXITEM item) {
  // Stays at this value if the type can not be read, which then leads to "null" below.
  int type = VYX_TYPE_NONE;
  VyxGetType(item, &type);
  const void* data = nullptr;
  DWORD size = 0;
  switch (type) {
    case VYX_TYPE_INT: {
      int v = 0;
      VyxGetInt(item, &v);
      return "{\"int\":" + std::to_string(v) + "}";
    }
    case VYX_TYPE_STRING: {
      const char* text = "";
      VyxGetStr(item, &text);
      return "{\"str\":\"" + hex(text) + "\"}";
    }
    case VYX_TYPE_BLOB:
      VyxGetBlob(item, &data, &size);
      // The size is passed along because a blob may hold zero bytes, which would end a plain C
      // string.
      return "{\"blob\":\"" + hex(std::string(static_cast<const char*>(data), size)) + "\"}";
    case VYX_TYPE_CARGO:
      VyxGetCargo(item, &data, &size);
      return "{\"cargo\":\"" + hex(std::string(static_cast<const char*>(data), size)) + "\"}";
    case VYX_TYPE_SYSTEMTIME: {
      SYSTEMTIME t{};
      VyxGetSystemTime(item, &t);
      // SYSTEMTIME is eight WORDs in a row from wYear on, with the day of the week between month
      // and day. Thursday, 31 December 2026 therefore starts as [2026,12,4,31.
      const WORD* w = &t.wYear;
      std::string out = "{\"time\":[";
      for (int i = 0; i < 8; ++i) out += (i ? "," : "") + std::to_string(w[i]);
      return out + "]}";
    }
    case VYX_TYPE_LIST: {
      DWORD n = 0;
      VyxGetCount(item, &n);
      std::string out = "{\"list\":[";
      for (DWORD i = 0; i < n; ++i) {
        HVYXITEM sub = nullptr;
        VyxGetAt(item, i, &sub);
        out += (i ? "," : "") + toJson(sub);
        // Each element fetched is a reference of its own and is given back once its text is made.
        VyxReleaseItem(sub);
      }
      return out + "]}";
    }
    case VYX_TYPE_MAP:
      return "map";  // built by mapJson below, which knows the keys
    default:
      return "null";
  }
}

// Writes the pairs in the order of keys. Results are compared as text, so the caller must list the
// keys in the order in which the client writes them. A map inside this map is not expanded,
// because toJson does not know its keys.
std::string mapJson(HVYXITEM map, const std::vector<std::string>& keys) {
  std::string out = "{\"map\":[";
  for (size_t i = 0; i < keys.size(); ++i) {
    HVYXITEM sub = nullptr;
    VyxGetAssoc(map, keys[i].c_str(), &sub);
    out += (i ? "," : "") + std::string("[\"") + hex(keys[i]) + "\"," + toJson(sub) + "]";
    VyxReleaseItem(sub);
  }
  return out + "]}";
}

// One tray client process, scripted over its control pipe.
class PyTray {
 public:
  explicit PyTray(const std::string& name) {
    std::string dir = hvda::test::makeTempDir("tray-" + name);
    std::string fifo = dir + "/control";
    m_events = dir + "/events";
    // Made before the client starts, since the client is given only the path.
    mkfifo(fifo.c_str(), 0600);
    std::vector<std::string> args = {"python3", HVDA_TRAYCLIENT, "--root", hvda::test::machineRoot(), "--control",
                                     fifo,      "--events",      m_events};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&m_pid, "python3", nullptr, nullptr, argv.data(), environ);
    // Opening a FIFO for writing blocks until someone opens it for reading, so the constructor
    // goes on only when the client is there. Close-on-exec keeps a client started later from
    // inheriting this end, which would hold the first client's control pipe open after it is
    // closed here.
    m_control = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~PyTray() {
    send("{\"cmd\":\"stop\"}");
    if (m_control >= 0) close(m_control);
    // Stopped, also when the test failed half-way.
    for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above gives the client about two seconds, 100 rounds of 20 ms. Had it reaped the
    // child, this call would return -1 and not 0, so no signal goes to a process id that is no
    // longer ours.
    if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      // Collects the killed child, so no zombie is left.
      waitpid(m_pid, nullptr, 0);
    }
  }
  // Adds the newline that ends a command and repeats until everything is written, since one write
  // may take only part of a long line: a megabyte blob is over two million characters in hex. An
  // error ends the loop silently, and the test notices by the event that never comes.
  void send(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (m_control >= 0 && done < text.size()) {
      ssize_t n = write(m_control, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // The first event line from `from` on that holds every one of `parts`.
  std::string waitFor(const std::vector<std::string>& parts, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // The file is read from its beginning in every round. An event that came before the call is
      // found too, and a later call with the same parts finds the same line again.
      std::string all = access(m_events.c_str(), F_OK) == 0 ? hvda::test::readFile(m_events) : "";
      size_t pos = 0;
      while (pos < all.size()) {
        size_t eol = all.find('\n', pos);
        // A last line without its newline is still being written; it is left for the next round.
        if (eol == std::string::npos) break;
        std::string line = all.substr(pos, eol - pos);
        bool all_found = true;
        for (const auto& p : parts) all_found = all_found && line.find(p) != std::string::npos;
        if (all_found) return line;
        pos = eol + 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Empty means that the time ran out, which callers test with empty().
    return std::string();
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_control = -1;
  std::string m_events;
};

using vyxtest::Agent;

// Byte i is i * 13 + 1 modulo 256, so the data begins 1, 14, 27. As 13 is odd, each run of 256
// bytes holds every value, zero included, and a cut at a zero byte or a shifted piece would show.
std::string megabyte() {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  return big;
}

TEST(TrayClient, EveryItemKindFromTheAgentToTheTray) {
  Agent agent;
  PyTray tray("a");
  tray.send("{\"cmd\":\"start\",\"sink\":\"Tray\",\"service\":\"Tray\"}");
  ASSERT_FALSE(tray.waitFor({"\"event\":\"started\""}).empty());
  SYSTEMTIME when{2026, 12, 4, 31, 23, 59, 58, 999};
  // The byte 0xe9 alone is not valid UTF-8, so this text shows that strings cross as plain bytes.
  HVYXITEM list = VyxBuildItem("[s]", "arg \xe9");
  std::string big = megabyte();
  HVYXITEM blob = VyxCreateBlob(big.data(), static_cast<DWORD>(big.size()));
  const char* format = "{s:i, s:s, s:b, s:G, s:H, s:c, s:H}";
  ASSERT_TRUE(agent.wrapper.advise("Tray", "Tray", format, "Status", -7, "Version", "1.2.3.4", "Show", 9, "LastContact",
                                   &when, "ErrorCodeArgs", list, "Time", 0x89abcdefu, 0x01234567u, "Blob", blob));
  // The same item built here, except that "Show" is 1 where 9 was sent: the letter b reduces a
  // true value to 1.
  HVYXITEM expected = VyxBuildItem(format, "Status", -7, "Version", "1.2.3.4", "Show", 1, "LastContact", &when,
                                   "ErrorCodeArgs", list, "Time", 0x89abcdefu, 0x01234567u, "Blob", blob);
  // The keys follow the order of the format, which is the order expected in the event line.
  std::string json = mapJson(expected, {"Status", "Version", "Show", "LastContact", "ErrorCodeArgs", "Time", "Blob"});
  // Longer than the usual ten seconds, because the line carries the megabyte blob in hex.
  std::string line = tray.waitFor({"\"kind\":\"advise\""}, 20);
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("\"item\":" + json), std::string::npos) << line.substr(0, 400);
  // The agent lives in the test process, so the sender the client reports must be this very
  // process.
  EXPECT_NE(line.find("\"uid\":" + std::to_string(getuid()) + ",\"pid\":" + std::to_string(getpid())),
            std::string::npos);
  // A call with a bare integer and a query the tray answers.
  HVYXITEM seven = VyxCreateInt(7);
  EXPECT_TRUE(agent.wrapper.call("Tray", "Tray", "UpdateNowStatus", seven));
  EXPECT_FALSE(tray.waitFor({"\"kind\":\"call\"", "\"name\":\"UpdateNowStatus\"", "\"item\":{\"int\":7}"}).empty());
  // list and blob went into two built items and are still released here: the letter H leaves the
  // caller's reference with the caller.
  for (HVYXITEM i : {list, blob, expected, seven}) VyxReleaseItem(i);
}

TEST(TrayClient, EveryItemKindFromTheTrayToTheAgent) {
  Agent agent;
  PyTray tray("b");
  tray.send("{\"cmd\":\"start\",\"sink\":\"Tray\",\"service\":\"Tray\"}");
  ASSERT_FALSE(tray.waitFor({"\"event\":\"started\""}).empty());
  std::string big = megabyte();
  // Written exactly as toJson and mapJson would write it, so it can be compared unchanged with
  // what the agent received. It includes the smallest int, an empty string and a list of mixed
  // kinds.
  std::string item =
      "{\"map\":[[\"" + hex("ServerName") + "\",{\"str\":\"" + hex("server \xe9") + "\"}],[\"" + hex("n") +
      "\",{\"int\":-2147483648}],[\"" + hex("t") + "\",{\"time\":[2027,1,5,15,10,0,0,1]}],[\"" + hex("NewTime") +
      "\",{\"cargo\":\"" + hex(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)) + "\"}],[\"" + hex("l") +
      "\",{\"list\":[{\"str\":\"\"},{\"int\":1}]}],[\"" + hex("b") + "\",{\"blob\":\"" + hex(big) + "\"}]]}";
  tray.send("{\"cmd\":\"call\",\"peer\":\"DA\",\"service\":\"DA\",\"name\":\"ChangeUpgradeTime\",\"item\":" + item +
            "}");
  HVYXITEM got = nullptr;
  ASSERT_EQ(agent.pop(&got), VYX_POP_CALL);
  CVyxCall call(got);
  EXPECT_EQ(call.name, "ChangeUpgradeTime");
  EXPECT_EQ(mapJson(call.arg, {"ServerName", "n", "t", "NewTime", "l", "b"}), item);
  DWORD uid = 0, pid = 0;
  EXPECT_EQ(VyxGetSender(got, &uid, &pid), 0);
  // The sender is the client process itself, not a value taken from the message.
  EXPECT_EQ(pid, static_cast<DWORD>(tray.pid()));
  VyxReleaseItem(got);
}

TEST(TrayClient, QueriesRepliesAndAForgedReply) {
  Agent agent;
  PyTray tray("c");
  // The tray starts after the agent: its announcement raises the agent's sink event.
  tray.send("{\"cmd\":\"start\",\"sink\":\"Tray\",\"service\":\"Tray\"}");
  // This takes the place of waiting for the "started" event.
  EXPECT_EQ(WaitForSingleObject(agent.wrapper.sinkEvent(), 10000), WAIT_OBJECT_0);
  tray.send("{\"cmd\":\"answer\",\"name\":\"AcceptCertificate\",\"item\":{\"map\":[[\"" + hex("Accept") +
            "\",{\"str\":\"" + hex("1") + "\"}]]}}");
  // The client must have its answer ready before the query goes out.
  ASSERT_FALSE(tray.waitFor({"\"event\":\"answering\""}).empty());
  HVYXITEM cookie = agent.wrapper.query("Tray", "Tray", "AcceptCertificate", "{s:s, s:s}", "Fingerprint", "aa:bb",
                                        "DistinguishedName", "server");
  ASSERT_NE(cookie, nullptr);
  HVYXITEM got = nullptr;
  ASSERT_EQ(agent.pop(&got), VYX_POP_REPLY);
  {
    CVyxReply reply(got);
    EXPECT_EQ(VyxIsMatch(reply.cookie, cookie), 1);
    EXPECT_EQ(Halvorn::Common::assocText(reply.arg, "Accept"), "1");
    DWORD uid = 0, pid = 0;
    EXPECT_EQ(VyxGetSender(got, &uid, &pid), 0);
    EXPECT_EQ(pid, static_cast<DWORD>(tray.pid()));
  }
  VyxReleaseItem(got);

  // A second client forges a reply: it arrives, and its sender is not the tray.
  PyTray forger("d");
  // The forger gets the number of the genuine cookie, so its reply has the same name, cookie and
  // content as the real one. Only the sender's process id tells them apart.
  int value = 0;
  VyxGetInt(cookie, &value);
  forger.send("{\"cmd\":\"reply\",\"peer\":\"DA\",\"service\":\"DA\",\"proc\":{\"str\":\"" + hex("AcceptCertificate") +
              "\"},\"cookie\":{\"int\":" + std::to_string(value) + "},\"item\":{\"map\":[[\"" + hex("Accept") +
              "\",{\"str\":\"" + hex("1") + "\"}]]}}");
  ASSERT_EQ(agent.pop(&got), VYX_POP_REPLY);
  DWORD uid = 0, pid = 0;
  EXPECT_EQ(VyxGetSender(got, &uid, &pid), 0);
  EXPECT_EQ(pid, static_cast<DWORD>(forger.pid()));
  EXPECT_NE(pid, static_cast<DWORD>(tray.pid()));
  VyxReleaseItem(got);

  // And the agent answers a query of the tray.
  tray.send(
      "{\"cmd\":\"query\",\"peer\":\"DA\",\"service\":\"DA\",\"name\":\"QueryUpdateNow\",\"cookie\":77,"
      "\"item\":{\"map\":[]}}");
  ASSERT_EQ(agent.pop(&got), VYX_POP_QUERY);
  Halvorn::Common::CVyxQuery q(got);
  EXPECT_EQ(q.name, "QueryUpdateNow");
  // q holds the source, service and cookie of the query, so the wrapper knows where to answer; the
  // client must see its own 77 again.
  EXPECT_TRUE(agent.wrapper.reply(q, "{s:s, s:i, s:i}", "ID", "DA", "Status", 1, "Detailed", 1));
  // Only the first pair of the map is searched for, so the text stops before the list of pairs is
  // closed.
  EXPECT_FALSE(tray.waitFor({"\"kind\":\"reply\"", "\"cookie\":{\"int\":77}",
                             "\"item\":{\"map\":[[\"" + hex("ID") + "\",{\"str\":\"" + hex("DA") + "\"}]"})
                   .empty());
  VyxReleaseItem(got);
  VyxReleaseItem(cookie);
}

}  // namespace
