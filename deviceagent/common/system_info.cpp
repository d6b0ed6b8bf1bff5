#include "common/system_info.h"

#include <atomic>
#include <cwctype>
#include <memory>

#include "common/agent_keys.h"
#include "common/logon_session.h"
#include "common/machine_type.h"
#include "common/registry_provider.h"
#include "common/startup_constants.h"
#include "common/stelvane_log.h"

namespace {

const wchar_t* const kHalvornKey = L"SOFTWARE\\Halvorn";
const wchar_t* const kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Generous: the tests ask local sources only; a thread that outlasts this hangs.
std::atomic<DWORD> g_machineTypeTimeoutMs{5 * 60 * 1000};
std::atomic<int> g_instancesBuilt{0};

bool equalsNoCase(const std::wstring& a, const wchar_t* b) {
  const std::wstring other = b;
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(other[i])) return false;
  return true;
}

// A string value of at most `maxChars` characters; false when the key or the value cannot be read.
bool readRegText(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD maxChars, std::wstring& text,
                 LONG* error = nullptr) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    std::wstring buffer(maxChars + 1, L'\0');
    DWORD size = maxChars * sizeof(WCHAR);
    DWORD type = 0;
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&buffer[0]), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) {
      buffer.resize(size / sizeof(WCHAR));
      while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
      text = buffer;
    }
  }
  if (error != nullptr) *error = rc;
  return rc == ERROR_SUCCESS;
}

// The detection thread's own record: it outlives a construction that stopped
// waiting for it.
struct MachineTypeJob {
  int given = 0;
  std::atomic<int> result{0};
};

DWORD WINAPI machineTypeThread(LPVOID parameter) {
  std::shared_ptr<MachineTypeJob> job(*static_cast<std::shared_ptr<MachineTypeJob>*>(parameter));
  delete static_cast<std::shared_ptr<MachineTypeJob>*>(parameter);
  try {
    job->result = SystemInfo::DetectMachineType(job->given);
  } catch (const std::exception& e) {
    log("SystemInfo::DetectMachineType", LOG_ERROR, L"std::exception occured %S", e.what());
  } catch (...) {
    hvda::platform::passThreadExit();
    log("SystemInfo::DetectMachineType", LOG_ERROR, L"unknown exception occured");
  }
  return 0;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------
SystemInfo& SystemInfo::GetInstance(int machineType) {
  // Never destroyed: threads still running at exit may read it.
  static SystemInfo* instance = new SystemInfo(machineType);
  return *instance;
}

void SystemInfo::setMachineTypeTimeout(DWORD milliseconds) { g_machineTypeTimeoutMs = milliseconds; }
int SystemInfo::instancesBuilt() { return g_instancesBuilt; }

SystemInfo::SystemInfo(int machineType) {
  ++g_instancesBuilt;
  log("SystemInfo::SystemInfo", LOG_DEBUG, L"Initializing SystemInfo. Called with mType: %d", machineType);
  m_organisationId = L"CK-000000000000";
  m_hostOsName = hvda::platform::osProductName();

  m_versionInfo.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  m_versionQueryWorked = GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&m_versionInfo));
  BOOL basicWorked = m_versionQueryWorked;
  if (!m_versionQueryWorked) {
    m_versionInfo = OSVERSIONINFOEXW{};
    m_versionInfo.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    basicWorked = GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&m_versionInfo));
  }
  typedef void(WINAPI * GetNativeSystemInfoFn)(LPSYSTEM_INFO);
  auto getNative = reinterpret_cast<GetNativeSystemInfoFn>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo"));
  if (getNative != nullptr)
    getNative(&m_systemInfo);
  else
    GetSystemInfo(&m_systemInfo);

  if (m_versionQueryWorked || basicWorked) {
    DetectWindowsVersion();
    DetectWindowsEdition();
    DetectServicePack();
    m_productType = m_versionInfo.wProductType == VER_NT_WORKSTATION ? 2 : 3;
    if (machineType == 0 || machineType == 1) {
      m_machineType = machineType;
      detectMachineTypeWithTimeout(machineType);
    } else {
      m_machineType = machineType;
      log("SystemInfo::SystemInfo", LOG_DEBUG, L"Machine type set from internal configuration. Machine type is: %s",
          machineTypeName(machineType).c_str());
    }
  }

  DetectWindowsLanguage();

  CoreCommon::RegistryProvider::CRegistryProvider provider;
  if (auto org = provider.readString(CoreCommon::RegistryProvider::LocalMachine, kHalvornKey, L"UniqueOrgId"))
    m_organisationId = *org;
  m_wslSupport = detectWslSupport();
  m_wslInfo = readWslDistributionInfo(provider);
}

