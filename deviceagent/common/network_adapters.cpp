#include "common/network_adapters.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/stelvane_log.h"

namespace {

struct MacPrefix {
  const char* text;
  size_t length;
};

// Virtual machines, tunnels and other adapters that do not identify the computer.
const MacPrefix kMacFilter[] = {
    {"00059a3c78", 10},   {"000569", 6},       {"000C29", 6},       {"005056", 6},
    {"444553544200", 12}, {"000044455354", 12}, {"0000C5", 6},       {"000000000001", 12},
    {"00ffff000000", 12}, {"0060a1000000", 12}, {"0020e073bf", 10},  {"08002b", 6},
    {"00C045", 6},        {"020000000100", 12}, {"444553547777", 12}, {"545543445200", 12},
};

// Copies at most 127 characters of a description and terminates it.
void copyDescription(char* target, const char* source, size_t sourceLength) {
  size_t n = 0;
  while (n < 127 && n < sourceLength && source[n] != '\0') ++n;
  std::memcpy(target, source, n);
  target[n] = '\0';
}

typedef NET_API_STATUS(NET_API_FUNCTION* NetWkstaUserGetInfoFn)(LPWSTR, DWORD, LPBYTE*);
typedef NET_API_STATUS(NET_API_FUNCTION* NetApiBufferFreeFn)(LPVOID);

// netapi32, loaded from the system folder once per process and kept.
struct Netapi {
  HMODULE module = nullptr;
  NetWkstaUserGetInfoFn wkstaUserGetInfo = nullptr;
  NetApiBufferFreeFn bufferFree = nullptr;
};

const Netapi& netapi() {
  static const Netapi loaded = [] {
    Netapi n;
    WCHAR system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return n;
    WCHAR path[MAX_PATH + 16];
    if (_snwprintf_s(path, MAX_PATH + 16, _TRUNCATE, L"%ls\\%ls", system, L"Netapi32.dll") < 0) return n;
    n.module = LoadLibraryW(path);
    if (n.module == nullptr) return n;
    n.wkstaUserGetInfo = reinterpret_cast<NetWkstaUserGetInfoFn>(GetProcAddress(n.module, "NetWkstaUserGetInfo"));
    n.bufferFree = reinterpret_cast<NetApiBufferFreeFn>(GetProcAddress(n.module, "NetApiBufferFree"));
    return n;
  }();
  return loaded;
}

// Copies an ANSI text into a fixed buffer, cut to fit.
void copyCut(char* target, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

}  // namespace

// ---- NarrowBuffer -------------------------------------------------------------------------
NarrowBuffer::NarrowBuffer() : m_data(nullptr), m_capacity(0), m_length(0) {}

NarrowBuffer::~NarrowBuffer() { delete[] m_data; }

bool NarrowBuffer::reserve(size_t length) {
  if (length + 1 <= m_capacity) return true;
  size_t capacity = m_capacity < 64 ? 64 : m_capacity;
  while (capacity < length + 1) capacity *= 2;
  char* data = new (std::nothrow) char[capacity];
  if (data == nullptr) return false;
  if (m_length != 0) std::memcpy(data, m_data, m_length);
  data[m_length] = '\0';
  delete[] m_data;
  m_data = data;
  m_capacity = capacity;
  return true;
}

bool NarrowBuffer::append(const char* text) {
  if (text == nullptr) return true;
  size_t n = std::strlen(text);
  if (!reserve(m_length + n)) return false;
  std::memcpy(m_data + m_length, text, n);
  m_length += n;
  m_data[m_length] = '\0';
  return true;
}

bool NarrowBuffer::append(const wchar_t* text) {
  if (text == nullptr) return true;
  return append(hvda::platform::toAnsi(text).c_str());
}

// ---- the adapter table ------------------------------------------------------------------------
DWORD ipTextToAddress(const char* text) {
  BYTE parts[4] = {0, 0, 0, 0};
  int part = 0;
  DWORD value = 0;
  int dots = 0;
  for (const char* p = text != nullptr ? text : "";; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<DWORD>(*p - '0');
      continue;
    }
    if (part < 4) parts[part++] = static_cast<BYTE>(value);
    value = 0;
    if (*p == '.' && dots < 3) {
      ++dots;
      continue;
    }
    break;
  }
  DWORD host = (static_cast<DWORD>(parts[0]) << 24) | (static_cast<DWORD>(parts[1]) << 16) |
               (static_cast<DWORD>(parts[2]) << 8) | parts[3];
  return htonl(host);
}

