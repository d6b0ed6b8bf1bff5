#include "platform/drivers.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/facts.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

class HostDriverFacts : public IDriverFacts {
 public:
  std::optional<std::vector<std::string>> drivers() override {
    std::ifstream in("/proc/modules");
    if (!in) return std::nullopt;
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
      std::string name = line.substr(0, line.find(' '));
      if (!name.empty()) names.push_back(name + ".ko");
    }
    return names;
  }
};

class ConfiguredDriverFacts : public IDriverFacts {
 public:
  std::optional<std::vector<std::string>> drivers() override {
    auto tree = factsOverride("drivers");
    if (!tree) return hostDriverFacts()->drivers();
    std::vector<std::string> names;
    for (const auto& item : *tree) names.push_back(item.second.get_value<std::string>());
    return names;
  }
};

// The names of the last enumeration, which the address tokens index.
struct Enumerated {
  std::mutex mutex;
  std::vector<std::string> names;
};
Enumerated& enumerated() {
  static auto* e = new Enumerated;
  return *e;
}

constexpr uintptr_t kTokenBase = 0x7f0000001000;
constexpr uintptr_t kTokenStep = 0x1000;

}  // namespace

std::shared_ptr<IDriverFacts> hostDriverFacts() { return hostFacts<HostDriverFacts>(); }

std::shared_ptr<IDriverFacts> driverFacts() { return FactsSlot<IDriverFacts, ConfiguredDriverFacts>::inForce(); }

void setDriverFacts(std::shared_ptr<IDriverFacts> facts) { FactsSlot<IDriverFacts, ConfiguredDriverFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" BOOL EnumDeviceDrivers(LPVOID* drivers, DWORD bytes, LPDWORD needed) {
  if (needed == nullptr || (bytes > 0 && drivers == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto names = driverFacts()->drivers();
  if (!names) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Enumerated& e = enumerated();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.names = *names;
  *needed = static_cast<DWORD>(e.names.size() * sizeof(LPVOID));
  const size_t fit = bytes / sizeof(LPVOID);
  for (size_t i = 0; i < fit && i < e.names.size(); ++i)
    drivers[i] = reinterpret_cast<LPVOID>(kTokenBase + i * kTokenStep);
  return TRUE;
}

extern "C" DWORD GetDeviceDriverBaseNameW(LPVOID address, LPWSTR name, DWORD size) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  Enumerated& e = enumerated();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (a < kTokenBase || (a - kTokenBase) % kTokenStep != 0 || (a - kTokenBase) / kTokenStep >= e.names.size()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wstring text = fromUtf8(e.names[(a - kTokenBase) / kTokenStep]);
  if (text.size() > size - 1) text.resize(size - 1);
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}
