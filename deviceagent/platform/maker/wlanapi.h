// The WLAN client API of "wlanapi.dll", loaded at run time: the types and the
// function types its callers resolve with GetProcAddress. The stand-in
// (maker/wlanapi.cpp) answers from the WLAN facts: on a Linux host one
// interface per /sys/class/net/*/wireless device with no networks listed (the
// available networks need the kernel's nl80211 family, which the agent does not
// speak); tests and facts.json give the networks.
//
// facts.json key "wlan": array of interfaces, the whole list:
//   [{"guid": "{...}", "description", "state" (WLAN_INTERFACE_STATE number),
//     "networks": [{"ssid" (up to 32 bytes), "profile", "connected", "signal"}]}]
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base.h"

#define WLAN_MAX_NAME_LENGTH 256
#define DOT11_SSID_MAX_LENGTH 32
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES 0x00000001
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES 0x00000002
#define WLAN_AVAILABLE_NETWORK_CONNECTED 0x00000001
#define WLAN_AVAILABLE_NETWORK_HAS_PROFILE 0x00000002

typedef enum _WLAN_INTERFACE_STATE {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_ad_hoc_network_formed = 2,
  wlan_interface_state_disconnecting = 3,
  wlan_interface_state_disconnected = 4,
  wlan_interface_state_associating = 5,
  wlan_interface_state_discovering = 6,
  wlan_interface_state_authenticating = 7
} WLAN_INTERFACE_STATE;

typedef enum _DOT11_BSS_TYPE {
  dot11_BSS_type_infrastructure = 1,
  dot11_BSS_type_independent = 2,
  dot11_BSS_type_any = 3
} DOT11_BSS_TYPE;

typedef DWORD DOT11_PHY_TYPE;
typedef DWORD DOT11_AUTH_ALGORITHM;
typedef DWORD DOT11_CIPHER_ALGORITHM;
typedef DWORD WLAN_REASON_CODE;
typedef ULONG WLAN_SIGNAL_QUALITY;

typedef struct _DOT11_SSID {
  ULONG uSSIDLength;
  UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
} DOT11_SSID, *PDOT11_SSID;

typedef struct _WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
  WLAN_INTERFACE_STATE isState;
} WLAN_INTERFACE_INFO, *PWLAN_INTERFACE_INFO;

typedef struct _WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];
} WLAN_INTERFACE_INFO_LIST, *PWLAN_INTERFACE_INFO_LIST;

typedef struct _WLAN_AVAILABLE_NETWORK {
  WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
  DOT11_SSID dot11Ssid;
  DOT11_BSS_TYPE dot11BssType;
  ULONG uNumberOfBssids;
  BOOL bNetworkConnectable;
  WLAN_REASON_CODE wlanNotConnectableReason;
  ULONG uNumberOfPhyTypes;
  DOT11_PHY_TYPE dot11PhyTypes[8];
  BOOL bMorePhyTypes;
  WLAN_SIGNAL_QUALITY wlanSignalQuality;
  BOOL bSecurityEnabled;
  DOT11_AUTH_ALGORITHM dot11DefaultAuthAlgorithm;
  DOT11_CIPHER_ALGORITHM dot11DefaultCipherAlgorithm;
  DWORD dwFlags;
  DWORD dwReserved;
} WLAN_AVAILABLE_NETWORK, *PWLAN_AVAILABLE_NETWORK;

typedef struct _WLAN_AVAILABLE_NETWORK_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_AVAILABLE_NETWORK Network[1];
} WLAN_AVAILABLE_NETWORK_LIST, *PWLAN_AVAILABLE_NETWORK_LIST;

// The exports of "wlanapi.dll", as their callers resolve them.
typedef DWORD(WINAPI* PFN_WlanOpenHandle)(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                                          PHANDLE clientHandle);
typedef DWORD(WINAPI* PFN_WlanCloseHandle)(HANDLE clientHandle, PVOID reserved);
typedef DWORD(WINAPI* PFN_WlanEnumInterfaces)(HANDLE clientHandle, PVOID reserved,
                                              PWLAN_INTERFACE_INFO_LIST* interfaceList);
typedef DWORD(WINAPI* PFN_WlanGetAvailableNetworkList)(HANDLE clientHandle, const GUID* interfaceGuid, DWORD flags,
                                                       PVOID reserved, PWLAN_AVAILABLE_NETWORK_LIST* networkList);
typedef void(WINAPI* PFN_WlanFreeMemory)(PVOID memory);

namespace hvda::platform {

struct WlanNetworkFact {
  std::string ssid;  // the SSID's bytes (at most 32 are used)
  std::string profile;
  bool connected = false;
  ULONG signal = 0;  // 0..100
};

struct WlanInterfaceFact {
  GUID guid{};
  std::string description;
  WLAN_INTERFACE_STATE state = wlan_interface_state_disconnected;
  std::vector<WlanNetworkFact> networks;
};

class IWlanFacts {
 public:
  virtual ~IWlanFacts() = default;
  virtual std::vector<WlanInterfaceFact> interfaces() = 0;
};

std::shared_ptr<IWlanFacts> hostWlanFacts();
std::shared_ptr<IWlanFacts> wlanFacts();
void setWlanFacts(std::shared_ptr<IWlanFacts> facts);

// What the stand-in has handed out and not had back, for tests of cleanup.
int wlanOpenHandles();
int wlanOutstandingBlocks();

}  // namespace hvda::platform