void SystemInfo::detectMachineTypeWithTimeout(int given) {
  log("SystemInfo::SystemInfo", LOG_DEBUG, L"Detecting machine type in other thread, and waiting");
  auto job = std::make_shared<MachineTypeJob>();
  job->given = given;
  job->result = given;
  auto* parameter = new std::shared_ptr<MachineTypeJob>(job);
  HANDLE thread = CreateThread(nullptr, 0, &machineTypeThread, parameter, 0, nullptr);
  if (thread == nullptr) {
    delete parameter;
    log("SystemInfo::SystemInfo", LOG_ERROR, L"Could not start the machine type thread, err=%lu", GetLastError());
    return;
  }
  // A hung source (a WMI query that never answers) must not hold the agent's
  // start-up for ever: after a generous wait the type stays as given and the
  // thread is left to finish on its own record.
  const DWORD timeout = g_machineTypeTimeoutMs;
  if (WaitForSingleObject(thread, timeout) == WAIT_OBJECT_0) {
    m_machineType = job->result;
    log("SystemInfo::SystemInfo", LOG_DEBUG, L"DetectMachineType thread finished");
  } else {
    log("SystemInfo::SystemInfo", LOG_ERROR,
        L"DetectMachineType thread did not finish within %lu ms, machine type stays %s", timeout,
        machineTypeName(m_machineType).c_str());
  }
  CloseHandle(thread);
}

int SystemInfo::DetectMachineType(int given) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    log("SystemInfo::DetectMachineType", LOG_ERROR, L"Failed to initialize COM library. Error code = 0x%08x",
        static_cast<unsigned>(hr));
    return given;
  }
  MachineTypeVote vote = voteMachineType(kMachineTypeTests, std::size(kMachineTypeTests));
  CoUninitialize();
  log("SystemInfo::DetectMachineType", LOG_DEBUG,
      L"IsLaptopDesktopFinalDecision: %s. Summary of test: laptop=%d, desktop=%d, unknown=%d.",
      machineTypeName(vote.decision).c_str(), vote.laptop, vote.desktop, vote.unknown);
  return vote.decision;
}

// ---- detection -------------------------------------------------------------------------------
bool SystemInfo::ReadWindowsInfoFromRegDirectly(std::wstring& version, std::wstring& build,
                                                std::wstring& productName, std::wstring& installType) {
  return readRegText(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"CurrentVersion", 260, version) &&
         readRegText(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"CurrentBuild", 260, build) &&
         readRegText(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"ProductName", 260, productName) &&
         readRegText(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"InstallationType", 260, installType);
}

