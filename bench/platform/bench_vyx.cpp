// A Vyx query and its reply between two sinks, beside a bare Unix-socket
// exchange of the same bytes (connect, write, the peer reads them and writes
// them back, read), in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/maker/vyx.h"
#include "platform/maker/vyx_wire.h"
#include "platform/sync.h"

namespace {

// A machine root of its own, so no real run folder is touched.
void ensureRoot() {
  static const bool done = [] {
    if (getenv("HVDA_ROOT") != nullptr) return true;
    static char pattern[] = "/tmp/hvda-bench-vyx-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    setenv("HVDA_ROOT", pattern, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
    });
    return true;
  }();
  (void)done;
}

std::string payload() { return std::string(256, 'p'); }

void BM_VyxQueryAndReply(benchmark::State& state) {
  ensureRoot();
  HANDLE answerEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE serverEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HVYXSINK clientSink = VyxStartSink("BenchClient", nullptr);
  HVYXSERVICE client = VyxStartService(clientSink, "Client", answerEvent);
  HVYXSINK serverSink = VyxStartSink("BenchServer", nullptr);
  HVYXSERVICE server = VyxStartService(serverSink, "Server", serverEvent);
  std::atomic<bool> stop{false};
  // The server answers every query with its arg, where the query says.
  std::thread answering([&] {
    while (!stop) {
      WaitForSingleObject(serverEvent, 50);
      HVYXITEM query = nullptr;
      while (VyxPopCall(server, &query) == VYX_POP_QUERY) {
        HVYXITEM proc = nullptr, cookie = nullptr, arg = nullptr;
        VyxGetAssoc(query, "proc", &proc);
        VyxGetAssoc(query, "cookie", &cookie);
        VyxGetAssoc(query, "arg", &arg);
        HVYXCONN back = VyxOpenConnection("BenchClient");
        HVYXSERVICE to = VyxOpenService(back, "Client");
        VyxReply(to, 0, proc, cookie, arg);
        VyxCloseService(to);
        VyxCloseConnection(back);
        for (HVYXITEM i : {proc, cookie, arg, query}) VyxReleaseItem(i);
      }
    }
  });
  std::string bytes = payload();
  HVYXITEM name = VyxCreateStr("Bench");
  HVYXITEM item = VyxCreateBlob(bytes.data(), static_cast<DWORD>(bytes.size()));
  int n = 0;
  for (auto _ : state) {
    HVYXITEM cookie = VyxCreateInt(++n);
    HVYXCONN connection = VyxOpenConnection("BenchServer");
    HVYXSERVICE service = VyxOpenService(connection, "Server");
    if (VyxQuery(service, 0, name, item, client, cookie) != 1) state.SkipWithError("query failed");
    VyxCloseService(service);
    VyxCloseConnection(connection);
    HVYXITEM reply = nullptr;
    while (VyxPopCall(client, &reply) != VYX_POP_REPLY) WaitForSingleObject(answerEvent, 1000);
    VyxReleaseItem(reply);
    VyxReleaseItem(cookie);
  }
  stop = true;
  answering.join();
  VyxReleaseItem(name);
  VyxReleaseItem(item);
  VyxStopService(client);
  VyxStopService(server);
  VyxStopSink(clientSink);
  VyxStopSink(serverSink);
  CloseHandle(answerEvent);
  CloseHandle(serverEvent);
}

void BM_BareUnixSocketEcho(benchmark::State& state) {
  ensureRoot();
  HVYXITEM name = VyxCreateStr("Bench");
  std::string bytes = payload();
  HVYXITEM item = VyxCreateBlob(bytes.data(), static_cast<DWORD>(bytes.size()));
  HVYXITEM cookie = VyxCreateInt(1);
  // The bytes a query carries.
  std::string frame = hvda::platform::vyx::encodeFrame(5, "Server", "BenchClient", "Client", name, cookie, item);
  std::string path = std::string(getenv("HVDA_ROOT")) + "/bench-echo.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 16);
  std::thread echo([&] {
    std::string buffer(frame.size(), '\0');
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      size_t got = 0;
      while (got < buffer.size()) {
        ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == 0) {
        close(fd);
        return;
      }
      if (write(fd, buffer.data(), got) < 0) {
      }
      close(fd);
    }
  });
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) state.SkipWithError("write");
    size_t got = 0;
    while (got < back.size()) {
      ssize_t n = read(fd, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  }
  // An empty connection ends the echo thread.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  close(fd);
  echo.join();
  close(listener);
  unlink(path.c_str());
  for (HVYXITEM i : {name, item, cookie}) VyxReleaseItem(i);
}

BENCHMARK(BM_VyxQueryAndReply)->UseRealTime();
BENCHMARK(BM_BareUnixSocketEcho)->UseRealTime();

}  // namespace
