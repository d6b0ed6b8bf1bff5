// Fakes of the machine facts behind the inventory, for the inventory tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace sysfakes {

struct OsFacts : hvda::platform::IOsVersionFacts {
  hvda::platform::OsVersionFact fact;
  hvda::platform::OsVersionFact version() override { return fact; }
};
struct LocaleFacts : hvda::platform::ILocaleFacts {
  hvda::platform::LocaleFact fact{"en", "US"};
  hvda::platform::LocaleFact locale() override { return fact; }
};
struct PowerFacts : hvda::platform::IPowerFacts {
  hvda::platform::PowerFact fact;
  hvda::platform::PowerFact power() override { return fact; }
};
struct DriverFacts : hvda::platform::IDriverFacts {
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"ext4.ko"};
  std::optional<std::vector<std::string>> drivers() override { return list; }
};
// Blocks every query while `hang` is set, until `release`.
struct HardwareFacts : hvda::platform::IHardwareFacts {
  hvda::platform::HardwareFact fact;
  bool hang = false;
  std::mutex mutex;
  std::condition_variable cv;
  hvda::platform::HardwareFact hardware() override {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !hang; });
    return fact;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hang = false;
    cv.notify_all();
  }
};
struct NoSessions : hvda::platform::ISessionFacts {
  std::vector<hvda::platform::SessionFact> sessions() override { return {}; }
  std::string activeConsoleKey() override { return {}; }
};

// A Windows 10 workstation-shaped desktop: what the version query of an
// unmanifested program reports (6.2), corrected from the registry.
struct Machine {
  std::shared_ptr<OsFacts> os = std::make_shared<OsFacts>();
  std::shared_ptr<LocaleFacts> locale = std::make_shared<LocaleFacts>();
  std::shared_ptr<PowerFacts> power = std::make_shared<PowerFacts>();
  std::shared_ptr<DriverFacts> drivers = std::make_shared<DriverFacts>();
  std::shared_ptr<HardwareFacts> hardware = std::make_shared<HardwareFacts>();

  Machine() {
    os->fact.major = 6;
    os->fact.minor = 2;
    os->fact.build = 9200;
    os->fact.productInfo = 48;  // Professional
    os->fact.numberOfProcessors = 4;
    os->fact.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    hardware->fact.chassisTypes = {3};
    hardware->fact.pcSystemType = 1;
    install();
  }
  void install() {
    hvda::platform::setOsVersionFacts(os);
    hvda::platform::setLocaleFacts(locale);
    hvda::platform::setPowerFacts(power);
    hvda::platform::setDriverFacts(drivers);
    hvda::platform::setHardwareFacts(hardware);
    hvda::platform::setSessionFacts(std::make_shared<NoSessions>());
  }
  ~Machine() {
    hardware->release();
    hvda::platform::setOsVersionFacts(nullptr);
    hvda::platform::setLocaleFacts(nullptr);
    hvda::platform::setPowerFacts(nullptr);
    hvda::platform::setDriverFacts(nullptr);
    hvda::platform::setHardwareFacts(nullptr);
    hvda::platform::setSessionFacts(nullptr);
  }
};

inline void setString(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& text,
                      bool withZero = true) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + (withZero ? 1 : 0)) * sizeof(WCHAR))));
  RegCloseKey(key);
}

inline void setDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  RegCloseKey(key);
}

inline void setCurrentVersion(const wchar_t* version, const wchar_t* build, const wchar_t* type) {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  setString(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", version);
  setString(HKEY_LOCAL_MACHINE, key, L"CurrentBuild", build);
  setString(HKEY_LOCAL_MACHINE, key, L"ProductName", L"Windows");
  setString(HKEY_LOCAL_MACHINE, key, L"InstallationType", type);
}

// The agent's key opens with full access, so the log is written.
inline void ensureAgentKey() {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
}

inline std::string logText() {
  return hvda::test::readFile(hvda::test::machineRoot() + "/Logs/hvda.log");
}

inline void deleteValue(HKEY root, const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

}  // namespace sysfakes