void buildAdapterTable(const IP_ADAPTER_INFO* list, AdapterEntry* table, int* count) {
  for (const IP_ADAPTER_INFO* adapter = list; adapter != nullptr && *count < kMaxAdapterEntries;
       adapter = adapter->Next) {
    AdapterEntry& row = table[(*count)++];
    copyDescription(row.description, adapter->Description, sizeof(adapter->Description));
    row.index = adapter->Index;
    row.type = adapter->Type;
    UINT hardware = adapter->AddressLength < 8 ? adapter->AddressLength : 8;
    std::memcpy(row.hardwareAddress, adapter->Address, hardware);
    for (const IP_ADDR_STRING* ip = &adapter->IpAddressList; ip != nullptr && row.addressCount < kMaxAdapterAddresses;
         ip = ip->Next) {
      AdapterAddress& address = row.addresses[row.addressCount++];
      address.address = ipTextToAddress(ip->IpAddress.String);
      address.mask = ipTextToAddress(ip->IpMask.String);
      address.gateway = 0;
    }
    for (const IP_ADDR_STRING* gw = &adapter->GatewayList; gw != nullptr; gw = gw->Next) {
      DWORD gateway = ipTextToAddress(gw->IpAddress.String);
      for (DWORD i = 0; i < row.addressCount; ++i) {
        AdapterAddress& address = row.addresses[i];
        if (address.address != 0 && (address.address & address.mask) == (gateway & address.mask)) {
          address.gateway = gateway;
        }
      }
    }
  }
}

void appendLoopbackInterfaces(AdapterEntry* table, int* count) {
  ULONG size = 0;
  if (GetIfTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return;
  auto* interfaces = static_cast<MIB_IFTABLE*>(std::malloc(size));
  if (interfaces == nullptr) return;
  if (GetIfTable(interfaces, &size, TRUE) == NO_ERROR) {
    for (DWORD i = 0; i < interfaces->dwNumEntries && *count < kMaxAdapterEntries; ++i) {
      const MIB_IFROW& entry = interfaces->table[i];
      if (entry.dwType != MIB_IF_TYPE_LOOPBACK) continue;
      AdapterEntry& row = table[(*count)++];
      row.index = entry.dwIndex;
      row.type = MIB_IF_TYPE_LOOPBACK;
      DWORD descriptionLength = entry.dwDescrLen < MAXLEN_IFDESCR ? entry.dwDescrLen : MAXLEN_IFDESCR;
      copyDescription(row.description, reinterpret_cast<const char*>(entry.bDescr), descriptionLength);
      DWORD hardware = entry.dwPhysAddrLen < 8 ? entry.dwPhysAddrLen : 8;
      std::memcpy(row.hardwareAddress, entry.bPhysAddr, hardware);
    }
  }
  std::free(interfaces);
}

bool GetIpAdapterInfoNew(AdapterEntry* table, int* count) {
  const char* scope = "GetIpAdapterInfoNew";
  std::memset(table, 0, sizeof(AdapterEntry) * kMaxAdapterEntries);
  *count = 0;
  ULONG size = sizeof(IP_ADAPTER_INFO);
  IP_ADAPTER_INFO* list = nullptr;
  DWORD result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 1; attempt <= 5 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    std::free(list);
    list = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
    if (list == nullptr) {
      log(scope, LOG_ERROR, L"PIP_ADAPTER_INFO memory allocation fail");
      return false;
    }
    result = GetAdaptersInfo(list, &size);
  }
  if (result == ERROR_NO_DATA) {
    std::free(list);
    log(scope, LOG_WARNING, L"GetAdaptersInfo returned no data");
    return true;
  }
  if (result != NO_ERROR) {
    std::free(list);
    log(scope, LOG_ERROR, L"GetAdaptersInfo returned error: %lu", result);
    return false;
  }
  buildAdapterTable(list, table, count);
  std::free(list);
  appendLoopbackInterfaces(table, count);
  return true;
}

// ---- MAC addresses ------------------------------------------------------------------------------
bool passesMacFilter(const char* mac) {
  if (mac == nullptr) return true;
  for (const MacPrefix& prefix : kMacFilter) {
    if (_strnicmp(mac, prefix.text, prefix.length) == 0) return false;
  }
  return true;
}

