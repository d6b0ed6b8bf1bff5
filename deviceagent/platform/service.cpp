#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/thread.h"

extern char** environ;

namespace hvda::platform {
namespace {

// ---- names, keys and paths -----------------------------------------------------------

constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\services\\";
constexpr uint32_t kMagic = 0x53435631;  // "SCV1"
constexpr int kControlTimeoutMs = 30000;
constexpr int kStartTimeoutMs = 30000;
constexpr int kRequestReadTimeoutMs = 2000;

bool validName(const std::wstring& name) {
  if (name.empty() || name.size() > 256) return false;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20) return false;
  }
  return true;
}

// Names compare without regard to case, so the socket carries the folded name.
std::string foldedName(const std::wstring& name) {
  std::wstring folded;
  for (wchar_t c : name) folded.push_back(static_cast<wchar_t>(std::towupper(c)));
  return toUtf8(folded);
}

std::string servicesRunDir() { return machinePath("run") + "/services"; }

bool makeRunDir() {
  for (const std::string& dir : {machinePath("run"), servicesRunDir()}) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string socketPath(const std::wstring& name) { return servicesRunDir() + "/" + foldedName(name) + ".sock"; }

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::wstring keyPath(const std::wstring& name) { return std::wstring(kServicesKey) + name; }

// ---- the service's key -----------------------------------------------------------------

struct Key {
  HKEY key = nullptr;
  ~Key() {
    if (key != nullptr) RegCloseKey(key);
  }
};

LSTATUS openKey(const std::wstring& name, REGSAM access, Key& key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, access, &key.key);
}

bool readDword(HKEY key, const wchar_t* value, DWORD& out) {
  DWORD type = 0;
  DWORD size = sizeof(out);
  DWORD data = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD)) {
    return false;
  }
  out = data;
  return true;
}

// A text value; a multi-string keeps its inner NULs (without the closing ones).
bool readText(HKEY key, const wchar_t* value, std::wstring& out) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return false;
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS) {
    return false;
  }
  size_t length = size / sizeof(wchar_t);
  while (length > 0 && buffer[length - 1] == L'\0') --length;
  out.assign(buffer.data(), length);
  return true;
}

LSTATUS writeDword(HKEY key, const wchar_t* value, DWORD data) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
}