void SystemInfo::DetectWindowsVersion() {
  static const char* const kScope = "SystemInfo::DetectWindowsVersion";
  OSVERSIONINFOEXW& v = m_versionInfo;
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  if (!m_versionQueryWorked) {
    std::wstring type;
    readRegText(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", L"ProductType", 79,
                type);
    if (equalsNoCase(type, L"WINNT")) {
      if (v.dwMajorVersion <= 4) m_versionCode = 19, m_editionCode = 2;
    } else if (equalsNoCase(type, L"LANMANNT")) {
      if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) m_versionCode = 13;
      else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) m_versionCode = 17, m_editionCode = 3;
      else if (v.dwMajorVersion <= 4) m_versionCode = 19, m_editionCode = 3;
    } else if (equalsNoCase(type, L"SERVERNT")) {
      if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) m_versionCode = 13, m_editionCode = 15;
      else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) m_versionCode = 17, m_editionCode = 4;
      else if (v.dwMajorVersion <= 4) m_versionCode = 19, m_editionCode = 15;
    }
  }
  switch (v.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      m_versionCode = 26;
      break;
    case VER_PLATFORM_WIN32_WINDOWS:
      if (v.dwMajorVersion != 4) break;
      if (v.dwMinorVersion == 0)
        m_versionCode = (v.szCSDVersion[0] == L'B' || v.szCSDVersion[0] == L'C') ? 24 : 25;
      else if (v.dwMinorVersion == 10)
        m_versionCode = v.szCSDVersion[0] == L'A' ? 22 : 23;
      else if (v.dwMinorVersion == 90)
        m_versionCode = 21;
      break;
    case VER_PLATFORM_WIN32_NT:
      if (v.dwMajorVersion == 3) {
        m_versionCode = 20;
      } else if (v.dwMajorVersion == 4) {
        if (workstation) m_versionCode = 19;
        else if (v.wProductType == VER_NT_SERVER) m_versionCode = 18;
      } else if (v.dwMajorVersion == 5) {
        if (v.dwMinorVersion == 0) m_versionCode = 17;
        else if (v.dwMinorVersion == 1) m_versionCode = 16;
        else if (v.dwMinorVersion == 2) {
          if (v.wSuiteMask == VER_SUITE_WH_SERVER) m_versionCode = 14;
          else if (workstation && m_systemInfo.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64)
            m_versionCode = 15;
          else if (GetSystemMetrics(SM_SERVERR2) != 0) m_versionCode = 12;
          else m_versionCode = 13;
        }
      } else if (v.dwMajorVersion == 6) {
        std::wstring version, build, product, install;
        if (ReadWindowsInfoFromRegDirectly(version, build, product, install)) {
          log(kScope, LOG_DEBUG, L"Read OsInfo from registry:");
          log(kScope, LOG_DEBUG, L"\tOsVersion: %s", version.c_str());
          log(kScope, LOG_DEBUG, L"\tOsBuildNum: %s", build.c_str());
          log(kScope, LOG_DEBUG, L"\tOsProductName: %s", product.c_str());
          log(kScope, LOG_DEBUG, L"\tOsInstallType: %s", install.c_str());
          const DWORD b = static_cast<DWORD>(wcstoul(build.c_str(), nullptr, 10));
          const bool client = equalsNoCase(install, L"client");
          const bool v63 = equalsNoCase(version, L"6.3");
          const bool v10 = equalsNoCase(version, L"10.0");
          if (v63 && b < 10000 && client) {
            log(kScope, LOG_DEBUG, L"Update OS version minor version to 3 (Win 8.1 version is 6.3)");
            v.dwMinorVersion = 3;
            v.dwBuildNumber = b;
            log(kScope, LOG_DEBUG, L"Update OS build to %lu", b);
            log(kScope, LOG_DEBUG, L"Update OS product type to Workstation (as Win 8.1 detected)");
            v.wProductType = VER_NT_WORKSTATION;
          } else if (v63 && b < 10000) {
            log(kScope, LOG_DEBUG, L"Update OS version minor version to 3 (WinServ2012R2 version is 6.3)");
            v.dwMinorVersion = 3;
            v.dwBuildNumber = b;
            log(kScope, LOG_DEBUG, L"Update OS build to %lu", b);
            v.wProductType = VER_NT_SERVER;
          } else if ((v10 || (v63 && b > 10000)) && client) {
            log(kScope, LOG_DEBUG, L"Update OS version minor version to 0 (Win 10 version is 10.0)");
            v.dwMajorVersion = 10;
            v.dwMinorVersion = 0;
            v.dwBuildNumber = b;
            log(kScope, LOG_DEBUG, L"Update OS build to %lu", b);
            log(kScope, LOG_DEBUG, L"Update OS product type to Workstation (as Win 10.0 detected)");
            v.wProductType = VER_NT_WORKSTATION;
            m_versionCode = 2;
            break;
          } else if (v10 || (v63 && b > 10000)) {
            log(kScope, LOG_DEBUG, L"Update OS version minor version to 0 (WinServer10 version is 10.0)");
            v.dwMajorVersion = 10;
            v.dwMinorVersion = 0;
            v.dwBuildNumber = b;
            log(kScope, LOG_DEBUG, L"Update OS build to %lu", b);
            v.wProductType = VER_NT_SERVER;
            m_versionCode = 3;
            break;
          }
        }
        const bool ws = v.wProductType == VER_NT_WORKSTATION;
        switch (v.dwMinorVersion) {
          case 0: m_versionCode = ws ? 11 : 10; break;
          case 1: m_versionCode = ws ? 8 : 9; break;
          case 2: m_versionCode = ws ? 6 : 7; break;
          case 3: m_versionCode = ws ? 4 : 5; break;
          default: break;
        }
      }
      break;
    default:
      break;
  }
}

