// Network change handling: the route-change and interface-change
// notifications of the main loop, the local address the agent uses towards its
// server, and what a change of either means for the connection.
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "agent/core/da.h"
#include "common/agent_keys.h"
#include "common/startup.h"
#include "common/stelvane_log.h"

namespace {

std::wstring dotted(DWORD address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return std::wstring(text, text + std::strlen(text));
}

std::wstring addressText(const CSourceAddress& address) {
  if (address.family == AF_INET) {
    DWORD v4 = 0;
    std::memcpy(&v4, address.bytes, sizeof(v4));
    return dotted(v4);
  }
  if (address.family == AF_INET6) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.bytes, text, sizeof(text));
    return std::wstring(text, text + std::strlen(text));
  }
  return L"0.0.0.0";
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The server's addresses: a literal as it stands (an IPv6 one with or without
// its brackets), a host name through the resolver; IPv4 addresses first, since
// the agent's own routing check is an IPv4 one.
std::vector<sockaddr_storage> serverAddresses(const std::wstring& server) {
  std::wstring host = server;
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  std::vector<sockaddr_storage> v4, v6;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(narrow(host).c_str(), nullptr, &hints, &found) != 0) return {};
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    (a->ai_family == AF_INET ? v4 : v6).push_back(s);
  }
  freeaddrinfo(found);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

const struct {
  DWORD flag;
  const wchar_t* name;
} kAddressTypes[] = {{MIB_IPADDR_PRIMARY, L"PRIMARY "},         {MIB_IPADDR_DYNAMIC, L"DYNAMIC "},
                     {MIB_IPADDR_DISCONNECTED, L"DISCONNECTED "}, {MIB_IPADDR_DELETED, L"DELETED "},
                     {MIB_IPADDR_TRANSIENT, L"TRANSIENT "},     {MIB_IPADDR_DNS_ELIGIBLE, L"DNS_ELIGIBLE "}};

// The IPv6 addresses of the adapters; false when they cannot be read.
bool adapterHasIpv6(const BYTE* address) {
  ULONG size = 0;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  if (GetAdaptersAddresses(AF_INET6, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<BYTE> buffer(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  if (GetAdaptersAddresses(AF_INET6, flags, nullptr, list, &size) != NO_ERROR) return false;
  for (auto* a = list; a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
      if (s != nullptr && s->sin6_family == AF_INET6 && std::memcmp(&s->sin6_addr, address, 16) == 0) return true;
    }
  }
  return false;
}

void writeAgentDword(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    log("CDA::handleProviderConfigChangeEvent", LOG_ERROR, L"Fail to open DA Registry Key");
    return;
  }
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

}  // namespace

PMIB_IPADDRTABLE CDA::getIPAddressTable() {
  const char* scope = "CDA::getIPAddressTable";
  ULONG size = 0;
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
    log(scope, LOG_ERROR, L"GetIpAddrTable failed");
    return nullptr;
  }
  // Sizes change between the two calls when an address comes or goes.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto* table = static_cast<PMIB_IPADDRTABLE>(malloc(size));
    if (table == nullptr) {
      log(scope, LOG_ERROR,
          attempt == 0 ? L"Memory allocation for IP table failed(at get table size)"
                       : L"Memory allocation for IP table failed(at get actual table)");
      return nullptr;
    }
    const DWORD result = GetIpAddrTable(table, &size, FALSE);
    if (result == NO_ERROR) return table;
    free(table);
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
  }
  log(scope, LOG_ERROR, L"GetIpAddrTable failed");
  return nullptr;
}

void CDA::printIPTable(PMIB_IPADDRTABLE table) {
  const char* scope = "CDA::printIPTable";
  if (table == nullptr) {
    log(scope, LOG_DEBUG, L"Fail to get IP table");
    return;
  }
  log(scope, LOG_DEBUG, L"IP Address Table:");
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPADDRROW& row = table->table[i];
    std::wstring types;
    for (const auto& t : kAddressTypes) {
      if ((row.wType & t.flag) != 0) types += t.name;
    }
    log(scope, LOG_DEBUG, L"  IP address: %s, Interface index: %lu, Subnet mask: %s, Type: 0x%X : %s",
        dotted(row.dwAddr).c_str(), row.dwIndex, dotted(row.dwMask).c_str(), static_cast<unsigned>(row.wType),
        types.c_str());
  }
}

