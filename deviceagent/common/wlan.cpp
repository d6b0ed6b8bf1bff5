#include "common/wlan.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

std::vector<std::string> splitNames(const char* ssids) {
  std::vector<std::string> names;
  std::string name;
  for (const char* p = ssids; ; ++p) {
    if (*p == ';' || *p == '\0') {
      if (!name.empty()) names.push_back(name);
      name.clear();
      if (*p == '\0') break;
    } else {
      name += *p;
    }
  }
  return names;
}

// An SSID of n bytes matches a name whose first n bytes are those bytes. An
// empty SSID matches nothing (it would match every name), and a name shorter
// than the SSID cannot hold it.
bool matches(const std::string& name, const DOT11_SSID& ssid) {
  const size_t n = ssid.uSSIDLength;
  if (n == 0 || n > DOT11_SSID_MAX_LENGTH || name.size() < n) return false;
  return std::memcmp(name.data(), ssid.ucSSID, n) == 0;
}

}  // namespace

bool isConnectedToSsid(const char* ssids) {
  wchar_t systemDir[MAX_PATH] = {};
  GetSystemDirectoryW(systemDir, MAX_PATH);
  const std::wstring path = std::wstring(systemDir) + L"\\" + L"wlanapi.dll";
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    printf("WLANAPI is not installed on this client.\n");
    return false;
  }
  auto open = reinterpret_cast<PFN_WlanOpenHandle>(GetProcAddress(module, "WlanOpenHandle"));
  auto enumInterfaces = reinterpret_cast<PFN_WlanEnumInterfaces>(GetProcAddress(module, "WlanEnumInterfaces"));
  auto networks = reinterpret_cast<PFN_WlanGetAvailableNetworkList>(GetProcAddress(module, "WlanGetAvailableNetworkList"));
  auto freeMemory = reinterpret_cast<PFN_WlanFreeMemory>(GetProcAddress(module, "WlanFreeMemory"));
  auto close = reinterpret_cast<PFN_WlanCloseHandle>(GetProcAddress(module, "WlanCloseHandle"));
  bool answer = false;
  if (open != nullptr && enumInterfaces != nullptr && networks != nullptr && freeMemory != nullptr &&
      close != nullptr) {
    DWORD negotiated = 0;
    HANDLE client = nullptr;
    if (open(1, nullptr, &negotiated, &client) == ERROR_SUCCESS) {
      PWLAN_INTERFACE_INFO_LIST interfaces = nullptr;
      if (enumInterfaces(client, nullptr, &interfaces) == ERROR_SUCCESS && interfaces != nullptr) {
        if (interfaces->dwNumberOfItems > 0) {
          PWLAN_AVAILABLE_NETWORK_LIST list = nullptr;
          const DWORD flags = WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES |
                              WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES;
          if (networks(client, &interfaces->InterfaceInfo[0].InterfaceGuid, flags, nullptr, &list) ==
                  ERROR_SUCCESS &&
              list != nullptr) {
            const std::vector<std::string> names = ssids != nullptr ? splitNames(ssids) : std::vector<std::string>{};
            for (size_t i = 0; i < names.size() && !answer; ++i) {
              for (DWORD j = 0; j < list->dwNumberOfItems && !answer; ++j) {
                const WLAN_AVAILABLE_NETWORK& network = list->Network[j];
                if ((network.dwFlags & WLAN_AVAILABLE_NETWORK_CONNECTED) && matches(names[i], network.dot11Ssid))
                  answer = true;
              }
            }
          }
          if (list != nullptr) freeMemory(list);
        }
      }
      if (interfaces != nullptr) freeMemory(interfaces);
      close(client, nullptr);
    }
  }
  FreeLibrary(module);
  return answer;
}
