#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "comm/messages/ohv.h"
#include "comm/messages/response_messages.h"
#include "messages_test_util.h"
#include "platform/modules.h"

namespace {

// A relay on a free loopback port: answers every POST with the bytes of the
// file "answer" (status from "status", 200 without it) and appends each
// request's path and hex body to "requests.txt".
const char kRelay[] = R"PY(
import http.server, os, sys
folder = sys.argv[1]
class Relay(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        with open(os.path.join(folder, 'requests.txt'), 'a') as f:
            f.write(self.path + ' ' + body.hex() + '\n')
        answer = open(os.path.join(folder, 'answer'), 'rb').read()
        status_file = os.path.join(folder, 'status')
        status = int(open(status_file).read()) if os.path.exists(status_file) else 200
        self.send_response(status)
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Relay)
with open(os.path.join(folder, 'port.tmp'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
server.serve_forever()
)PY";

class Relay {
 public:
  Relay() : m_folder(hvda::test::makeTempDir("relay")) {
    hvda::test::writeFile(m_folder + "/relay.py", kRelay);
    setAnswer("");
    std::string out;
    hvda::test::runCommand("python3 '" + m_folder + "/relay.py' '" + m_folder + "' >/dev/null 2>&1 & echo $!", &out);
    m_pid = std::atoi(out.c_str());
    for (int i = 0; i < 200 && !std::filesystem::exists(m_folder + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    m_port = std::atoi(hvda::test::readFile(m_folder + "/port").c_str());
    setenv("HVDA_OHV_RELAY", ("127.0.0.1:" + std::to_string(m_port)).c_str(), 1);
  }
  ~Relay() {
    unsetenv("HVDA_OHV_RELAY");
    if (m_pid > 0) kill(m_pid, SIGTERM);
  }
  void setAnswer(const std::string& bytes) { hvda::test::writeFile(m_folder + "/answer", bytes); }
  void setStatus(int status) { hvda::test::writeFile(m_folder + "/status", std::to_string(status)); }
  std::string requests() {
    std::string path = m_folder + "/requests.txt";
    return std::filesystem::exists(path) ? hvda::test::readFile(path) : std::string();
  }
  int port() const { return m_port; }

 private:
  std::string m_folder;
  pid_t m_pid = 0;
  int m_port = 0;
};

std::string hex(const std::string& bytes) { return hvda::test::hexText(bytes); }

int send(COHV& ohv, const wchar_t* type, const std::string& request, CDAMessageResponse& holder) {
  return ohv.sendMessage(type, reinterpret_cast<const BYTE*>(request.data()), static_cast<DWORD>(request.size()), holder);
}

TEST(OfflinePoint, MessageTypesMapToRelayKinds) {
  const std::pair<const wchar_t*, DWORD> kinds[] = {
      {L"SYNC_REQUEST", 1}, {L"hb", 2}, {L"HB", 2}, {L"LOG_UPLOAD", 3}, {L"SET_FDE_RECOVERY_FILE", 3},
      {L"set_uninstall_key", 4}, {L"GET_ACTIONS", 0}, {L"REGISTER_ENDPOINT", 0}, {L"", 0}};
  for (const auto& [type, kind] : kinds) EXPECT_EQ(kind, g_ohvRequestKind(type)) << type;
}

TEST(OfflinePoint, ALibraryWithoutAnExportIsRefused) {
  const std::pair<const char*, const char*> exports[] = {
      {"SendRequest", "Failed to find Send Request function in Offline Connection Point"},
      {"FreeResponse", "Failed to find Free Response function in Offline Connection Point"},
      {"DownloadFile", "Failed to find Download File function in Offline Connection Point"},
      {"DownloadPackage", "Failed to find Download Package function in Offline Connection Point"},
  };
  for (const auto& [name, line] : exports) {
    hvda::platform::setExportAbsent(L"Durnhollow.dll", name, true);
    COHV ohv;
    EXPECT_EQ(70001, ohv.loadOHV()) << name;
    EXPECT_FALSE(ohv.isLoaded());
    EXPECT_TRUE(msgtest::logged(std::string("---ERROR--- ") + line, "COHV::loadOHV")) << name;
    hvda::platform::setExportAbsent(L"Durnhollow.dll", name, false);
  }
  hvda::platform::setStandInAbsent(L"Durnhollow.dll", true);
  COHV missing;
  EXPECT_EQ(70001, missing.loadOHV());
  EXPECT_TRUE(msgtest::logged("---ERROR--- Failed to load Durnhollow.dll", "COHV::loadOHV"));
  hvda::platform::setStandInAbsent(L"Durnhollow.dll", false);
  COHV ohv;
  EXPECT_EQ(0, ohv.loadOHV());
  EXPECT_TRUE(msgtest::logged("INFO  - Loaded Offline Connection Point (OHV)", "COHV::loadOHV"));
}

TEST(OfflinePoint, RequestsReachTheRelayAndAnswersTheHolder) {
  Relay relay;
  COHV ohv;
  ASSERT_EQ(0, ohv.loadOHV());
  relay.setAnswer("<HeartbeatResponse version=\"2\" heartbeatResponse=\"1\" patVersion=\"4\" ese=\"T0hWRVNF\"/>");
  const std::string heartbeat("HB\x02\x00\x00", 5);
  CDAMessageResponse holder;
  ASSERT_EQ(0, send(ohv, L"hb", heartbeat, holder));
  auto* answer = dynamic_cast<CDAMessageHeartbeatResponse*>(holder.getResponseObject());
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(1, answer->getHeartbeatResponse());
  EXPECT_EQ("/ohv/2 " + hex(heartbeat) + "\n", relay.requests());
  std::string log = msgtest::logText();
  EXPECT_EQ(std::string::npos, log.find("T0hWRVNF"));
  EXPECT_NE(std::string::npos, log.find("Response message, from OHV:\n<HeartbeatResponse version=\"2\" "
                                        "heartbeatResponse=\"1\" patVersion=\"4\" ese=\"Not_Empty\"/>"));

  // A type the relay does not carry never reaches it.
  CDAMessageResponse refused;
  EXPECT_EQ(70001, send(ohv, L"GET_ACTIONS", "<x/>", refused));
  EXPECT_TRUE(msgtest::logged("---ERROR--- Message type not supported: GET_ACTIONS", "COHV::sendMessage"));
  std::string requests = relay.requests();
  EXPECT_EQ(1, std::count(requests.begin(), requests.end(), '\n'));

  struct Failure {
    const char* name;
    std::string answer;
    int status;
    const char* line;
  };
  const Failure failures[] = {
      {"empty answer", "", 200, "Invalid respone. Response is empty"},
      {"answer not parsed", "<HeartbeatResponse ese='U0VDUkVU'", 200,
       "Invalid response. Response (possible truncated): <HeartbeatResponse ese='Not_Empty'"},
      {"relay failure", "x", 500, "OHV returned failure when SendRequest was called. hr: 0x80004005"},
  };
  for (const Failure& f : failures) {
    relay.setAnswer(f.answer);
    relay.setStatus(f.status);
    CDAMessageResponse failed;
    EXPECT_EQ(70001, send(ohv, L"SYNC_REQUEST", "<EDE_SYNC_REQ/>", failed)) << f.name;
    EXPECT_TRUE(msgtest::logged(std::string("---ERROR--- ") + f.line, "COHV::sendMessage")) << f.name;
  }
  EXPECT_EQ(std::string::npos, msgtest::logText().find("U0VDUkVU"));
}

TEST(OfflinePoint, LocalPathsOfExternalFiles) {
  COHV ohv;
  ASSERT_EQ(0, ohv.loadOHV());
  std::filesystem::create_directories(hvda::test::machineRoot() + "/ohv/files");
  hvda::test::writeFile(hvda::test::machineRoot() + "/ohv/files/policy.bin", "x");
  std::wstring path;
  ASSERT_EQ(0, ohv.getLocalFilePath(L"policy.bin", path));
  EXPECT_EQ(std::filesystem::path(hvda::test::machineRoot() + "/ohv/files/policy.bin").wstring(), path);
  for (const wchar_t* bad : {L"missing.bin", L"../registry.db", L""}) {
    EXPECT_EQ(70001, ohv.getLocalFilePath(bad, path)) << bad;
  }
  EXPECT_TRUE(msgtest::logged("---ERROR--- OHV returned failure when getting local path of external file. hr: 0x80070002",
                              "COHV::getLocalFilePath"));
  COHV unloaded;
  EXPECT_EQ(70001, unloaded.downloadPackage(L"p.msi", L"/tmp/x"));
}

}  // namespace
