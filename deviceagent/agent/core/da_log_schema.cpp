// Log-schema synchronisation: once per start the newest signed log schema of
// the installation is compared with the version last seen on the server; when
// they differ a thread asks the server for it every two minutes and uploads it
// until the server holds it, and the main thread then records the version.
#include <cstdlib>
#include <cstring>

#include "agent/core/da.h"
#include "agent/core/log_schema.h"
#include "comm/protocol/da_protocol.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/startup.h"
#include "common/stelvane_log.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace {

const char* const kScope = "CDA::checkSchemaOnServerThread";
const DWORD kCheckIntervalMs = 120000;
const DWORD kStopWaitMs = 30000;
const size_t kMaxFolderLength = 257;

}  // namespace

std::wstring g_getProgramFolder() {
  WCHAR path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length < MAX_PATH ? length : 0);
  const size_t cut = folder.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut);
}

std::wstring g_schemaFolderOf(const std::wstring& programFolder) {
  std::wstring folder = programFolder;
  while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const size_t cut = folder.find_last_of(L"\\/");
  const std::wstring last = cut == std::wstring::npos ? folder : folder.substr(cut + 1);
  // Only the folder's own "bin" is the installation's binaries folder; a "bin"
  // inside another name or higher up the path is not.
  if (last != L"bin") return folder;
  return folder.substr(0, folder.size() - 3) + L"Conf";
}

bool g_parseSchemaVersion(const std::wstring& name, DWORD& version) {
  if (name == L"." || name == L"..") return false;
  version = 0;
  size_t part = 0;
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find(L'.', at);
    if (dot == std::wstring::npos) dot = name.size();
    if (dot > at) {
      if (++part == 2) {
        const std::string text = hvda::platform::toUtf8(name.substr(at, dot - at));
        version = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
        return true;
      }
    }
    at = dot + 1;
  }
  return true;
}

bool CDA::findHighestSchemaInDir(const std::wstring& folder, std::wstring& name, DWORD& version) {
  const char* scope = "CDA::findHighestSchemaInDir";
  if (folder.size() > kMaxFolderLength) {
    log(scope, LOG_ERROR, L"SyncSchemaWithServer: Directory path is too long.");
    return false;
  }
  WIN32_FIND_DATAW entry{};
  HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) {
    log(scope, LOG_ERROR, L"SyncSchemaWithServer: Target FindFirstFile not found in path %s", folder.c_str());
    return false;
  }
  DWORD best = 0;
  bool found = false;
  do {
    const std::wstring file = entry.cFileName;
    if (file.find(L"SHA256") == std::wstring::npos) continue;
    DWORD fileVersion = 0;
    if (!g_parseSchemaVersion(file, fileVersion)) continue;
    if (fileVersion > best) {
      best = fileVersion;
      name = file;
      found = true;
      log(scope, LOG_DEBUG, L"SyncSchemaWithServer: highest schema version : %lu", best);
    }
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  if (found) version = best;
  return found;
}

bool CDA::checkCurrentSchemaOnClient(std::wstring& path, DWORD& version) {
  const std::wstring folder = g_schemaFolderOf(g_getProgramFolder());
  log("CDA::checkCurrentSchemaOnClient", LOG_DEBUG, L"SyncSchemaWithServer: schema dir is %s ", folder.c_str());
  std::wstring name;
  if (!findHighestSchemaInDir(folder, name, version)) return false;
  path = folder + L"\\" + name;
  log("CDA::checkCurrentSchemaOnClient", LOG_DEBUG, L"SyncSchemaWithServer: highest sign schema is %s", path.c_str());
  return true;
}

void CDA::checkStateSchemaOnServer() {
  const char* scope = "CDA::checkStateSchemaOnServer";
  CServerList& servers = m_config.getServerList();
  if (!servers.isMsgTypeSupported(L"CHECK_LOG_SCHEMA") || !servers.isMsgTypeSupported(L"UPLOAD_LOG_SCHEMA")) {
    log(scope, LOG_ERROR, L"SyncSchemaWithServer: set schema is not supported by server");
    m_schemaOnServer = true;
    return;
  }
  std::wstring path;
  DWORD version = 0;
  if (!checkCurrentSchemaOnClient(path, version)) {
    log(scope, LOG_ERROR, L"SyncSchemaWithServer: check current schema on client failed");
    m_schemaOnServer = true;
    return;
  }
  if (version == m_config.getSchemaVersionOnServer()) {
    log(scope, LOG_DEBUG, L"SyncSchemaWithServer: latest schema on client supported by server");
    m_schemaOnServer = true;
    return;
  }
  log(scope, LOG_DEBUG, L"SyncSchemaWithServer: schema version on server should be checked, thread will be opened");
  startCheckSchemaOnServerThread();
}

