// Proxy auto-configuration: the script is fetched from the address it was
// configured with and its FindProxyForURL evaluated with libpacparser.
#pragma once

#include <string>

#include "platform/win32.h"

namespace pac_script {

// The answer for one URL: `proxies` is the named proxies in the script's
// order, ";"-separated, and empty when the script chose DIRECT first. False
// with a WinHTTP error code when the script cannot be fetched (12167), run or
// read (12166), or the URL cannot be handed to it (12005).
bool findProxyForUrl(const std::wstring& scriptUrl, const std::wstring& url, const std::wstring& host,
                     std::wstring& proxies, DWORD& error);

// The proxies of a FindProxyForURL answer ("PROXY a:1; DIRECT"): the PROXY
// entries before the first DIRECT; other kinds are skipped.
std::wstring proxiesOfAnswer(const std::string& answer);

}  // namespace pac_script
