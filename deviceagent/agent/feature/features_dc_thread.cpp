// The agent's feature library objects and its feature data collection thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "agent/core/da.h"
#include "agent/core/log_schema.h"
#include "agent/feature/feature_api_wrapper.h"
#include "agent/feature/features_dc.h"
#include "common/registry_provider.h"
#include "common/stelvane_log.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace {

const char* const kScope = "CDA::FeaturesDCThread";
const wchar_t* const kFeature = L"FeaturesDCThread";
const char* const kScopeNames[] = {"Individual", "Group", "Global"};
const DWORD kStopWaitMs = 30000;
const int kMaxFailedWaits = 10;
const wchar_t* const kCommonFolderKey = L"SOFTWARE\\Halvorn\\Guardline\\Endpoint Common";

std::atomic<bool> g_redirectStderr{true};

// printf into a growing buffer; false when the format cannot be used.
bool formatNarrow(const char* format, va_list args, std::string& text) {
  if (format == nullptr) return false;
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return false;
  text.assign(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return true;
}

int levelOfSeverity(int severity) {
  switch (severity) {
    case 5000:
    case 10000:
      return LOG_TRACE;
    case 20000:
      return LOG_INFO;
    case 30000:
      return LOG_WARNING;
    case 40000:
      return LOG_ERROR;
    default:
      return LOG_DEBUG;
  }
}

void onFeatureEvent(void* context, const wchar_t* component, const wchar_t* feature, int level, const wchar_t* name,
                    const wchar_t* text) {
  static_cast<CDA*>(context)->logFeatureEvent(component, feature, level, name, text);
}

std::wstring wide(const std::string& text) { return hvda::platform::fromUtf8(text); }

bool stopSignalled(HANDLE stop) { return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

}  // namespace

std::string FeaturesDCEntry::toString() const {
  std::string text = "Name {" + reference + "}, FileName {" + info.fileName + "}, URL {" + info.downloadUrl + "}";
  for (const auto& [name, value] : info.attributes) text += ", " + name + " {" + value + "}";
  return text + "}";
}

bool parseDottedVersion(const std::string& text, unsigned long parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return i > 0;
    unsigned long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned long>(text[at] - '0');
      ++at;
    }
    parts[i] = value;
    if (at >= text.size()) return true;
    ++at;  // the separator, whatever it is
  }
  return true;
}

int compareDottedVersions(const unsigned long a[4], const unsigned long b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

// Logs "prefix" and the formatted text, or the failure text when the format
// cannot be used.
void logFormatted(const char* scope, int level, const wchar_t* prefix, const wchar_t* failure, const char* format,
                  va_list args) {
  std::string text;
  if (!formatNarrow(format, args, text)) {
    log(scope, level, failure);
    return;
  }
  log(scope, level, L"%s%s", prefix, wide(text).c_str());
}

void featureLogCallback(int severity, const char*, const char*, const char* function, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(function != nullptr ? function : "WendrakeAPI", levelOfSeverity(severity), L"    WendrakeAPI: ",
               L"    WendrakeAPI: Failed to format log line", format, args);
  va_end(args);
}

void zorqLogFunc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted("zorqLogFunc", LOG_TRACE, L"zorq ", L"  zorqLogFunc - failed to format log string", format, args);
  va_end(args);
}

void setTdErrorLogRedirectsStderr(bool redirect) { g_redirectStderr = redirect; }

void g_InitTdErrorLogs() {
  const char* scope = "g_InitTdErrorLogs";
  CoreCommon::RegistryProvider::CRegistryProvider registry;
  std::wstring folder =
      registry.readString(CoreCommon::RegistryProvider::LocalMachine, kCommonFolderKey, L"Location").value_or(L"");
  if (folder.empty()) {
    // The common folder's standard place under the 32-bit program files.
    PWSTR programFiles = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &programFiles)) &&
        programFiles != nullptr)
      folder = std::wstring(programFiles) + L"\\Halvorn\\Guardline\\Endpoint Common";
    if (programFiles != nullptr) CoTaskMemFree(programFiles);
  }
  const std::wstring errorLog = folder + L"\\Logs\\hvdatderror.log";
  log(scope, LOG_DEBUG, L"zorq logs opened to \"%s\"", errorLog.c_str());

  if (g_redirectStderr) {
    const std::string stderrPath = hvda::platform::nativePath(errorLog + L"stderr.log");
    const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      std::fflush(stderr);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }

  HMODULE zorq = LoadLibraryW(L"zorq.dll");
  if (zorq == nullptr) return;
  typedef int (*SetCallback)(void (*)(const char*, ...));
  if (auto setCallback = reinterpret_cast<SetCallback>(GetProcAddress(zorq, "tderror_SetCb")); setCallback != nullptr)
    setCallback(zorqLogFunc);
  FreeLibrary(zorq);
}