void SystemInfo::DetectWindowsEdition() {
  if (!m_versionQueryWorked) return;
  const OSVERSIONINFOEXW& v = m_versionInfo;
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  const bool server = v.wProductType == VER_NT_DOMAIN_CONTROLLER || v.wProductType == VER_NT_SERVER;
  const WORD suite = v.wSuiteMask;
  if (v.dwMajorVersion == 4) {
    if (workstation) m_editionCode = 2;
    else if (server) m_editionCode = (suite & VER_SUITE_ENTERPRISE) ? 15 : 12;
  } else if (v.dwMajorVersion == 5) {
    if (workstation) {
      m_editionCode = (suite & VER_SUITE_PERSONAL) ? 5 : 53;
    } else if (server) {
      if (v.dwMinorVersion != 0 || (suite & VER_SUITE_DATACENTER)) {
        m_editionCode = (suite & VER_SUITE_DATACENTER) ? 13
                        : (suite & VER_SUITE_ENTERPRISE) ? 15
                        : (suite & VER_SUITE_BLADE) ? 22 : 12;
      } else {
        m_editionCode = (suite & VER_SUITE_ENTERPRISE) ? 4 : 3;
      }
    }
  } else if (v.dwMajorVersion == 6 || v.dwMajorVersion == 10) {
    typedef BOOL(WINAPI * GetProductInfoFn)(DWORD, DWORD, DWORD, DWORD, PDWORD);
    auto getProductInfo =
        reinterpret_cast<GetProductInfoFn>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProductInfo"));
    DWORD product = 0;
    if (getProductInfo != nullptr)
      getProductInfo(v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor, v.wServicePackMinor, &product);
    if (product == 0) m_editionCode = 1;
    else if ((product >= 1 && product <= 57) || (product >= 59 && product <= 62)) m_editionCode = static_cast<int>(product) + 5;
    else if (product == 63) m_editionCode = 63;
    else if (product >= 64 && product <= 71) m_editionCode = static_cast<int>(product) + 4;
  }
}

void SystemInfo::DetectServicePack() {
  m_servicePack = m_versionInfo.szCSDVersion;
  if (m_versionInfo.dwMajorVersion == 4 && equalsNoCase(m_servicePack, L"Service Pack 6")) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0,
                      KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      m_servicePack = L"Service Pack 6a";
      RegCloseKey(key);
    }
  }
}

void SystemInfo::DetectWindowsLanguage() {
  static const char* const kScope = "SystemInfo::DetectWindowsLanguage";
  const LCID locale = GetSystemDefaultLCID();
  wchar_t language[256] = {};
  wchar_t country[256] = {};
  if (GetLocaleInfoW(locale, LOCALE_SENGLANGUAGE, language, 256) == 0) {
    log(kScope, LOG_ERROR, L"GetLocaleInfo/lang failed LOCALE_SENGLANGUAGE");
    return;
  }
  if (GetLocaleInfoW(locale, LOCALE_SENGCOUNTRY, country, 256) == 0) {
    log(kScope, LOG_ERROR, L"GetLocaleInfo/lang failed LOCALE_SENGCOUNTRY");
    return;
  }
  m_language = hvda::platform::formatWide(L"%s (%s)", language, country);
}

