// The COM security utilities: the server lookup of a class, the change monitor
// of its registration, the validity check tied to the load, and process images.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>

#include "common/comsec.h"
#include "platform/atl.h"
#include "platform/maker/nectrin.h"
#include "support/test_env.h"
#include "support/test_signing.h"
#include "support/system_fakes.h"
#include "test_com_server.h"

extern char** environ;

namespace {

const CLSID kClass = hvda::platform::guidFromText("{3C1F0A52-7D4E-4B8A-9E21-5F6A7B8C9D0E}");
const IID kInterface = hvda::platform::guidFromText("{8A7B6C5D-4E3F-4A2B-8C1D-0E9F8A7B6C5D}");
const CLSID kUnregistered = hvda::platform::guidFromText("{6E5D4C3B-2A19-4807-B6F5-E4D3C2B1A098}");

std::wstring wide(const std::string& text) { return hvda::platform::fromUtf8(text); }

std::wstring classKeyName(REFCLSID clsid) {
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"CLSID\\") + text;
}

// Sets (or, for null, leaves out) the default value of a subkey of the class key.
void registerClass(REFCLSID clsid, const wchar_t* localServer, const wchar_t* inProcServer) {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, classKeyName(clsid).c_str());
  CRegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CLASSES_ROOT, classKeyName(clsid).c_str()));
  const std::pair<const wchar_t*, const wchar_t*> subkeys[] = {{L"LocalServer32", localServer},
                                                               {L"InProcServer32", inProcServer}};
  for (const auto& [name, value] : subkeys) {
    if (value == nullptr) continue;
    CRegKey sub;
    ASSERT_EQ(ERROR_SUCCESS, sub.Create(key, name));
    ASSERT_EQ(ERROR_SUCCESS, sub.SetStringValue(nullptr, value));
  }
}

// Threads of this process with the name, from the kernel's own list. A thread
// that ends while the list is read is not counted.
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path().string() + "/comm"), comm);
    if (comm == name) ++count;
  }
  return count;
}

// Repeats `step` until `done` holds or five seconds have passed; the monitor arms
// its watches on its own thread, so a change made too early may go unseen.
bool repeatUntil(const std::function<void(int)>& step, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    step(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done()) return true;
  }
  return false;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = hvda::test::makeTempDir("server");
    server_ = folder_ + "/server.dll";
    hvda::test::writeFile(server_, "server");
    registerClass(kClass, nullptr, wide(server_).c_str());
    CRegKey nested;
    ASSERT_EQ(ERROR_SUCCESS, nested.Create(HKEY_CLASSES_ROOT, (classKeyName(kClass) + L"\\InProcServer32\\Nested").c_str()));
    for (int i = 0; i < 300; ++i) nested.SetDWORDValue((L"v" + std::to_wstring(i)).c_str(), 1);
  }

  std::string folder_;
  std::string server_;
};

}  // namespace

