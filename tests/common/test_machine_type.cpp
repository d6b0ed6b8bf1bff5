/*
 * Checks the tests that judge a machine to be a laptop (3), a desktop (2) or unknown (1), one at a
 * time over faked power and hardware facts and then together through the vote. A test writes its
 * verdict through a reference and returns whether that verdict counts. The second half covers WMI
 * queries that stop answering: wrappers around the platform's locator, services and enumerator
 * pass objects on until a set number is used up, then time out. Those cases rely on globals, a
 * class registration and a scaled clock, so they run in child processes whose exit code carries
 * the verdict.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/machine_type.h"
#include "common/system_info.h"
#include "support/system_fakes.h"
#include "support/test_env.h"

using sysfakes::Machine;

namespace {

// The comma expression stores the verdict and then returns true, which marks the verdict as one
// the vote has to count.
bool laptop(int& r) { return r = 3, true; }
bool desktop(int& r) { return r = 2, true; }
bool unknown(int& r) { return r = 1, true; }
bool untouched(int&) { return true; }  // leaves the preset 1: counts as Unknown
// Gives a laptop verdict but returns false, so a vote that looked at the verdict without the
// return value would be caught.
bool uncountedLaptop(int& r) { return r = 3, false; }

// Holds a COM apartment for one scope. WmiTestsWithoutComCountAsUnknown needs a thread with no
// apartment, so COM must not stay initialised after the scope ends.
struct ComInit {
  ComInit() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComInit() { CoUninitialize(); }
};

// Presets the result to 1, so a test that never writes to it reads as unknown. The return value is
// the verdict; whether it counts goes out through the optional pointer.
int run(MachineTypeTest test, bool* counted = nullptr) {
  int result = 1;
  bool c = test(result);
  if (counted != nullptr) *counted = c;
  return result;
}

}  // namespace

// Unknown votes are tallied but cannot win: the "desktop" row has 2 desktop votes against 3
// unknown and still decides 2. Equal laptop and desktop votes decide 1, and so does a vote in
// which nothing counted.
TEST(MachineType, VoteOverATableOfTestResults) {
  struct Case {
    const char* name;
    std::vector<MachineTypeTest> tests;
    int laptop, desktop, unknown, decision;
  } cases[] = {
      {"laptop", {laptop, laptop, desktop, unknown}, 2, 1, 1, 3},
      {"desktop", {desktop, unknown, unknown, unknown, desktop}, 0, 2, 3, 2},
      {"tie", {laptop, desktop, unknown, unknown, unknown}, 1, 1, 3, 1},
      {"nothing counted", {uncountedLaptop, uncountedLaptop}, 0, 0, 0, 1},
      {"uncounted votes do not decide", {uncountedLaptop, uncountedLaptop, desktop}, 0, 1, 0, 2},
      {"untouched result is unknown", {untouched, laptop}, 1, 0, 1, 3},
      {"no tests", {}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the "no tests" row the vector is empty, so data() may be null; the vote has to cope with
    // that when the size is 0.
    MachineTypeVote v = voteMachineType(c.tests.data(), c.tests.size());
    EXPECT_EQ(c.laptop, v.laptop);
    EXPECT_EQ(c.desktop, v.desktop);
    EXPECT_EQ(c.unknown, v.unknown);
    EXPECT_EQ(c.decision, v.decision);
  }
}

TEST(MachineType, PowerStatusOverATableOfStates) {
  struct Case {
    const char* name;
    std::optional<int> acLine;
    std::vector<hvda::platform::BatteryFact> batteries;
    int expected;
  } cases[] = {
      {"no battery", std::nullopt, {}, 2},
      {"on battery", 0, {{50, false, true, 3600, 7200}}, 3},
      {"charging", 1, {{50, true, false, -1, -1}}, 3},    // flag 8: the life-percent rule
      {"high, not charging", 1, {{90, false, false, -1, -1}}, 3},
      {"between low and high", 1, {{50, false, false, -1, -1}}, 3},
      {"unknown battery", 255, {{-1, false, false, -1, -1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so the batteries and mains state of one row do not carry over into
    // the next.
    Machine machine;
    machine.power->fact.acLine = c.acLine;
    machine.power->fact.batteries = c.batteries;
    bool counted = false;
    EXPECT_EQ(c.expected, run(UseGetSystemPowerStatus, &counted));
    EXPECT_TRUE(counted);
  }
  // When the power facts cannot be read, both power tests return false and drop out of the vote,
  // instead of adding an unknown vote.
  Machine machine;
  machine.power->fact.available = false;
  bool counted = true;
  run(UseGetSystemPowerStatus, &counted);
  EXPECT_FALSE(counted);
  run(UseGetPwrCapabilities, &counted);
  EXPECT_FALSE(counted);
}

// In this table the capabilities test answers 3 or 1 and never 2: finding neither battery nor lid
// is no proof of a desktop. A short-term battery alone does not make a laptop, while a lid alone
// does.
TEST(MachineType, PowerCapabilitiesAndPowerScheme) {
  struct Case {
    const char* name;
    bool battery, shortTerm, ups, lid;
    int expected;
  } cases[] = {
      {"battery", true, false, false, false, 3}, {"short-term battery", true, true, false, false, 1},
      {"battery and UPS with lid", true, false, true, true, 3}, {"lid only", false, false, false, true, 3},
      {"nothing", false, false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    if (c.battery) machine.power->fact.batteries.push_back({80, false, false, -1, -1});
    machine.power->fact.shortTerm = c.shortTerm;
    machine.power->fact.ups = c.ups;
    machine.power->fact.lid = c.lid;
    EXPECT_EQ(c.expected, run(UseGetPwrCapabilities));
  }
  // The registry is built up step by step, so the order matters: the first run needs the key to be
  // absent, and the later ones add first the key and then the value.
  bool counted = true;
  run(UseCurrentActivePowerScheme, &counted);
  EXPECT_FALSE(counted);  // no key
  // Writing an unrelated value creates the key without CurrentPowerPolicy, which tells a missing
  // value apart from a missing key.
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"Other", L"x");
  run(UseCurrentActivePowerScheme, &counted);
  EXPECT_FALSE(counted);  // no value
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"CurrentPowerPolicy", L"1");
  EXPECT_EQ(3, run(UseCurrentActivePowerScheme, &counted));
  EXPECT_TRUE(counted);
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"CurrentPowerPolicy", L"0");
  // Policy 0 still counts, but as unknown and not as desktop.
  EXPECT_EQ(1, run(UseCurrentActivePowerScheme, &counted));
  EXPECT_TRUE(counted);
}

// The last four columns are the verdicts of the four WMI tests on the same hardware. Chassis from
// both groups, as in {9, 3}, cancel out to 1. Having no battery also gives 1, so the two battery
// tests can speak for a laptop but not for a desktop in this table.
TEST(MachineType, WmiTestsOverATableOfHardware) {
  ComInit com;
  struct Case {
    const char* name;
    std::vector<int> chassis;
    int pcSystemType;
    int batteries, portable;
    int enclosure, computer, battery, portableBattery;
  } cases[] = {
      {"desktop", {3}, 1, 0, 0, 2, 2, 1, 1},
      {"notebook", {10}, 2, 1, 1, 3, 3, 3, 3},
      {"both groups", {9, 3}, 0, 0, 0, 1, 1, 1, 1},
      {"neither group", {13}, 3, 0, 0, 1, 1, 1, 1},
      {"no chassis", {}, 8, 0, 2, 1, 1, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.hardware->fact.chassisTypes = c.chassis;
    machine.hardware->fact.pcSystemType = c.pcSystemType;
    machine.hardware->fact.portableBatteries = c.portable;
    for (int i = 0; i < c.batteries; ++i) machine.power->fact.batteries.push_back({70, false, true, -1, -1});
    bool counted = false;
    EXPECT_EQ(c.enclosure, run(UseWin32_SystemEnclosureWMI, &counted));
    EXPECT_TRUE(counted);
    EXPECT_EQ(c.computer, run(UseWin32_ComputerSystemWMI, &counted));
    EXPECT_TRUE(counted);
    EXPECT_EQ(c.battery, run(UseWin32_Battery, &counted));
    EXPECT_TRUE(counted);
    EXPECT_EQ(c.portableBattery, run(UseWin32_PortableBattery, &counted));
    EXPECT_TRUE(counted);
  }
}

TEST(MachineType, WmiTestsWithoutComCountAsUnknown) {
  sysfakes::ensureAgentKey();
  Machine machine;
  // With an apartment this chassis gives 3, so the 1 expected below must come from the query that
  // could not run. Unlike unreadable power facts, that failure still counts as a vote.
  machine.hardware->fact.chassisTypes = {10};
  bool counted = false;
  EXPECT_EQ(1, run(UseWin32_SystemEnclosureWMI, &counted));  // no apartment: the query cannot run
  EXPECT_TRUE(counted);
  // 0x800401f0 is CO_E_NOTINITIALIZED, which ties the failure to the missing apartment and not to
  // some other WMI error.
  EXPECT_NE(std::string::npos, sysfakes::logText()
                                   .find("Failed to create IWbemLocator object. Err code = 0x800401f0"));
}

// All seven tests count here. Power status, enclosure and computer system vote desktop;
// capabilities, policy 0 and the two battery queries vote unknown. That makes 3 against 4, and
// desktop still wins because unknown votes do not compete.
TEST(MachineType, DesktopWithoutBatteryDecidesDesktop) {
  Machine machine;
  sysfakes::setString(HKEY_CURRENT_USER, L"Control Panel\\PowerCfg", L"CurrentPowerPolicy", L"0");
  ComInit com;
  MachineTypeVote v = voteMachineType(kMachineTypeTests, std::size(kMachineTypeTests));
  EXPECT_EQ(0, v.laptop);
  EXPECT_EQ(3, v.desktop);
  EXPECT_EQ(4, v.unknown);
  EXPECT_EQ(2, v.decision);
}

TEST(MachineType, MissingPowerPolicyLeavesSixCounted) {
  Machine machine;
  machine.hardware->fact.chassisTypes = {9};
  machine.hardware->fact.pcSystemType = 2;
  machine.power->fact.batteries.push_back({40, false, true, -1, -1});
  machine.power->fact.acLine = 0;
  // Runs before this test opens its own apartment. The faked battery and mains state already speak
  // for a laptop without any help from WMI.
  EXPECT_EQ(3, SystemInfo::DetectMachineType(0));
  ComInit com;
  MachineTypeVote v = voteMachineType(kMachineTypeTests, std::size(kMachineTypeTests));
  // Six and not seven, because no CurrentPowerPolicy value is set and the power scheme test
  // therefore returns false. The one vote that is not for a laptop comes from the portable battery
  // query, which has nothing to find.
  EXPECT_EQ(6, v.laptop + v.desktop + v.unknown);
  EXPECT_EQ(5, v.laptop);
}

TEST(MachineType, RealFactsGiveAPlausibleAnswer) {
  // No fake machine is set up here, so the answer depends on the host, and little more than its
  // range can be asserted.
  const int type = SystemInfo::DetectMachineType(0);
  ASSERT_TRUE(type >= 1 && type <= 3) << type;
  // A machine with no system battery and no lid (a server or a virtual
  // machine, as the build hosts are) is never taken for a laptop.
  SYSTEM_POWER_STATUS status{};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  SYSTEM_POWER_CAPABILITIES caps{};
  ASSERT_TRUE(GetPwrCapabilities(&caps));
  if (status.BatteryFlag == 128 && !caps.LidPresent) {
    EXPECT_NE(3, type);
  }
}

// ---- a WMI service that stops answering --------------------------------------------
namespace {

// Wraps the platform's own locator: the enumerators of its queries hand out the
// first `g_answers` objects, then never answer again, each step waiting out the
// time-out it was given on the platform clock. After a few silent steps one
// ends the enumeration, so a walk that does not stop at the first fails its
// check instead of hanging.
int g_answers = 0;
// Counts answered and silent steps alike. It is never reset, which works because each case has a
// child process to itself.
std::atomic<int> g_nextCalls{0};
std::atomic<int> g_otherTimeouts{0};  // steps given a time-out other than the walk's bound
// Set by the child before the replacement class is registered; SilentLocatorFactory creates the
// locators it wraps through this pointer.
IClassFactory* g_realLocatorFactory = nullptr;
constexpr int kSilentStepsBeforeEnd = 3;

// Supplies the IUnknown part of the wrappers. An object starts with one reference, owned by
// whoever created it, and deletes itself when the last one is released.
template <class Interface>
class Counted : public Interface {
 public:
  // Must be virtual: Release deletes through this base, and the derived destructors are what
  // release the wrapped objects.
  virtual ~Counted() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != __uuidof(Interface)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Fills in the pure virtual methods the walk is not expected to call, so the wrappers can be
// instantiated. The commas of a parameter list sit inside its parentheses, so a whole signature
// passes as one macro argument.
#define SILENT_NOT_SUPPORTED(signature) \
  HRESULT STDMETHODCALLTYPE signature override { return WBEM_E_NOT_SUPPORTED; }

// Takes over the caller's reference to the real enumerator without adding one, and gives it back
// in the destructor.
class SilentEnumerator : public Counted<IEnumWbemClassObject> {
 public:
  explicit SilentEnumerator(IEnumWbemClassObject* real) : real_(real) {}
  ~SilentEnumerator() override {
    real_->Release();
    CloseHandle(never_);
  }
  // With one answer set, the first call goes to the real enumerator and the second waits and
  // reports WBEM_S_TIMEDOUT. A walk that kept asking would get two more time-outs and then
  // WBEM_S_FALSE on its fourth silent step.
  HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    ++g_nextCalls;
    if (timeout != kWmiNextTimeoutMs) ++g_otherTimeouts;
    if (answersLeft_ > 0) {
      --answersLeft_;
      return real_->Next(timeout, count, objects, returned);
    }
    *returned = 0;
    if (++silentSteps_ > kSilentStepsBeforeEnd) return WBEM_S_FALSE;
    // The event is never signalled, so the wait lasts the full time-out. A negative (endless) or
    // longer time-out is not waited for, so a wrong bound shows up in g_otherTimeouts instead of
    // blocking the child.
    if (timeout >= 0 && timeout <= kWmiNextTimeoutMs) WaitForSingleObject(never_, static_cast<DWORD>(timeout));
    return WBEM_S_TIMEDOUT;
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return real_->Reset(); }
  SILENT_NOT_SUPPORTED(NextAsync(ULONG, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(Clone(IEnumWbemClassObject**))
  SILENT_NOT_SUPPORTED(Skip(LONG, ULONG))

 private:
  IEnumWbemClassObject* real_;
  HANDLE never_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Copied when the enumerator is created, so g_answers must be set before the query runs.
  int answersLeft_ = g_answers;
  int silentSteps_ = 0;
};

class SilentServices : public Counted<IWbemServices> {
 public:
  explicit SilentServices(IWbemServices* real) : real_(real) {}
  ~SilentServices() override { real_->Release(); }
  HRESULT STDMETHODCALLTYPE ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* ctx,
                                      IEnumWbemClassObject** out) override {
    HRESULT hr = real_->ExecQuery(language, query, flags, ctx, out);
    // On success the caller's pointer is swapped for a wrapper that now owns the real enumerator;
    // on failure the result is passed on unchanged.
    if (SUCCEEDED(hr)) *out = new SilentEnumerator(*out);
    return hr;
  }
  SILENT_NOT_SUPPORTED(OpenNamespace(BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**))
  SILENT_NOT_SUPPORTED(CancelAsyncCall(IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(QueryObjectSink(LONG, IWbemObjectSink**))
  SILENT_NOT_SUPPORTED(GetObject(BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**))
  SILENT_NOT_SUPPORTED(GetObjectAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**))
  SILENT_NOT_SUPPORTED(PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(DeleteClass(BSTR, LONG, IWbemContext*, IWbemCallResult**))
  SILENT_NOT_SUPPORTED(DeleteClassAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(CreateClassEnum(BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  SILENT_NOT_SUPPORTED(CreateClassEnumAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**))
  SILENT_NOT_SUPPORTED(PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(DeleteInstance(BSTR, LONG, IWbemContext*, IWbemCallResult**))
  SILENT_NOT_SUPPORTED(DeleteInstanceAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(CreateInstanceEnum(BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  SILENT_NOT_SUPPORTED(CreateInstanceEnumAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(ExecQueryAsync(BSTR, BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(ExecNotificationQuery(BSTR, BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  SILENT_NOT_SUPPORTED(ExecNotificationQueryAsync(BSTR, BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  SILENT_NOT_SUPPORTED(ExecMethod(BSTR, BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
                                  IWbemCallResult**))
  SILENT_NOT_SUPPORTED(ExecMethodAsync(BSTR, BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*))

 private:
  IWbemServices* real_;
};

class SilentLocator : public Counted<IWbemLocator> {
 public:
  explicit SilentLocator(IWbemLocator* real) : real_(real) {}
  ~SilentLocator() override { real_->Release(); }
  HRESULT STDMETHODCALLTYPE ConnectServer(BSTR resource, BSTR user, BSTR password, BSTR locale, LONG flags,
                                          BSTR authority, IWbemContext* ctx, IWbemServices** services) override {
    HRESULT hr = real_->ConnectServer(resource, user, password, locale, flags, authority, ctx, services);
    // This is how the silence reaches the query: locator, then services, then enumerator, each
    // wrapping what the real one returned.
    if (SUCCEEDED(hr)) *services = new SilentServices(*services);
    return hr;
  }

 private:
  IWbemLocator* real_;
};

class SilentLocatorFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = iid == IID_IUnknown || iid == IID_IClassFactory ? this : nullptr;
    return *object != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // a static object
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    IWbemLocator* real = nullptr;
    // The real locator is always requested as IWbemLocator, since that is what the wrapper holds;
    // the caller's iid is applied to the wrapper afterwards.
    HRESULT hr = g_realLocatorFactory->CreateInstance(outer, IID_IWbemLocator, reinterpret_cast<void**>(&real));
    if (FAILED(hr)) return hr;
    auto* locator = new SilentLocator(real);
    hr = locator->QueryInterface(iid, object);
    // Drops the creating reference. If QueryInterface succeeded, the caller's reference remains;
    // if it failed, this frees the wrapper and the real locator with it.
    locator->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

HRESULT STDMETHODCALLTYPE silentLocatorClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  // A function-level static outlives every caller, which is why the factory's AddRef and Release
  // need not count.
  static SilentLocatorFactory factory;
  if (clsid != CLSID_WbemLocator) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

struct SilentCase {
  const char* name;
  MachineTypeTest test;
  const wchar_t* wql;
  int answers;   // objects handed out before the silence
  int expected;  // the test's verdict on a machine that is a laptop by every WMI test
};
// Silence before the first object leaves the verdict unknown, while an object read before the
// silence still decides. In the battery row, one of two batteries is enough for a laptop.
const SilentCase kSilentCases[] = {
    {"enclosure, silent from the start", UseWin32_SystemEnclosureWMI, L"SELECT * FROM Win32_SystemEnclosure", 0,
     MACHINE_TYPE_UNKNOWN},
    {"enclosure, silent after its object", UseWin32_SystemEnclosureWMI, L"SELECT * FROM Win32_SystemEnclosure", 1,
     MACHINE_TYPE_LAPTOP},
    {"computer system, silent from the start", UseWin32_ComputerSystemWMI, L"SELECT * FROM Win32_ComputerSystem", 0,
     MACHINE_TYPE_UNKNOWN},
    {"battery, silent after one of two", UseWin32_Battery, L"SELECT * FROM Win32_Battery", 1, MACHINE_TYPE_LAPTOP},
    {"portable battery, silent from the start", UseWin32_PortableBattery, L"SELECT * FROM Win32_PortableBattery", 0,
     MACHINE_TYPE_UNKNOWN},
};

// How often the log holds a line; a log not yet written holds none.
size_t occurrences(const std::string& part) {
  if (!std::filesystem::exists(hvda::test::machineRoot() + "/Logs/hvda.log")) return 0;
  const std::string text = sysfakes::logText();
  size_t n = 0;
  // Moves on by the length of the match, so matches do not overlap; part must not be empty, or the
  // search would never advance.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

// Runs one case against the silent service: its verdict as the exit code, 90 and
// up when the walk did not behave.
HVDA_TEST_CHILD(silentWmiWalk) {
  const SilentCase& c = kSilentCases[std::stoul(args.at(0))];
  Machine machine;
  machine.hardware->fact.chassisTypes = {10};
  machine.hardware->fact.pcSystemType = 2;
  machine.hardware->fact.portableBatteries = 2;
  machine.power->fact.batteries = {{70, false, true, -1, -1}, {60, false, true, -1, -1}};
  ComInit com;
  // The real factory has to be fetched before the next statement registers the replacement under
  // the same class id. Fetched later, it would be the replacement itself, and its CreateInstance
  // would call itself without end.
  if (FAILED(CoGetClassObject(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&g_realLocatorFactory))))
    return 90;
  hvda::platform::registerBuiltInClass(CLSID_WbemLocator, &silentLocatorClassObject);
  g_answers = c.answers;
  const auto start = std::chrono::steady_clock::now();
  int result = MACHINE_TYPE_UNKNOWN;
  const bool counted = c.test(result);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!counted) return 91;
  // The walk should take one step per answer and one more that times out, so the battery case with
  // 1 answer expects 2. A higher count means it went on asking after the silence.
  if (g_nextCalls != c.answers + 1) {
    std::fprintf(stderr, "%d enumeration steps, expected %d\n", g_nextCalls.load(), c.answers + 1);
    return 92;
  }
  if (g_otherTimeouts != 0) return 93;
  // A minute of agent time at the child's scale; far less than the real minute.
  if (took > std::chrono::seconds(10)) return 94;
  // Verdicts run from 1 to 3, so they cannot be confused with the failure codes from 90 up.
  return result;
}

TEST(MachineType, WmiWalkEndsAtAStepThatGetsNoAnswer) {
  sysfakes::ensureAgentKey();
  // Set before the children start so that they run on the faster clock: at 1000, the 60000 ms
  // time-out takes about 60 ms of real time.
  setenv("HVDA_TIME_SCALE", "1000", 1);
  for (size_t i = 0; i < std::size(kSilentCases); ++i) {
    const SilentCase& c = kSilentCases[i];
    SCOPED_TRACE(c.name);
    const std::string line =
        "---ERROR--- WMI query " + hvda::platform::toUtf8(c.wql) + " gave no answer within 60000 ms";
    // The log keeps lines from earlier cases, and two enclosure cases share the same query, so the
    // check is for one more line than before and not for exactly one.
    const size_t before = occurrences(line);
    EXPECT_EQ(c.expected, hvda::test::runChild("silentWmiWalk", {std::to_string(i)}));
    EXPECT_EQ(before + 1, occurrences(line));
  }
  // Puts the clock back to normal for tests that run later in this process.
  unsetenv("HVDA_TIME_SCALE");
}
