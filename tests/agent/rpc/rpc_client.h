// A small client of the agent's local RPC endpoint for the tests. It makes
// system calls only and uses no heap, so a forked child of a process with
// threads may call it.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hvda::test {

// Sends `request` (one line, with its "\n") to the endpoint at `path` and
// reads the answer line into `reply` (without "\n"). The answer's status, or -1
// when the endpoint cannot be reached or answers nothing.
inline long rpcRawCall(const char* path, const char* request, char* reply, size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::send(fd, request, ::strlen(request), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = ::recv(fd, reply + used, size - 1 - used, 0);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (::memchr(reply, '\n', used) != nullptr) break;
  }
  ::close(fd);
  reply[used] = '\0';
  char* end = static_cast<char*>(::memchr(reply, '\n', used));
  if (end == nullptr) return -1;
  *end = '\0';
  return ::strtol(reply, nullptr, 10);
}

struct RpcReply {
  long status = -1;
  std::string text;
};

// One call of `procedure` on the interface `id` at version `version`.
inline RpcReply rpcCall(const std::string& path, int procedure,
                        const std::string& id = "2a3ac2b3-43df-471f-b621-f94769c30081",
                        const std::string& version = "1.0") {
  const std::string request = id + " " + version + " " + std::to_string(procedure) + "\n";
  char reply[512];
  RpcReply result;
  result.status = rpcRawCall(path.c_str(), request.c_str(), reply, sizeof(reply));
  if (const char* space = ::strchr(reply, ' '); result.status >= 0 && space != nullptr) result.text = space + 1;
  return result;
}

}  // namespace hvda::test
