// Where the machine's and the users' proxy configuration comes from on this
// system: the file "proxy.ini" under the machine root, and for the machine
// default also the service's environment (http_proxy, https_proxy, all_proxy).
//
//   [System]
//   Proxy=proxy.example:3128             the machine's default proxy
//   AutoConfigUrl=http://host/wpad.dat   the script that automatic detection finds
//   [User alice]                         one section per user, by login name
//   Proxy=...                            the user's static proxy
//   AutoConfigUrl=...                    the user's configuration script
//   AutoDetect=1                         the user switched automatic detection on
#pragma once

#include <string>

#include "platform/win32.h"

namespace proxy_settings {

// "<machine root>/proxy.ini".
std::wstring settingsFile();

// The machine's default proxy for a URL of `scheme` ("http" or "https"): the
// file's [System] "Proxy", else the environment. False when none is named.
bool readDefaultProxy(const std::wstring& scheme, std::wstring& proxy);

// The script address that automatic detection yields; false when none is configured.
bool readAutoDetectUrl(std::wstring& url);

struct UserConfig {
  bool autoDetect = false;
  std::wstring autoConfigUrl;
  std::wstring proxy;
};
// The name under which the thread's user (the impersonated one, if any) has
// its settings; false with a system error when the user cannot be named.
bool currentUserName(std::wstring& name, DWORD& error);
// That user's configuration. The file belongs to the machine, so it is read
// with the service's own rights, after the impersonation.
UserConfig readUserConfig(const std::wstring& userName);

// One proxy out of a proxy list text: after "http=" when it holds one, cut at
// the first ";" or blank.
std::wstring reduceProxyList(const std::wstring& text);

// A proxy text without credentials ("user:pass@" is dropped, since proxies get
// the service's own credentials only) and without a trailing "/".
std::wstring withoutCredentials(const std::wstring& proxy, bool* hadCredentials = nullptr);

}  // namespace proxy_settings
