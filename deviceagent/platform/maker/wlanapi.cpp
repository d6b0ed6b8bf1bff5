// The stand-in of "wlanapi.dll" over the WLAN facts.
#include "platform/maker/wlanapi.h"

#include <dirent.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/facts.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

class HostWlanFacts : public IWlanFacts {
 public:
  std::vector<WlanInterfaceFact> interfaces() override {
    std::vector<WlanInterfaceFact> list;
    DIR* dir = opendir("/sys/class/net");
    if (dir == nullptr) return list;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string wireless = std::string("/sys/class/net/") + e->d_name + "/wireless";
      if (DIR* w = opendir(wireless.c_str())) {
        closedir(w);
        WlanInterfaceFact f;
        f.description = e->d_name;
        // A stable id from the name, so the same interface keeps its GUID.
        uint32_t hash = 2166136261u;
        for (const char* p = e->d_name; *p != '\0'; ++p) hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
        f.guid.Data1 = hash;
        list.push_back(f);
      }
    }
    closedir(dir);
    return list;
  }
};

class ConfiguredWlanFacts : public IWlanFacts {
 public:
  std::vector<WlanInterfaceFact> interfaces() override {
    auto tree = factsOverride("wlan");
    if (!tree) return hostWlanFacts()->interfaces();
    std::vector<WlanInterfaceFact> list;
    for (const auto& item : *tree) {
      const auto& t = item.second;
      WlanInterfaceFact f;
      std::wstring guid = fromUtf8(t.get<std::string>("guid", ""));
      if (!guid.empty()) CLSIDFromString(guid.c_str(), &f.guid);
      f.description = t.get<std::string>("description", "");
      f.state = static_cast<WLAN_INTERFACE_STATE>(t.get<int>("state", wlan_interface_state_disconnected));
      if (auto networks = t.get_child_optional("networks")) {
        for (const auto& n : *networks) {
          WlanNetworkFact net;
          net.ssid = n.second.get<std::string>("ssid", "");
          net.profile = n.second.get<std::string>("profile", "");
          net.connected = n.second.get<bool>("connected", false);
          net.signal = n.second.get<ULONG>("signal", 0);
          f.networks.push_back(net);
        }
      }
      list.push_back(f);
    }
    return list;
  }
};

struct Books {
  std::mutex mutex;
  std::set<uintptr_t> handles;
  std::set<void*> blocks;
  uintptr_t next = 0x5700;
};
Books& books() {
  static auto* b = new Books;
  return *b;
}

bool isOpen(HANDLE handle) {
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.handles.count(reinterpret_cast<uintptr_t>(handle)) != 0;
}

void* allocateBlock(size_t bytes) {
  void* block = std::calloc(1, bytes);
  if (block == nullptr) return nullptr;
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.blocks.insert(block);
  return block;
}

void copyName(const std::string& utf8, WCHAR* out) {
  std::wstring text = fromUtf8(utf8);
  if (text.size() > WLAN_MAX_NAME_LENGTH - 1) text.resize(WLAN_MAX_NAME_LENGTH - 1);
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
}

DWORD WINAPI WlanOpenHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiated, PHANDLE handle) {
  if (reserved != nullptr || negotiated == nullptr || handle == nullptr || clientVersion == 0 || clientVersion > 2)
    return ERROR_INVALID_PARAMETER;
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  const uintptr_t h = ++b.next;
  b.handles.insert(h);
  *negotiated = clientVersion;
  *handle = reinterpret_cast<HANDLE>(h);
  return ERROR_SUCCESS;
}