bool getMACAddress(CPSWString* macs, int* count) {
  const char* scope = "getMACAddress";
  AdapterEntry table[kMaxAdapterEntries];
  int rows = 0;
  if (!GetIpAdapterInfoNew(table, &rows)) {
    log(scope, LOG_ERROR, L"GetIpAdapterInfo failed");
    return false;
  }
  int capacity = *count;
  int written = 0;
  bool result = true;
  char first[16] = "";
  for (int i = 0; i < rows; ++i) {
    const AdapterEntry& row = table[i];
    if (row.type != MIB_IF_TYPE_ETHERNET && row.type != IF_TYPE_IEEE80211) continue;
    if (row.addresses[0].address == 0) continue;
    char mac[16];
    const BYTE* b = row.hardwareAddress;
    boundedFormat(mac, sizeof(mac), "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    if (passesMacFilter(mac)) {
      log(scope, LOG_TRACE, L"Ethernet type adapter pass filter check. MAC: %S", mac);
      if (written < capacity) {
        macs[written++] = CPSWString(ansiToWide(mac).c_str());
      } else {
        log(scope, LOG_ERROR, L"Too many Ethernet adapters found");
        result = false;
      }
    } else if (first[0] == '\0') {
      log(scope, LOG_TRACE, L"First Ethernet type adapter found. MAC: %S", mac);
      std::memcpy(first, mac, sizeof(first));
    } else {
      log(scope, LOG_TRACE, L"Ethernet type adapter NOT pass filter check. MAC: %S", mac);
    }
  }
  if (written == 0 && first[0] != '\0') {
    log(scope, LOG_WARNING, L"No MAC address passed filter - use the first: MAC: %S", first);
    if (capacity > 0) {
      macs[written++] = CPSWString(ansiToWide(first).c_str());
    } else {
      result = false;
    }
  }
  *count = written;
  return result;
}

// ---- texts ----------------------------------------------------------------------------------------
bool sidToText(PSID sid, char* buffer, DWORD* size) {
  if (sid == nullptr || !IsValidSid(sid) || size == nullptr) return false;
  DWORD subAuthorities = *GetSidSubAuthorityCount(sid);
  DWORD needed = 28 + 12 * subAuthorities;
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  const BYTE* a = authority->Value;
  int n = boundedFormat(buffer, *size, "S-%lu-", static_cast<DWORD>(SID_REVISION));
  if (a[0] != 0 || a[1] != 0) {
    n += boundedFormat(buffer + n, *size - n, "0x%02hx%02hx%02hx%02hx%02hx%02hx", static_cast<USHORT>(a[0]),
                       static_cast<USHORT>(a[1]), static_cast<USHORT>(a[2]), static_cast<USHORT>(a[3]),
                       static_cast<USHORT>(a[4]), static_cast<USHORT>(a[5]));
  } else {
    DWORD value = (static_cast<DWORD>(a[2]) << 24) | (static_cast<DWORD>(a[3]) << 16) |
                  (static_cast<DWORD>(a[4]) << 8) | a[5];
    n += boundedFormat(buffer + n, *size - n, "%lu", value);
  }
  for (DWORD i = 0; i < subAuthorities; ++i) {
    n += boundedFormat(buffer + n, *size - n, "-%lu", *GetSidSubAuthority(sid, i));
  }
  return true;
}

int boundedFormat(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = _vsnprintf_s(buffer, size, _TRUNCATE, format, args);
  va_end(args);
  if (n < 0) {
    buffer[size - 1] = '\0';
    return static_cast<int>(std::strlen(buffer));
  }
  return n;
}

const char* fileNamePart(const char* path) {
  if (path == nullptr) return nullptr;
  const char* backslash = std::strrchr(path, '\\');
  if (backslash != nullptr) return backslash + 1;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::wstring ansiToWide(const char* text) {
  if (text == nullptr) return std::wstring();
  int length = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::vector<WCHAR> wide(static_cast<size_t>(length));
  if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, text, -1, wide.data(), length) != length) {
    return std::wstring();
  }
  return std::wstring(wide.data());
}

bool isInteractiveLogonType(DWORD logonType) {
  return logonType == 2 || logonType == 10 || logonType == 11 || logonType == 12;
}

