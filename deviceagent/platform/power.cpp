#include "platform/power.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/facts.h"

namespace hvda::platform {
namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<int64_t> number(const std::string& path) {
  std::string text = firstLine(path);
  if (text.empty()) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> entries(const char* folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(dir);
  return names;
}

bool hostHasLid() {
  if (!entries("/proc/acpi/button/lid").empty()) return true;
  std::ifstream in("/proc/bus/input/devices");
  std::string line;
  while (std::getline(in, line))
    if (line.find("Name=\"Lid Switch\"") != std::string::npos) return true;
  return false;
}

class HostPowerFacts : public IPowerFacts {
 public:
  PowerFact power() override {
    PowerFact f;
    const std::string root = "/sys/class/power_supply/";
    bool mainsSeen = false, mainsOnline = false;
    for (const std::string& name : entries(root.c_str())) {
      const std::string dir = root + name + "/";
      const std::string type = firstLine(dir + "type");
      if (type == "Mains") {
        mainsSeen = true;
        if (number(dir + "online").value_or(0) != 0) mainsOnline = true;
      } else if (type == "UPS") {
        f.ups = true;
      } else if (type == "Battery" && firstLine(dir + "scope") != "Device") {
        BatteryFact b;
        if (auto c = number(dir + "capacity")) b.percent = static_cast<int>(*c);
        const std::string status = firstLine(dir + "status");
        b.charging = status == "Charging";
        b.discharging = status == "Discharging";
        // energy in µWh and power in µW, or charge in µAh and current in µA.
        auto now = number(dir + "energy_now");
        auto full = number(dir + "energy_full");
        auto rate = number(dir + "power_now");
        if (!now) {
          now = number(dir + "charge_now");
          full = number(dir + "charge_full");
          rate = number(dir + "current_now");
        }
        if (b.discharging && now && rate && *rate > 0) b.secondsLeft = *now * 3600 / *rate;
        if (b.discharging && full && rate && *rate > 0) b.fullSeconds = *full * 3600 / *rate;
        f.batteries.push_back(b);
      }
    }
    if (mainsSeen) f.acLine = mainsOnline ? 1 : 0;
    f.lid = hostHasLid();
    return f;
  }
};

class ConfiguredPowerFacts : public IPowerFacts {
 public:
  PowerFact power() override {
    auto tree = factsOverride("power");
    if (!tree) return hostPowerFacts()->power();
    PowerFact f;
    f.available = tree->get<bool>("available", true);
    if (auto line = tree->get_optional<int>("acLine")) f.acLine = *line;
    if (auto list = tree->get_child_optional("batteries")) {
      for (const auto& item : *list) {
        BatteryFact b;
        b.percent = item.second.get<int>("percent", -1);
        b.charging = item.second.get<bool>("charging", false);
        b.discharging = item.second.get<bool>("discharging", !b.charging);
        b.secondsLeft = item.second.get<int64_t>("secondsLeft", -1);
        b.fullSeconds = item.second.get<int64_t>("fullSeconds", -1);
        f.batteries.push_back(b);
      }
    }
    f.lid = tree->get<bool>("lid", false);
    f.ups = tree->get<bool>("ups", false);
    f.shortTerm = tree->get<bool>("shortTerm", false);
    return f;
  }
};

}  // namespace

std::shared_ptr<IPowerFacts> hostPowerFacts() { return hostFacts<HostPowerFacts>(); }

std::shared_ptr<IPowerFacts> powerFacts() { return FactsSlot<IPowerFacts, ConfiguredPowerFacts>::inForce(); }

void setPowerFacts(std::shared_ptr<IPowerFacts> facts) { FactsSlot<IPowerFacts, ConfiguredPowerFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PowerFact f = powerFacts()->power();
  if (!f.available) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::memset(status, 0, sizeof(*status));
  status->BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
  status->BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
  if (f.batteries.empty()) {
    status->ACLineStatus = static_cast<BYTE>(f.acLine.value_or(AC_LINE_ONLINE));
    status->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
    status->BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    return TRUE;
  }
  // Several batteries read as one: the mean charge, charging when any charges.
  int sum = 0, known = 0;
  bool charging = false, discharging = false;
  int64_t left = 0, full = 0;
  bool leftKnown = true, fullKnown = true;
  for (const BatteryFact& b : f.batteries) {
    if (b.percent >= 0) {
      sum += b.percent > 100 ? 100 : b.percent;
      ++known;
    }
    charging |= b.charging;
    discharging |= b.discharging;
    if (b.secondsLeft < 0) leftKnown = false; else left += b.secondsLeft;
    if (b.fullSeconds < 0) fullKnown = false; else full += b.fullSeconds;
  }
  status->ACLineStatus = static_cast<BYTE>(f.acLine.value_or(discharging ? AC_LINE_OFFLINE : AC_LINE_ONLINE));
  if (known == 0) {
    status->BatteryFlag = BATTERY_FLAG_UNKNOWN;
    status->BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
  } else {
    const int percent = sum / known;
    status->BatteryLifePercent = static_cast<BYTE>(percent);
    BYTE flag = percent > 66 ? BATTERY_FLAG_HIGH : percent < 5 ? BATTERY_FLAG_LOW | BATTERY_FLAG_CRITICAL
                                                 : percent < 33 ? BATTERY_FLAG_LOW : 0;
    if (charging) flag |= BATTERY_FLAG_CHARGING;
    status->BatteryFlag = flag;
  }
  if (leftKnown && discharging) status->BatteryLifeTime = static_cast<DWORD>(left);
  if (fullKnown && discharging) status->BatteryFullLifeTime = static_cast<DWORD>(full);
  return TRUE;
}

extern "C" BOOLEAN GetPwrCapabilities(PSYSTEM_POWER_CAPABILITIES capabilities) {
  if (capabilities == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PowerFact f = powerFacts()->power();
  if (!f.available) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::memset(capabilities, 0, sizeof(*capabilities));
  capabilities->PowerButtonPresent = TRUE;
  capabilities->SystemS5 = TRUE;
  capabilities->LidPresent = f.lid ? TRUE : FALSE;
  capabilities->UpsPresent = f.ups ? TRUE : FALSE;
  capabilities->SystemBatteriesPresent = f.batteries.empty() ? FALSE : TRUE;
  capabilities->BatteriesAreShortTerm = f.shortTerm ? TRUE : FALSE;
  return TRUE;
}