LSTATUS writeText(HKEY key, const wchar_t* value, DWORD type, const std::wstring& text) {
  std::wstring data = text;
  data.push_back(L'\0');
  if (type == REG_MULTI_SZ) data.push_back(L'\0');
  return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

// A double-NUL list as one text with NUL separators (no closing NULs).
std::wstring multiText(LPCWSTR list) {
  std::wstring out;
  if (list == nullptr) return out;
  for (const wchar_t* p = list; *p != L'\0'; p += std::wcslen(p) + 1) {
    if (!out.empty()) out.push_back(L'\0');
    out += p;
  }
  return out;
}

struct Config {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::wstring imagePath, displayName, account, dependencies, group;
  bool deleteMarked = false;
};

DWORD readConfig(const std::wstring& name, Config& config) {
  Key key;
  if (openKey(name, KEY_READ, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  readDword(key.key, L"Type", config.type);
  readDword(key.key, L"Start", config.start);
  readDword(key.key, L"ErrorControl", config.errorControl);
  readText(key.key, L"ImagePath", config.imagePath);
  readText(key.key, L"DisplayName", config.displayName);
  readText(key.key, L"ObjectName", config.account);
  readText(key.key, L"DependOnService", config.dependencies);
  readText(key.key, L"Group", config.group);
  DWORD marked = 0;
  config.deleteMarked = readDword(key.key, L"DeleteFlag", marked) && marked != 0;
  return ERROR_SUCCESS;
}

bool isLocalSystem(const std::wstring& account) {
  if (account.empty()) return true;
  std::wstring folded;
  for (wchar_t c : account) folded.push_back(static_cast<wchar_t>(std::towlower(c)));
  return folded == L"localsystem" || folded == L".\\localsystem";
}

// ---- handles ---------------------------------------------------------------------------

struct ScHandle {
  bool manager;
  DWORD access;
  std::wstring name;  // the service's, as opened
};

std::mutex g_handleLock;
std::set<ScHandle*>& handles() {
  static auto* set = new std::set<ScHandle*>;
  return *set;
}

SC_HANDLE makeHandle(bool manager, DWORD access, const std::wstring& name) {
  auto* handle = new ScHandle{manager, access, name};
  std::lock_guard<std::mutex> guard(g_handleLock);
  handles().insert(handle);
  return reinterpret_cast<SC_HANDLE>(handle);
}

// A copy of a live handle of the kind asked for, with the access asked for.
bool lookup(SC_HANDLE handle, bool manager, DWORD access, ScHandle& out) {
  std::lock_guard<std::mutex> guard(g_handleLock);
  auto* h = reinterpret_cast<ScHandle*>(handle);
  if (handle == nullptr || handles().count(h) == 0 || h->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((h->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  out = *h;
  return true;
}

DWORD serviceAccess(DWORD access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ) access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                       SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                          SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL;
  if (access & MAXIMUM_ALLOWED) access |= SERVICE_ALL_ACCESS;
  return access;
}

DWORD managerAccess(DWORD access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                       SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE) access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return access | SC_MANAGER_CONNECT;
}

// ---- the wire between a controller and a service ---------------------------------------

enum : uint32_t { kOpQuery = 1, kOpControl = 2, kOpEvent = 3 };

struct Request {
  uint32_t magic;
  uint32_t op;
  uint32_t control;
  uint32_t eventType;
  uint32_t sessionId;
};

struct Reply {
  uint32_t error;
  SERVICE_STATUS_PROCESS status;
};

SERVICE_STATUS_PROCESS stoppedStatus() {
  SERVICE_STATUS_PROCESS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  return status;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void setReceiveTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Asks the running service. False with *error ERROR_SERVICE_NOT_ACTIVE (and a
// stopped status) when nothing answers at its socket.
bool callService(const std::wstring& name, const Request& request, Reply& reply, int timeoutMs) {
  reply = Reply{ERROR_SERVICE_NOT_ACTIVE, stoppedStatus()};
  sockaddr_un address;
  if (!fillAddress(socketPath(name), address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    setReceiveTimeout(fd, timeoutMs);
    if (writeAll(fd, &request, sizeof(request))) {
      ok = readAll(fd, &reply, sizeof(reply));
      if (!ok) {
        // Connected but no answer in time: the service is there but stuck.
        reply = Reply{static_cast<uint32_t>(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                                                     : ERROR_SERVICE_NOT_ACTIVE),
                      stoppedStatus()};
        if (reply.error == ERROR_SERVICE_REQUEST_TIMEOUT) reply.status.dwCurrentState = SERVICE_RUNNING;
      }
    }
  }
  close(fd);
  return ok;
}

SERVICE_STATUS_PROCESS queryStatus(const std::wstring& name) {
  Reply reply;
  callService(name, Request{kMagic, kOpQuery, 0, 0, 0}, reply, 5000);
  return reply.status;
}

// ---- the service process ---------------------------------------------------------------

// Why a control cannot be delivered now, or 0.
DWORD refusal(const SERVICE_STATUS& status, DWORD control) {
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_INTERROGATE) return 0;
  if (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_ACCEPT_SHUTDOWN; break;
    case SERVICE_CONTROL_POWEREVENT: needed = SERVICE_ACCEPT_POWEREVENT; break;
    case SERVICE_CONTROL_SESSIONCHANGE: needed = SERVICE_ACCEPT_SESSIONCHANGE; break;
    default:
      if (control >= 128 && control <= 255) return 0;
      return ERROR_INVALID_SERVICE_CONTROL;
  }
  return (status.dwControlsAccepted & needed) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
}

struct Item {
  DWORD control;
  DWORD eventType;
  DWORD sessionId;
  int fd;  // the controller waiting for the answer, or -1
};

struct Host {
  std::mutex lock;
  std::condition_variable changed;
  std::wstring name;
  bool systemd = false;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  bool registered = false;
  bool reported = false;
  bool mainReturned = false;
  bool termPending = false;
  std::chrono::steady_clock::time_point stoppedAt;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  std::deque<Item> queue;
  int listenFd = -1;
  int wake[2] = {-1, -1};
};

std::atomic<Host*> g_host{nullptr};
std::atomic<bool> g_dispatcherStarted{false};
// The token RegisterServiceCtrlHandlerExW hands out; one service per process.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x5c0001));

void reply(int fd, DWORD error, const SERVICE_STATUS& status) {
  if (fd < 0) return;
  Reply r{error, {}};
  std::memcpy(&r.status, &status, sizeof(status));
  r.status.dwProcessId = static_cast<DWORD>(getpid());
  writeAll(fd, &r, sizeof(r));
  close(fd);
}

// Under systemd a stop cannot be refused (it kills after its time-out), so a
// service that does not accept stop gets a shutdown; while it cannot take
// either, the request waits for the next status report. Caller holds the lock.
void deliverPendingTerm(Host& host) {
  if (!host.termPending) return;
  DWORD control = 0;
  if (host.systemd && refusal(host.status, SERVICE_CONTROL_STOP) == 0) {
    control = SERVICE_CONTROL_STOP;
  } else if (refusal(host.status, SERVICE_CONTROL_SHUTDOWN) == 0) {
    control = SERVICE_CONTROL_SHUTDOWN;
  } else {
    return;
  }
  host.termPending = false;
  host.queue.push_back(Item{control, 0, 0, -1});
  host.changed.notify_all();
}

void serveConnection(Host& host, int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  Request request{};
  setReceiveTimeout(fd, kRequestReadTimeoutMs);
  std::unique_lock<std::mutex> guard(host.lock);
  const SERVICE_STATUS status = host.status;
  guard.unlock();
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != 0 && peer.uid != geteuid())) {
    reply(fd, ERROR_ACCESS_DENIED, status);
    return;
  }
  if (!readAll(fd, &request, sizeof(request)) || request.magic != kMagic) {
    close(fd);
    return;
  }
  if (request.op == kOpQuery) {
    reply(fd, 0, status);
    return;
  }
  guard.lock();
  DWORD error = refusal(host.status, request.control);
  if (error == 0 && !host.registered) error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (error != 0) {
    const SERVICE_STATUS now = host.status;
    guard.unlock();
    reply(fd, error, now);
    return;
  }
  host.queue.push_back(Item{request.control, request.eventType, request.sessionId, fd});
  host.changed.notify_all();
}

void listenLoop(Host& host) {
  for (;;) {
    pollfd fds[2] = {{host.listenFd, POLLIN, 0}, {host.wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(host.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serveConnection(host, fd);
    }
  }
}

std::string& notifySocket() {
  static std::string* address = [] {
    const char* value = getenv("NOTIFY_SOCKET");
    auto* text = new std::string(value != nullptr ? value : "");
    // Children of the service are not systemd's to hear from.
    unsetenv("NOTIFY_SOCKET");
    return text;
  }();
  return *address;
}

const char* stateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
  }
  return "unknown";
}

void notifySystemd(const SERVICE_STATUS& status) {
  std::string state = std::string("STATUS=") + stateName(status.dwCurrentState);
  if (status.dwCurrentState == SERVICE_RUNNING) state = "READY=1\n" + state;
  if (status.dwCurrentState == SERVICE_STOP_PENDING) state = "STOPPING=1\n" + state;
  if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != 0) {
    state += "\nERRNO=" + std::to_string(status.dwWin32ExitCode);
  }
  sdNotify(state);
}

struct MainStart {
  LPSERVICE_MAIN_FUNCTIONW proc;
  std::wstring name;
  Host* host;
};

DWORD WINAPI serviceMainThread(LPVOID parameter) {
  std::unique_ptr<MainStart> start(static_cast<MainStart*>(parameter));
  std::vector<wchar_t> name(start->name.begin(), start->name.end());
  name.push_back(L'\0');
  LPWSTR argv[2] = {name.data(), nullptr};
  // Also when the main function ends its thread with ExitThread.
  struct Returned {
    Host* host;
    ~Returned() {
      std::lock_guard<std::mutex> guard(host->lock);
      host->mainReturned = true;
      host->changed.notify_all();
    }
  } returned{start->host};
  start->proc(1, argv);
  return 0;
}

// ---- console events ---------------------------------------------------------------------

std::mutex g_consoleLock;
std::vector<PHANDLER_ROUTINE>& consoleHandlers() {
  static auto* list = new std::vector<PHANDLER_ROUTINE>;
  return *list;
}
int g_signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  const int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  if (write(g_signalPipe[1], &byte, 1) < 0) {
    // Nothing to do in a signal handler; the pipe is full only under a storm.
  }
  errno = saved;
}

bool runConsoleHandlers(DWORD event) {
  std::vector<PHANDLER_ROUTINE> list;
  {
    std::lock_guard<std::mutex> guard(g_consoleLock);
    list = consoleHandlers();
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)(event)) return true;
  }
  return false;
}

