#include "agent/service/win_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/core/da.h"
#include "agent/service/da_service.h"
#include "comm/http/http_call_curl.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/startup.h"
#include "common/stelvane_log.h"

HINSTANCE g_hInstance = nullptr;
char g_programDirectory[260] = {};
char g_initConfigFilePath[260] = {};

namespace {

constexpr const char* kScope = "WinMain";
constexpr const wchar_t* kServiceName = L"HVDA";

// Set by the console when the debug run is to end.
HANDLE g_debugEnd = nullptr;

BOOL WINAPI debugConsoleHandler(DWORD) {
  if (g_debugEnd != nullptr) SetEvent(g_debugEnd);
  return TRUE;
}

void mirrorToTerminal(const char* line, size_t size) {
  std::fwrite(line, 1, size, stderr);
  std::fflush(stderr);
}

// Into a 260-byte ANSI buffer; false when it does not fit or convert.
bool toAnsi(const std::wstring& text, char (&buffer)[260]) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof(buffer), nullptr, nullptr);
  if (n <= 0) buffer[0] = '\0';
  return n > 0;
}

// The service verbs' log lines: "Service <what> complete!" or "FAILED!".
void logVerb(bool ok, const wchar_t* what) {
  if (ok) {
    log(kScope, LOG_INFO, L"Service %s complete!", what);
  } else {
    log(kScope, LOG_ERROR, L"Service %s FAILED!", what);
  }
}

}  // namespace

int StartUsermodeDA() {
  const char* scope = "StartUsermodeDA";
  CStelvaneLog::getInstance().setMirror(&mirrorToTerminal);
  if (g_initConfigFilePath[0] != '\0') {
    log(scope, LOG_DEBUG, L"Config.dat file found");
    VdiManager::CVdiManager vdiManager;
    if (CDA::saveConfigDatConfiguration(g_initConfigFilePath, &vdiManager, nullptr) != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"Failed to install DA");
      return -1;
    }
  } else {
    log(scope, LOG_DEBUG, L"Config.dat file not-found");
  }
  auto* agent = new CDA();
  bool noConfig = false;
  const int initResult = agent->init();
  if (initResult == da_result::kNoStoredConfig) {
    log(scope, LOG_INFO, L"No config found, starting in noConfigMode mode");
    noConfig = true;
  } else if (initResult != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Failed to init DA");
    delete agent;
    return -1;
  }
  if (agent->start(noConfig) != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Failed to start DA");
    delete agent;
    return -1;
  }
  // In place of the window's message loop: the run lasts until the console ends it.
  g_debugEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&debugConsoleHandler, TRUE);
  WaitForSingleObject(g_debugEnd, INFINITE);
  SetConsoleCtrlHandler(&debugConsoleHandler, FALSE);
  agent->stop();
  delete agent;
  CStelvaneLog::getInstance().setMirror(nullptr);
  return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  g_hInstance = instance;
  log(kScope, LOG_INFO, L"############################### Enter WinMain ###############################");
  g_logVersionInfo();

  log(kScope, LOG_DEBUG, L"Pos 10");
  WCHAR path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  const size_t cut = directory.find_last_of(L"\\/");
  if (length == 0 || length >= MAX_PATH || cut == std::wstring::npos) {
    log(kScope, LOG_ERROR, L"parseArgs failed");
    return -1;
  }
  directory.resize(cut);
  const std::wstring configPath = directory + L"/config.dat";
  if (!toAnsi(directory, g_programDirectory) || !toAnsi(configPath, g_initConfigFilePath)) {
    log(kScope, LOG_ERROR, L"parseArgs failed");
    return -1;
  }
  if (!waitForReadableFile(configPath.c_str())) g_initConfigFilePath[0] = '\0';

  log(kScope, LOG_DEBUG, L"Pos 20");
  if (g_initConfigFilePath[0] != '\0') log(kScope, LOG_DEBUG, L"Init config file found");
  log(kScope, LOG_DEBUG, L"Initiating Curl");
  if (CHTTPCall_curl::Initialize(&startup::mainProxyResolver(), 0) != 0) {
    log(kScope, LOG_ERROR, L"Failed to init curl");
    return -1;
  }
  if (CHTTPCall_curl::SetProxyMngForNewCaCertProximity(&startup::newCaCertProxyResolver()) != 0) {
    log(kScope, LOG_ERROR, L"Failed to Proxy Mng For New CaCert Proximity");
  }

  log(kScope, LOG_DEBUG, L"Switch by cmd line param...");
  const std::string argument = commandLine != nullptr ? commandLine : "";
  if (argument.empty()) {
    log(kScope, LOG_DEBUG, L"\tCmd line: No command line params");
    auto* service = new CDAService();  // lives until the process ends
    g_serviceInstance = service;
    log(kScope, LOG_DEBUG, L"%s service created", kServiceName);
    log(kScope, LOG_INFO, L"Calling %s service StartServiceMainThread method", kServiceName);
    if (!service->StartServiceMainThread()) return -1;
    log(kScope, LOG_DEBUG, L"%s service ended", kServiceName);
  } else if (argument == "install") {
    log(kScope, LOG_DEBUG, L"\tCmd line: install");
    logVerb(CWindowsService::Install(kServiceName, L"Halvorn Device Agent", L"Halvorn connection service",
                                     SERVICE_AUTO_START, nullptr, SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr, nullptr),
            L"install");
  } else if (argument == "remove") {
    log(kScope, LOG_DEBUG, L"\tCmd line: remove");
    logVerb(CWindowsService::Remove(kServiceName), L"uninstall");
  } else if (argument == "start") {
    log(kScope, LOG_DEBUG, L"\tCmd line: start");
    logVerb(CWindowsService::Start(kServiceName), L"start");
  } else if (argument == "stop") {
    log(kScope, LOG_DEBUG, L"\tCmd line: stop");
    logVerb(CWindowsService::Stop(kServiceName), L"stop");
  } else if (argument.compare(0, 5, "debug") == 0) {
    log(kScope, LOG_DEBUG, L"\tCmd line: debug");
    if (StartUsermodeDA() != 0) return -1;
  } else {
    log(kScope, LOG_DEBUG, L"\tCmd line: unhandled");
  }

  CHTTPCall_curl::Uninitialize();
  log(kScope, LOG_INFO, L"Exit WinMain");
  return 0;
}
