#include "comm/proxy/proxy_record.h"

#include <cwctype>
#include <exception>

#include "agent/feature/feature_api_wrapper.h"
#include "comm/proxy/pac_script.h"
#include "comm/proxy/proxy_settings.h"
#include "common/stelvane_log.h"
#include "common/user_impersonator.h"

namespace {
const char* const kScope = "ProxyRecord::LookUpProxySettings";
const wchar_t* const kFeature = L"ProxyResolvingLogicFix";
}  // namespace

bool ProxyUrl::parse(const std::wstring& url, ProxyUrl& parsed) {
  parsed = ProxyUrl();
  parsed.text = url;
  const size_t schemeEnd = url.find(L"://");
  if (schemeEnd == std::wstring::npos) return false;
  parsed.scheme = url.substr(0, schemeEnd);
  for (wchar_t& c : parsed.scheme) c = static_cast<wchar_t>(std::towlower(c));
  const size_t hostStart = schemeEnd + 3;
  const size_t pathStart = url.find(L'/', hostStart);
  std::wstring authority = url.substr(hostStart, pathStart == std::wstring::npos ? std::wstring::npos
                                                                                 : pathStart - hostStart);
  parsed.path = pathStart == std::wstring::npos ? L"/" : url.substr(pathStart);
  parsed.port = parsed.scheme == L"https" ? 443 : 80;
  size_t colon = authority.rfind(L':');
  if (colon != std::wstring::npos && authority.find(L']', colon) == std::wstring::npos) {
    const std::wstring portText = authority.substr(colon + 1);
    authority.resize(colon);
    if (!portText.empty()) parsed.port = static_cast<DWORD>(std::wcstoul(portText.c_str(), nullptr, 10)) & 0xFFFF;
  }
  parsed.host = authority;
  return !parsed.host.empty();
}

ProxyFeatureSwitches ProxyFeatureSwitches::read() {
  ProxyFeatureSwitches switches;
  try {
    Wendrake::FeatureApiWrapper wrapper;
    if (wrapper.updateFeatureParameters(kFeature) == 0) {
      switches.logicFix = wrapper.isFeatureEnabled(kFeature) != 0;
      std::wstring value;
      switches.directLast =
          wrapper.getFeatureParameter(L"DA", kFeature, L"DirectProxyLastOption", value) == 0 && value == L"1";
    }
  } catch (const std::exception& e) {
    log(kScope, LOG_ERROR, L"Failed to use Wendrake.dll %S", e.what());
  }
  return switches;
}

std::wstring ProxyRecord::getActiveProxy() const {
  return m_activeIndex >= 0 && m_activeIndex < size() ? m_proxies[static_cast<size_t>(m_activeIndex)] : std::wstring();
}

std::wstring ProxyRecord::getCurrentProxy() const {
  return m_currentIndex >= 0 && m_currentIndex < size() ? m_proxies[static_cast<size_t>(m_currentIndex)]
                                                        : std::wstring();
}

std::wstring ProxyRecord::getNextProxy() {
  if (m_proxies.empty()) return std::wstring();
  m_currentIndex = (m_currentIndex + 1) % size();
  return m_proxies[static_cast<size_t>(m_currentIndex)];
}

bool ProxyRecord::isCurrentDiscovered() const {
  return m_currentIndex >= 0 && m_currentIndex < size() && m_discovered[static_cast<size_t>(m_currentIndex)];
}

bool ProxyRecord::isActiveDiscovered() const {
  return m_activeIndex >= 0 && m_activeIndex < size() && m_discovered[static_cast<size_t>(m_activeIndex)];
}

void ProxyRecord::add(const std::wstring& proxy, bool discovered) {
  m_proxies.push_back(proxy);
  m_discovered.push_back(discovered);
}

void ProxyRecord::addFound(const wchar_t* type, const ProxyUrl& url, bool found, const std::wstring& proxy,
                           bool discovered) {
  if (found && !proxy.empty()) {
    log(kScope, LOG_INFO, L"ResolivingProxy:ProxyType: %s found for hostname: %s, proxy: %s. Adding to list of proxies",
        type, url.host.c_str(), proxy.c_str());
    add(proxy, discovered);
  } else {
    log(kScope, LOG_INFO, L"ResolivingProxy:ProxyType: %s not found for hostname: %s", type, url.host.c_str());
  }
}

