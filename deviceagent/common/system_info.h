// The process-wide inventory of the computer: operating system, edition,
// service pack, product type, processors, language, machine type, organisation
// and installation identifiers, WSL state. Built once on first use, then only
// read; the registry helpers and the address and user queries read afresh.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "common/wsl_info.h"
#include "platform/win32.h"

class SystemInfo {
 public:
  // The one instance, built on the first call with that machine type (0 or 1:
  // detected; 2 desktop, 3 laptop: as configured). Later arguments are ignored.
  static SystemInfo& GetInstance(int machineType);

  // Builds an inventory of its own (the agent uses GetInstance; tests build
  // their own over fake facts).
  explicit SystemInfo(int machineType);
  virtual ~SystemInfo() = default;

  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  int getMachineType() const { return m_machineType; }
  std::wstring getMachineTypeName() const;
  std::wstring getOsName() const;
  std::wstring getOsVersionString() const;
  std::wstring getProductTypeName() const;
  std::wstring getOsPlatform() const;
  std::wstring getPlatformName() const;
  std::wstring getWindowsVersionName() const;
  std::wstring getEditionName() const;
  const std::wstring& getString() const { return m_language; }
  const std::wstring& getServicePack() const { return m_servicePack; }
  DWORD getMajorVersion() const;
  DWORD getMinorVersion() const;
  DWORD getBuildNumber() const;
  DWORD getServicePackMajor() const;
  DWORD getServicePackMinor() const;
  DWORD getNumberOfProcessors() const { return m_systemInfo.dwNumberOfProcessors; }
  DWORD getPlatformId() const { return m_versionInfo.dwPlatformId; }
  bool isServer() const { return m_productType == 3; }
  bool isWin32s() const { return m_versionInfo.dwPlatformId == VER_PLATFORM_WIN32s; }
  bool isWin32Windows() const { return m_versionInfo.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS; }
  bool isWin32NT() const { return m_versionInfo.dwPlatformId == VER_PLATFORM_WIN32_NT; }
  bool is64BitProcessor() const;
  bool is32BitProcessor() const { return !is64BitProcessor(); }
  const std::wstring& getOrganisationId() const { return m_organisationId; }
  int getWslSupport() const { return m_wslSupport; }
  const WslInfo& getWslInfo() const { return m_wslInfo; }

  // The naming tables, by code.
  static std::wstring windowsVersionName(int code);
  static std::wstring editionName(int code);
  static std::wstring platformName(DWORD platformId);
  static std::wstring productTypeName(int code);
  static std::wstring machineTypeName(int code);

  void writeOsProperties(boost::property_tree::wptree& tree) const;
  void writeProductProperties(boost::property_tree::wptree& tree, bool upgradeable) const;

  // Reads the REG_SZ value, or creates a GUID text and stores it; 0 or the error.
  static DWORD GetSetRegistryValueString(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                                         std::wstring& text);
  static std::wstring GetInstalledTorvelsMask();
  static std::wstring GetIpAddress();
  // SID, user name and principal name (UTF-8) of the active session's user.
  static void GetLoggedInUserInfo(std::string& sid, std::string& userName, std::string& principalName);

  // The machine-type tests and their vote, run on a thread of their own with COM
  // initialised; the detected type, or `given` when COM cannot be initialised.
  static int DetectMachineType(int given);

  // How long construction waits for the machine-type thread (agent milliseconds).
  static void setMachineTypeTimeout(DWORD milliseconds);
  // Instances built so far (one in the agent).
  static int instancesBuilt();

 private:
  void DetectWindowsVersion();
  void DetectWindowsEdition();
  void DetectServicePack();
  void DetectWindowsLanguage();
  bool ReadWindowsInfoFromRegDirectly(std::wstring& version, std::wstring& build, std::wstring& productName,
                                      std::wstring& installType);
  void detectMachineTypeWithTimeout(int given);

  int m_versionCode = 0;
  int m_editionCode = 0;
  int m_machineType = 0;
  int m_productType = 0;
  std::wstring m_servicePack;
  std::wstring m_language;
  OSVERSIONINFOEXW m_versionInfo{};
  SYSTEM_INFO m_systemInfo{};
  BOOL m_versionQueryWorked = FALSE;
  std::wstring m_organisationId;
  int m_wslSupport = WSL_SUPPORT_UNKNOWN;
  WslInfo m_wslInfo;
  std::wstring m_hostOsName;  // the host's own name of its system, where it gives one
};

// "Version" / "VersionPatch" of the product key, or the default.
std::wstring GetRegVersionValue(const wchar_t* valueName, const wchar_t* defaultText);
// The stored installation identifier ("UniqueIntallId"), or an empty text.
std::wstring readLegacyUniqueInstallId();
// A new GUID as 36 lower-case characters without braces; empty when none can be made.
std::wstring createGuidString();
// The fully qualified DNS name, or "Not Available".
std::wstring getComputerDnsFullName();
// The DNS domain, or "not.in.domain".
std::wstring getComputerDnsDomain();
