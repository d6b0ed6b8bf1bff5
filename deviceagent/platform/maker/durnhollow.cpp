// Stand-in of the maker's offline relay library (Durnhollow.dll). It forwards
// each request to the relay named by HVDA_OHV_RELAY ("<IPv4 address>:<port>",
// read on every call) as an HTTP/1.0 POST to "/ohv/<kind>" and hands back the
// answer's body. Without a relay, requests fail with E_FAIL. External files
// and packages are taken from the machine root's "ohv/files" and
// "ohv/packages" folders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/modules.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace {

// The longest answer the relay accepts.
constexpr size_t kMaxAnswer = 16u << 20;

bool relayAddress(sockaddr_in& address) {
  const char* setting = std::getenv("HVDA_OHV_RELAY");
  if (setting == nullptr) return false;
  std::string text(setting);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) return false;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A name inside one of the relay's folders: no separators, no "..".
bool isPlainName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos;
}

std::wstring relayFile(const char* folder, const wchar_t* name) {
  return hvda::platform::fromUtf8(hvda::platform::machinePath(std::string("ohv/") + folder + "/")) + name;
}

}  // namespace

extern "C" HRESULT Durnhollow_SendRequest(DWORD kind, const BYTE* request, DWORD length, BYTE** response,
                                          DWORD* responseLength) {
  if (response == nullptr || responseLength == nullptr || (request == nullptr && length != 0)) return E_INVALIDARG;
  *response = nullptr;
  *responseLength = 0;
  sockaddr_in address;
  if (!relayAddress(address)) return E_FAIL;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  std::string answer;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (ok) {
    std::string head = "POST /ohv/" + std::to_string(kind) + " HTTP/1.0\r\nContent-Type: application/octet-stream\r\n" +
                       "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    ok = sendAll(fd, head.data(), head.size()) && sendAll(fd, reinterpret_cast<const char*>(request), length);
  }
  char buffer[8192];
  while (ok) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) ok = false;
  }
  close(fd);
  size_t bodyAt = answer.find("\r\n\r\n");
  bool http = answer.compare(0, 9, "HTTP/1.0 ") == 0 || answer.compare(0, 9, "HTTP/1.1 ") == 0;
  if (!ok || bodyAt == std::string::npos || !http) return E_FAIL;
  if (answer.compare(9, 3, "200") != 0) return E_FAIL;
  std::string body = answer.substr(bodyAt + 4);
  if (body.empty()) return S_OK;
  BYTE* block = static_cast<BYTE*>(std::malloc(body.size()));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memcpy(block, body.data(), body.size());
  *response = block;
  *responseLength = static_cast<DWORD>(body.size());
  return S_OK;
}

extern "C" void Durnhollow_FreeResponse(BYTE* response) { std::free(response); }

extern "C" HRESULT Durnhollow_DownloadFile(const wchar_t* reference, wchar_t* buffer, DWORD* size) {
  if (reference == nullptr || size == nullptr || !isPlainName(reference)) return E_INVALIDARG;
  std::wstring path = relayFile("files", reference);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  DWORD needed = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
  if (buffer == nullptr) {
    *size = needed;
    return S_OK;
  }
  if (*size < needed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, path.c_str(), needed);
  return S_OK;
}

extern "C" HRESULT Durnhollow_DownloadPackage(const wchar_t* package, const wchar_t* destination) {
  if (package == nullptr || destination == nullptr || !isPlainName(package)) return E_INVALIDARG;
  std::wstring source = relayFile("packages", package);
  if (!CopyFileW(source.c_str(), destination, FALSE)) return HRESULT_FROM_WIN32(GetLastError());
  return S_OK;
}

static const hvda::platform::StandInRegistration kDurnhollow(
    L"Durnhollow.dll", {{"SendRequest", HVDA_EXPORT(Durnhollow_SendRequest)},
                        {"FreeResponse", HVDA_EXPORT(Durnhollow_FreeResponse)},
                        {"DownloadFile", HVDA_EXPORT(Durnhollow_DownloadFile)},
                        {"DownloadPackage", HVDA_EXPORT(Durnhollow_DownloadPackage)}});
