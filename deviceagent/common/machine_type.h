// Laptop-or-desktop detection: seven independent tests and the vote over them.
#pragma once

#include <cstddef>

#include "platform/win32.h"

// Machine-type codes.
enum : int { MACHINE_TYPE_UNKNOWN = 1, MACHINE_TYPE_DESKTOP = 2, MACHINE_TYPE_LAPTOP = 3 };

// A test writes its verdict into `result` (set to 1 before the call) and returns
// whether it counts at all.
typedef bool (*MachineTypeTest)(int& result);

bool UseGetSystemPowerStatus(int& result);
bool UseGetPwrCapabilities(int& result);
bool UseCurrentActivePowerScheme(int& result);
bool UseWin32_SystemEnclosureWMI(int& result);
bool UseWin32_ComputerSystemWMI(int& result);
bool UseWin32_Battery(int& result);
bool UseWin32_PortableBattery(int& result);

// The seven tests in the order in which they run.
extern const MachineTypeTest kMachineTypeTests[7];

struct MachineTypeVote {
  int laptop = 0;
  int desktop = 0;
  int unknown = 0;
  int decision = MACHINE_TYPE_UNKNOWN;
};

// Runs the tests in order and decides: laptop when laptops outnumber desktops,
// desktop when fewer, Unknown on a tie (the unknown count takes no part).
MachineTypeVote voteMachineType(const MachineTypeTest* tests, size_t count);

// How long one WMI enumeration step may take before the test gives up on it.
constexpr LONG kWmiNextTimeoutMs = 60000;