void ProxyRecord::LookUpProxySettings(const ProxyUrl& url) {
  m_proxies.clear();
  m_discovered.clear();
  const ProxyFeatureSwitches switches = ProxyFeatureSwitches::read();
  auto addDirect = [&]() {
    log(kScope, LOG_INFO, L"ResolivingProxy:ProxyType: DIRECT found for hostname: %s. Adding to list of proxies",
        url.host.c_str());
    add(std::wstring(), false);
  };
  if (!switches.directLast) addDirect();
  std::wstring proxy;
  if (m_resolveLevel & PROXY_LEVEL_SYSTEM) {
    const bool found = ReadSystemProxy(url, proxy);
    addFound(L"SYSTEM", url, found, proxy, false);
  }
  if ((m_resolveLevel & PROXY_LEVEL_AUTOCONFIG) && !switches.logicFix) {
    const bool found = ReadAutoConfiuationProxy(url, proxy);
    addFound(L"AUTOCONFIG", url, found, proxy, true);
  }
  if (m_resolveLevel & PROXY_LEVEL_USER) {
    const bool found = ReadUserProxy(url, proxy);
    addFound(L"USER", url, found, proxy, false);
  }
  if (switches.directLast) addDirect();
  log(kScope, LOG_INFO, L"ResolivingProxy:FinishHost: %s. Found: %d proxies.", url.host.c_str(), size());
}

bool ProxyRecord::ReadSystemProxy(const ProxyUrl& url, std::wstring& proxy) {
  proxy.clear();
  std::wstring configured;
  if (!proxy_settings::readDefaultProxy(url.scheme, configured)) return false;
  log("ProxyRecord::ReadSystemProxy", LOG_INFO, L"SystemProxy is: %s", configured.c_str());
  proxy = proxy_settings::reduceProxyList(configured);
  return !proxy.empty();
}

namespace {
// The first proxy a configuration script names for the URL; nothing when no
// script is given or the script fails (`error` tells why).
bool proxyFromScript(const char* scope, const std::wstring& scriptUrl, const ProxyUrl& url, DWORD error,
                     std::wstring& proxy) {
  std::wstring proxies;
  if (scriptUrl.empty() || !pac_script::findProxyForUrl(scriptUrl, url.text, url.host, proxies, error)) {
    log(scope, LOG_WARNING, L"Call to WinHttpGetProxyForUrl failed! Error: (%lu)", error);
    return false;
  }
  proxy = proxy_settings::reduceProxyList(proxies);
  return !proxy.empty();
}
}  // namespace

bool ProxyRecord::ReadAutoConfiuationProxy(const ProxyUrl& url, std::wstring& proxy) {
  proxy.clear();
  std::wstring scriptUrl;
  proxy_settings::readAutoDetectUrl(scriptUrl);
  // Without a configured address automatic detection finds no script.
  return proxyFromScript("ProxyRecord::ReadAutoConfiuationProxy", scriptUrl, url, 12180, proxy);
}

bool ProxyRecord::ReadUserProxy(const ProxyUrl& url, std::wstring& proxy) {
  const char* scope = "ProxyRecord::ReadUserProxy";
  proxy.clear();
  std::wstring userName;
  DWORD error = 0;
  bool named = false;
  {
    CUserImpersonator impersonator;
    named = proxy_settings::currentUserName(userName, error);
  }
  if (!named) {
    log(scope, LOG_ERROR, L"WinHttpGetIEProxyConfigForCurrentUser failed! Error: (%lu)", error);
    return false;
  }
  const proxy_settings::UserConfig config = proxy_settings::readUserConfig(userName);
  if (!config.proxy.empty()) {
    log(scope, LOG_INFO, L"User static proxy: %s", config.proxy.c_str());
    proxy = proxy_settings::reduceProxyList(config.proxy);
    return !proxy.empty();
  }
  const bool logicFix = ProxyFeatureSwitches::read().logicFix;
  const bool askScript = logicFix ? (!config.autoConfigUrl.empty() || config.autoDetect) : !config.autoConfigUrl.empty();
  if (!askScript) return false;
  // Automatic detection alone names no script: the request is refused.
  return proxyFromScript(scope, config.autoConfigUrl, url, ERROR_INVALID_PARAMETER, proxy);
}