bool CDA::getSourceAddress(CSourceAddress& source) {
  const char* scope = "CDA::getSourceIPAddress";
  source = CSourceAddress{};
  const std::wstring server = getCurrentHVName();
  log(scope, LOG_DEBUG, L"ActiveHVAvailable: %s", server.c_str());
  if (server.empty()) {
    log(scope, LOG_ERROR, L"Fail to get active HV");
    return false;
  }
  // A name or an IPv6 address is resolved: taken as dotted text only, it would
  // give no interface, and every route change would look like a lost address.
  for (sockaddr_storage& destination : serverAddresses(server)) {
    DWORD index = 0;
    if (GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&destination), &index) != NO_ERROR) continue;
    if (destination.ss_family == AF_INET6) {
      // The address the kernel would send from towards that server.
      const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 local{};
      socklen_t length = sizeof(local);
      const bool found = s >= 0 &&
                         connect(s, reinterpret_cast<sockaddr*>(&destination), sizeof(sockaddr_in6)) == 0 &&
                         getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0;
      if (s >= 0) close(s);
      if (!found) continue;
      source.family = AF_INET6;
      std::memcpy(source.bytes, &local.sin6_addr, 16);
      log(scope, LOG_DEBUG, L"LocalIPAddress: %s", addressText(source).c_str());
      return true;
    }
    PMIB_IPADDRTABLE table = getIPAddressTable();
    if (table == nullptr) {
      log(scope, LOG_ERROR, L"getIPAddressTable fail");
      return false;
    }
    bool found = false;
    for (DWORD i = 0; i < table->dwNumEntries && !found; ++i) {
      if (table->table[i].dwIndex != index) continue;
      source.family = AF_INET;
      std::memcpy(source.bytes, &table->table[i].dwAddr, sizeof(DWORD));
      found = true;
    }
    free(table);
    if (found) log(scope, LOG_DEBUG, L"LocalIPAddress: %s", addressText(source).c_str());
    return found;
  }
  log(scope, LOG_ERROR, L"Fail to get server connection best interface index");
  return false;
}

DWORD CDA::getSourceIPAddress() {
  CSourceAddress source;
  if (!getSourceAddress(source) || source.family != AF_INET) return 0;
  DWORD address = 0;
  std::memcpy(&address, source.bytes, sizeof(address));
  return address;
}

void CDA::storeConnectSourceAddress() {
  CSourceAddress source;
  getSourceAddress(source);
  startup::ScopedLock guard(m_lock);
  m_connectSource = source;
}

CSourceAddress CDA::getConnectSourceAddress() const {
  startup::ScopedLock guard(m_lock);
  return m_connectSource;
}

void CDA::handleIPRouteChangeEvent() {
  const char* scope = "CDA::handleIPRouteChangeEvent";
  if (m_config.isOfflineMode()) {
    log(scope, LOG_WARNING, L"IpRouteChangeEvents are not supported in offline mode");
    return;
  }
  PMIB_IPADDRTABLE table = getIPAddressTable();
  printIPTable(table);
  const int state = m_connectionState.load();
  if (state > 4 || state < 0) {
    log(scope, LOG_ERROR, L"Unknown connection state discovered. Ignore IP route change event");
  } else if (state == 0) {
    log(scope, LOG_INFO, L"SyncReason: IP route change event. System was Disconnected, try to reconnect");
    m_syncRequested = true;
    m_syncReason |= 1u << 31;
  } else if (state == 4) {
    log(scope, LOG_DEBUG, L"Connection state not set - ignore IP route change event");
  } else if (table == nullptr) {
    log(scope, LOG_ERROR, L"getIPAddressTable fail - ignore IP route change event");
  } else {
    const CSourceAddress source = getConnectSourceAddress();
    bool present = false;
    if (source.family == AF_INET6) {
      present = adapterHasIpv6(source.bytes);
    } else {
      DWORD address = 0;
      std::memcpy(&address, source.bytes, sizeof(address));
      for (DWORD i = 0; i < table->dwNumEntries && !present; ++i) present = table->table[i].dwAddr == address;
    }
    if (present) {
      log(scope, LOG_DEBUG, L"Currently used IP address found in IP table - not DISCONNECTED event");
    } else {
      log(scope, LOG_DEBUG, L"Local IP Address: %s wasn't found in IP table", addressText(source).c_str());
      DWORD sendHeartbeat = 1;
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        log(scope, LOG_ERROR, L"Fail to open DA Registry Key");
      } else {
        DWORD type = 0, value = 0, size = sizeof(value);
        if (RegQueryValueExW(key, L"SendHBtoEnsureDisconnectedState", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD) {
          sendHeartbeat = value;
        } else {
          log(scope, LOG_TRACE,
              L"SendHBtoEnsureDisconnectedState registry value wasn't found - set to TRUE(default)");
        }
        RegCloseKey(key);
      }
      if (sendHeartbeat == 0) {
        log(scope, LOG_DEBUG, L"HB is NOT required to ensure transition to DISCONNECTED state");
        m_disconnectPending = true;
      } else {
        log(scope, LOG_DEBUG, L"HB is required to ensure transition to DISCONNECTED state");
        m_heartbeatRequested = true;
        m_routeChanged = true;
      }
    }
  }
  free(table);
}