void CDA::startCheckSchemaOnServerThread() {
  const char* scope = "CDA::startCheckSchemaOnServerThread";
  if (m_checkSchemaThread != nullptr) {
    log(scope, LOG_DEBUG, L"SyncSchemaWithServer: HandleCheckSchemaOnServerThread is not null");
    return;
  }
  if (m_checkSchemaStopEvent == nullptr) m_checkSchemaStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  unsigned id = 0;
  if (m_checkSchemaStopEvent != nullptr) {
    ResetEvent(m_checkSchemaStopEvent);
    m_checkSchemaThread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* agent) -> unsigned {
          static_cast<CDA*>(agent)->checkSchemaOnServerThread();
          return 0;
        },
        this, 0, &id));
  }
  if (m_checkSchemaThread == nullptr) {
    log(scope, LOG_ERROR, L"SyncSchemaWithServer: Could not create HandleCheckSchemaOnServerThread");
    return;
  }
  log(scope, LOG_DEBUG, L"SyncSchemaWithServer: Thread created,id: %5x", id);
}

void CDA::stopCheckSchemaOnServerThread() {
  const char* scope = "CDA::stopCheckSchemaOnServerThread";
  if (m_checkSchemaThread == nullptr) return;
  SetEvent(m_checkSchemaStopEvent);
  if (WaitForSingleObject(m_checkSchemaThread, kStopWaitMs) != WAIT_OBJECT_0) {
    // Still inside an exchange; left running, its handle kept.
    log(scope, LOG_ERROR, L"SyncSchemaWithServer: check thread did not stop in time");
    return;
  }
  CloseHandle(m_checkSchemaThread);
  m_checkSchemaThread = nullptr;
  CloseHandle(m_checkSchemaStopEvent);
  m_checkSchemaStopEvent = nullptr;
}

void CDA::checkSchemaOnServerThread() {
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: Enter");
  std::wstring path;
  DWORD version = 0;
  CBlob schema;
  // Without the file there is nothing to upload; an empty upload would be
  // recorded as the server's copy. The check comes again at the next start.
  if (!checkCurrentSchemaOnClient(path, version)) {
    log(kScope, LOG_ERROR, L"SyncSchemaWithServer: schema file not found, check ended");
    return;
  }
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: schemaPath %s", path.c_str());
  if (schema.read(hvda::platform::nativePath(path).c_str()) != da_result::kSuccess || schema.getSize() == 0) {
    log(kScope, LOG_ERROR, L"SyncSchemaWithServer: schema file %s not read, check ended", path.c_str());
    return;
  }
  if (char* text = schema.allocBase64Buffer(); text != nullptr) {
    if (schema.toBase64(text) == da_result::kSuccess) {
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: schemaBlob %S", text);
    } else {
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: fail to getBase64");
    }
    delete[] text;
  }

  for (bool first = true;; first = false) {
    // Between passes: two minutes, or the agent's stop.
    if (!first && WaitForSingleObject(m_checkSchemaStopEvent, kCheckIntervalMs) != WAIT_TIMEOUT) {
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: agent stops, check ended");
      return;
    }
    startup::ScopedLock turn(m_protocolLock);
    CDAProtocol* protocol = getProtocol();
    if (!m_connected || protocol == nullptr) {
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: client not in connected state, payload will be sent later");
      continue;
    }
    const int result = protocol->sendGetSchemaOnServer(version);
    if (result == da_result::kSuccess) break;
    if (result == da_result::kLogSchemaNotOnServer)
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchema response: NO schema on server");
    if (protocol->sendSetSchemaOnServer(version, schema) == da_result::kSuccess)
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: SetSchema succeeded");
  }

  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: Exit ");
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchema succeeded response, schema ON server");
  m_pendingSchemaVersion = version;
  if (SetEvent(m_schemaExistsEvent)) {
    log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchema response: schema on server, event to main thread was set");
  } else {
    log(kScope, LOG_ERROR,
        L"SyncSchemaWithServer: GetSchema response: schema on server, event to main thread was NOT set. Error: %lu",
        GetLastError());
  }
}

void CDA::handleSchemaOnServerExist() {
  log("CDA::handleSchemaOnServerExist", LOG_DEBUG, L"SyncSchemaWithServer: Enter");
  m_hits.schemaExists = false;
  m_schemaOnServer = true;
  m_config.setSchemaVersionOnServer(m_pendingSchemaVersion.load());
  if (m_config.write() != da_result::kSuccess) log("CDA::handleSchemaOnServerExist", LOG_ERROR, L"Failed to save config");
}
