#include "comm/proxy/proxy_settings.h"

#include <cstdlib>
#include <vector>

#include "common/stelvane_log.h"
#include "platform/ini.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace proxy_settings {
namespace {

std::wstring readValue(const wchar_t* section, const wchar_t* key) {
  std::vector<wchar_t> buffer(4096);
  const std::wstring file = settingsFile();
  DWORD length = GetPrivateProfileStringW(section, key, L"", buffer.data(), static_cast<DWORD>(buffer.size()),
                                          file.c_str());
  std::wstring value(buffer.data(), length);
  const size_t first = value.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  return value.substr(first, value.find_last_not_of(L" \t") - first + 1);
}

std::wstring environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? hvda::platform::fromUtf8(value) : std::wstring();
}

}  // namespace

std::wstring settingsFile() { return hvda::platform::fromUtf8(hvda::platform::machinePath("proxy.ini")); }

bool readDefaultProxy(const std::wstring& scheme, std::wstring& proxy) {
  proxy = readValue(L"System", L"Proxy");
  if (proxy.empty()) {
    // The names libcurl and most tools read; only http_proxy has no upper-case
    // form, since CGI programs receive a request's "Proxy:" header under that name.
    const char* const httpsNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const char* const httpNames[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    if (scheme == L"https") {
      for (const char* name : httpsNames) {
        if (!(proxy = environmentValue(name)).empty()) break;
      }
    } else {
      for (const char* name : httpNames) {
        if (!(proxy = environmentValue(name)).empty()) break;
      }
    }
  }
  bool hadCredentials = false;
  proxy = withoutCredentials(proxy, &hadCredentials);
  if (hadCredentials) {
    log("proxy_settings::readDefaultProxy", LOG_WARNING, L"Credentials in the proxy setting are ignored");
  }
  return !proxy.empty();
}

bool readAutoDetectUrl(std::wstring& url) {
  url = readValue(L"System", L"AutoConfigUrl");
  return !url.empty();
}

bool currentUserName(std::wstring& name, DWORD& error) {
  wchar_t buffer[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(buffer, &size)) {
    error = GetLastError();
    return false;
  }
  name = buffer;
  return true;
}

UserConfig readUserConfig(const std::wstring& userName) {
  UserConfig config;
  const std::wstring section = L"User " + userName;
  bool hadCredentials = false;
  config.proxy = withoutCredentials(readValue(section.c_str(), L"Proxy"), &hadCredentials);
  if (hadCredentials) {
    log("proxy_settings::readUserConfig", LOG_WARNING, L"Credentials in the proxy setting are ignored");
  }
  config.autoConfigUrl = readValue(section.c_str(), L"AutoConfigUrl");
  config.autoDetect = readValue(section.c_str(), L"AutoDetect") == L"1";
  return config;
}

std::wstring reduceProxyList(const std::wstring& text) {
  size_t start = text.find(L"http=");
  start = start == std::wstring::npos ? 0 : start + 5;
  const size_t end = text.find_first_of(L"; ", start);
  return text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

std::wstring withoutCredentials(const std::wstring& proxy, bool* hadCredentials) {
  std::wstring result = proxy;
  const size_t schemeEnd = result.find(L"://");
  const size_t hostStart = schemeEnd == std::wstring::npos ? 0 : schemeEnd + 3;
  const size_t hostEnd = result.find_first_of(L"/; ", hostStart);
  const size_t at = result.rfind(L'@', hostEnd == std::wstring::npos ? std::wstring::npos : hostEnd);
  if (hadCredentials != nullptr) *hadCredentials = false;
  if (at != std::wstring::npos && at >= hostStart) {
    result.erase(hostStart, at + 1 - hostStart);
    if (hadCredentials != nullptr) *hadCredentials = true;
  }
  while (!result.empty() && result.back() == L'/') result.pop_back();
  return result;
}

}  // namespace proxy_settings