void CDA::handleProviderConfigChangeEvent(int startUp) {
  const char* scope = "CDA::handleProviderConfigChangeEvent";
  if (m_config.isOfflineMode()) {
    log(scope, LOG_WARNING,
        L"handleProviderConfigChangeEvent - ProviderConfigChange is not supported in offline mode");
    return;
  }
  try {
    DWORD stored4 = 0, stored6 = 0;
    readDARegister(L"Ipv4Enabled", stored4);
    readDARegister(L"Ipv6Enabled", stored6);
    const bool was4 = stored4 != 0, was6 = stored6 != 0;
    log(scope, LOG_TRACE, L"handleProviderConfigChangeEvent - ProviderConfigChange event received - IPv4 %s, IPv6 %s",
        was4 ? L"Enabled" : L"Disabled", was6 ? L"Enabled" : L"Disabled");

    const ULONG flags = GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST |
                        GAA_FLAG_SKIP_ANYCAST;
    ULONG size = 0;
    GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size);
    std::vector<BYTE> buffer(size > 0 ? size : 1);
    auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    const ULONG result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, size > 0 ? list : nullptr, &size);
    if (result != NO_ERROR) {
      log(scope, LOG_ERROR, L"handleProviderConfigChangeEvent - GetAdaptersAddresses failed %d",
          static_cast<int>(result));
      return;
    }
    bool seen4 = false, seen6 = false;
    for (auto* a = list; a != nullptr; a = a->Next) {
      if (a->FirstUnicastAddress == nullptr || a->IfType == MIB_IF_TYPE_LOOPBACK) continue;
      log(scope, LOG_TRACE, L"handleProviderConfigChangeEvent - Adapter %S(%s) IfType: %ld, OperStatus: %ld",
          a->AdapterName, a->FriendlyName != nullptr ? a->FriendlyName : L"", static_cast<long>(a->IfType),
          static_cast<long>(a->OperStatus));
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* s = u->Address.lpSockaddr;
        if (s == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (s->sa_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, text, sizeof(text));
          log(scope, LOG_TRACE, L"handleProviderConfigChangeEvent - IPv4 - %S", text);
          seen4 = true;
        } else if (s->sa_family == AF_INET6) {
          inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, text, sizeof(text));
          log(scope, LOG_TRACE, L"handleProviderConfigChangeEvent - IPv6 - %S", text);
          seen6 = true;
        } else {
          log(scope, LOG_TRACE, L"handleProviderConfigChangeEvent - type %d  - %S", static_cast<int>(s->sa_family),
              text);
        }
      }
    }
    if (seen4 == was4 && seen6 == was6) return;
    if (seen4 != was4) {
      writeAgentDword(L"Ipv4Enabled", seen4 ? 1 : 0);
      log(scope, LOG_DEBUG, L"handleProviderConfigChangeEvent - IPv4  changed to %s", seen4 ? L"Enabled" : L"Disabled");
    }
    if (seen6 != was6) {
      writeAgentDword(L"Ipv6Enabled", seen6 ? 1 : 0);
      log(scope, LOG_DEBUG, L"handleProviderConfigChangeEvent - IPv6  changed to %s", seen6 ? L"Enabled" : L"Disabled");
    }
    if (startUp == 0) m_config.getServerList().evalAndSortByRespTime(m_config.getExtraHeaders(), true);
  } catch (const std::exception& e) {
    log(scope, LOG_ERROR, L"handleProviderConfigChangeEvent: Failed err: %S", e.what());
  } catch (...) {
    log(scope, LOG_ERROR, L"handleProviderConfigChangeEvent failed due to c++ exception");
  }
}

namespace {

VOID ipInterfaceChanged(PVOID agent, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<CDA*>(agent)->signalProviderConfigChange();
}

}  // namespace

void CDA::signalProviderConfigChange() {
  if (m_providerConfigChangeEvent != nullptr) SetEvent(m_providerConfigChangeEvent);
}

bool CDA::registerRouteChange() {
  m_routeOverlapped = OVERLAPPED{};
  m_routeOverlapped.hEvent = m_ipRouteChangeEvent;
  HANDLE ignored = nullptr;
  return NotifyRouteChange(&ignored, &m_routeOverlapped) == ERROR_IO_PENDING;
}

void CDA::registerNetworkNotifications() {
  if (m_ipRouteChangeEvent != nullptr && !registerRouteChange()) {
    log("CDA::threadMethod", LOG_ERROR, L"Startup: Fail register to notification about IP address change");
  }
  if (m_providerConfigChangeEvent != nullptr &&
      NotifyIpInterfaceChange(AF_UNSPEC, ipInterfaceChanged, this, FALSE, &m_ipInterfaceNotification) != NO_ERROR) {
    m_ipInterfaceNotification = nullptr;
    log("CDA::threadMethod", LOG_ERROR, L"threadMethod - NotifyIpInterfaceChange failed");
  }
}

void CDA::cancelNetworkNotifications() {
  // Both threads end before the events they signal are closed.
  if (m_routeOverlapped.hEvent != nullptr) CancelIPChangeNotify(&m_routeOverlapped);
  m_routeOverlapped = OVERLAPPED{};
  if (m_ipInterfaceNotification != nullptr) CancelMibChangeNotify2(m_ipInterfaceNotification);
  m_ipInterfaceNotification = nullptr;
}
