#include "common/machine_type.h"

#include <functional>

#include "common/stelvane_log.h"
#include "common/wmi_query.h"

const MachineTypeTest kMachineTypeTests[7] = {
    &UseGetSystemPowerStatus,     &UseGetPwrCapabilities,      &UseCurrentActivePowerScheme,
    &UseWin32_SystemEnclosureWMI, &UseWin32_ComputerSystemWMI, &UseWin32_Battery,
    &UseWin32_PortableBattery,
};

MachineTypeVote voteMachineType(const MachineTypeTest* tests, size_t count) {
  MachineTypeVote vote;
  for (size_t i = 0; i < count; ++i) {
    int result = MACHINE_TYPE_UNKNOWN;
    if (!tests[i](result)) continue;
    if (result == MACHINE_TYPE_LAPTOP)
      ++vote.laptop;
    else if (result == MACHINE_TYPE_DESKTOP)
      ++vote.desktop;
    else if (result == MACHINE_TYPE_UNKNOWN)
      ++vote.unknown;
  }
  vote.decision = vote.laptop > vote.desktop   ? MACHINE_TYPE_LAPTOP
                  : vote.laptop < vote.desktop ? MACHINE_TYPE_DESKTOP
                                               : MACHINE_TYPE_UNKNOWN;
  return vote;
}

bool UseGetSystemPowerStatus(int& result) {
  static const char* const kScope = "UseGetSystemPowerStatus";
  SYSTEM_POWER_STATUS status{};
  if (!GetSystemPowerStatus(&status)) {
    log(kScope, LOG_DEBUG, L"GetSystemPowerStatus Failed, err=%lu", GetLastError());
    return false;
  }
  const BYTE flag = status.BatteryFlag;
  if (status.ACLineStatus == 0) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: According to AClineStatus system is not running on AC, probably a "
        L"laptop");
  } else if (flag == 0) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: According to BatteryFlag, system is not charging and battery "
        L"capacity is between LOW and HIGH");
  } else if (flag >= 1 && flag <= 7) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: According to BatteryFlag, system is not charging and and battery "
        L"capacity is LOW, HIGH or CRITICAL");
  } else if (flag >= 9 && flag <= 127) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Laptop, Reason: According to BatteryFlag, system is charging");
  } else if (status.BatteryLifePercent <= 100) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Laptop, Reason: BatteryLifePercent system returned battery life percent=%d",
        static_cast<int>(status.BatteryLifePercent));
  } else if (flag == 128) {
    result = MACHINE_TYPE_DESKTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Desktop, Reason: According to BatteryFlag no system battery found, probably a "
        L"desktop");
  } else {
    result = MACHINE_TYPE_UNKNOWN;
    if (flag == 255) log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Unknown, Reason: BatteryFlag is unknown");
    if (status.ACLineStatus == 255) log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Unknown, Reason: ACLineStatus is unknown");
    if (status.BatteryLifePercent == 255)
      log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Unknown, Reason: BatteryLifePercent is unknown");
  }
  return true;
}

bool UseGetPwrCapabilities(int& result) {
  static const char* const kScope = "UseGetPwrCapabilities";
  SYSTEM_POWER_CAPABILITIES caps{};
  if (!GetPwrCapabilities(&caps)) {
    log(kScope, LOG_INFO, L"GetPwrCapabilities Failed, err=%lu", GetLastError());
    return false;
  }
  if (caps.SystemBatteriesPresent && !caps.BatteriesAreShortTerm && !caps.UpsPresent) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: SystemBatteriesPresent flag indicates system has one or more "
        L"batteries. Batteries are not short term and there is no UPS, probably a laptop");
  } else if (caps.LidPresent) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: LidPresent flag indicates a system has a lid switch, probably a "
        L"laptop");
  } else {
    result = MACHINE_TYPE_UNKNOWN;
    if (!caps.SystemBatteriesPresent)
      log(kScope, LOG_DEBUG,
          L"IsLaptopDesktopTest: Unknown, Reason: SystemBatteriesPresent flag indicates system has no batteries, "
          L"probably a desktop");
  }
  return true;
}

bool UseCurrentActivePowerScheme(int& result) {
  static const char* const kScope = "UseCurrentActivePowerScheme";
  static const wchar_t* const kKey = L"Control Panel\\PowerCfg";
  static const wchar_t* const kValue = L"CurrentPowerPolicy";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    log(kScope, LOG_INFO, L"Could not open registry key=%s", kKey);
    return false;
  }
  wchar_t text[10] = {};
  DWORD type = 0;
  DWORD size = sizeof(text) - sizeof(WCHAR);  // room for the terminating zero
  LONG rc = RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    log(kScope, LOG_INFO, L"Could not open string value=%s", kValue);
    return false;
  }
  const int policy = static_cast<int>(wcstol(text, nullptr, 10));
  if (policy == 1) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: According to current Power Scheme which is 1, this machine is a "
        L"Laptop. Usaully Laptops use this power scheme");
  } else {
    result = MACHINE_TYPE_UNKNOWN;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Unknown, Reason: Current Power Scheme id=%d. Usaully Laptops use power scheme id 1",
        policy);
  }
  return true;
}

