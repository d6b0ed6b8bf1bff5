// Power status and capabilities (GetSystemPowerStatus, GetPwrCapabilities) from
// the power facts: on a Linux host /sys/class/power_supply (supplies of type
// "Mains", "Battery" and "UPS"; batteries of peripherals, scope "Device", left
// out) and the lid switch (/proc/acpi/button/lid, or an input device named
// "Lid Switch").
//
// The status a computer without a battery reports is that of a Windows desktop:
// on line, battery flag 128 (no system battery), life percent 255 (unknown).
// With no mains supply listed, the line is off when a battery discharges and on
// otherwise.
//
// facts.json key "power": object replacing the host's:
//   {"available" (false: both calls fail), "acLine" (0 off, 1 on, 255 unknown;
//    absent: derived as above), "batteries": [{"percent", "charging",
//    "secondsLeft", "fullSeconds"}], "lid", "ups", "shortTerm"}
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/base.h"

#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_BACKUP_POWER 0x02
#define AC_LINE_UNKNOWN 0xFF

#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
#define BATTERY_FLAG_UNKNOWN 0xFF
#define BATTERY_PERCENTAGE_UNKNOWN 0xFF
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFF

typedef struct _SYSTEM_POWER_STATUS {
  BYTE ACLineStatus;
  BYTE BatteryFlag;
  BYTE BatteryLifePercent;
  BYTE SystemStatusFlag;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
} SYSTEM_POWER_STATUS, *LPSYSTEM_POWER_STATUS;

typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef struct {
  DWORD Granularity;
  DWORD Capacity;
} BATTERY_REPORTING_SCALE;

typedef struct {
  BOOLEAN PowerButtonPresent;
  BOOLEAN SleepButtonPresent;
  BOOLEAN LidPresent;
  BOOLEAN SystemS1;
  BOOLEAN SystemS2;
  BOOLEAN SystemS3;
  BOOLEAN SystemS4;
  BOOLEAN SystemS5;
  BOOLEAN HiberFilePresent;
  BOOLEAN FullWake;
  BOOLEAN VideoDimPresent;
  BOOLEAN ApmPresent;
  BOOLEAN UpsPresent;
  BOOLEAN ThermalControl;
  BOOLEAN ProcessorThrottle;
  BYTE ProcessorMinThrottle;
  BYTE ProcessorMaxThrottle;
  BOOLEAN FastSystemS4;
  BOOLEAN Hiberboot;
  BOOLEAN WakeAlarmPresent;
  BOOLEAN AoAc;
  BOOLEAN DiskSpinDown;
  BYTE HiberFileType;
  BOOLEAN AoAcConnectivitySupported;
  BYTE spare3[6];
  BOOLEAN SystemBatteriesPresent;
  BOOLEAN BatteriesAreShortTerm;
  BATTERY_REPORTING_SCALE BatteryScale[3];
  SYSTEM_POWER_STATE AcOnLineWake;
  SYSTEM_POWER_STATE SoftLidWake;
  SYSTEM_POWER_STATE RtcWake;
  SYSTEM_POWER_STATE MinDeviceWakeState;
  SYSTEM_POWER_STATE DefaultLowLatencyWake;
} SYSTEM_POWER_CAPABILITIES, *PSYSTEM_POWER_CAPABILITIES;

// FALSE with ERROR_NOT_SUPPORTED when the power facts are unavailable.
extern "C" BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);
extern "C" BOOLEAN GetPwrCapabilities(PSYSTEM_POWER_CAPABILITIES capabilities);

namespace hvda::platform {

struct BatteryFact {
  int percent = -1;          // 0..100, -1 unknown
  bool charging = false;
  bool discharging = false;
  int64_t secondsLeft = -1;  // -1 unknown
  int64_t fullSeconds = -1;
};

struct PowerFact {
  bool available = true;
  std::optional<int> acLine;  // 0 off, 1 on, 255 unknown; absent: derived
  std::vector<BatteryFact> batteries;
  bool lid = false;
  bool ups = false;
  bool shortTerm = false;
};

class IPowerFacts {
 public:
  virtual ~IPowerFacts() = default;
  virtual PowerFact power() = 0;
};

std::shared_ptr<IPowerFacts> hostPowerFacts();
std::shared_ptr<IPowerFacts> powerFacts();
void setPowerFacts(std::shared_ptr<IPowerFacts> facts);

}  // namespace hvda::platform