DWORD WINAPI WlanCloseHandle(HANDLE handle, PVOID reserved) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.handles.erase(reinterpret_cast<uintptr_t>(handle)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD WINAPI WlanEnumInterfaces(HANDLE handle, PVOID reserved, PWLAN_INTERFACE_INFO_LIST* list) {
  if (reserved != nullptr || list == nullptr) return ERROR_INVALID_PARAMETER;
  if (!isOpen(handle)) return ERROR_INVALID_HANDLE;
  const auto interfaces = wlanFacts()->interfaces();
  const size_t count = interfaces.size();
  auto* out = static_cast<PWLAN_INTERFACE_INFO_LIST>(
      allocateBlock(sizeof(WLAN_INTERFACE_INFO_LIST) + (count > 0 ? count - 1 : 0) * sizeof(WLAN_INTERFACE_INFO)));
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  out->dwNumberOfItems = static_cast<DWORD>(count);
  for (size_t i = 0; i < count; ++i) {
    out->InterfaceInfo[i].InterfaceGuid = interfaces[i].guid;
    copyName(interfaces[i].description, out->InterfaceInfo[i].strInterfaceDescription);
    out->InterfaceInfo[i].isState = interfaces[i].state;
  }
  *list = out;
  return ERROR_SUCCESS;
}

DWORD WINAPI WlanGetAvailableNetworkList(HANDLE handle, const GUID* guid, DWORD flags, PVOID reserved,
                                         PWLAN_AVAILABLE_NETWORK_LIST* list) {
  if (reserved != nullptr || guid == nullptr || list == nullptr || (flags & ~3u) != 0) return ERROR_INVALID_PARAMETER;
  if (!isOpen(handle)) return ERROR_INVALID_HANDLE;
  for (const WlanInterfaceFact& f : wlanFacts()->interfaces()) {
    if (!(f.guid == *guid)) continue;
    const size_t count = f.networks.size();
    auto* out = static_cast<PWLAN_AVAILABLE_NETWORK_LIST>(allocateBlock(
        sizeof(WLAN_AVAILABLE_NETWORK_LIST) + (count > 0 ? count - 1 : 0) * sizeof(WLAN_AVAILABLE_NETWORK)));
    if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    out->dwNumberOfItems = static_cast<DWORD>(count);
    for (size_t i = 0; i < count; ++i) {
      const WlanNetworkFact& n = f.networks[i];
      WLAN_AVAILABLE_NETWORK& a = out->Network[i];
      copyName(n.profile, a.strProfileName);
      const size_t length = n.ssid.size() < DOT11_SSID_MAX_LENGTH ? n.ssid.size() : DOT11_SSID_MAX_LENGTH;
      a.dot11Ssid.uSSIDLength = static_cast<ULONG>(length);
      std::memcpy(a.dot11Ssid.ucSSID, n.ssid.data(), length);
      a.dot11BssType = dot11_BSS_type_infrastructure;
      a.uNumberOfBssids = 1;
      a.bNetworkConnectable = TRUE;
      a.wlanSignalQuality = n.signal;
      a.dwFlags = (n.connected ? WLAN_AVAILABLE_NETWORK_CONNECTED : 0) |
                  (n.profile.empty() ? 0 : WLAN_AVAILABLE_NETWORK_HAS_PROFILE);
    }
    *list = out;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

void WINAPI WlanFreeMemory(PVOID memory) {
  if (memory == nullptr) return;
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.blocks.erase(memory) != 0) std::free(memory);
}

const StandInRegistration kWlanApi(L"wlanapi.dll", {
                                                       {"WlanOpenHandle", HVDA_EXPORT(WlanOpenHandle)},
                                                       {"WlanCloseHandle", HVDA_EXPORT(WlanCloseHandle)},
                                                       {"WlanEnumInterfaces", HVDA_EXPORT(WlanEnumInterfaces)},
                                                       {"WlanGetAvailableNetworkList",
                                                        HVDA_EXPORT(WlanGetAvailableNetworkList)},
                                                       {"WlanFreeMemory", HVDA_EXPORT(WlanFreeMemory)},
                                                   });

}  // namespace

std::shared_ptr<IWlanFacts> hostWlanFacts() { return hostFacts<HostWlanFacts>(); }

std::shared_ptr<IWlanFacts> wlanFacts() { return FactsSlot<IWlanFacts, ConfiguredWlanFacts>::inForce(); }

void setWlanFacts(std::shared_ptr<IWlanFacts> facts) { FactsSlot<IWlanFacts, ConfiguredWlanFacts>::install(std::move(facts)); }

int wlanOpenHandles() {
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  return static_cast<int>(b.handles.size());
}

int wlanOutstandingBlocks() {
  Books& b = books();
  std::lock_guard<std::mutex> lock(b.mutex);
  return static_cast<int>(b.blocks.size());
}

}  // namespace hvda::platform