std::shared_ptr<Wendrake::FeatureApiWrapper> GetWendrakeWrapperSafe() {
  try {
    return std::make_shared<Wendrake::FeatureApiWrapper>();
  } catch (const std::exception& e) {
    log("GetWendrakeWrapperSafe", LOG_ERROR, L"Failed to load wendrake.dll %S", e.what());
    return nullptr;
  }
}

void CDA::createFeatureObjects() {
  m_faw = GetWendrakeWrapperSafe();
  try {
    m_zorqUpgradeability = std::make_shared<ZorqAdaptor>(L"Corvane Upgradeability");
  } catch (const std::exception& e) {
    log("CDA::CDA", LOG_ERROR, L"CDA::CDA: Failed to load Upgradeability ZorqAdaptor. err: %S", e.what());
  }
  try {
    m_zorqTest = std::make_shared<ZorqAdaptor>(L"Corvane Test");
  } catch (const std::exception& e) {
    log("CDA::CDA", LOG_ERROR, L"CDA::CDA: Failed to load Corvane Test ZorqAdaptor. err: %S", e.what());
  }
}

void CDA::releaseFeatureObjects() {
  stopFeaturesDCThread();
  if (m_featuresDCThread == nullptr && m_featuresDCStopEvent != nullptr) {
    CloseHandle(m_featuresDCStopEvent);
    m_featuresDCStopEvent = nullptr;
  }
  if (m_faw != nullptr) m_faw->setLogEvent(nullptr, nullptr);
}

void CDA::initFeatures() {
  if (m_faw == nullptr) return;
  m_faw->SetLogger(featureLogCallback);
  m_faw->setLogEvent(this, onFeatureEvent);
  const struct {
    const wchar_t* name;
    const wchar_t* description;
  } switches[] = {{L"ProxyResolvingLogicFix", L"Fix for Proxy name resolving algorithm"},
                  {L"Upgradeability", L"Upgrades without restart"},
                  {L"FeaturesDCThread", L"Quarnet features updater"},
                  {L"sendFeatureTelemetry", L"Send features telemetry to the cloud"},
                  {L"CloudServer", L"POC for CloudServer"},
                  {L"AsyncIPC", L"DA Async IPC calls to KLD"}};
  for (const auto& s : switches) m_faw->registerFeature(s.name, s.description);
  ReadAndUpdateFeatureDefaults();
}

bool CDA::ReadAndUpdateFeatureDefaults() {
  const char* scope = "CDA::ReadAndUpdateFeatureDefaults";
  const std::wstring path = g_getProgramFolder() + L"\\FeaturesDefault.xml";
  if (m_faw == nullptr || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  CBlob file;
  if (file.read(hvda::platform::nativePath(path).c_str()) != 0) {
    log(scope, LOG_ERROR, L"Failed to open features config");
    return false;
  }
  if (file.getSize() == 0) return false;
  const std::string text(reinterpret_cast<const char*>(file.getData()), file.getSize());
  const int result = m_faw->setDefaultPolicy(text.c_str());
  if (result != 0) {
    log(scope, LOG_ERROR, L"CDA::ReadAndUpdateFeatureDefaults - SetDefaultPolicy failed %d", result);
    return false;
  }
  return true;
}

void CDA::startFeaturesDCThread() {
  const char* scope = "CDA::startFeaturesDCThread";
  if (m_featuresDCStopEvent == nullptr) {
    m_featuresDCStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_featuresDCStopEvent == nullptr) {
      log(scope, LOG_ERROR, L"FeaturesDCThread: Could not create stop event. errno =0x%x ", GetLastError());
      return;
    }
    log(scope, LOG_DEBUG, L"FeaturesDCThread: event handle=%p", m_featuresDCStopEvent);
  }
  if (m_featuresDCThread == nullptr) {
    unsigned id = 0;
    m_featuresDCThread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* agent) -> unsigned {
          static_cast<CDA*>(agent)->FeaturesDCThread();
          return 0;
        },
        this, 0, &id));
    if (m_featuresDCThread == nullptr) {
      const DWORD error = GetLastError();
      log(scope, LOG_ERROR, L"FeaturesDCThread: Could not create thread. errno =0x%x(%d) ", error,
          static_cast<int>(error));
    } else {
      log(scope, LOG_DEBUG, L"FeaturesDCThread: Thread created,id: %5x", id);
    }
  }
  log(scope, LOG_DEBUG, L"FeaturesDCThread: thread handle=%p", m_featuresDCThread);
}

