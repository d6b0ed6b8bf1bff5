#include "common/wsl_info.h"

#include <vector>

#include "common/user_impersonator.h"

using CoreCommon::RegistryProvider::CurrentUser;

int detectWslSupport() {
  DWORD needed = 0;
  if (!EnumDeviceDrivers(nullptr, 0, &needed)) return WSL_SUPPORT_UNKNOWN;
  std::vector<LPVOID> drivers;
  // The list may grow between the two calls: ask until it fits.
  for (;;) {
    if (needed == 0) return WSL_SUPPORT_OFF;
    drivers.resize(needed / sizeof(LPVOID) + 8);
    DWORD bytes = static_cast<DWORD>(drivers.size() * sizeof(LPVOID));
    if (!EnumDeviceDrivers(drivers.data(), bytes, &needed)) return WSL_SUPPORT_UNKNOWN;
    if (needed <= bytes) break;
  }
  drivers.resize(needed / sizeof(LPVOID));
  if (drivers.empty()) return WSL_SUPPORT_OFF;
  bool unreadable = false;
  for (LPVOID driver : drivers) {
    wchar_t name[MAX_PATH] = {};
    if (GetDeviceDriverBaseNameW(driver, name, MAX_PATH) == 0) {
      unreadable = true;
      continue;
    }
    std::wstring lower = name;
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    if (lower == L"lxss.sys") return WSL_SUPPORT_ON;
  }
  return unreadable ? WSL_SUPPORT_UNKNOWN : WSL_SUPPORT_OFF;
}

WslInfo readWslDistributionInfo(CoreCommon::RegistryProvider::IRegistryProvider& provider) {
  static const std::wstring kLxss = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  WslInfo info;
  CUserImpersonator impersonator;
  provider.disablePredefinedCache();
  auto distribution = provider.readString(CurrentUser, kLxss, L"DefaultDistribution");
  if (!distribution) return info;
  const std::wstring key = kLxss + L"\\" + *distribution;
  if (!provider.valueExists(CurrentUser, key, L"State")) return info;
  info.present = true;
  auto text = [&](const wchar_t* name, std::wstring& out) {
    if (provider.valueExists(CurrentUser, key, name))
      if (auto v = provider.readString(CurrentUser, key, name)) out = *v;
  };
  auto number = [&](const wchar_t* name, DWORD& out) {
    if (provider.valueExists(CurrentUser, key, name))
      if (auto v = provider.readDword(CurrentUser, key, name)) out = *v;
  };
  text(L"BasePath", info.BasePath);
  text(L"DistributionName", info.DistributionName);
  text(L"PackageFamilyName", info.PackageFamilyName);
  text(L"KernelCommandLine", info.KernelCommandLine);
  number(L"State", info.State);
  number(L"Version", info.Version);
  number(L"DefaultUid", info.DefaultUid);
  number(L"Flags", info.Flags);
  return info;
}
