#include "comm/messages/ohv.h"

#include <atomic>
#include <new>
#include <vector>

#include "comm/messages/message.h"
#include "comm/messages/secret_mask.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/serialized_message.h"
#include "common/stelvane_log.h"

namespace {


// Resolved once for the process.
std::atomic<OHVSendRequestFn> g_sendRequest{nullptr};
std::atomic<OHVFreeResponseFn> g_freeResponse{nullptr};
std::atomic<OHVDownloadFileFn> g_downloadFile{nullptr};
std::atomic<OHVDownloadPackageFn> g_downloadPackage{nullptr};

struct KindOf {
  const wchar_t* type;
  DWORD kind;
};

const KindOf kKinds[] = {
    {L"SYNC_REQUEST", OHV_KIND_SYNC},           {L"HB", OHV_KIND_HEARTBEAT},
    {L"LOG_UPLOAD", OHV_KIND_UPLOAD},           {L"SET_FDE_RECOVERY_FILE", OHV_KIND_UPLOAD},
    {L"SET_UNINSTALL_KEY", OHV_KIND_UNINSTALL_KEY},
};

template <typename Fn>
Fn resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

DWORD g_ohvRequestKind(const wchar_t* messageType) {
  if (messageType == nullptr) return 0;
  for (const KindOf& entry : kKinds) {
    if (_wcsicmp(entry.type, messageType) == 0) return entry.kind;
  }
  return 0;
}

COHV::COHV() : m_module(nullptr) {}

COHV::~COHV() {
  if (m_module != nullptr) FreeLibrary(m_module);
}

int COHV::loadOHV() {
  static const char kScope[] = "COHV::loadOHV";
  log(kScope, LOG_DEBUG, L"Startup: Going to load Offline Connection Point (OHV)");
  if (m_module != nullptr) return 0;
  HMODULE module = LoadLibraryW(L"Durnhollow.dll");
  if (module == nullptr) {
    log(kScope, LOG_ERROR, L"Failed to load Durnhollow.dll");
    return da_result::kGeneralFailure;
  }
  auto send = resolve<OHVSendRequestFn>(module, "SendRequest");
  auto release = send != nullptr ? resolve<OHVFreeResponseFn>(module, "FreeResponse") : nullptr;
  auto file = release != nullptr ? resolve<OHVDownloadFileFn>(module, "DownloadFile") : nullptr;
  auto package = file != nullptr ? resolve<OHVDownloadPackageFn>(module, "DownloadPackage") : nullptr;
  const wchar_t* missing = send == nullptr      ? L"Failed to find Send Request function in Offline Connection Point"
                           : release == nullptr ? L"Failed to find Free Response function in Offline Connection Point"
                           : file == nullptr    ? L"Failed to find Download File function in Offline Connection Point"
                           : package == nullptr
                               ? L"Failed to find Download Package function in Offline Connection Point"
                               : nullptr;
  if (missing != nullptr) {
    log(kScope, LOG_ERROR, L"%s", missing);
    FreeLibrary(module);
    return da_result::kGeneralFailure;
  }
  g_sendRequest = send;
  g_freeResponse = release;
  g_downloadFile = file;
  g_downloadPackage = package;
  m_module = module;
  log(kScope, LOG_INFO, L"Loaded Offline Connection Point (OHV)");
  return 0;
}

int COHV::sendMessage(const wchar_t* messageType, const BYTE* request, DWORD length, CDAMessageResponse& response) {
  static const char kScope[] = "COHV::sendMessage";
  DWORD kind = g_ohvRequestKind(messageType);
  if (kind == 0) {
    log(kScope, LOG_ERROR, L"Message type not supported: %s", messageType != nullptr ? messageType : L"");
    return da_result::kGeneralFailure;
  }
  OHVSendRequestFn send = g_sendRequest.load();
  OHVFreeResponseFn release = g_freeResponse.load();
  if (m_module == nullptr || send == nullptr || release == nullptr) {
    log(kScope, LOG_ERROR, L"Offline Connection Point (OHV) is not loaded");
    return da_result::kGeneralFailure;
  }
  BYTE* answer = nullptr;
  DWORD answerLength = 0;
  HRESULT hr = send(kind, request, length, &answer, &answerLength);
  if (FAILED(hr)) {
    if (hr == E_ABORT) {
      log(kScope, LOG_INFO, L"OHV aborted request due to ongoing move from offline to online mode");
    } else {
      log(kScope, LOG_ERROR, L"OHV returned failure when SendRequest was called. hr: 0x%08x", static_cast<unsigned>(hr));
    }
    if (answer != nullptr) release(answer);
    return da_result::kGeneralFailure;
  }
  if (answer == nullptr || answerLength == 0) {
    log(kScope, LOG_ERROR, L"Invalid respone. Response is empty");
    if (answer != nullptr) release(answer);
    return da_result::kGeneralFailure;
  }
  // The answer is read within its length; it need not end in a zero byte.
  CBlob bytes;
  int copied = bytes.assign(answer, answerLength);
  release(answer);
  if (copied != 0) return da_result::kGeneralFailure;
  CSerializedMessage text(bytes);
  std::wstring shown = maskedForLog(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
  log(kScope, LOG_TRACE, L"Received msg (plain): %s", shown.c_str());
  log(kScope, LOG_DEBUG, L"Response message, from OHV:\n%s", shown.c_str());
  if (response.putSerialized(text) != 0) {
    log(kScope, LOG_ERROR, L"Invalid response. Response (possible truncated): %s", shown.c_str());
    return da_result::kGeneralFailure;
  }
  return 0;
}

int COHV::downloadPackage(const wchar_t* package, const wchar_t* destination) {
  OHVDownloadPackageFn download = g_downloadPackage.load();
  HRESULT hr = m_module != nullptr && download != nullptr ? download(package, destination) : E_FAIL;
  if (FAILED(hr)) {
    log("COHV::downloadPackage", LOG_ERROR, L"OHV returned failure when downloading package. hr: 0x%08x",
        static_cast<unsigned>(hr));
    return da_result::kGeneralFailure;
  }
  return 0;
}

int COHV::getLocalFilePath(const wchar_t* reference, std::wstring& path) {
  static const char kScope[] = "COHV::getLocalFilePath";
  OHVDownloadFileFn download = g_downloadFile.load();
  DWORD size = 0;
  HRESULT hr = m_module != nullptr && download != nullptr ? download(reference, nullptr, &size) : E_FAIL;
  std::vector<wchar_t> buffer;
  if (SUCCEEDED(hr)) {
    // The size is in bytes; room for at least the terminator.
    buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD room = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    hr = download(reference, buffer.data(), &room);
  }
  if (FAILED(hr)) {
    log(kScope, LOG_ERROR, L"OHV returned failure when getting local path of external file. hr: 0x%08x",
        static_cast<unsigned>(hr));
    return da_result::kGeneralFailure;
  }
  buffer.back() = L'\0';
  path = buffer.data();
  return 0;
}