TEST(ComServerPath, LookupTable) {
  struct Case {
    const char* name;
    const wchar_t* localServer;
    const wchar_t* inProcServer;
    const wchar_t* expected;
  } cases[] = {
      {"both: the local server", L"/opt/hv/local.exe", L"/opt/hv/inproc.dll", L"/opt/hv/local.exe"},
      {"in-process only", nullptr, L"/opt/hv/inproc.dll", L"/opt/hv/inproc.dll"},
      {"empty local server falls through", L"", L"/opt/hv/inproc.dll", L"/opt/hv/inproc.dll"},
      {"quoted: between the quotes", L"\"C:\\Program Files\\HV\\srv.exe\"", nullptr, L"C:\\Program Files\\HV\\srv.exe"},
      {"quoted with arguments: unchanged", L"\"/opt/h v/srv\" -Embedding", nullptr, L"\"/opt/h v/srv\" -Embedding"},
      {"opening quote only: unchanged", L"\"/opt/hv/srv", nullptr, L"\"/opt/hv/srv"},
      {"a single quote: empty", L"\"", nullptr, L""},
      {"a single quote falls through", L"\"", L"/opt/hv/inproc.dll", L"/opt/hv/inproc.dll"},
      {"empty quotes: empty", nullptr, L"\"\"", L""},
      {"class key without servers", nullptr, nullptr, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registerClass(kClass, c.localServer, c.inProcServer);
    EXPECT_EQ(std::wstring(c.expected), comsec::GetComServerPath(kClass));
  }
  // A server subkey without a default value counts as empty.
  registerClass(kClass, nullptr, L"/opt/hv/inproc.dll");
  CRegKey local;
  ASSERT_EQ(ERROR_SUCCESS, local.Create(HKEY_CLASSES_ROOT, (classKeyName(kClass) + L"\\LocalServer32").c_str()));
  EXPECT_EQ(L"/opt/hv/inproc.dll", comsec::GetComServerPath(kClass));

  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_TRUE(comsec::OpenClassIdKey(kClass, &key));
  EXPECT_EQ(L"/opt/hv/inproc.dll", comsec::QueryServerKeyValue(key, L"InProcServer32"));
  EXPECT_EQ(L"", comsec::QueryServerKeyValue(key, L"Missing"));
  RegCloseKey(key);
  EXPECT_FALSE(comsec::OpenClassIdKey(kUnregistered, &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(L"", comsec::GetComServerPath(kUnregistered));

  comsec::CEventMonitor monitor;
  EXPECT_FALSE(monitor.StartMonitor(kUnregistered, kInterface));
  monitor.StopMonitor();
  registerClass(kClass, nullptr, nullptr);
  EXPECT_FALSE(monitor.StartMonitor(kClass, kInterface));  // registered, but no server
}

TEST_F(MonitorTest, RegistryChangesUnderTheClassKeySetTheFlag) {
  const std::wstring classKey = classKeyName(kClass);
  struct Case {
    const char* name;
    std::function<void(int)> change;
  } cases[] = {
      {"value set on the class key",
       [&](int i) { CRegKey k; k.Open(HKEY_CLASSES_ROOT, classKey.c_str()); k.SetDWORDValue(L"Touched", i); }},
      {"value set two levels down",
       [&](int i) {
         CRegKey k;
         k.Open(HKEY_CLASSES_ROOT, (classKey + L"\\InProcServer32\\Nested").c_str());
         k.SetStringValue(L"Touched", std::to_wstring(i).c_str());
       }},
      {"value deleted two levels down",
       [&](int i) {
         CRegKey k;
         k.Open(HKEY_CLASSES_ROOT, (classKey + L"\\InProcServer32\\Nested").c_str());
         k.DeleteValue((L"v" + std::to_wstring(i)).c_str());
       }},
      {"server value changed",
       [&](int) {
         CRegKey k;
         k.Open(HKEY_CLASSES_ROOT, (classKey + L"\\InProcServer32").c_str());
         k.SetStringValue(nullptr, L"/tmp/elsewhere.dll");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    comsec::CEventMonitor monitor;
    ASSERT_TRUE(monitor.StartMonitor(kClass, kInterface));
    EXPECT_FALSE(monitor.IsChanged());
    EXPECT_TRUE(repeatUntil(c.change, [&] { return monitor.IsChanged(); }));
    // The thread watched once and has ended; the flag keeps its value.
    EXPECT_TRUE(repeatUntil([](int) {}, [] { return threadsNamed("COMSecEventMon") == 0; }));
    EXPECT_TRUE(monitor.IsChanged());
    monitor.StopMonitor();
  }
}

TEST_F(MonitorTest, AChangeInTheServersFolderEndsTheWatchWithTheFlagClear) {
  comsec::CEventMonitor monitor;
  ASSERT_TRUE(monitor.StartMonitor(kClass, kInterface));
  EXPECT_TRUE(repeatUntil([](int) {}, [] { return threadsNamed("COMSecEventMon") == 1; }));
  EXPECT_TRUE(repeatUntil([&](int i) { hvda::test::writeFile(folder_ + "/file" + std::to_string(i), "x"); },
                          [] { return threadsNamed("COMSecEventMon") == 0; }));
  EXPECT_FALSE(monitor.IsChanged());
  // Nothing watches any more: a registry change now leaves the flag alone.
  CRegKey k;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_CLASSES_ROOT, classKeyName(kClass).c_str()));
  k.SetDWORDValue(L"Late", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(monitor.IsChanged());
  monitor.StopMonitor();
}

TEST_F(MonitorTest, StartAndStop) {
  // Never started, and stopped twice: nothing happens.
  {
    comsec::CEventMonitor idle;
    idle.StopMonitor();
    idle.StopMonitor();
    EXPECT_FALSE(idle.IsChanged());
  }

  comsec::CEventMonitor monitor;
  ASSERT_TRUE(monitor.StartMonitor(kClass, kInterface));
  EXPECT_TRUE(repeatUntil([](int) {}, [] { return threadsNamed("COMSecEventMon") == 1; }));
  // Refused while its thread exists.
  EXPECT_FALSE(monitor.StartMonitor(kClass, kInterface));
  EXPECT_EQ(1, threadsNamed("COMSecEventMon"));

  const auto before = std::chrono::steady_clock::now();
  monitor.StopMonitor();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // The system thread may take a moment more to go after it has ended.
  EXPECT_TRUE(repeatUntil([](int) {}, [] { return threadsNamed("COMSecEventMon") == 0; }));
  EXPECT_FALSE(monitor.IsChanged());
  monitor.StopMonitor();

  // A second start refused while the first thread exists keeps the change it saw.
  ASSERT_TRUE(monitor.StartMonitor(kClass, kInterface));
  CRegKey k;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_CLASSES_ROOT, classKeyName(kClass).c_str()));
  ASSERT_TRUE(repeatUntil([&](int i) { k.SetDWORDValue(L"Touched", i); }, [&] { return monitor.IsChanged(); }));
  EXPECT_FALSE(monitor.StartMonitor(kClass, kInterface));
  EXPECT_TRUE(monitor.IsChanged());
  monitor.StopMonitor();
  // Started again after the stop: the flag starts clear.
  ASSERT_TRUE(monitor.StartMonitor(kClass, kInterface));
  EXPECT_FALSE(monitor.IsChanged());
  // Destruction stops a running monitor.
}

TEST_F(MonitorTest, AServerFolderThatCannotBeWatchedCountsAsChanged) {
  registerClass(kClass, nullptr, wide(folder_ + "/missing/server.dll").c_str());
  comsec::CEventMonitor monitor;
  ASSERT_TRUE(monitor.StartMonitor(kClass, kInterface));
  monitor.StopMonitor();  // waits for the thread, which fails before it waits
  EXPECT_TRUE(monitor.IsChanged());
}

namespace {

// Holds the monitor thread in its call for security attributes, made once its
// folder watch is set, until the test opens the gate. The test's own thread
// passes freely, so that StartMonitor does not stop there.
class Gate {
 public:
  void setFreeThread() { free_ = std::this_thread::get_id(); }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    entered_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_; });
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == free_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id free_;
  bool open_ = true;
  bool entered_ = false;
};

// Never destroyed: a thread that a failed step left behind may still wait in it at exit.
Gate& g_gate = *new Gate;

LPSECURITY_ATTRIBUTES WINAPI heldSecurityAttributes() {
  g_gate.pass();
  return NtrGetSecurityAttributes();
}

const char kTimedOutStop[] = "CEventMonitor::StopMonitor():  wait result = 258 (CEventMonitor::StopMonitor)";

// How many timed-out stops the log holds so far.
size_t timedOutStops() {
  const std::string log = sysfakes::logText();
  size_t lines = 0;
  for (size_t at = log.find(kTimedOutStop); at != std::string::npos; at = log.find(kTimedOutStop, at + 1)) ++lines;
  return lines;
}

}  // namespace

