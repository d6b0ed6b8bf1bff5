#include "platform/osversion.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/facts.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "12" -> 12, 0; "22.04" -> 22, 4; digits after the numbers are ignored.
void splitVersion(const std::string& text, DWORD* parts, int count) {
  const char* p = text.c_str();
  for (int i = 0; i < count; ++i) {
    parts[i] = 0;
    if (*p < '0' || *p > '9') continue;
    char* end = nullptr;
    unsigned long value = std::strtoul(p, &end, 10);
    parts[i] = static_cast<DWORD>(value > 0xFFFFFFFFul ? 0 : value);
    p = end;
    if (*p == '.') ++p;
  }
}

WORD architectureOf(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return PROCESSOR_ARCHITECTURE_AMD64;
  if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return PROCESSOR_ARCHITECTURE_INTEL;
  if (machine.rfind("arm", 0) == 0) return PROCESSOR_ARCHITECTURE_ARM;
  if (machine == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

class HostOsVersionFacts : public IOsVersionFacts {
 public:
  OsVersionFact version() override {
    OsVersionFact f;
    std::string release = fileText("/etc/os-release");
    if (release.empty()) release = fileText("/usr/lib/os-release");
    DWORD numbers[3];
    splitVersion(osReleaseValue(release, "VERSION_ID"), numbers, 2);
    f.major = numbers[0];
    f.minor = numbers[1];
    f.productName = osReleaseValue(release, "PRETTY_NAME");
    if (f.productName.empty()) f.productName = osReleaseValue(release, "NAME");
    if (f.productName.empty()) f.productName = "Linux";
    struct utsname u {};
    if (uname(&u) == 0) {
      splitVersion(u.release, numbers, 3);
      f.build = numbers[0] * 10000 + numbers[1] * 100 + (numbers[2] > 99 ? 99 : numbers[2]);
      f.processorArchitecture = architectureOf(u.machine);
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    f.numberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
    return f;
  }
};

// facts.json "os": field by field over the host's.
class ConfiguredOsVersionFacts : public IOsVersionFacts {
 public:
  OsVersionFact version() override {
    OsVersionFact f = hostOsVersionFacts()->version();
    auto tree = factsOverride("os");
    if (!tree) return f;
    f.available = tree->get<bool>("available", f.available);
    f.extended = tree->get<bool>("extended", f.extended);
    f.major = tree->get<DWORD>("major", f.major);
    f.minor = tree->get<DWORD>("minor", f.minor);
    f.build = tree->get<DWORD>("build", f.build);
    f.platformId = tree->get<DWORD>("platformId", f.platformId);
    f.servicePack = tree->get<std::string>("servicePack", f.servicePack);
    f.servicePackMajor = tree->get<WORD>("servicePackMajor", f.servicePackMajor);
    f.servicePackMinor = tree->get<WORD>("servicePackMinor", f.servicePackMinor);
    f.suiteMask = tree->get<WORD>("suiteMask", f.suiteMask);
    f.productType = static_cast<BYTE>(tree->get<unsigned>("productType", f.productType));
    f.productInfo = tree->get<DWORD>("productInfo", f.productInfo);
    f.processorArchitecture = tree->get<WORD>("processorArchitecture", f.processorArchitecture);
    f.numberOfProcessors = tree->get<DWORD>("numberOfProcessors", f.numberOfProcessors);
    f.serverR2 = tree->get<bool>("serverR2", f.serverR2);
    f.productName = tree->get<std::string>("productName", f.productName);
    return f;
  }
};

void fillSystemInfo(LPSYSTEM_INFO info, WORD architecture) {
  if (info == nullptr) return;
  OsVersionFact f = osVersionFacts()->version();
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = architecture == 0xFFFF ? f.processorArchitecture : architecture;
  info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
  info->dwNumberOfProcessors = f.numberOfProcessors;
  DWORD count = f.numberOfProcessors < 32 ? f.numberOfProcessors : 32;
  info->dwActiveProcessorMask = count >= 32 ? 0xFFFFFFFFu : ((DWORD_PTR{1} << count) - 1);
  info->dwAllocationGranularity = 0x10000;
  switch (info->wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: info->dwProcessorType = 586; break;
    case PROCESSOR_ARCHITECTURE_AMD64: info->dwProcessorType = 8664; break;
    default: info->dwProcessorType = 0; break;
  }
}

}  // namespace

std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      std::string out;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out += value[i];
      }
      return out;
    }
    return value;
  }
  return {};
}

std::shared_ptr<IOsVersionFacts> hostOsVersionFacts() { return hostFacts<HostOsVersionFacts>(); }

std::shared_ptr<IOsVersionFacts> osVersionFacts() { return FactsSlot<IOsVersionFacts, ConfiguredOsVersionFacts>::inForce(); }

void setOsVersionFacts(std::shared_ptr<IOsVersionFacts> facts) { FactsSlot<IOsVersionFacts, ConfiguredOsVersionFacts>::install(std::move(facts)); }

std::wstring osProductName() { return fromUtf8(osVersionFacts()->version().productName); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  OsVersionFact f = osVersionFacts()->version();
  const bool extended = size == sizeof(OSVERSIONINFOEXW);
  if ((!extended && size != sizeof(OSVERSIONINFOW)) || (extended && !f.extended)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!f.available) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  info->dwMajorVersion = f.major;
  info->dwMinorVersion = f.minor;
  info->dwBuildNumber = f.build;
  info->dwPlatformId = f.platformId;
  std::wstring sp = fromUtf8(f.servicePack);
  if (sp.size() > 127) sp.resize(127);
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  std::copy(sp.begin(), sp.end(), info->szCSDVersion);
  if (extended) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = f.servicePackMajor;
    ex->wServicePackMinor = f.servicePackMinor;
    ex->wSuiteMask = f.suiteMask;
    ex->wProductType = f.productType;
    ex->wReserved = 0;
  }
  return TRUE;
}

extern "C" BOOL GetProductInfo(DWORD osMajor, DWORD, DWORD, DWORD, PDWORD product) {
  if (product == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (osMajor < 6) {
    *product = PRODUCT_UNDEFINED;
    return FALSE;
  }
  *product = osVersionFacts()->version().productInfo;
  return TRUE;
}

extern "C" void GetNativeSystemInfo(LPSYSTEM_INFO info) { fillSystemInfo(info, 0xFFFF); }

extern "C" void GetSystemInfo(LPSYSTEM_INFO info) {
  // A 32-bit program sees an x86 processor on a 64-bit x86 host.
  WORD native = osVersionFacts()->version().processorArchitecture;
  fillSystemInfo(info, native == PROCESSOR_ARCHITECTURE_AMD64 ? PROCESSOR_ARCHITECTURE_INTEL : 0xFFFF);
}

extern "C" BOOL IsWow64Process(HANDLE, PBOOL wow64) {
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = osVersionFacts()->version().processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? TRUE : FALSE;
  return TRUE;
}

extern "C" int GetSystemMetrics(int index) {
  if (index == SM_SERVERR2) return osVersionFacts()->version().serverR2 ? 1 : 0;
  return 0;
}
