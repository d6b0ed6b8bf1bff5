// Device drivers (psapi's EnumDeviceDrivers, GetDeviceDriverBaseNameW) from the
// driver facts: on a Linux host the loaded kernel modules of /proc/modules, each
// named "<module>.ko". A driver's "load address" is a token that stands for its
// place in the list when it was enumerated (the kernel shows real addresses to
// root only, and nothing here reads driver memory).
//
// facts.json key "drivers": array of base names ("lxss.sys"): the whole list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base.h"

// Fills as many addresses as fit; `needed` is the size of the whole list in bytes.
// FALSE (ERROR_NOT_SUPPORTED) when the list cannot be read.
extern "C" BOOL EnumDeviceDrivers(LPVOID* drivers, DWORD bytes, LPDWORD needed);
// The name's length without its zero, cut to fit; 0 (ERROR_INVALID_HANDLE) for an
// address that stands for no driver.
extern "C" DWORD GetDeviceDriverBaseNameW(LPVOID address, LPWSTR name, DWORD size);

namespace hvda::platform {

class IDriverFacts {
 public:
  virtual ~IDriverFacts() = default;
  // The base names of the loaded drivers; nothing when the list cannot be read.
  virtual std::optional<std::vector<std::string>> drivers() = 0;
};

std::shared_ptr<IDriverFacts> hostDriverFacts();
std::shared_ptr<IDriverFacts> driverFacts();
void setDriverFacts(std::shared_ptr<IDriverFacts> facts);

}  // namespace hvda::platform