// ---- names ---------------------------------------------------------------------------------------
std::wstring SystemInfo::windowsVersionName(int code) {
  static const wchar_t* const kNames[] = {
      L"Windows version not set", L"Windows version unknown", L"Windows 10.0", L"Windows Server 10.0",
      L"Windows 8.1", L"Windows Server 2012 R2", L"Windows 8", L"Windows Server 2012", L"Windows 7",
      L"Windows Server 2008 R2", L"Windows Server 2008", L"Windows Vista", L"Windows Server 2003 R2",
      L"Windows Server 2003", L"Windows Home Server", L"Windows XP Professional x64", L"Windows XP",
      L"Windows 2000", L"Windows NT 4.0 Server", L"Windows NT 4.0", L"Windows NT 3.51", L"Windows Me",
      L"Windows 98 SE", L"Windows 98", L"Windows 95 SR2", L"Windows 95", L"Windows 32s", L"Windows",
  };
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? kNames[code] : L"";
}

std::wstring SystemInfo::editionName(int code) {
  static const wchar_t* const kNames[] = {
      L"Edition not set", L"Edition unknown", L"Workstation Edition", L"Server Edition",
      L"Advanced Server Edition", L"Home Edition", L"Ultimate Edition", L"Home Basic Edition",
      L"Home Premium Edition", L"Enterprise Edition", L"Home Basic N Edition", L"Business Edition",
      L"Standard Server Edition", L"Data Center Server Edition", L"Small Business Server Edition",
      L"Enterprise Server Edition", L"Starter Edition", L"Data Center Server Core Edition",
      L"Standard Server Core Edition", L"Enterprise Server Core Edition", L"Enterprise Server IA64 Edition",
      L"Business N Edition", L"Web Server Edition", L"HPC Edition", L"Home Server Edition",
      L"Storage Express Server Edition", L"Storage Standart Server Edition", L"Storage Workgroup Server Edition",
      L"Storage Enterprise Server Edition", L"Server For Small Business Edition",
      L"Small Business Server Premium Edition", L"Home Premium N Edition", L"Enterprise N Edition",
      L"Ultimate N Edition", L"Web Server Core Edition", L"Medium Business Server Management Edition",
      L"Medium Business Server Security Edition", L"Medium Business Server Messaging Edition",
      L"Server Foundation Edition", L"Home Premium Server Edition", L"Server For Small Business V Edition",
      L"Standard Server V Edition", L"Datacenter Server V Edition", L"Enterprise Server V Edition",
      L"Datacenter Server Core V Edition", L"Standard Server Core V Edition", L"Enterprise Server Core V Edition",
      L"Hyper V Edition", L"Storage Express Server Core Edition", L"Storage Standard Server Core Edition",
      L"Storage Workgroup Server Core Edition", L"Storage Enterprise Server Core Edition", L"Starter N Edition",
      L"Professional Edition", L"Professional N Edition", L"SB Solution Server Edition",
      L"Server For SB Solution Edition", L"Standard Server Solutions Edition",
      L"Standard Server Solutions Core Edition", L"SB Solution Server EM Edition",
      L"Server For SB Solution EM Edition", L"Solution Embedded Server Edition",
      L"Solution Embedded Server Core Edition", L"Small Business Server Premium Core Edition",
      L"Essential Business Server MGMT Edition", L"Essential Business Server ADDL Edition",
      L"Essential Business Server MGMTSVC Edition", L"Essential Business Server ADDLSVC Edition",
      L"Cluster Server V Edition", L"Embedded Edition", L"Starter E Edition", L"Home Basic E Edition",
      L"Home Premium E Edition", L"Professional E Edition", L"Enterprise E Edition", L"Ultimate E Edition",
  };
  static_assert(std::size(kNames) == 76);
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? kNames[code] : L"";
}

std::wstring SystemInfo::platformName(DWORD platformId) {
  switch (platformId) {
    case 0: return L"WIN32s";
    case 1: return L"WIN32_WINDOWS";
    case 2: return L"Win32_NT";
    default: return L"PlatformUnknown";
  }
}

std::wstring SystemInfo::productTypeName(int code) {
  return code == 2 ? L"Workstation" : code == 3 ? L"Server" : L"Unknown";
}

std::wstring SystemInfo::machineTypeName(int code) {
  return code == MACHINE_TYPE_DESKTOP ? L"Desktop" : code == MACHINE_TYPE_LAPTOP ? L"Laptop" : L"Unknown";
}