// ---- identities -------------------------------------------------------------------------------------
bool getCurrentUserIdentity(HANDLE token, char* output) {
  alignas(TOKEN_USER) BYTE tokenUser[1000];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, tokenUser, sizeof(tokenUser), &length)) {
    copyCut(output, kIdentityCapacity, "ntlocal:Unknown");
    return true;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(tokenUser)->User.Sid;

  std::string user;
  std::string domain;
  WCHAR name[200];
  WCHAR domainName[256];
  DWORD nameLength = 200;
  DWORD domainLength = 256;
  SID_NAME_USE use = SidTypeUnknown;
  if (LookupAccountSidW(nullptr, sid, name, &nameLength, domainName, &domainLength, &use)) {
    user = hvda::platform::toAnsi(name);
    domain = hvda::platform::toAnsi(domainName);
  } else {
    const Netapi& api = netapi();
    LPBYTE buffer = nullptr;
    if (api.wkstaUserGetInfo != nullptr && api.wkstaUserGetInfo(nullptr, 1, &buffer) == NERR_Success &&
        buffer != nullptr) {
      const auto* info = reinterpret_cast<const WKSTA_USER_INFO_1*>(buffer);
      if (info->wkui1_username != nullptr) user = hvda::platform::toAnsi(info->wkui1_username);
      if (info->wkui1_logon_domain != nullptr) domain = hvda::platform::toAnsi(info->wkui1_logon_domain);
    }
    if (buffer != nullptr && api.bufferFree != nullptr) api.bufferFree(buffer);
  }
  if (user.size() > 199) user.resize(199);
  if (domain.size() > 255) domain.resize(255);

  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  bool localSystem = *GetSidSubAuthorityCount(sid) == 1 &&
                     std::memcmp(authority->Value, ntAuthority.Value, 6) == 0 &&
                     *GetSidSubAuthority(sid, 0) == SECURITY_LOCAL_SYSTEM_RID;

  char sidText[256];
  DWORD sidSize = sizeof(sidText);
  if (!sidToText(sid, sidText, &sidSize)) sidText[0] = '\0';

  std::string computer = "Unknown";
  bool local = false;
  WCHAR computerName[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(computerName, &computerLength)) {
    computer = hvda::platform::toAnsi(computerName);
    local = _stricmp(domain.c_str(), computer.c_str()) == 0;
  }

  if (!domain.empty() && _stricmp(domain.c_str(), "BUILTIN") != 0 && !localSystem && !local) {
    if (sidText[0] != '\0') {
      boundedFormat(output, kIdentityCapacity, "ntdomain://%s/%s?%s", domain.c_str(), user.c_str(), sidText);
    } else {
      boundedFormat(output, kIdentityCapacity, "ntdomain://%s/%s", domain.c_str(), user.c_str());
    }
  } else {
    if (user.empty()) {
      WCHAR own[200];
      DWORD ownLength = 200;
      user = GetUserNameW(own, &ownLength) ? hvda::platform::toAnsi(own) : std::string("Unknown");
    }
    if (sidText[0] != '\0') {
      boundedFormat(output, kIdentityCapacity, "ntlocal://%s/%s?%s", computer.c_str(), user.c_str(), sidText);
    } else {
      boundedFormat(output, kIdentityCapacity, "ntlocal://%s/%s", computer.c_str(), user.c_str());
    }
  }
  return !localSystem;
}

namespace {

// The full name of an account, else its account name; empty when there is none.
std::string fullNameOf(const char* account) {
  std::wstring user = ansiToWide(fileNamePart(account));
  if (user.empty()) return std::string();
  LPBYTE buffer = nullptr;
  if (NetUserGetInfo(nullptr, user.c_str(), 10, &buffer) != NERR_Success || buffer == nullptr) {
    if (buffer != nullptr) NetApiBufferFree(buffer);
    return std::string();
  }
  const auto* info = reinterpret_cast<const USER_INFO_10*>(buffer);
  std::string name;
  if (info->usri10_full_name != nullptr && info->usri10_full_name[0] != L'\0') {
    name = hvda::platform::toAnsi(info->usri10_full_name);
  } else if (info->usri10_name != nullptr) {
    name = hvda::platform::toAnsi(info->usri10_name);
  }
  NetApiBufferFree(buffer);
  return name;
}

}  // namespace

bool lookupUserFullName(const char* account, char* output, DWORD* size) {
  std::string name = fullNameOf(account);
  if (name.empty()) {
    *size = kNoFullName;
    return false;
  }
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (output == nullptr || *size < needed) {
    *size = needed;
    return false;
  }
  std::memcpy(output, name.c_str(), needed);
  return true;
}

bool lookupUserFullName(const char* account, NarrowBuffer& output) {
  std::string name = fullNameOf(account);
  return !name.empty() && output.append(name.c_str());
}

bool getUserFullName(const wchar_t* account, CPSWString& output) {
  if (account == nullptr) return false;
  int length = WideCharToMultiByte(CP_THREAD_ACP, 0, account, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return false;
  std::vector<char> ansi(static_cast<size_t>(length));
  if (WideCharToMultiByte(CP_THREAD_ACP, 0, account, -1, ansi.data(), length, nullptr, nullptr) != length) {
    return false;
  }
  DWORD size = 0;
  if (lookupUserFullName(ansi.data(), nullptr, &size)) return false;
  // "No name" comes back as a size of -1: never a buffer of that size.
  if (size == kNoFullName || size == 0) return false;
  std::vector<char> name(size);
  if (!lookupUserFullName(ansi.data(), name.data(), &size)) return false;
  std::wstring wide = ansiToWide(name.data());
  if (wide.empty()) return false;
  output = CPSWString(wide.c_str());
  return true;
}
