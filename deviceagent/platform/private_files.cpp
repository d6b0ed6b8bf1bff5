/*
 * Refuses folder paths that other users could change, and writes files through exclusively created
 * temporaries. The path walk holds a descriptor on the folder reached so far and looks up the next
 * name relative to it, so a level already checked cannot be swapped behind the walk. Replacing a
 * file builds on the unique-file creation, then flushes and renames. Failures come back as Win32
 * codes, except from createUniqueFile, which leaves errno for its caller. prepareMachineFolders
 * ties the parts together and must set the umask before it makes folders.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace hvda::platform {
namespace {

// Counted over the whole walk, since a link restarts checkChain with links + 1. Eight links are
// followed and a ninth is refused, which also ends a cycle of links.
constexpr int kMaxLinks = 8;

// Sole owner of a descriptor, with a negative number meaning none. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The old descriptor is closed first, so the new one must not be the one already held.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Empty pieces are dropped: "//var/lib/" gives "var" and "lib", and "/" gives nothing. "." and
// ".." stay in the list as names for the kernel to resolve during the walk.
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    if (next > at) parts.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

DWORD refuse(DWORD error, std::string* problem, const std::string& text) {
  if (problem != nullptr) *problem = text;
  return error;
}

// One folder of the chain: ours, and unchangeable by others (an ancestor may be sticky).
DWORD checkFolder(const struct stat& st, const std::string& shown, bool last, std::string* problem) {
  if (!S_ISDIR(st.st_mode)) return refuse(ERROR_DIRECTORY, problem, shown + " is not a folder");
  if (!ownedByUs(st)) {
    return refuse(ERROR_ACCESS_DENIED, problem, shown + " is owned by uid " + std::to_string(st.st_uid));
  }
  // A folder of mode 1777 passes as an ancestor but not as the last folder, where others could
  // still add entries. Mode 0775 is refused at either place.
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (last || (st.st_mode & S_ISVTX) == 0)) {
    return refuse(ERROR_ACCESS_DENIED, problem, shown + " is writable by group or others");
  }
  return ERROR_SUCCESS;
}

// `links` is the number of links followed so far. A link ends this walk: its target, with the
// remaining names appended, is walked again from "/", so the folders leading to the target are
// checked too.
DWORD checkChain(const std::string& path, bool create, int links, std::string* problem) {
  if (path.empty() || path[0] != '/') return refuse(ERROR_BAD_PATHNAME, problem, path + " is not an absolute path");
  std::vector<std::string> parts = componentsOf(path);
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return refuse(errnoToWin32(errno), problem, "/ cannot be read");
  // For the path "/" the root is itself the last folder, so a sticky bit does not excuse write
  // access by others.
  if (DWORD err = checkFolder(st, "/", parts.empty(), problem); err != ERROR_SUCCESS) return err;
  std::string shown;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    std::string parentShown = shown.empty() ? "/" : shown;
    shown += "/" + name;
    bool last = i + 1 == parts.size();
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return refuse(errnoToWin32(errno), problem, shown + " is missing");
      // EEXIST is accepted because another process may have made the folder since the lookup. The
      // second fstatat then reads what is really there, and that goes through the same checks.
      if (mkdirat(dir.get(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        return refuse(errnoToWin32(errno), problem, shown + " cannot be created");
      }
      if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return refuse(errnoToWin32(errno), problem, shown + " cannot be created");
      }
    }
    if (S_ISLNK(st.st_mode)) {
      // The link sits in a folder only we can change; its owner could still repoint it.
      if (!ownedByUs(st)) {
        return refuse(ERROR_ACCESS_DENIED, problem, shown + " is a link owned by uid " + std::to_string(st.st_uid));
      }
      if (links >= kMaxLinks) return refuse(ERROR_CANT_RESOLVE_FILENAME, problem, shown + ": too many links");
      std::vector<char> target(4096);
      ssize_t n = readlinkat(dir.get(), name.c_str(), target.data(), target.size() - 1);
      if (n <= 0) return refuse(errnoToWin32(errno), problem, shown + " cannot be read");
      std::string next(target.data(), static_cast<size_t>(n));
      // A relative target counts from the folder holding the link, hence parentShown. If /a/b
      // links to "c", the path /a/b/d becomes /a/c and then /a/c/d.
      if (next[0] != '/') next = parentShown + "/" + next;
      for (size_t k = i + 1; k < parts.size(); ++k) next += "/" + parts[k];
      return checkChain(next, create, links + 1, problem);
    }
    // If the entry was replaced by a link after the lookup, O_NOFOLLOW with O_DIRECTORY makes this
    // open fail instead of following it.
    int child = openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return refuse(errno == ENOTDIR ? ERROR_DIRECTORY : errnoToWin32(errno), problem,
                                 shown + " is not a folder");
    dir.reset(child);
    // Read again from the open descriptor, not by name, so the checks judge the very folder in
    // which the next name is looked up.
    if (fstat(dir.get(), &st) != 0) return refuse(errnoToWin32(errno), problem, shown + " cannot be read");
    if (DWORD err = checkFolder(st, shown, last, problem); err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

// Gives 16 hex digits, or an empty string when getrandom fails. Each byte yields its high half
// first, so 0x3f becomes "3f".
std::string randomHex() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

// A write may store only part of the data, so the loop continues from `done`. With size 0 it
// succeeds without writing.
bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t put = ::write(fd, bytes + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

void setPrivateUmask() { ::umask(077); }

DWORD checkPrivateFolder(const std::string& path, bool create, std::string* problem) {
  return checkChain(path, create, 0, problem);
}

int createUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix, mode_t mode,
                     std::string* path) {
  // 64 random bits a name: nobody can take the names in advance.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string hex = randomHex();
    if (hex.empty()) {
      errno = EIO;
      return -1;
    }
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + prefix + hex + suffix;
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      // The umask has already cut the mode given to open: 0644 under 077 yields 0600. fchmod is
      // not subject to the umask and restores 0644.
      if (fchmod(fd, mode) != 0) {
        // Saved because close and unlink may overwrite errno, which the caller reads.
        int err = errno;
        ::close(fd);
        ::unlink(candidate.c_str());
        errno = err;
        return -1;
      }
      if (path != nullptr) *path = candidate;
      return fd;
    }
    // Only a name collision is worth another random name; other errors would meet the next attempt
    // as well.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

DWORD replaceFile(const std::string& target, const void* data, size_t size, bool* created) {
  if (created != nullptr) *created = false;
  if (target.empty() || target.back() == '/') return ERROR_INVALID_NAME;
  size_t slash = target.rfind('/');
  // "/a/b" gives folder "/a", "/b" gives "/", and a bare "b" gives ".".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat st {};
  mode_t mode = kPrivateFileMode;
  // lstat looks at a link itself, so a link at the target does not lend its destination's mode and
  // the new file gets kPrivateFileMode.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  }
  std::string temporary;
  // The temporary must be in the target's folder, because rename cannot cross file systems.
  int fd = createUniqueFile(folder, name + ".", ".tmp", mode, &temporary);
  if (fd < 0) return pathErrorToWin32(errno, temporary.empty() ? target : temporary);
  if (created != nullptr) *created = true;
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  bool ok = writeAll(fd, data, size) && fsync(fd) == 0;
  int err = ok ? 0 : errno;
  // close can report a late write error. An earlier error is kept in preference to it.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return err == 0 ? ERROR_WRITE_FAULT : errnoToWin32(err);
  }
  // Flushing the folder makes the rename itself durable. Its result is not reported, since the
  // target has already been replaced by then.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return ERROR_SUCCESS;
}

std::vector<std::string> prepareMachineFolders() {
  setPrivateUmask();
  std::vector<std::string> problems;
  std::string problem;
  if (checkPrivateFolder(machineRoot(), true, &problem) != ERROR_SUCCESS) {
    problems.push_back(problem);
    return problems;  // nothing below it can be trusted then
  }
  if (checkPrivateFolder(machinePath("temp"), true, &problem) != ERROR_SUCCESS) problems.push_back(problem);
  for (const char* name : {"ProgramData", "trust", "run", "unc"}) {
    std::string folder = machinePath(name);
    struct stat st {};
    // Only absence skips a folder. Another lstat failure goes on to the check, which reports it.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (checkPrivateFolder(folder, false, &problem) != ERROR_SUCCESS) problems.push_back(problem);
  }
  return problems;
}

DWORD checkPrivateFolder(const wchar_t* agentPath, std::string* problem) {
  if (agentPath == nullptr) return refuse(ERROR_INVALID_PARAMETER, problem, "no folder given");
  return checkPrivateFolder(hostPath(std::wstring_view(agentPath)), false, problem);
}

DWORD replaceFile(const char* ansiAgentPath, const void* data, size_t size, bool* created) {
  if (created != nullptr) *created = false;
  if (ansiAgentPath == nullptr) return ERROR_INVALID_PARAMETER;
  return replaceFile(hostPath(std::string_view(ansiAgentPath)), data, size, created);
}

}  // namespace hvda::platform