namespace {

// Runs a query and hands each result object to `each`; false when the query
// cannot run. An enumeration step that outlasts its time-out ends the walk.
bool forEachObject(const char* scope, const wchar_t* wql, const std::function<void(IWbemClassObject*)>& each) {
  WMIQuery query;
  if (!query.Initialize()) return false;
  IEnumWbemClassObject* enumerator = query.Query(wql);
  if (enumerator == nullptr) return false;
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    HRESULT hr = enumerator->Next(kWmiNextTimeoutMs, 1, &object, &returned);
    if (hr == WBEM_S_TIMEDOUT) {
      log(scope, LOG_ERROR, L"WMI query %s gave no answer within %d ms", wql, static_cast<int>(kWmiNextTimeoutMs));
      break;
    }
    if (returned == 0 || object == nullptr) break;
    each(object);
    object->Release();
  }
  enumerator->Release();
  return true;
}

}  // namespace

bool UseWin32_SystemEnclosureWMI(int& result) {
  static const char* const kScope = "UseWin32_SystemEnclosureWMI";
  bool laptop = false, desktop = false, any = false;
  forEachObject(kScope, L"SELECT * FROM Win32_SystemEnclosure", [&](IWbemClassObject* object) {
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(object->Get(L"ChassisTypes", 0, &value, nullptr, nullptr)) && (V_VT(&value) & VT_ARRAY) &&
        V_ARRAY(&value) != nullptr) {
      SAFEARRAY* array = V_ARRAY(&value);
      LONG low = 0, high = -1;
      SafeArrayGetLBound(array, 1, &low);
      SafeArrayGetUBound(array, 1, &high);
      for (LONG i = low; i <= high; ++i) {
        LONG type = 0;
        if (FAILED(SafeArrayGetElement(array, &i, &type))) continue;
        any = true;
        if (type >= 3 && type <= 7) desktop = true;
        if ((type >= 8 && type <= 12) || type == 14) laptop = true;
      }
    }
    VariantClear(&value);
  });
  if (!any) {
    result = MACHINE_TYPE_UNKNOWN;
    log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Unknown, Reason: Could not read chassis value");
  } else if (laptop && !desktop) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Laptop, Reason: One of Chassis types belongs to laptop group, and none belongs to "
        L"desktop group");
  } else if (desktop && !laptop) {
    result = MACHINE_TYPE_DESKTOP;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Desktop, Reason: One of Chassis types belongs to desktop group, and none belongs to "
        L"laptop group");
  } else {
    result = MACHINE_TYPE_UNKNOWN;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Unknown, Reason: Chassis types returned do not belong to laptop or desktop group "
        L"uniquely");
  }
  return true;
}

bool UseWin32_ComputerSystemWMI(int& result) {
  static const char* const kScope = "UseWin32_ComputerSystemWMI";
  LONG type = 0;
  forEachObject(kScope, L"SELECT * FROM Win32_ComputerSystem", [&](IWbemClassObject* object) {
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(object->Get(L"PCSystemType", 0, &value, nullptr, nullptr))) {
      if (V_VT(&value) == VT_I4) type = V_I4(&value);
    }
    VariantClear(&value);
  });
  if (type == 1) {
    result = MACHINE_TYPE_DESKTOP;
    log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Desktop, Reason: PCSystemType type value indicates system is desktop");
  } else if (type == 2) {
    result = MACHINE_TYPE_LAPTOP;
    log(kScope, LOG_DEBUG, L"IsLaptopDesktopTest: Laptop, Reason: PCSystemType type value indicates system is laptop");
  } else {
    result = MACHINE_TYPE_UNKNOWN;
    log(kScope, LOG_DEBUG,
        L"IsLaptopDesktopTest: Unknown, Reason: PCSystemType type returned is not laptop or desktop");
  }
  return true;
}

namespace {

bool batteryTest(const char* scope, const wchar_t* cls, int& result) {
  const std::wstring wql = std::wstring(L"SELECT * FROM ") + cls;
  int found = 0;
  forEachObject(scope, wql.c_str(), [&](IWbemClassObject*) { ++found; });
  if (found > 0) {
    result = MACHINE_TYPE_LAPTOP;
    log(scope, LOG_DEBUG, L"IsLaptopDesktopTest: Laptop, Reason: %s object found, probably a laptop", cls);
  } else {
    result = MACHINE_TYPE_UNKNOWN;
    log(scope, LOG_DEBUG, L"IsLaptopDesktopTest: Unknown, Reason: %s not found, probably a desktop", cls);
  }
  return true;
}

}  // namespace

bool UseWin32_Battery(int& result) { return batteryTest("UseWin32_Battery", L"Win32_Battery", result); }

bool UseWin32_PortableBattery(int& result) {
  return batteryTest("UseWin32_PortableBattery", L"Win32_PortableBattery", result);
}
