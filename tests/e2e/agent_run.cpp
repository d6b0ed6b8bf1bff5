#include "e2e/agent_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win32.h"
#include "support/test_env.h"

extern char** environ;

namespace e2e {

std::string serverList(const std::vector<ServerEntry>& servers, int heartbeatSeconds) {
  std::string groups;
  std::string entries;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string name = i == 0 ? "default" : "g" + std::to_string(i);
    const std::string port = std::to_string(servers[i].port);
    auto op = [&](const char* type, const char* proto, const std::string& inner = "") {
      std::string text = std::string("<op type=\"") + type + "\" proto=\"" + proto + "\" port=\"" + port +
                         "\" authenticationType=\"NONE\" path=\"/hv/\"";
      return inner.empty() ? text + "/>" : text + ">" + inner + "</op>";
    };
    groups += "<opGroup name=\"" + name + "\">" + op("REGISTER_ENDPOINT", "HTTP") + op("UPDATE_REGISTER", "HTTP") +
              op("NEW_QMDOC_KEY", "HTTP") + op("SET_UNINSTALL_KEY", "ESP") + op("SYNC_REQUEST", "ESP") +
              op("HB", "ESP", "<attr name=\"HB_INTERVAL\" value=\"" + std::to_string(heartbeatSeconds) + "\"/>") +
              op("CLIENT_PAYLOAD", "ESP") + op("GET_ACTIONS", "ESP") + op("LOG_UPLOAD", "ESP") + "</opGroup>";
    entries += "<server addr=\"" + servers[i].host + "\" dn=\"CN=hv.test\" opGroup=\"" + name +
               "\" type=\"HV\"><group name=\"default\"/></server>";
  }
  return "<HVGRDNetwork><proximityTimeout>100000</proximityTimeout><operationMode><authenticateEndpoints>false"
         "</authenticateEndpoints></operationMode><opGroups>" +
         groups + "</opGroups><servers>" + entries + "</servers></HVGRDNetwork>";
}

void writeConfigDat(const std::string& network, const std::string& caCertPem) {
  hvda::test::writeFile(
      hvda::test::programDir() + "/config.dat",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DA_CONFIG><CA_CERT>" + caCertPem +
          "</CA_CERT><MACHINE_TYPE>desktop</MACHINE_TYPE>" + network +
          "<ALLOW_INVALID_CERT_DATE>0</ALLOW_INVALID_CERT_DATE><ALLOW_INVALID_SITE_NAME>0</ALLOW_INVALID_SITE_NAME>"
          "<ALLOW_NON_TRUSTED_CA>0</ALLOW_NON_TRUSTED_CA><CHECK_FOR_REVOCATION>0</CHECK_FOR_REVOCATION>"
          "<VDS_LOCATION>e2e</VDS_LOCATION></DA_CONFIG>");
}

void prepareAgentKey() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0, nullptr, 0, KEY_ALL_ACCESS,
                  nullptr, &key, nullptr);
  if (key != nullptr) RegCloseKey(key);
  // The release an installation records; the get-actions request names it.
  key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  if (key != nullptr) {
    const std::wstring release = L"e2e";
    RegSetValueExW(key, L"ReleaseName", 0, REG_SZ, reinterpret_cast<const BYTE*>(release.c_str()),
                   static_cast<DWORD>((release.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
}

AgentProcess::AgentProcess(int timeScale, const std::vector<std::string>& extraEnv, const std::string& errorsPath) {
  std::string exe = HVDA_TEST_HVDA;
  std::vector<std::string> argStrings{exe, "debug"};
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HVDA_TIME_SCALE=", 0) != 0) envStrings.emplace_back(*e);
  }
  envStrings.push_back("HVDA_TIME_SCALE=" + std::to_string(timeScale));
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errors = errorsPath.empty() ? hvda::test::machineRoot() + "/hvda.stderr" : errorsPath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (m_pid > 0 && stop() < 0) kill();
}

int AgentProcess::stop(int limitMs) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  if (!hvda::test::eventually([&] { return (done = waitpid(m_pid, &status, WNOHANG)) == m_pid; }, limitMs)) return -1;
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void AgentProcess::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

std::string agentLog() { return hvda::test::readFileIfAny(hvda::test::machineRoot() + "/Logs/hvda.log"); }

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::vector<std::string> kinds(const hvda::test::TestServer& server) {
  std::vector<std::string> result;
  for (const auto& request : server.requests()) result.push_back(request.kind);
  return result;
}

int countKind(const hvda::test::TestServer& server, const std::string& kind) {
  int n = 0;
  for (const auto& request : server.requests()) n += request.kind == kind ? 1 : 0;
  return n;
}

}  // namespace e2e