// A monitor whose thread is held past the stop's bounded wait (90 s, made 90 ms
// by the time scale of the parent). The exit code names the step that failed.
HVDA_TEST_CHILD(heldMonitor) {
  // Before the first use of the library, which resolves its entries once.
  g_gate.setFreeThread();
  hvda::platform::registerStandIn(L"Nectrin.dll",
                                  {{"NtrGetSecurityAttributes", HVDA_EXPORT(heldSecurityAttributes)},
                                   {"NtrCreateNamedThread", HVDA_EXPORT(NtrCreateNamedThread)},
                                   {"IsPEFileValidExT", HVDA_EXPORT(IsPEFileValidExT)}});
  // A failed step lets the thread go, so that the monitor's destructor can end.
  const auto fail = [](int code) {
    g_gate.open();
    return code;
  };
  const auto threadEnded = [] { return repeatUntil([](int) {}, [] { return threadsNamed("COMSecEventMon") == 0; }); };
  {
    g_gate.close();
    comsec::CEventMonitor monitor;
    if (!monitor.StartMonitor(kClass, kInterface)) return fail(10);
    if (!g_gate.waitEntered()) return fail(11);
    monitor.StopMonitor();
    // The thread and the stop event are kept for the running thread: a start is refused.
    if (monitor.StartMonitor(kClass, kInterface)) return fail(12);
    g_gate.open();
    if (!threadEnded()) return fail(13);
    // It ended at the stop event, still open and signalled; a closed one would
    // have failed its wait and set the flag.
    if (monitor.IsChanged()) return fail(14);
    // The thread has ended: this stop releases, and the monitor starts again.
    monitor.StopMonitor();
    if (!monitor.StartMonitor(kClass, kInterface)) return fail(15);
    monitor.StopMonitor();
  }
  {
    g_gate.close();
    auto monitor = std::make_unique<comsec::CEventMonitor>();
    if (!monitor->StartMonitor(kClass, kInterface)) return fail(20);
    if (!g_gate.waitEntered()) return fail(21);
    monitor->StopMonitor();
    std::atomic<bool> opened{false};
    // Lets the thread go only once the destructor's own stop has timed out, so a
    // loaded machine cannot make that stop find the thread already gone.
    const size_t before = timedOutStops();
    std::thread opener([&] {
      repeatUntil([](int) {}, [&] { return timedOutStops() > before; });
      opened = true;
      g_gate.open();
    });
    // Stops once more (in vain), then waits for the thread before the object goes.
    monitor.reset();
    const bool waited = opened.load();
    opener.join();
    if (!waited) return fail(22);
  }
  return 0;
}