void CDA::stopFeaturesDCThread() {
  const char* scope = "CDA::stopFeaturesDCThread";
  if (m_featuresDCThread == nullptr) return;
  if (!SetEvent(m_featuresDCStopEvent)) {
    log(scope, LOG_ERROR, L"FeaturesDCThread: Failed signal to stop. Error: %lu", GetLastError());
  } else {
    log(scope, LOG_DEBUG, L"FeaturesDCThread: Sent event stop event");
  }
  if (WaitForSingleObject(m_featuresDCThread, kStopWaitMs) != WAIT_OBJECT_0) {
    // Left running; its handle is kept so that no second thread is started.
    log(scope, LOG_ERROR, L"FeaturesDCThread: WaitForSingleObject for FeaturesDCThread to exit - timeout");
    return;
  }
  CloseHandle(m_featuresDCThread);
  m_featuresDCThread = nullptr;
  log(scope, LOG_DEBUG, L"FeaturesDCThread: detected exit");
}

bool CDA::CheckUrlInfo(FeaturesDCEntry& entry) {
  const char* scope = "CDA::CheckUrlInfo";
  entry.looked = true;
  if (m_zorqUpgradeability == nullptr) return false;
  ZorqFileInfo info;
  if (!m_zorqUpgradeability->getFileInfo(kFeaturesDCClientId, entry.reference, info)) return false;
  entry.info = info;
  entry.found = true;
  auto applied = m_featureScopes.find(entry.scope);
  if (applied == m_featureScopes.end() || applied->second.empty()) {
    log(scope, LOG_DEBUG, L"CheckUrlInfo: no curr version found - need to update %S", entry.toString().c_str());
    return true;
  }
  auto version = info.attributes.find("Version");
  if (version == info.attributes.end() || version->second.empty()) return false;
  unsigned long current[4], offered[4];
  const bool currentParsed = parseDottedVersion(hvda::platform::toUtf8(applied->second), current);
  const bool offeredParsed = parseDottedVersion(version->second, offered);
  if (!currentParsed && offeredParsed) return true;
  if (currentParsed && offeredParsed && compareDottedVersions(offered, current) > 0) {
    log(scope, LOG_DEBUG, L"CheckUrlInfo: newer version found - need to update %S", entry.toString().c_str());
    return true;
  }
  return false;
}

bool CDA::handleDcUrl(FeaturesDCEntry& entry, bool clean, const std::wstring& folder) {
  const char* scope = "CDA::handleDcUrl";
  if (!entry.found) return true;
  if (m_zorqUpgradeability == nullptr) return false;
  if (!m_zorqUpgradeability->getFileBody(entry.info, folder, entry.content)) {
    log(scope, LOG_ERROR, L"handleDcUrl: getFileBody(%S) failed", entry.toString().c_str());
    return false;
  }
  log(scope, LOG_DEBUG, L"handleDcUrl: File %S - Content %S", entry.info.fileName.c_str(), entry.content.c_str());
  if (m_faw == nullptr) {
    log(scope, LOG_ERROR, L"handleDcUrl: m_faw is not initialized (%S)", entry.toString().c_str());
    return false;
  }
  const wchar_t* mode = clean ? L"clean" : L"append";
  const int result = m_faw->setQuarnetPolicy(entry.content.c_str(), clean ? "clean" : "append");
  if (result != 0) {
    log(scope, LOG_ERROR, L"handleDcUrl: SetQuarnetPolicy(%s) failed %d for %S", mode, result,
        entry.content.c_str());
    return false;
  }
  auto version = entry.info.attributes.find("Version");
  m_featureScopes[entry.scope] = version != entry.info.attributes.end() ? wide(version->second) : std::wstring();
  return true;
}

