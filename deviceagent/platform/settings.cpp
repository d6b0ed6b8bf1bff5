#include "platform/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace hvda::platform {
namespace {

std::string executablePath() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string stripSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string machineRoot() {
  static const std::string root = [] {
    const char* text = std::getenv("HVDA_ROOT");
    return stripSlashes(text != nullptr && *text != '\0' ? std::string(text) : std::string("/var/lib/hvda"));
  }();
  return root;
}

std::string programDir() {
  static const std::string dir = [] {
    const char* text = std::getenv("HVDA_PROGRAM_DIR");
    if (text != nullptr && *text != '\0') return stripSlashes(text);
    std::string exe = executablePath();
    auto slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash == 0 ? 1 : slash);
  }();
  return dir;
}

std::string programPath() {
  std::string exe = executablePath();
  auto slash = exe.rfind('/');
  std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  std::string dir = programDir();
  if (dir.empty()) return {};
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string machinePath(const std::string& relative) { return machineRoot() + "/" + relative; }

}  // namespace hvda::platform