void signalLoop() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = read(g_signalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int signal = byte;
    Host* host = g_host.load();
    if (host != nullptr && signal == SIGTERM) {
      {
        std::lock_guard<std::mutex> guard(host->lock);
        host->termPending = true;
        deliverPendingTerm(*host);
      }
      // The system's shutdown reaches the console handlers too, as on Windows.
      if (!host->systemd) runConsoleHandlers(CTRL_SHUTDOWN_EVENT);
      continue;
    }
    const DWORD event = signal == SIGINT ? CTRL_C_EVENT : signal == SIGHUP ? CTRL_CLOSE_EVENT : CTRL_SHUTDOWN_EVENT;
    if (!runConsoleHandlers(event) && host == nullptr) {
      // As Windows' default handler: the process ends.
      ::signal(signal, SIG_DFL);
      raise(signal);
    }
  }
}

// The signals become events on a thread of the layer, once per process.
void watchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    std::thread(signalLoop).detach();
  });
}

// ---- starting a service -----------------------------------------------------------------

bool splitImagePath(const std::wstring& imagePath, std::string& executable, std::vector<std::string>& args) {
  std::wstring rest;
  if (!imagePath.empty() && imagePath[0] == L'"') {
    size_t end = imagePath.find(L'"', 1);
    if (end == std::wstring::npos) return false;
    executable = toUtf8(imagePath.substr(1, end - 1));
    rest = imagePath.substr(end + 1);
  } else {
    executable = toUtf8(imagePath);
  }
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t next = rest.find(L' ', pos);
    if (next == std::wstring::npos) next = rest.size();
    if (next > pos) args.push_back(toUtf8(rest.substr(pos, next - pos)));
    pos = next + 1;
  }
  return !executable.empty();
}