TEST_F(MonitorTest, AStopWhoseWaitRunsOutLeavesTheThreadWhatItUses) {
  sysfakes::ensureAgentKey();
  const std::string logPath = hvda::test::machineRoot() + "/Logs/hvda.log";
  const size_t logged = std::filesystem::exists(logPath) ? std::filesystem::file_size(logPath) : 0;
  setenv("HVDA_TIME_SCALE", "1000", 1);
  const int code = hvda::test::runChild("heldMonitor");
  unsetenv("HVDA_TIME_SCALE");
  EXPECT_EQ(0, code);
  // The first monitor's stop, then the second's and its destructor's.
  const std::string log = sysfakes::logText().substr(logged);
  size_t lines = 0;
  for (size_t at = log.find(kTimedOutStop); at != std::string::npos; at = log.find(kTimedOutStop, at + 1)) ++lines;
  EXPECT_EQ(3u, lines) << log;
}

// The check and the load of one creation, in the order the module host uses them.
class CheckedLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    signers_ = &hvda::test::TestSigners::get();
    folder_ = hvda::test::makeTempDir("module");
  }
  void TearDown() override { CoUninitialize(); }

  std::string server(const std::string& name, bool sign) {
    const std::string path = folder_ + "/" + name;
    std::filesystem::copy_file(HVDA_TEST_COM_SERVER, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    if (sign) {
      EXPECT_TRUE(signers_->sign(path));
    }
    return path;
  }

  // Monitor, lookup, check, class object, changed flag: E_ABORT at any refusal.
  static HRESULT secureCreate(CComPtr<IClassFactory>& factory) {
    factory.Release();
    comsec::CEventMonitor monitor;
    if (!monitor.StartMonitor(CLSID_TestCalc, __uuidof(ITestCalc))) return E_ABORT;
    const std::wstring path = comsec::GetComServerPath(CLSID_TestCalc);
    HRESULT hr = E_ABORT;
    if (!path.empty() && comsec::IsPEFileValid(path)) {
      hr = CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                            reinterpret_cast<void**>(&factory));
      if (SUCCEEDED(hr) && monitor.IsChanged()) hr = E_ABORT;
    }
    monitor.StopMonitor();
    if (FAILED(hr)) factory.Release();
    return hr;
  }

  const hvda::test::TestSigners* signers_ = nullptr;
  std::string folder_;
};