std::wstring SystemInfo::getMachineTypeName() const { return machineTypeName(m_machineType); }
std::wstring SystemInfo::getWindowsVersionName() const { return windowsVersionName(m_versionCode); }
std::wstring SystemInfo::getEditionName() const { return editionName(m_editionCode); }
std::wstring SystemInfo::getPlatformName() const { return platformName(m_versionInfo.dwPlatformId); }
std::wstring SystemInfo::getProductTypeName() const { return productTypeName(m_productType); }

std::wstring SystemInfo::getOsName() const {
  // A host that names its own system (one that is not Windows) is reported by
  // that name: the Windows tables would call it something it is not.
  if (!m_hostOsName.empty()) return m_hostOsName;
  return hvda::platform::formatWide(L"%s %s", getWindowsVersionName().c_str(), getEditionName().c_str());
}

bool SystemInfo::is64BitProcessor() const {
  const WORD a = m_systemInfo.wProcessorArchitecture;
  return a == PROCESSOR_ARCHITECTURE_IA64 || a == 7 || a == PROCESSOR_ARCHITECTURE_AMD64;
}

std::wstring SystemInfo::getOsPlatform() const { return is64BitProcessor() ? L"x64" : L"x86"; }

DWORD SystemInfo::getMajorVersion() const { return m_versionQueryWorked ? m_versionInfo.dwMajorVersion : 0; }
DWORD SystemInfo::getMinorVersion() const { return m_versionQueryWorked ? m_versionInfo.dwMinorVersion : 0; }
DWORD SystemInfo::getBuildNumber() const { return m_versionQueryWorked ? m_versionInfo.dwBuildNumber : 0; }
DWORD SystemInfo::getServicePackMajor() const { return m_versionQueryWorked ? m_versionInfo.wServicePackMajor : 0; }
DWORD SystemInfo::getServicePackMinor() const { return m_versionQueryWorked ? m_versionInfo.wServicePackMinor : 0; }

std::wstring SystemInfo::getOsVersionString() const {
  return hvda::platform::formatWide(L"%d.%d-%d-SP%d.%d-%s", static_cast<int>(getMajorVersion()),
                                    static_cast<int>(getMinorVersion()), static_cast<int>(getBuildNumber()),
                                    static_cast<int>(getServicePackMajor()), static_cast<int>(getServicePackMinor()),
                                    m_systemInfo.dwNumberOfProcessors <= 1 ? L"SP" : L"SMP");
}

// ---- properties ----------------------------------------------------------------------------------
void SystemInfo::writeOsProperties(boost::property_tree::wptree& tree) const {
  tree.put(L"OsName", getOsName());
  tree.put(L"OsVersion", getOsVersionString());
  tree.put(L"OsPlatform", getOsPlatform());
  std::wstring installId;
  if (GetSetRegistryValueString(HKEY_LOCAL_MACHINE, kHalvornKey, L"UniqueIntallId", installId) == ERROR_SUCCESS &&
      !installId.empty())
    tree.put(L"UniqueInstallId", installId);
  tree.put(L"WslSupport", m_wslSupport == WSL_SUPPORT_ON ? L"WSL On"
                          : m_wslSupport == WSL_SUPPORT_OFF ? L"WSL Off" : L"Unknown");
  if (m_wslInfo.present) {
    tree.put(L"WslState", m_wslInfo.State);
    tree.put(L"WslVersion", m_wslInfo.Version);
    tree.put(L"WslDefaultUid", m_wslInfo.DefaultUid);
    tree.put(L"WslFlags", m_wslInfo.Flags);
    tree.put(L"WslDistribution", m_wslInfo.DistributionName);
    tree.put(L"WslBasePath", m_wslInfo.BasePath);
    tree.put(L"WslPackageFamily", m_wslInfo.PackageFamilyName);
    tree.put(L"WslKernelCommandLine", m_wslInfo.KernelCommandLine);
  }
}

