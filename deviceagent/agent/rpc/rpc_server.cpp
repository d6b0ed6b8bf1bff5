#include "agent/rpc/rpc_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/service/da_service.h"
#include "agent/service/windows_service.h"
#include "common/agent_helpers.h"
#include "common/stelvane_log.h"
#include "deployment/depl_model.h"
#include "platform/private_files.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/wintrust.h"

namespace {

constexpr size_t kMaxRequest = 128;
constexpr int kCallTimeoutMs = 2000;
// Each call needs little stack; 1234 threads of the default size would reserve gigabytes.
constexpr size_t kCallStack = 256 * 1024;

std::atomic<int> g_activeCalls{0};

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// "<status>\n" or "<status> <text>\n"; a line break inside the text would end the answer early.
void answer(int fd, DWORD status, const std::string& text = std::string()) {
  std::string line = std::to_string(status);
  if (!text.empty()) {
    line += ' ';
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  }
  line += '\n';
  sendAll(fd, line);
}

// One request line, read within the call's time; false for silence, a closed
// connection or a line too long.
bool readRequest(int fd, std::string* line) {
  char buffer[kMaxRequest];
  size_t used = 0;
  while (used < sizeof(buffer)) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kCallTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buffer + used, sizeof(buffer) - used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const char* end = static_cast<const char*>(std::memchr(buffer + used, '\n', static_cast<size_t>(n)));
    used += static_cast<size_t>(n);
    if (end != nullptr) {
      line->assign(buffer, static_cast<size_t>(end - buffer));
      return true;
    }
  }
  return false;
}

// The agent object of the running service; throws "DA is not ready" before it exists.
CDA* agentObject() {
  auto* service = dynamic_cast<CDAService*>(g_serviceInstance.load());
  if (service == nullptr) throw std::runtime_error("DA is not ready");
  return service->getDA();
}

// The endpoint's GUID as its bare 36-character text.
std::wstring endpointId(CDA* agent) {
  const char* text = agent->getDAConfig()->getDAID().getString(false);
  if (text == nullptr) throw std::runtime_error("CDA::GetEPID: GUID unavailable");
  return hvda::platform::fromUtf8(text);
}

// The version of the installed master package, from the installed products.
std::wstring installedVersion(CDA* agent) {
  CDeplModule master;
  if (agent->getInstalledMasterDeplModuleFromRegistry(master, 0) != 0)
    throw std::runtime_error("CDA::GetGRDVersion failed to query installed modules");
  return master.version;
}

// The out-text methods: a runtime error of the agent is logged and answered 1168.
template <typename Method>
void answerText(int fd, const char* name, Method method) {
  std::string text;
  try {
    text = hvda::platform::toUtf8(method(agentObject()));
  } catch (const std::bad_alloc&) {
    answer(fd, ERROR_INSUFFICIENT_BUFFER);
    return;
  } catch (const std::exception& error) {
    log(name, LOG_ERROR, L"%S failed, error=%S", name, error.what());
    answer(fd, ERROR_NOT_FOUND);
    return;
  }
  answer(fd, ERROR_SUCCESS, text);
}

void requestStop(int fd) {
  CDAService* service = nullptr;
  try {
    agentObject();
    service = dynamic_cast<CDAService*>(g_serviceInstance.load());
  } catch (const std::exception& error) {
    answer(fd, DaRpc::kCallFailed, error.what());
    return;
  }
  // Stop accepted first, so a service that "Stoppable" keeps running still stops.
  service->reportStoppable();
  CWindowsService::Stop(L"HVDA");
  answer(fd, ERROR_SUCCESS);
}

// Parses "<interface id> <major>.<minor> <procedure>".
bool parseRequest(const std::string& line, std::string* id, int* major, int* minor, int* procedure) {
  char idText[40] = {0};
  char rest = 0;
  if (line.size() > kMaxRequest ||
      std::sscanf(line.c_str(), "%39s %d.%d %d %c", idText, major, minor, procedure, &rest) != 4) {
    return false;
  }
  *id = idText;
  return true;
}

void serveCall(int fd) {
  std::string line;
  if (!readRequest(fd, &line)) return;
  std::string id;
  int major = 0;
  int minor = 0;
  int procedure = -1;
  if (!parseRequest(line, &id, &major, &minor, &procedure)) {
    answer(fd, DaRpc::kProtocolError);
    return;
  }
  if (id != DaRpc::kInterfaceId || major != DaRpc::kVersionMajor || minor != DaRpc::kVersionMinor) {
    answer(fd, DaRpc::kUnknownInterface);
    return;
  }
  if (DWORD decision = DaRpc::RPCSecurityCallback(fd); decision != 0) {
    answer(fd, decision);
    return;
  }
  switch (procedure) {
    case DaRpc::kRequestStop:
      requestStop(fd);
      break;
    case DaRpc::kGetEPID:
      answerText(fd, "GetEPID", endpointId);
      break;
    case DaRpc::kGetGRDVersion:
      answerText(fd, "GetGRDVersion", installedVersion);
      break;
    default:
      answer(fd, DaRpc::kProcedureOutOfRange);
  }
}

void* callThread(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  serveCall(fd);
  ::close(fd);
  g_activeCalls.fetch_sub(1);
  return nullptr;
}