bool CDA::FeaturesDCCycle(int& lastEnabled) {
  m_faw->updateFeatureParameters(kFeature);
  const int enabled = m_faw->isFeatureEnabled(kFeature) != 0 ? 1 : 0;
  if (lastEnabled < 0) {
    m_faw->addFeatureEvent(kFeature, L"State",
                           enabled ? L"DC thread started, feature Enabled" : L"DC thread started, feature Disabled");
  } else if (enabled != lastEnabled) {
    m_faw->addFeatureEvent(kFeature, L"State", enabled ? L"DC feature Enabled" : L"DC feature Disabled");
  }
  lastEnabled = enabled;
  if (!enabled) return true;

  std::wstring timeout;
  if (m_faw->getFeatureParameter(L"DA", kFeature, L"Timeout", timeout) == 0 && !timeout.empty()) {
    wchar_t* end = nullptr;
    const long long minutes = std::wcstoll(timeout.c_str(), &end, 0);
    // Minutes beyond what a wait can hold wait as long as a wait can.
    if (minutes > 0) m_featuresDCInterval = static_cast<DWORD>(std::min<long long>(minutes * 60000LL, 0xFFFFFFFELL));
  }
  std::vector<FeaturesDCEntry> entries;
  for (const char* name : kScopeNames) {
    std::string value;
    if (m_faw->getDCThreadParameter(name, value) == 0 && !value.empty()) {
      log(kScope, LOG_DEBUG, L"files added %S", value.c_str());
      entries.push_back(FeaturesDCEntry{value, wide(name), {}, {}, false, false});
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!CheckUrlInfo(entries[i])) {
      if (stopSignalled(m_featuresDCStopEvent)) return false;
      continue;
    }
    if (stopSignalled(m_featuresDCStopEvent)) return false;
    const std::wstring folder = getMSILogFolderPath() + L"\\" + L"PatchStorageTemp";
    for (size_t j = 0; j < entries.size(); ++j) {
      // A clean application drops what the others gave: each entry not yet
      // looked up is looked up first, so that it is applied again too.
      if (!entries[j].looked) CheckUrlInfo(entries[j]);
      log(kScope, LOG_DEBUG, L"going to update %S ", entries[j].toString().c_str());
      handleDcUrl(entries[j], j == 0, folder);
      if (stopSignalled(m_featuresDCStopEvent)) return false;
    }
    break;
  }
  return true;
}

void CDA::FeaturesDCThread() {
  log(kScope, LOG_DEBUG, L"FeaturesDCThread: Entering loop");
  if (m_faw == nullptr) return;
  g_InitTdErrorLogs();
  int lastEnabled = -1;
  int failedWaits = 0;
  for (;;) {
    if (!FeaturesDCCycle(lastEnabled)) {
      log(kScope, LOG_DEBUG, L"FeaturesDCThread: Received stop event");
      return;
    }
    log(kScope, LOG_DEBUG, L"FeaturesDCThread: Start sleep");
    const DWORD waited = WaitForSingleObject(m_featuresDCStopEvent, m_featuresDCInterval);
    if (waited == WAIT_OBJECT_0) {
      log(kScope, LOG_DEBUG, L"FeaturesDCThread: Received stop event");
      return;
    }
    if (waited == WAIT_TIMEOUT) {
      failedWaits = 0;
      continue;
    }
    log(kScope, LOG_ERROR, L"FeaturesDCThread: Last error: %lu", GetLastError());
    if (++failedWaits >= kMaxFailedWaits) {
      log(kScope, LOG_ERROR, L"FeaturesDCThread: 10 sequential wait errors - end thread");
      return;
    }
  }
}