void SystemInfo::writeProductProperties(boost::property_tree::wptree& tree, bool upgradeable) const {
  tree.put(L"GrdVersion", GetRegVersionValue(L"Version", g_notAvailableW));
  tree.put(L"GrdPatch", GetRegVersionValue(L"VersionPatch", g_defaultVersionPatchW));
  // A mask that is not an unsigned decimal number counts as no torvel installed
  // (rather than an exception out of the report).
  const std::wstring mask = GetInstalledTorvelsMask();
  unsigned long value = 0;
  wchar_t* end = nullptr;
  errno = 0;
  if (!mask.empty() && std::iswdigit(mask[0])) value = std::wcstoul(mask.c_str(), &end, 10);
  if (mask.empty() || !std::iswdigit(mask[0]) || end == nullptr || *end != L'\0' || errno == ERANGE ||
      value > 0xFFFFFFFFul) {
    log("SystemInfo::writeProductProperties", LOG_ERROR, L"InstalledMode is not a number: %s", mask.c_str());
    value = 0;
  }
  tree.put(L"TorvelsMask", static_cast<unsigned long>(value));
  tree.put(L"Upgradeability", upgradeable ? L"Enabled" : L"Disabled");
}

// ---- registry ------------------------------------------------------------------------------------
DWORD SystemInfo::GetSetRegistryValueString(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                                            std::wstring& text) {
  static const char* const kScope = "SystemInfo::GetSetRegistryValueString";
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition);
  if (rc != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"GetSetRegistryValueString - RegCreateKeyExW(%s) failed %d", subKey, static_cast<int>(rc));
    return static_cast<DWORD>(rc);
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    wchar_t buffer[2048 / 2] = {};
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) == ERROR_SUCCESS &&
        type == REG_SZ && size != 0) {
      std::wstring value(buffer, size / sizeof(WCHAR));
      if (!value.empty() && value.back() == L'\0') value.pop_back();
      text = value;
      RegCloseKey(key);
      log(kScope, LOG_DEBUG, L"GetSetRegistryValueString - read(%s)", text.c_str());
      return ERROR_SUCCESS;
    }
  }
  const std::wstring created = createGuidString();
  rc = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(created.c_str()),
                      static_cast<DWORD>(created.size() * sizeof(WCHAR)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"GetSetRegistryValueString - RegSetValueExW(%s\\%s, %s) failed %d", subKey, valueName,
        created.c_str(), static_cast<int>(rc));
    return static_cast<DWORD>(rc);
  }
  text = created;
  log(kScope, LOG_DEBUG, L"GetSetRegistryValueString - written(%s)", text.c_str());
  return ERROR_SUCCESS;
}

std::wstring GetRegVersionValue(const wchar_t* valueName, const wchar_t* defaultText) {
  std::wstring text;
  LONG error = 0;
  if (!readRegText(HKEY_LOCAL_MACHINE, kProductRegistryKey, valueName, 1024, text, &error)) {
    log("GetRegVersionValue", LOG_ERROR, L"Get get version key failed, value=%s err=%lu\n", valueName,
        static_cast<DWORD>(error));
    return defaultText;
  }
  return text.empty() ? std::wstring(defaultText) : text;
}

std::wstring SystemInfo::GetInstalledTorvelsMask() {
  std::wstring text;
  if (!readRegText(HKEY_LOCAL_MACHINE, kProductRegistryKey, L"InstalledMode", 1024, text)) {
    log("SystemInfo::GetInstalledTorvelsMask", LOG_ERROR, L"Get installed torvels mask reg key fail \n");
    return g_defaultInstalledModeW;
  }
  return text.empty() ? std::wstring(g_defaultInstalledModeW) : text;
}

std::wstring readLegacyUniqueInstallId() {
  std::wstring text;
  if (!readRegText(HKEY_LOCAL_MACHINE, kHalvornKey, L"UniqueIntallId", 1024, text)) return {};
  return text;
}

