/*
 * Checks the arguments, maps the path to a host path, then runs a chain of POSIX calls in which
 * the first errno is kept and later steps are skipped. The target changes only at the rename, so
 * an earlier failure leaves it untouched.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"

namespace hvda::platform {

namespace {

BOOL failWith(int error) {
  SetLastError(errnoToWin32(error));
  return FALSE;
}

std::string folderOf(const std::string& path) {
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

BOOL writeFileReplacing(LPCWSTR path, const void* data, DWORD size) {
  if (path == nullptr || (data == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string target = hostPath(std::wstring_view(path));
  if (target.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // One temporary name per target, so a kill leaves at most one behind for
  // the next write to clear; O_EXCL and O_NOFOLLOW keep a file planted there
  // in the meantime from being written through.
  std::string temporary = target + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failWith(errno);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failWith(errno);
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  int error = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and could repeat forever, so it ends the loop as EIO.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the new name on incomplete data.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closes even after a failure so the descriptor is not leaked, but keeps the earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failWith(error);
  }
  int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace hvda::platform