TEST_F(CheckedLoadTest, OnlyTheCheckedFileIsLoaded) {
  CComPtr<IClassFactory> factory;
  EXPECT_EQ(E_ABORT, secureCreate(factory));  // not registered

  const std::string good = server("good.so", true);
  registerClass(CLSID_TestCalc, nullptr, wide(good).c_str());
  EXPECT_TRUE(comsec::IsComServerFileValid(CLSID_TestCalc));
  ASSERT_EQ(S_OK, secureCreate(factory));
  CComPtr<ITestCalc> calc;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, __uuidof(ITestCalc), reinterpret_cast<void**>(&calc)));
  LONG sum = 0;
  EXPECT_EQ(S_OK, calc->Add(3, 4, &sum));
  EXPECT_EQ(7, sum);
  calc.Release();
  factory.Release();
  CoFreeUnusedLibraries();

  // Unsigned: refused before anything loads.
  const std::string plain = server("plain.so", false);
  registerClass(CLSID_TestCalc, nullptr, wide(plain).c_str());
  EXPECT_FALSE(comsec::IsComServerFileValid(CLSID_TestCalc));
  EXPECT_EQ(E_ABORT, secureCreate(factory));
  EXPECT_FALSE(comsec::IsComServerFileValid(kUnregistered));

  // The lookup prefers LocalServer32 while the loader reads InProcServer32: the
  // signed file passes the check, but the other one is what would load.
  registerClass(CLSID_TestCalc, wide(good).c_str(), wide(plain).c_str());
  EXPECT_EQ(E_ACCESSDENIED, secureCreate(factory));
  EXPECT_EQ(nullptr, factory.p);
  // The same loader takes the unchecked file when no check came before it.
  EXPECT_EQ(S_OK, CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)));
  factory.Release();
  CoFreeUnusedLibraries();
}

TEST(ProcessImageName, OfThisProcessAChildAndNone) {
  const std::wstring self = wide(std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self, comsec::GetProcessImageName(GetCurrentProcess()));

  pid_t child = 0;
  char sleepName[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleepName, seconds, nullptr};
  ASSERT_EQ(0, ::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ));
  const std::wstring expected =
      wide(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").string());
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(expected, comsec::GetProcessImageName(process));
  EXPECT_NE(self, expected);
  CloseHandle(process);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(L"", comsec::GetProcessImageName(nullptr));
  EXPECT_EQ(L"", comsec::GetProcessImageName(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7ff0))));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(L"", comsec::GetProcessImageName(event));
  CloseHandle(event);
}

// The name is read into a buffer of 260 characters. A path that does not fit
// there is never given cut short: both ways of reading it fail, and the name is
// empty. The child is a copy of sleep placed so that its path has the length.
TEST(ProcessImageName, APathLongerThanTheBufferIsNotCut) {
  const std::string base = std::filesystem::canonical(hvda::test::makeTempDir("image")).string();
  struct Case {
    size_t length;
    bool full;
  } cases[] = {{259, true}, {260, false}, {261, false}, {600, false}};
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Folders of 100 characters until the rest fits one file name.
    std::string folder = base + "/" + std::to_string(serial++);
    std::filesystem::create_directory(folder);
    while (c.length - folder.size() > 200) {
      folder += "/" + std::string(99, 'd');
      std::filesystem::create_directory(folder);
    }
    const std::string image = folder + "/" + std::string(c.length - folder.size() - 1, 's');
    ASSERT_EQ(c.length, image.size());
    std::filesystem::copy_file("/bin/sleep", image);
    ::chmod(image.c_str(), 0755);

    pid_t child = 0;
    char seconds[] = "30";
    char* argv[] = {const_cast<char*>(image.c_str()), seconds, nullptr};
    ASSERT_EQ(0, ::posix_spawn(&child, image.c_str(), nullptr, nullptr, argv, environ));
    EXPECT_EQ(image, std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").string());
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
    EXPECT_NE(nullptr, process);
    if (process != nullptr) {
      EXPECT_EQ(c.full ? wide(image) : std::wstring(), comsec::GetProcessImageName(process));
      CloseHandle(process);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}