// ---- address and user ------------------------------------------------------------------------------
std::wstring SystemInfo::GetIpAddress() {
  static const char* const kScope = "SystemInfo::GetIpAddress";
  try {
    ULONG size = 0;
    if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
      log(kScope, LOG_ERROR, L"GetIpAddrTable fail");
      return g_notAvailableW;
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer) {
      log(kScope, LOG_ERROR, L"Buffer allocation for IPTable fail");
      return g_notAvailableW;
    }
    auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.get());
    if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) {
      log(kScope, LOG_ERROR, L"GetIpAddrTable call failed");
      return g_notAvailableW;
    }
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const DWORD a = table->table[i].dwAddr;  // network byte order
      const BYTE* b = reinterpret_cast<const BYTE*>(&a);
      if (a == 0 || (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1)) continue;
      char dotted[16];
      snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      return hvda::platform::fromAnsi(dotted);
    }
    return L"";
  } catch (const std::exception& e) {
    log(kScope, LOG_ERROR, L"exception.  GetIPAddress e:%S\n", e.what());
  } catch (...) {
    hvda::platform::passThreadExit();
    log(kScope, LOG_ERROR, L"exception. GetIPAddress\n");
  }
  return g_notAvailableW;
}

void SystemInfo::GetLoggedInUserInfo(std::string& sid, std::string& userName, std::string& principalName) {
  static const char* const kScope = "SystemInfo::GetLoggedInUserInfo";
  sid = g_notAvailableA;
  userName = g_defaultUserNameA;
  principalName = g_notAvailableA;
  const DWORD active = CLogonSessionEnumerator::GetActiveWTSSessionId();
  if (active == 0xFFFFFFFF) {
    log(kScope, LOG_DEBUG, L"Active session wasn't found (invalid)");
    return;
  }
  ULONG count = 0;
  PLUID sessions = nullptr;
  NTSTATUS status = LsaEnumerateLogonSessions(&count, &sessions);
  if (status != 0) {
    log(kScope, LOG_ERROR, L"error.  LsaEnumerateLogonSessions: %ld\n", static_cast<long>(status));
    return;
  }
  auto text = [](const LSA_UNICODE_STRING& s) {
    return s.Buffer != nullptr ? std::wstring(s.Buffer, s.Length / sizeof(WCHAR)) : std::wstring();
  };
  for (ULONG i = 0; i < count; ++i) {
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    try {
      status = LsaGetLogonSessionData(&sessions[i], &data);
      if (status != 0 || data == nullptr) {
        log(kScope, LOG_ERROR, L"error.  LsaGetLogonSessionData: %ld\n", static_cast<long>(status));
        continue;
      }
      if (data->Session == active && !equalsNoCase(text(data->LogonDomain), L"Window Manager")) {
        userName = hvda::platform::toUtf8(text(data->UserName));
        principalName = hvda::platform::toUtf8(text(data->Upn));
        LPWSTR sidText = nullptr;
        if (data->Sid != nullptr && ConvertSidToStringSidW(data->Sid, &sidText)) {
          sid = hvda::platform::toUtf8(sidText);
          LocalFree(sidText);
        } else {
          log(kScope, LOG_ERROR, L"error. Unable to convert SID to string\n");
        }
        LsaFreeReturnBuffer(data);
        break;
      }
      LsaFreeReturnBuffer(data);
    } catch (const std::exception& e) {
      if (data != nullptr) LsaFreeReturnBuffer(data);
      log(kScope, LOG_ERROR, L"SystemInfo exception.  e:%S\n", e.what());
    } catch (...) {
      hvda::platform::passThreadExit();
      if (data != nullptr) LsaFreeReturnBuffer(data);
      log(kScope, LOG_ERROR, L"SystemInfo exception.\n");
    }
  }
  LsaFreeReturnBuffer(sessions);
}

// ---- free functions ----------------------------------------------------------------------------------
std::wstring createGuidString() {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return {};
  wchar_t text[40] = {};
  if (StringFromGUID2(guid, text, 40) != 39) return {};
  std::wstring out(text + 1, 36);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

std::wstring getComputerDnsFullName() {
  wchar_t name[1025] = {};
  DWORD size = 1025;
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size)) return g_notAvailableW;
  return name;
}

std::wstring getComputerDnsDomain() {
  wchar_t name[1025] = {};
  DWORD size = 1025;
  if (!GetComputerNameExW(ComputerNameDnsDomain, name, &size) || wcslen(name) <= 1) return L"not.in.domain";
  return name;
}