constexpr int kReadyFd = 3;

// Spawns the service detached; it tells over the pipe when its dispatcher runs.
DWORD spawnService(const std::wstring& name, const std::string& executable, const std::vector<std::string>& args) {
  if (access(executable.c_str(), X_OK) != 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("HVDA_SERVICE_", 0) == 0 || entry.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
    envStrings.push_back(entry);
  }
  envStrings.push_back("HVDA_SERVICE_NAME=" + toUtf8(name));
  envStrings.push_back("HVDA_SERVICE_READY_FD=" + std::to_string(kReadyFd));
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{executable};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    setsid();
    if (fork() != 0) _exit(0);
    if (ready[1] == kReadyFd) {
      fcntl(kReadyFd, F_SETFD, 0);
    } else if (dup2(ready[1], kReadyFd) < 0) {
      _exit(127);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    close_range(kReadyFd + 1, ~0U, 0);
    if (chdir("/") != 0) _exit(127);
    umask(077);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(ready[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pollfd fd{ready[0], POLLIN, 0};
  int polled;
  while ((polled = poll(&fd, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  const bool started = polled == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return started ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Holds one lock file of the run folder.
class FileLock {
 public:
  FileLock(const std::string& path, bool wait) {
    if (!makeRunDir()) return;
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0 && flock(m_fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~FileLock() {
    if (m_fd >= 0) close(m_fd);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return m_fd >= 0; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

bool sdNotify(const std::string& state) {
  const std::string& path = notifySocket();
  if (path.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  socklen_t length = sizeof(sa_family_t) + path.size();
  if (path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                         length) == static_cast<ssize_t>(state.size());
  close(fd);
  return ok;
}

DWORD deliverServiceEvent(const wchar_t* serviceName, DWORD control, DWORD eventType, DWORD sessionId) {
  if (serviceName == nullptr || !validName(serviceName)) return ERROR_INVALID_NAME;
  if (control != SERVICE_CONTROL_SHUTDOWN && control != SERVICE_CONTROL_POWEREVENT &&
      control != SERVICE_CONTROL_SESSIONCHANGE) {
    return ERROR_INVALID_PARAMETER;
  }
  Reply reply;
  callService(serviceName, Request{kMagic, kOpEvent, control, eventType, sessionId}, reply, kControlTimeoutMs);
  return reply.error;
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" {

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (machineName != nullptr && *machineName != L'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (databaseName != nullptr && std::wstring(databaseName) != SERVICES_ACTIVE_DATABASEW) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return makeHandle(true, managerAccess(desiredAccess), L"");
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  ScHandle m;
  if (!lookup(manager, true, SC_MANAGER_CONNECT, m)) return nullptr;
  if (serviceName == nullptr || !validName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  Key key;
  if (openKey(serviceName, KEY_READ, key) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return makeHandle(false, serviceAccess(desiredAccess), serviceName);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR /*password: never stored*/) {
  ScHandle m;
  if (!lookup(manager, true, SC_MANAGER_CREATE_SERVICE, m)) return nullptr;
  if (serviceName == nullptr || !validName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const DWORD processType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  if ((processType != SERVICE_WIN32_OWN_PROCESS && processType != SERVICE_WIN32_SHARE_PROCESS) ||
      startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL || binaryPathName == nullptr ||
      *binaryPathName == L'\0' || tagId != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::wstring name = serviceName;
  {
    Key existing;
    if (openKey(name, KEY_READ, existing) == ERROR_SUCCESS) {
      DWORD marked = 0;
      SetLastError(readDword(existing.key, L"DeleteFlag", marked) && marked != 0 ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                                : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  Key key;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &key.key, nullptr);
  if (status == ERROR_SUCCESS) status = writeDword(key.key, L"Type", serviceType);
  if (status == ERROR_SUCCESS) status = writeDword(key.key, L"Start", startType);
  if (status == ERROR_SUCCESS) status = writeDword(key.key, L"ErrorControl", errorControl);
  if (status == ERROR_SUCCESS) status = writeText(key.key, L"ImagePath", REG_EXPAND_SZ, binaryPathName);
  if (status == ERROR_SUCCESS) {
    status = writeText(key.key, L"DisplayName", REG_SZ, displayName != nullptr ? displayName : serviceName);
  }
  if (status == ERROR_SUCCESS) {
    status = writeText(key.key, L"ObjectName", REG_SZ,
                       serviceStartName != nullptr && *serviceStartName != L'\0' ? serviceStartName : L"LocalSystem");
  }
  if (status == ERROR_SUCCESS && dependencies != nullptr && *dependencies != L'\0') {
    status = writeText(key.key, L"DependOnService", REG_MULTI_SZ, multiText(dependencies));
  }
  if (status == ERROR_SUCCESS && loadOrderGroup != nullptr && *loadOrderGroup != L'\0') {
    status = writeText(key.key, L"Group", REG_SZ, loadOrderGroup);
  }
  if (status != ERROR_SUCCESS) {
    if (key.key != nullptr) {
      RegCloseKey(key.key);
      key.key = nullptr;
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath(name).c_str());
    }
    SetLastError(static_cast<DWORD>(status));
    return nullptr;
  }
  return makeHandle(false, serviceAccess(desiredAccess), name);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> guard(g_handleLock);
  auto* h = reinterpret_cast<ScHandle*>(handle);
  if (handle == nullptr || handles().erase(h) == 0) return fail(ERROR_INVALID_HANDLE);
  delete h;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  ScHandle s;
  if (!lookup(service, false, DELETE, s)) return FALSE;
  Key key;
  if (openKey(s.name, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  DWORD marked = 0;
  if (readDword(key.key, L"DeleteFlag", marked) && marked != 0) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Under the start lock, so a start cannot slip in between the check and the deletion.
  FileLock lock(servicesRunDir() + "/" + foldedName(s.name) + ".lock", true);
  if (queryStatus(s.name).dwCurrentState != SERVICE_STOPPED) {
    LSTATUS status = writeDword(key.key, L"DeleteFlag", 1);
    return status == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(status));
  }
  RegCloseKey(key.key);
  key.key = nullptr;
  // The key goes with its subkeys and values.
  LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath(s.name).c_str());
  return status == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(status));
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* /*argv*/) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_START, s)) return FALSE;
  // The agent starts its services without arguments; there is no way to hand them on.
  if (argc != 0) return fail(ERROR_NOT_SUPPORTED);
  Config config;
  if (DWORD error = readConfig(s.name, config); error != ERROR_SUCCESS) return fail(error);
  if (config.deleteMarked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (config.start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
  if (!isLocalSystem(config.account)) return fail(ERROR_SERVICE_LOGON_FAILED);
  std::string executable;
  std::vector<std::string> args;
  if (!splitImagePath(config.imagePath, executable, args)) return fail(ERROR_BAD_PATHNAME);
  sockaddr_un address;
  if (!fillAddress(socketPath(s.name), address)) return fail(ERROR_FILENAME_EXCED_RANGE);
  FileLock lock(servicesRunDir() + "/" + foldedName(s.name) + ".lock", true);
  if (!lock.held()) return fail(ERROR_ACCESS_DENIED);
  if (queryStatus(s.name).dwCurrentState != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  DWORD error = spawnService(s.name, executable, args);
  return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      if (control < 128 || control > 255) return fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  ScHandle s;
  if (!lookup(service, false, needed, s)) return FALSE;
  if (status == nullptr) return fail(ERROR_INVALID_PARAMETER);
  Reply reply;
  callService(s.name, Request{kMagic, kOpControl, control, 0, 0}, reply, kControlTimeoutMs);
  std::memcpy(status, &reply.status, sizeof(*status));
  return reply.error == 0 ? TRUE : fail(reply.error);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_QUERY_STATUS, s)) return FALSE;
  if (status == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const SERVICE_STATUS_PROCESS current = queryStatus(s.name);
  std::memcpy(status, &current, sizeof(*status));
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_QUERY_STATUS, s)) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  if (bytesNeeded == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS current = queryStatus(s.name);
  if (current.dwCurrentState == SERVICE_STOPPED) current.dwProcessId = 0;
  std::memcpy(buffer, &current, sizeof(current));
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize, LPDWORD bytesNeeded) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_QUERY_CONFIG, s)) return FALSE;
  if (bytesNeeded == nullptr) return fail(ERROR_INVALID_PARAMETER);
  Config c;
  if (DWORD error = readConfig(s.name, c); error != ERROR_SUCCESS) return fail(error);
  const std::wstring account = c.account.empty() ? L"LocalSystem" : c.account;
  // Each text with its NUL; the dependencies as a list closed by a second NUL.
  const std::wstring* texts[] = {&c.imagePath, &c.group, &c.dependencies, &account, &c.displayName};
  size_t units = 0;
  for (const std::wstring* t : texts) units += t->size() + 1;
  units += 1;
  const size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + units * sizeof(WCHAR);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (config == nullptr || bufferSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = reinterpret_cast<WCHAR*>(config + 1);
  LPWSTR places[5];
  for (int i = 0; i < 5; ++i) {
    places[i] = out;
    std::wmemcpy(out, texts[i]->data(), texts[i]->size());
    out += texts[i]->size();
    *out++ = L'\0';
    if (i == 2) *out++ = L'\0';
  }
  config->dwServiceType = c.type;
  config->dwStartType = c.start;
  config->dwErrorControl = c.errorControl;
  config->lpBinaryPathName = places[0];
  config->lpLoadOrderGroup = places[1];
  config->dwTagId = 0;
  config->lpDependencies = places[2];
  config->lpServiceStartName = places[3];
  config->lpDisplayName = places[4];
  return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_QUERY_CONFIG, s)) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return fail(ERROR_INVALID_LEVEL);
  if (bytesNeeded == nullptr) return fail(ERROR_INVALID_PARAMETER);
  Key key;
  if (openKey(s.name, KEY_READ, key) != ERROR_SUCCESS) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  std::wstring description;
  const bool has = readText(key.key, L"Description", description);
  const size_t needed = sizeof(SERVICE_DESCRIPTIONW) + (has ? (description.size() + 1) * sizeof(WCHAR) : 0);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (buffer == nullptr || bufferSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
  out->lpDescription = nullptr;
  if (has) {
    auto* text = reinterpret_cast<WCHAR*>(out + 1);
    std::wmemcpy(text, description.c_str(), description.size() + 1);
    out->lpDescription = text;
  }
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR /*password: never stored*/, LPCWSTR displayName) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_CHANGE_CONFIG, s)) return FALSE;
  if (tagId != nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (serviceType != SERVICE_NO_CHANGE) {
    const DWORD processType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
    if (processType != SERVICE_WIN32_OWN_PROCESS && processType != SERVICE_WIN32_SHARE_PROCESS) {
      return fail(ERROR_INVALID_PARAMETER);
    }
  }
  if ((startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
      (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
      (binaryPathName != nullptr && *binaryPathName == L'\0')) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  Key key;
  if (openKey(s.name, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  DWORD marked = 0;
  if (readDword(key.key, L"DeleteFlag", marked) && marked != 0) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  LSTATUS status = ERROR_SUCCESS;
  if (serviceType != SERVICE_NO_CHANGE) status = writeDword(key.key, L"Type", serviceType);
  if (status == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE) status = writeDword(key.key, L"Start", startType);
  if (status == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE) {
    status = writeDword(key.key, L"ErrorControl", errorControl);
  }
  if (status == ERROR_SUCCESS && binaryPathName != nullptr) {
    status = writeText(key.key, L"ImagePath", REG_EXPAND_SZ, binaryPathName);
  }
  if (status == ERROR_SUCCESS && loadOrderGroup != nullptr) status = writeText(key.key, L"Group", REG_SZ, loadOrderGroup);
  if (status == ERROR_SUCCESS && dependencies != nullptr) {
    status = writeText(key.key, L"DependOnService", REG_MULTI_SZ, multiText(dependencies));
  }
  if (status == ERROR_SUCCESS && serviceStartName != nullptr) {
    status = writeText(key.key, L"ObjectName", REG_SZ, *serviceStartName != L'\0' ? serviceStartName : L"LocalSystem");
  }
  if (status == ERROR_SUCCESS && displayName != nullptr) status = writeText(key.key, L"DisplayName", REG_SZ, displayName);
  return status == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(status));
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  ScHandle s;
  if (!lookup(service, false, SERVICE_CHANGE_CONFIG, s)) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return fail(ERROR_INVALID_LEVEL);
  if (info == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
  if (description->lpDescription == nullptr) return TRUE;  // no change
  Key key;
  if (openKey(s.name, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  LSTATUS status = *description->lpDescription == L'\0'
                       ? RegDeleteValueW(key.key, L"Description")
                       : writeText(key.key, L"Description", REG_SZ, description->lpDescription);
  if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  return status == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(status));
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  ScHandle m;
  if (!lookup(manager, true, SC_MANAGER_LOCK, m)) return nullptr;
  FileLock lock(servicesRunDir() + "/database.lock", false);
  if (!lock.held()) {
    SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
    return nullptr;
  }
  return new int(lock.release());
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  if (lock == nullptr) return fail(ERROR_INVALID_SERVICE_LOCK);
  auto* fd = static_cast<int*>(lock);
  close(*fd);
  delete fd;
  return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (g_dispatcherStarted.exchange(true)) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  const char* startedAs = getenv("HVDA_SERVICE_NAME");
  const char* readyText = getenv("HVDA_SERVICE_READY_FD");
  const bool systemd = startedAs == nullptr && !notifySocket().empty();
  if (startedAs == nullptr && !systemd) {
    g_dispatcherStarted = false;
    return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  int readyFd = readyText != nullptr ? atoi(readyText) : -1;
  if (readyFd >= 0) fcntl(readyFd, F_SETFD, FD_CLOEXEC);
  const std::wstring wanted = startedAs != nullptr ? fromUtf8(startedAs) : std::wstring(table[0].lpServiceName);
  unsetenv("HVDA_SERVICE_NAME");
  unsetenv("HVDA_SERVICE_READY_FD");
  const SERVICE_TABLE_ENTRYW* entry = nullptr;
  for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName != nullptr; ++e) {
    if (foldedName(e->lpServiceName) == foldedName(wanted)) entry = e;
  }
  auto giveUp = [&](DWORD error) {
    if (readyFd >= 0) close(readyFd);
    return fail(error);
  };
  if (entry == nullptr) return giveUp(ERROR_SERVICE_NOT_IN_EXE);

  auto* host = new Host;  // lives as long as the process: late callbacks may read it
  host->name = entry->lpServiceName;
  host->systemd = systemd;
  sockaddr_un address;
  const std::string path = socketPath(host->name);
  if (!makeRunDir()) return giveUp(ERROR_ACCESS_DENIED);
  if (!fillAddress(path, address)) return giveUp(ERROR_FILENAME_EXCED_RANGE);
  {
    // A socket left by a service that died answers nothing and is replaced.
    Reply probe;
    if (callService(host->name, Request{kMagic, kOpQuery, 0, 0, 0}, probe, 2000)) {
      return giveUp(ERROR_SERVICE_ALREADY_RUNNING);
    }
  }
  unlink(path.c_str());
  host->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old = umask(077);
  const bool bound = host->listenFd >= 0 &&
                     bind(host->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     listen(host->listenFd, 16) == 0;
  umask(old);
  if (!bound || pipe2(host->wake, O_CLOEXEC) != 0) {
    if (host->listenFd >= 0) close(host->listenFd);
    return giveUp(ERROR_ACCESS_DENIED);
  }
  chmod(path.c_str(), 0600);

  watchSignals();
  g_host = host;
  std::thread listener(listenLoop, std::ref(*host));
  auto* start = new MainStart{entry->lpServiceProc, host->name, host};
  HANDLE main = CreateThread(nullptr, 0, serviceMainThread, start, 0, nullptr);
  if (main == nullptr) {
    delete start;
    std::lock_guard<std::mutex> guard(host->lock);
    host->mainReturned = true;
  } else {
    CloseHandle(main);
  }
  if (readyFd >= 0) {
    const char byte = 1;
    if (write(readyFd, &byte, 1) != 1) {
      // The starter gave up waiting; the service runs all the same.
    }
    close(readyFd);
  }

  std::unique_lock<std::mutex> guard(host->lock);
  for (;;) {
    const bool stopped = host->reported && host->status.dwCurrentState == SERVICE_STOPPED;
    if (stopped && host->mainReturned) break;
    // A main function that ends without ever reporting leaves no service behind.
    if (host->mainReturned && !host->reported) break;
    if (stopped && std::chrono::steady_clock::now() - host->stoppedAt > std::chrono::seconds(5)) break;
    if (host->queue.empty()) {
      if (stopped) {
        host->changed.wait_until(guard, host->stoppedAt + std::chrono::seconds(5));
      } else {
        host->changed.wait(guard);
      }
      continue;
    }
    Item item = host->queue.front();
    host->queue.pop_front();
    DWORD error = refusal(host->status, item.control);
    if (error == 0 && !host->registered) error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (error == 0) {
      LPHANDLER_FUNCTION_EX handler = host->handler;
      LPVOID context = host->context;
      guard.unlock();
      WTSSESSION_NOTIFICATION session{sizeof(WTSSESSION_NOTIFICATION), item.sessionId};
      LPVOID data = item.control == SERVICE_CONTROL_SESSIONCHANGE ? &session : nullptr;
      error = handler(item.control, item.eventType, data, context);
      guard.lock();
    }
    reply(item.fd, error, host->status);
  }
  // Controls still queued find the service gone.
  for (const Item& item : host->queue) reply(item.fd, ERROR_SERVICE_NOT_ACTIVE, host->status);
  host->queue.clear();
  g_host = nullptr;
  guard.unlock();
  const char byte = 1;
  if (write(host->wake[1], &byte, 1) != 1) {
    // The listener ends with the process instead.
  }
  listener.join();
  close(host->listenFd);
  unlink(path.c_str());
  Config config;
  if (readConfig(host->name, config) == ERROR_SUCCESS && config.deleteMarked) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath(host->name).c_str());
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  Host* host = g_host.load();
  if (host == nullptr || serviceName == nullptr || foldedName(serviceName) != foldedName(host->name)) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(host->lock);
  host->handler = handler;
  host->context = context;
  host->registered = true;
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  Host* host = g_host.load();
  if (host == nullptr || handle != kStatusHandle) return fail(ERROR_INVALID_HANDLE);
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    return fail(ERROR_INVALID_DATA);
  }
  std::lock_guard<std::mutex> guard(host->lock);
  host->status = *status;
  host->reported = true;
  if (status->dwCurrentState == SERVICE_STOPPED) host->stoppedAt = std::chrono::steady_clock::now();
  if (host->systemd) notifySystemd(*status);
  deliverPendingTerm(*host);
  host->changed.notify_all();
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (handler == nullptr) return fail(ERROR_INVALID_PARAMETER);
  watchSignals();
  std::lock_guard<std::mutex> guard(g_consoleLock);
  auto& list = consoleHandlers();
  if (add) {
    list.push_back(handler);
    return TRUE;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == handler) {
      list.erase(std::next(it).base());
      return TRUE;
    }
  }
  return fail(ERROR_INVALID_PARAMETER);
}

}  // extern "C"