// Runs one call on a thread of its own, or answers busy when kMaxCalls run.
void dispatch(int fd) {
  if (g_activeCalls.fetch_add(1) >= DaRpc::kMaxCalls) {
    g_activeCalls.fetch_sub(1);
    answer(fd, DaRpc::kServerTooBusy);
    ::close(fd);
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kCallStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, callThread, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    g_activeCalls.fetch_sub(1);
    answer(fd, DaRpc::kServerTooBusy);
    ::close(fd);
  }
}

void* listenThread(void* argument) {
  const int listener = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      dispatch(fd);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      // Out of descriptors or memory: wait for calls to end instead of spinning.
      log("RPCServerThreadProc", LOG_ERROR, L"accept failed, errno = %d", errno);
      ::poll(nullptr, 0, 100);
    }
  }
  return nullptr;
}

// The run folder: root's own, passable (mode 0711) so that local tools reach
// the endpoint, whose callers the security callback then judges.
DWORD prepareRunFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST) return ERROR_ACCESS_DENIED;
  std::string problem;
  if (DWORD rc = hvda::platform::checkPrivateFolder(folder, false, &problem); rc != ERROR_SUCCESS) {
    log("RPCServerThreadProc", LOG_ERROR, L"run folder refused: %S", problem.c_str());
    return rc;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 0011) != 0011 && ::chmod(folder.c_str(), (st.st_mode & 07777) | 0011) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

DWORD useEndpoint(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // A socket left by an earlier run is replaced; anything else under the name is not ours to remove.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0) return ERROR_ALREADY_EXISTS;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, DaRpc::kMaxPendingCalls) != 0) {
    ::close(listener);
    return ERROR_ACCESS_DENIED;
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, listenThread, reinterpret_cast<void*>(static_cast<intptr_t>(listener))) != 0) {
    ::close(listener);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pthread_detach(thread);
  return ERROR_SUCCESS;
}

}  // namespace

namespace DaRpc {

std::string endpointPath() { return hvda::platform::machinePath("run") + "/hvda"; }

DWORD RPCSecurityCallback(int connection) {
  constexpr const char* scope = "RPCSecurityCallback";
  log(scope, LOG_INFO, L"RPCSecurityCallback: Entry -- rawIntfID = %d, bindingAsVoidPtr = %p", 0,
      reinterpret_cast<void*>(static_cast<intptr_t>(connection)));
  if (connection < 0) {
    log(scope, LOG_ERROR, L"invalid parameter");
    return kAccessDenied;
  }
  log(scope, LOG_INFO, L"version = %d.%d", kVersionMajor, kVersionMinor);
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    log(scope, LOG_ERROR, L"PIDFromBinding: RpcServerInqCallAttributes binding = %d failed, status = %ld", connection,
        static_cast<long>(errno));
    return kAccessDenied;
  }
  log(scope, LOG_INFO, L"PIDFromBinding status id = %lu", static_cast<unsigned long>(peer.pid));
  if (peer.pid <= 0) {
    log(scope, LOG_ERROR, L"RPCecurityCallback: PIDFromBinding(%d) returned zero", connection);
    return kAccessDenied;
  }
  log(scope, LOG_INFO, L"PID = %lu", static_cast<unsigned long>(peer.pid));
  // Root may do all the methods do anyway.
  if (peer.uid == 0) return 0;

  // The executable is opened once and that very file is checked, so a name
  // changed meanwhile cannot lend the caller another file's signature.
  Descriptor exe(::open(("/proc/" + std::to_string(peer.pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (exe.fd < 0 || ::fstat(exe.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log(scope, LOG_ERROR, L"Client signature is invalid");
    return kAccessDenied;
  }
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(exe.fd)).c_str(), path, sizeof(path) - 1);
  const std::string file = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
  if (!file.empty()) {
    const std::wstring widePath = hvda::platform::fromUtf8(file);
    hvda::platform::TrustSubjectDescriptor subject(exe.fd);
    if (g_checkSignature(widePath.c_str()) == 1) {
      std::string signer;
      hvda::platform::signerOrganization(widePath.c_str(), &signer);
      log(scope, LOG_INFO, L"File %s validated, signed by '%S', root cert issued by '%S'", widePath.c_str(),
          signer.c_str(), "");
      return 0;
    }
    log(scope, LOG_ERROR, L"%s signature validation failed", widePath.c_str());
  }
  log(scope, LOG_ERROR, L"Client signature is invalid");
  return kAccessDenied;
}

}  // namespace DaRpc

DWORD WINAPI RPCServerThreadProc(LPVOID) {
  constexpr const char* scope = "RPCServerThreadProc";
  log(scope, LOG_INFO, L"DeviceAgent: RPCServerThreadProc start");
  log(scope, LOG_INFO, L"rpcStr %S", "ncalrpc");
  DWORD status = prepareRunFolder(hvda::platform::machinePath("run"));
  if (status != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"RpcServerRegisterIfEx failed with status = 0x%x", status);
    return status;
  }
  status = useEndpoint(DaRpc::endpointPath());
  if (status != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"RpcServerUseProtseqEp failed with status = 0x%x", status);
    return status;
  }
  return 0;
}
