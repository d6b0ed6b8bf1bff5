// Windows Subsystem for Linux: whether its driver is loaded, and the default
// distribution of the interactive user.
#pragma once

#include <string>

#include "common/registry_provider.h"
#include "platform/win32.h"

// WSL support codes.
enum : int { WSL_SUPPORT_UNKNOWN = 0, WSL_SUPPORT_ON = 1, WSL_SUPPORT_OFF = 2 };

struct WslInfo {
  bool present = false;
  DWORD State = 0;
  DWORD Version = 0;
  DWORD DefaultUid = 0;
  DWORD Flags = 0;
  std::wstring DistributionName;
  std::wstring BasePath;
  std::wstring PackageFamilyName;
  std::wstring KernelCommandLine;

  bool operator==(const WslInfo& other) const = default;
};

// 1 when the "lxss.sys" driver is loaded, 2 when it is not, 0 when the driver
// list (or a driver's name) cannot be read.
int detectWslSupport();

// The default distribution of the active session's user, read as that user.
WslInfo readWslDistributionInfo(CoreCommon::RegistryProvider::IRegistryProvider& provider);
