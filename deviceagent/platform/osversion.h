// The operating-system version record (GetVersionExW, GetProductInfo), the
// system record (GetSystemInfo, GetNativeSystemInfo, IsWow64Process) and
// GetSystemMetrics(SM_SERVERR2), from the operating-system facts.
//
// On a Linux host the record is filled from /etc/os-release and uname:
//   major.minor       VERSION_ID of os-release ("12" -> 12.0, "22.04" -> 22.4)
//   build             the kernel release as one number: major*10000 + minor*100 + patch
//   platform id       VER_PLATFORM_WIN32_NT
//   service pack      none: empty text, 0.0 (Linux has no service packs)
//   suite mask        0; product type VER_NT_WORKSTATION (Linux does not tell a
//                     workstation from a server); GetProductInfo: PRODUCT_UNDEFINED
//   processors        uname's machine (x86_64 -> AMD64, aarch64 -> ARM64, i?86 ->
//                     INTEL) and the number of online processors
//   product name      PRETTY_NAME of os-release (else NAME), the host's own name
//                     of its system, which Windows has no field for
// The agent is a 32-bit program: GetSystemInfo reports an INTEL processor on a
// 64-bit x86 host (as under WOW64) and IsWow64Process answers TRUE there;
// GetNativeSystemInfo reports the host's own architecture.
//
// facts.json key "os": object, field by field over the host's values:
//   {"major", "minor", "build", "platformId", "servicePack", "servicePackMajor",
//    "servicePackMinor", "suiteMask", "productType", "productInfo",
//    "processorArchitecture", "numberOfProcessors", "productName", "serverR2",
//    "available" (false: GetVersionExW fails), "extended" (false: only the basic
//    record can be queried)}
#pragma once

#include <memory>
#include <string>

#include "platform/base.h"

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

#define VER_SUITE_SMALLBUSINESS 0x00000001
#define VER_SUITE_ENTERPRISE 0x00000002
#define VER_SUITE_BACKOFFICE 0x00000004
#define VER_SUITE_TERMINAL 0x00000010
#define VER_SUITE_SMALLBUSINESS_RESTRICTED 0x00000020
#define VER_SUITE_EMBEDDEDNT 0x00000040
#define VER_SUITE_DATACENTER 0x00000080
#define VER_SUITE_SINGLEUSERTS 0x00000100
#define VER_SUITE_PERSONAL 0x00000200
#define VER_SUITE_BLADE 0x00000400
#define VER_SUITE_STORAGE_SERVER 0x00002000
#define VER_SUITE_COMPUTE_SERVER 0x00004000
#define VER_SUITE_WH_SERVER 0x00008000

#define PRODUCT_UNDEFINED 0x00000000

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define SM_SERVERR2 89

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef struct _SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// dwOSVersionInfoSize must be the size of one of the two records
// (ERROR_INSUFFICIENT_BUFFER otherwise).
extern "C" BOOL GetVersionExW(LPOSVERSIONINFOW info);
extern "C" BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, PDWORD product);
extern "C" void GetSystemInfo(LPSYSTEM_INFO info);
extern "C" void GetNativeSystemInfo(LPSYSTEM_INFO info);
extern "C" BOOL IsWow64Process(HANDLE process, PBOOL wow64);
// Only SM_SERVERR2 is known; any other index gives 0.
extern "C" int GetSystemMetrics(int index);

namespace hvda::platform {

struct OsVersionFact {
  bool available = true;  // false: the version query fails
  bool extended = true;   // false: only the basic record can be queried
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  std::string servicePack;  // the service-pack text (UTF-8)
  WORD servicePackMajor = 0;
  WORD servicePackMinor = 0;
  WORD suiteMask = 0;
  BYTE productType = VER_NT_WORKSTATION;
  DWORD productInfo = PRODUCT_UNDEFINED;  // what GetProductInfo reports
  WORD processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  DWORD numberOfProcessors = 1;
  bool serverR2 = false;    // GetSystemMetrics(SM_SERVERR2)
  std::string productName;  // the host's own name of its system; empty on a Windows-shaped fake
};

class IOsVersionFacts {
 public:
  virtual ~IOsVersionFacts() = default;
  virtual OsVersionFact version() = 0;
};

std::shared_ptr<IOsVersionFacts> hostOsVersionFacts();
std::shared_ptr<IOsVersionFacts> osVersionFacts();
void setOsVersionFacts(std::shared_ptr<IOsVersionFacts> facts);

// The host's own name of its operating system ("Debian GNU/Linux 12 (bookworm)");
// empty when the facts give none.
std::wstring osProductName();

// KEY=VALUE lines of an os-release file, quotes and escapes removed.
std::string osReleaseValue(const std::string& text, const std::string& key);

}  // namespace hvda::platform
