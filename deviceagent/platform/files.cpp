#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files_internal.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace hvda::platform {

DWORD errnoToWin32(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_RETRY;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case EPIPE: return ERROR_NO_DATA;
    case EIO: return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV: return ERROR_DEV_NOT_EXIST;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED:
    case ECONNRESET: return ERROR_CONNECTION_ABORTED;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    case EFAULT: return ERROR_NOACCESS;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD pathErrorToWin32(int error, const std::string& path) {
  if (error == ENOENT) {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    return isDirectory(parentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  return errnoToWin32(error);
}

namespace {

ModulePathResolver g_moduleResolver = nullptr;

}  // namespace

bool readRegularFile(const std::string& hostPath, std::string* out) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string bytes;
  char buffer[16384];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (ok) *out = std::move(bytes);
  return ok;
}

void setModulePathResolver(ModulePathResolver resolver) { g_moduleResolver = resolver; }

}  // namespace hvda::platform

using namespace hvda::platform;

namespace {

// ---- share modes -------------------------------------------------------------------

// Lock bytes far beyond any real file's end.
constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFFFFFFFF00LL);
enum LockByte : off_t {
  kGate = 0,
  kAccessRead = 1,
  kAccessWrite = 2,
  kAccessDelete = 3,
  kDenyRead = 4,
  kDenyWrite = 5,
  kDenyDelete = 6,
};

bool lockByte(int fd, off_t which, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + which;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when another open file description holds a lock on the byte.
bool heldByOther(int fd, off_t which) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + which;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

struct ShareKinds {
  bool access[3];  // read, write, delete
  bool deny[3];
};

// Windows' rule: every access asked for must be shared by each other opener,
// and every other opener's access must be shared by this one. The gate byte
// makes test and take one step between processes.
DWORD takeShareLocks(int fd, bool canGate, const ShareKinds& kinds) {
  bool gated = canGate && lockByte(fd, kGate, F_WRLCK, true);
  DWORD result = ERROR_SUCCESS;
  if (!gated) {
    // Without the gate: take first, then test, so two racing openers cannot both pass.
    for (int k = 0; k < 3; ++k) {
      if (kinds.access[k]) lockByte(fd, kAccessRead + k, F_RDLCK, false);
      if (kinds.deny[k]) lockByte(fd, kDenyRead + k, F_RDLCK, false);
    }
  }
  for (int k = 0; k < 3 && result == ERROR_SUCCESS; ++k) {
    if (kinds.access[k] && heldByOther(fd, kDenyRead + k)) result = ERROR_SHARING_VIOLATION;
    if (kinds.deny[k] && heldByOther(fd, kAccessRead + k)) result = ERROR_SHARING_VIOLATION;
  }
  if (gated) {
    if (result == ERROR_SUCCESS) {
      for (int k = 0; k < 3; ++k) {
        if (kinds.access[k]) lockByte(fd, kAccessRead + k, F_RDLCK, false);
        if (kinds.deny[k]) lockByte(fd, kDenyRead + k, F_RDLCK, false);
      }
    }
    lockByte(fd, kGate, F_UNLCK, false);
  }
  return result;
}

// Whether another opener refuses deletion (it did not grant FILE_SHARE_DELETE).
bool deleteDenied(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool denied = heldByOther(fd, kDenyDelete);
  ::close(fd);
  return denied;
}

// ---- file objects --------------------------------------------------------------------

class FileObject : public KernelObject {
 public:
  FileObject(int fd, int lockFd, bool read, bool write, std::string path, bool deleteOnClose)
      : fd_(fd), lockFd_(lockFd), read_(read), write_(write), path_(std::move(path)), deleteOnClose_(deleteOnClose) {}
  ~FileObject() override {
    if (deleteOnClose_) ::unlink(path_.c_str());
    if (lockFd_ >= 0 && lockFd_ != fd_) ::close(lockFd_);
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool canRead() const { return read_; }
  bool canWrite() const { return write_; }
  // Opened with FILE_FLAG_OVERLAPPED: an offset given to a read or write leaves
  // the file pointer alone; without it the pointer ends after the bytes moved.
  bool overlappedIo = false;

 private:
  int fd_;
  int lockFd_;
  bool read_;
  bool write_;
  std::string path_;
  bool deleteOnClose_;
};

std::shared_ptr<FileObject> fileOf(HANDLE handle) {
  auto file = lookupHandleAs<FileObject>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

HANDLE createFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE | DELETE;
  bool wantRead = (access & (GENERIC_READ | FILE_READ_DATA | MAXIMUM_ALLOWED)) != 0;
  bool wantWrite = (access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  bool appendOnly = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | FILE_WRITE_DATA));
  bool wantDelete = (access & DELETE) != 0 || (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (disposition == TRUNCATE_EXISTING && !wantWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  int mode = wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
  // Opening never waits, as on Windows: a named pipe without a writer would
  // block the opener here. Reads and writes wait again once it is open.
  int base = mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (appendOnly) base |= O_APPEND;
  if (flags & FILE_FLAG_WRITE_THROUGH) base |= O_DSYNC;
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) base |= O_NOFOLLOW;
  // The agent runs as root among ordinary users: what it creates is its own.
  mode_t perms = (flags & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;

  struct stat st {};
  bool existed = false;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (disposition != CREATE_NEW) {
      fd = ::open(path.c_str(), base);
      if (fd >= 0) {
        existed = true;
        break;
      }
      // A folder opens with backup semantics whatever the access asked for; it
      // is read through a folder descriptor, and nothing writes its data.
      if (errno == EISDIR && (flags & FILE_FLAG_BACKUP_SEMANTICS)) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) existed = true;
        break;
      }
      if (errno != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) break;
    }
    fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, perms);
    if (fd >= 0 || errno != EEXIST || disposition == CREATE_NEW) break;
  }
  if (fd < 0) {
    int err = errno;
    DWORD error = err == EEXIST ? ERROR_FILE_EXISTS : pathErrorToWin32(err, path);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A read-only file refuses writers (and CREATE_ALWAYS, which truncates it) even
  // to root, as Windows refuses them.
  if (existed && (wantWrite || disposition == CREATE_ALWAYS) && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  // The locks need a description open for reading and writing (for the gate);
  // reopen through /proc when this one is not.
  int lockFd = fd;
  bool canGate = mode == O_RDWR;
  if (!canGate && S_ISREG(st.st_mode)) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int other = ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (other >= 0) {
      lockFd = other;
      canGate = true;
    } else if (mode == O_WRONLY) {
      other = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (other >= 0) lockFd = other;
    }
  }
  ShareKinds kinds{{wantRead, wantWrite, wantDelete},
                   {!(share & FILE_SHARE_READ), !(share & FILE_SHARE_WRITE), !(share & FILE_SHARE_DELETE)}};
  DWORD shareResult = takeShareLocks(lockFd, canGate, kinds);
  if (shareResult != ERROR_SUCCESS) {
    if (lockFd != fd) ::close(lockFd);
    ::close(fd);
    // A file this call created is not left behind.
    if (!existed) ::unlink(path.c_str());
    SetLastError(shareResult);
    return INVALID_HANDLE_VALUE;
  }
  // Truncation only once the share check passed, so a refused opener never
  // empties another's file.
  // CREATE_ALWAYS truncates also for a handle opened for reading only, through
  // the lock descriptor that is open for writing.
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(st.st_mode)) {
    if (ftruncate(mode == O_RDONLY ? lockFd : fd, 0) != 0) {
      int err = errno;
      if (lockFd != fd) ::close(lockFd);
      ::close(fd);
      SetLastError(errnoToWin32(err));
      return INVALID_HANDLE_VALUE;
    }
  }
  auto object = std::make_shared<FileObject>(fd, lockFd, wantRead, wantWrite, path,
                                             (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  object->overlappedIo = (flags & FILE_FLAG_OVERLAPPED) != 0;
  HANDLE handle = insertHandle(object);
  bool reportsExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

bool seekTo(const std::shared_ptr<FileObject>& file, LONGLONG distance, DWORD method, LONGLONG* position) {
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return setFailed(ERROR_INVALID_PARAMETER);
  off_t current = lseek(file->fd(), 0, SEEK_CUR);
  if (current < 0) return setFailed(errnoToWin32(errno));
  LONGLONG origin = 0;
  if (whence == SEEK_CUR) origin = current;
  if (whence == SEEK_END) {
    struct stat st {};
    if (fstat(file->fd(), &st) != 0) return setFailed(errnoToWin32(errno));
    origin = st.st_size;
  }
  // Summed with wrapping, as Windows sums: a move past the largest offset lands below 0.
  auto target = static_cast<LONGLONG>(static_cast<uint64_t>(origin) + static_cast<uint64_t>(distance));
  if (target < 0) return setFailed(ERROR_NEGATIVE_SEEK);
  if (lseek(file->fd(), static_cast<off_t>(target), SEEK_SET) < 0) return setFailed(errnoToWin32(errno));
  *position = target;
  return true;
}

// Copies an open source into an open target, with CopyFileExW's progress calls.
bool copyContents(HANDLE source, HANDLE target, LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel) {
  auto from = fileOf(source);
  auto to = fileOf(target);
  if (!from || !to) return false;
  struct stat st {};
  if (fstat(from->fd(), &st) != 0) return setFailed(errnoToWin32(errno));
  LARGE_INTEGER total{};
  total.QuadPart = st.st_size;
  LARGE_INTEGER done{};
  std::vector<char> buffer(1 << 16);
  bool quiet = progress == nullptr;
  auto report = [&](DWORD reason) -> bool {
    if (quiet) return true;
    DWORD answer = progress(total, done, total, done, 1, reason, source, target, data);
    if (answer == PROGRESS_QUIET) quiet = true;
    if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP) return setFailed(ERROR_REQUEST_ABORTED);
    return true;
  };
  if (!report(CALLBACK_STREAM_SWITCH)) return false;
  for (;;) {
    if (cancel != nullptr && *cancel) return setFailed(ERROR_REQUEST_ABORTED);
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return false;
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(target, buffer.data(), got, &put, nullptr)) return false;
    done.QuadPart += got;
    if (!report(CALLBACK_CHUNK_FINISHED)) return false;
  }
  // Never the set-user-id, set-group-id or sticky bits: a user's set-id file
  // copied by root would otherwise become a set-id program of root.
  fchmod(to->fd(), st.st_mode & 0777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(to->fd(), times);
  return true;
}

bool isRegularFd(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool copyFile(const std::string& from, const std::string& to, bool failIfExists, LPPROGRESS_ROUTINE progress,
              LPVOID data, LPBOOL cancel) {
  std::wstring wideFrom = wideOf(from);
  std::wstring wideTo = wideOf(to);
  // The source is opened without following a link and must be a regular file,
  // so the copy is of the file that was checked, not of what a link names.
  HANDLE source = CreateFileW(wideFrom.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  if (auto opened = fileOf(source); !opened || !isRegularFd(opened->fd())) {
    CloseHandle(source);
    return setFailed(ERROR_ACCESS_DENIED);
  }
  HANDLE target = CreateFileW(wideTo.c_str(), GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                              0, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    CloseHandle(source);
    return setFailed(error);
  }
  bool ok = copyContents(source, target, progress, data, cancel);
  DWORD error = GetLastError();
  CloseHandle(source);
  CloseHandle(target);
  if (!ok) {
    ::unlink(to.c_str());
    return setFailed(error);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool moveFile(const std::string& from, const std::string& to, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return setFailed(ERROR_NOT_SUPPORTED);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return setFailed(pathErrorToWin32(errno, from));
  if (deleteDenied(from)) return setFailed(ERROR_SHARING_VIOLATION);
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  int rc;
  if (replace) {
    struct stat target {};
    if (::stat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return setFailed(ERROR_ACCESS_DENIED);
    rc = ::rename(from.c_str(), to.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: test, then rename.
      struct stat target {};
      if (::lstat(to.c_str(), &target) == 0) return setFailed(ERROR_ALREADY_EXISTS);
      rc = ::rename(from.c_str(), to.c_str());
    }
  }
  if (rc != 0) {
    int err = errno;
    if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
      if (!copyFile(from, to, !replace, nullptr, nullptr, nullptr)) return false;
      if (::unlink(from.c_str()) != 0) return setFailed(errnoToWin32(errno));
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    if (err == EEXIST || err == ENOTEMPTY) return setFailed(ERROR_ALREADY_EXISTS);
    return setFailed(err == ENOENT ? pathErrorToWin32(err, to) : errnoToWin32(err));
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    int dir = ::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      ::close(dir);
    }
  }
  return true;
}

bool deleteFile(const std::string& path) {
  struct stat st {};
  if (path.empty()) return setFailed(ERROR_PATH_NOT_FOUND);
  if (::lstat(path.c_str(), &st) != 0) return setFailed(pathErrorToWin32(errno, path));
  if (S_ISDIR(st.st_mode)) return setFailed(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return setFailed(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode) && deleteDenied(path)) return setFailed(ERROR_SHARING_VIOLATION);
  if (::unlink(path.c_str()) != 0) return setFailed(pathErrorToWin32(errno, path));
  return true;
}

bool createDirectory(const std::string& path) {
  if (path.empty()) return setFailed(ERROR_PATH_NOT_FOUND);
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    return setFailed(err == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToWin32(err));
  }
  return true;
}

FILETIME fileTimeOf(const struct timespec& ts) {
  constexpr uint64_t kEpochDifference = 11644473600ULL;
  uint64_t value = (static_cast<uint64_t>(ts.tv_sec) + kEpochDifference) * 10000000ULL +
                   static_cast<uint64_t>(ts.tv_nsec / 100);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

// Attributes of a path as Windows reports them: a folder is exactly
// FILE_ATTRIBUTE_DIRECTORY, a file FILE_ATTRIBUTE_ARCHIVE (plus READONLY when
// no one may write it), a symbolic link adds FILE_ATTRIBUTE_REPARSE_POINT.
bool attributesOf(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  if (path.empty()) return setFailed(ERROR_PATH_NOT_FOUND);
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return setFailed(pathErrorToWin32(errno, path));
  struct stat st = link;
  DWORD attributes = 0;
  if (S_ISLNK(link.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (::stat(path.c_str(), &st) != 0) st = link;
  }
  if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  }
  data->dwFileAttributes = attributes;
  data->ftCreationTime = fileTimeOf(st.st_ctim);
  data->ftLastAccessTime = fileTimeOf(st.st_atim);
  data->ftLastWriteTime = fileTimeOf(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  return true;
}

}  // namespace

// ---- module file -------------------------------------------------------------

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::wstring path;
  if (module == nullptr) {
    std::string program = programPath();
    if (program.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    path = wideOf(program);
  } else if (g_moduleResolver == nullptr || !g_moduleResolver(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= size) {
    // Truncated and terminated, as Windows Vista and later do.
    std::copy(path.begin(), path.begin() + (size - 1), fileName);
    fileName[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), fileName);
  fileName[path.size()] = L'\0';
  return static_cast<DWORD>(path.size());
}

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::vector<WCHAR> wide(32768);
  DWORD n = GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
  if (n == 0) return 0;
  std::string text = toAnsi(std::wstring_view(wide.data(), n));
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    std::memcpy(fileName, text.data(), size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, text.data(), text.size());
  fileName[text.size()] = '\0';
  return static_cast<DWORD>(text.size());
}

// ---- file handles --------------------------------------------------------------

extern "C" HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return createFile(hostPath(std::wstring_view(fileName)), desiredAccess, shareMode, creationDisposition,
                    flagsAndAttributes);
}

extern "C" HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return createFile(hostPath(std::string_view(fileName)), desiredAccess, shareMode, creationDisposition,
                    flagsAndAttributes);
}

extern "C" BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                         LPOVERLAPPED overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  auto file = fileOf(handle);
  if (!file) return FALSE;
  if (!file->canRead()) return setFailed(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && bytesToRead != 0) return setFailed(ERROR_NOACCESS);
  auto* out = static_cast<char*>(buffer);
  off_t offset = overlapped != nullptr ? static_cast<off_t>((static_cast<uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                                            overlapped->u.s.Offset)
                                       : -1;
  DWORD total = 0;
  while (total < bytesToRead) {
    ssize_t n = offset >= 0 ? ::pread(file->fd(), out + total, bytesToRead - total, offset + total)
                            : ::read(file->fd(), out + total, bytesToRead - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesRead != nullptr) *bytesRead = total;
      return setFailed(errno == EISDIR ? ERROR_INVALID_FUNCTION : errnoToWin32(errno));
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
    struct stat st {};
    // Pipes and terminals return what is there; only files are read to the end.
    if (fstat(file->fd(), &st) == 0 && !S_ISREG(st.st_mode)) break;
  }
  if (bytesRead != nullptr) *bytesRead = total;
  if (overlapped != nullptr) overlapped->InternalHigh = total;
  if (offset >= 0 && !file->overlappedIo) lseek(file->fd(), offset + total, SEEK_SET);
  return TRUE;
}

extern "C" BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                          LPOVERLAPPED overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  auto file = fileOf(handle);
  if (!file) return FALSE;
  if (!file->canWrite()) return setFailed(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && bytesToWrite != 0) return setFailed(ERROR_NOACCESS);
  const auto* in = static_cast<const char*>(buffer);
  off_t offset = overlapped != nullptr ? static_cast<off_t>((static_cast<uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                                            overlapped->u.s.Offset)
                                       : -1;
  DWORD total = 0;
  while (total < bytesToWrite) {
    ssize_t n = offset >= 0 ? ::pwrite(file->fd(), in + total, bytesToWrite - total, offset + total)
                            : ::write(file->fd(), in + total, bytesToWrite - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten != nullptr) *bytesWritten = total;
      return setFailed(errnoToWin32(errno));
    }
    total += static_cast<DWORD>(n);
  }
  if (bytesWritten != nullptr) *bytesWritten = total;
  if (overlapped != nullptr) overlapped->InternalHigh = total;
  if (offset >= 0 && !file->overlappedIo) lseek(file->fd(), offset + total, SEEK_SET);
  return TRUE;
}

extern "C" DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod) {
  auto file = fileOf(handle);
  if (!file) return INVALID_SET_FILE_POINTER;
  LONGLONG distance = distanceToMove;
  if (distanceToMoveHigh != nullptr) {
    distance = static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceToMoveHigh)) << 32) |
                                     static_cast<uint32_t>(distanceToMove));
  }
  LONGLONG position = 0;
  if (distanceToMoveHigh == nullptr) {
    // Without a high part the new position must fit 32 bits; test before moving.
    off_t current = lseek(file->fd(), 0, SEEK_CUR);
    struct stat st {};
    LONGLONG origin = moveMethod == FILE_CURRENT ? current : moveMethod == FILE_END && fstat(file->fd(), &st) == 0 ? st.st_size : 0;
    if (moveMethod <= FILE_END && origin + distance > static_cast<LONGLONG>(0xFFFFFFFEu)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
  }
  if (!seekTo(file, distance, moveMethod, &position)) return INVALID_SET_FILE_POINTER;
  if (distanceToMoveHigh != nullptr) *distanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
  DWORD low = static_cast<DWORD>(static_cast<uint64_t>(position) & 0xFFFFFFFFu);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

extern "C" BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                                 DWORD moveMethod) {
  auto file = fileOf(handle);
  if (!file) return FALSE;
  LONGLONG position = 0;
  if (!seekTo(file, distanceToMove.QuadPart, moveMethod, &position)) return FALSE;
  if (newFilePointer != nullptr) newFilePointer->QuadPart = position;
  return TRUE;
}

extern "C" DWORD GetFileSize(HANDLE handle, LPDWORD fileSizeHigh) {
  auto file = fileOf(handle);
  if (!file) return INVALID_FILE_SIZE;
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) {
    SetLastError(errnoToWin32(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  DWORD low = static_cast<DWORD>(size & 0xFFFFFFFFu);
  if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return low;
}

extern "C" BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER fileSize) {
  auto file = fileOf(handle);
  if (!file) return FALSE;
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) return setFailed(errnoToWin32(errno));
  if (fileSize != nullptr) fileSize->QuadPart = st.st_size;
  return TRUE;
}

extern "C" BOOL FlushFileBuffers(HANDLE handle) {
  auto file = fileOf(handle);
  if (!file) return FALSE;
  if (!file->canWrite()) return setFailed(ERROR_ACCESS_DENIED);
  if (fsync(file->fd()) != 0 && errno != EINVAL) return setFailed(errnoToWin32(errno));
  return TRUE;
}

extern "C" BOOL SetEndOfFile(HANDLE handle) {
  auto file = fileOf(handle);
  if (!file) return FALSE;
  if (!file->canWrite()) return setFailed(ERROR_ACCESS_DENIED);
  off_t current = lseek(file->fd(), 0, SEEK_CUR);
  if (current < 0 || ftruncate(file->fd(), current) != 0) return setFailed(errnoToWin32(errno));
  return TRUE;
}

extern "C" DWORD GetFileType(HANDLE handle) {
  auto file = fileOf(handle);
  if (!file) return FILE_TYPE_UNKNOWN;
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  SetLastError(NO_ERROR);
  return FILE_TYPE_DISK;
}

extern "C" BOOL GetFileTime(HANDLE handle, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                            LPFILETIME lastWriteTime) {
  auto file = fileOf(handle);
  if (!file) return FALSE;
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) return setFailed(errnoToWin32(errno));
  if (creationTime != nullptr) *creationTime = fileTimeOf(st.st_ctim);
  if (lastAccessTime != nullptr) *lastAccessTime = fileTimeOf(st.st_atim);
  if (lastWriteTime != nullptr) *lastWriteTime = fileTimeOf(st.st_mtim);
  return TRUE;
}

// ---- names -----------------------------------------------------------------------

extern "C" BOOL DeleteFileW(LPCWSTR fileName) {
  if (fileName == nullptr) return setFailed(ERROR_PATH_NOT_FOUND);
  return deleteFile(hostPath(std::wstring_view(fileName))) ? TRUE : FALSE;
}

extern "C" BOOL DeleteFileA(LPCSTR fileName) {
  if (fileName == nullptr) return setFailed(ERROR_PATH_NOT_FOUND);
  return deleteFile(hostPath(std::string_view(fileName))) ? TRUE : FALSE;
}

extern "C" BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
  return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

extern "C" BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (existingFileName == nullptr || newFileName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  return moveFile(hostPath(std::wstring_view(existingFileName)), hostPath(std::wstring_view(newFileName)), flags)
             ? TRUE
             : FALSE;
}

extern "C" BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  return CopyFileExW(existingFileName, newFileName, nullptr, nullptr, nullptr,
                     failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

extern "C" BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPPROGRESS_ROUTINE progressRoutine,
                            LPVOID data, LPBOOL cancel, DWORD copyFlags) {
  if (existingFileName == nullptr || newFileName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  std::string from = hostPath(std::wstring_view(existingFileName));
  std::string to = hostPath(std::wstring_view(newFileName));
  if (isDirectory(from)) return setFailed(ERROR_ACCESS_DENIED);
  return copyFile(from, to, (copyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0, progressRoutine, data, cancel) ? TRUE
                                                                                                         : FALSE;
}

extern "C" BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  if (pathName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  return createDirectory(hostPath(std::wstring_view(pathName))) ? TRUE : FALSE;
}

extern "C" BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
  if (pathName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  return createDirectory(hostPath(std::string_view(pathName))) ? TRUE : FALSE;
}

extern "C" BOOL RemoveDirectoryW(LPCWSTR pathName) {
  if (pathName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  std::string path = hostPath(std::wstring_view(pathName));
  if (path.empty()) return setFailed(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return setFailed(pathErrorToWin32(errno, path));
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder is removed as the link, never through it.
    if (!isDirectory(path)) return setFailed(ERROR_DIRECTORY);
    if (::unlink(path.c_str()) != 0) return setFailed(errnoToWin32(errno));
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return setFailed(ERROR_DIRECTORY);
  if (::rmdir(path.c_str()) != 0) return setFailed(errnoToWin32(errno));
  return TRUE;
}

extern "C" DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!attributesOf(hostPath(std::wstring_view(fileName)), &data)) return INVALID_FILE_ATTRIBUTES;
  return data.dwFileAttributes;
}

extern "C" DWORD GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!attributesOf(hostPath(std::string_view(fileName)), &data)) return INVALID_FILE_ATTRIBUTES;
  return data.dwFileAttributes;
}

// A prefix with nothing after it names nothing at all.
static bool isBarePrefix(std::wstring_view name) { return name == L"\\\\?\\" || name == L"\\??\\"; }

extern "C" BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
  if (fileName == nullptr || fileInformation == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  if (infoLevel != GetFileExInfoStandard) return setFailed(ERROR_INVALID_PARAMETER);
  if (isBarePrefix(fileName)) return setFailed(ERROR_INVALID_NAME);
  return attributesOf(hostPath(std::wstring_view(fileName)), static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation))
             ? TRUE
             : FALSE;
}

extern "C" BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  if (fileName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  std::string path = hostPath(std::wstring_view(fileName));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return setFailed(pathErrorToWin32(errno, path));
  if (S_ISDIR(st.st_mode)) return TRUE;
  mode_t mode = st.st_mode & 07777;
  mode = (fileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return setFailed(errnoToWin32(errno));
  return TRUE;
}

// ---- folder listings ---------------------------------------------------------------

namespace {

WCHAR upperOf(WCHAR c) {
  if (c >= L'a' && c <= L'z') return static_cast<WCHAR>(c - 32);
  // Latin-1 letters fold as Windows folds them.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 32);
  return c;
}

// "*" any run, "?" one character; without regard to case.
bool wildcardMatch(std::wstring_view mask, std::wstring_view name) {
  size_t m = 0, n = 0, starM = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == L'?' || upperOf(mask[m]) == upperOf(name[n]))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == L'*') {
      starM = m++;
      starN = n;
    } else if (starM != std::wstring_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == L'*') ++m;
  return m == mask.size();
}

class FindObject : public KernelObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

bool fillFindData(const std::string& folder, const std::wstring& name, WIN32_FIND_DATAW* data) {
  if (name.size() >= MAX_PATH) return false;
  std::memset(data, 0, sizeof(*data));
  WIN32_FILE_ATTRIBUTE_DATA info{};
  std::string full = folder == "/" ? "/" + toUtf8(name) : folder + "/" + toUtf8(name);
  if (!attributesOf(full, &info)) return false;
  data->dwFileAttributes = info.dwFileAttributes;
  data->ftCreationTime = info.ftCreationTime;
  data->ftLastAccessTime = info.ftLastAccessTime;
  data->ftLastWriteTime = info.ftLastWriteTime;
  data->nFileSizeHigh = info.nFileSizeHigh;
  data->nFileSizeLow = info.nFileSizeLow;
  std::copy(name.begin(), name.end(), data->cFileName);
  return true;
}

}  // namespace

extern "C" HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
  if (fileName == nullptr || findFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The mask is the last piece of the text as given; the folder is what stands before it.
  std::wstring text(fileName);
  size_t cut = text.find_last_of(L"\\/");
  std::wstring mask = cut == std::wstring::npos ? text : text.substr(cut + 1);
  std::string folder;
  if (cut == std::wstring::npos) {
    folder = ".";
  } else if (cut == 0) {
    folder = "/";
  } else {
    folder = hostPath(std::wstring_view(text).substr(0, cut));
  }
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (mask == L"*.*") mask = L"*";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    int err = errno;
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : errnoToWin32(err));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::wstring> names;
  while (dirent* entry = ::readdir(dir)) {
    std::wstring name = fromUtf8(entry->d_name);
    if (name == L"." || name == L"..") continue;
    if (wildcardMatch(mask, name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      WCHAR x = upperOf(a[i]), y = upperOf(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  });
  // The folder itself and its parent come first, as on an NTFS folder.
  if (folder != "/") {
    if (wildcardMatch(mask, L"..")) names.insert(names.begin(), L"..");
    if (wildcardMatch(mask, L".")) names.insert(names.begin(), L".");
  }
  auto find = std::make_shared<FindObject>();
  for (const auto& name : names) {
    WIN32_FIND_DATAW data;
    if (fillFindData(folder, name, &data)) find->entries.push_back(data);
  }
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findFileData = find->entries[0];
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return insertHandle(find);
}

extern "C" BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
  auto find = lookupHandleAs<FindObject>(findFile);
  if (!find) return setFailed(ERROR_INVALID_HANDLE);
  if (findFileData == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  if (find->next >= find->entries.size()) return setFailed(ERROR_NO_MORE_FILES);
  *findFileData = find->entries[find->next++];
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE findFile) {
  if (!lookupHandleAs<FindObject>(findFile)) return setFailed(ERROR_INVALID_HANDLE);
  return removeHandle(findFile) ? TRUE : FALSE;
}

// ---- temporary files -----------------------------------------------------------------

namespace {

// The agent's own temporary folder below the machine root, never the shared
// /tmp: made 0700 when missing and refused when others could change it.
bool tempFolder(std::string* path) {
  std::string folder = machinePath("temp");
  DWORD error = checkPrivateFolder(folder, true);
  if (error != ERROR_SUCCESS) return setFailed(error);
  *path = folder + "/";
  return true;
}

// "<path>/<prefix><hex>.tmp"; with unique 0 creates the file, exclusively and
// 0600, under a random 32-bit number: a user cannot take all the names in advance.
UINT tempFileName(const std::wstring& path, const std::wstring& prefix, UINT unique, std::wstring* out) {
  if (path.size() > MAX_PATH - 14) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  std::wstring base = path;
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'/';
  base += prefix.substr(0, 3);
  auto nameFor = [&](UINT number) {
    wchar_t hex[12];
    swprintf(hex, 12, L"%X", number);
    return base + hex + L".tmp";
  };
  if (unique != 0) {
    *out = nameFor(unique & 0xFFFFu);
    return unique & 0xFFFFu;
  }
  std::string folder = hostPath(std::wstring_view(path));
  if (!isDirectory(folder)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    UINT number = 0;
    if (rand_s(&number) != 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    if (number == 0) continue;
    std::wstring name = nameFor(number);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::string host = hostPath(std::wstring_view(name));
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);
      ::close(fd);
      *out = name;
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    if (errno != EEXIST) {
      SetLastError(errnoToWin32(errno));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

}  // namespace

extern "C" DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::string folder;
  if (!tempFolder(&folder)) return 0;
  return copyOut(wideOf(folder), buffer, bufferLength);
}

extern "C" DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  std::string folder;
  if (!tempFolder(&folder)) return 0;
  return copyOutA(toAnsi(wideOf(folder)), buffer, bufferLength);
}

extern "C" UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring out;
  UINT number = ::tempFileName(pathName, prefixString != nullptr ? prefixString : L"", unique, &out);
  if (number == 0) return 0;
  std::copy(out.begin(), out.end(), tempFileName);
  tempFileName[out.size()] = L'\0';
  return number;
}

extern "C" UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefixString, UINT unique, LPSTR tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring out;
  UINT number = ::tempFileName(fromAnsi(pathName), fromAnsi(prefixString != nullptr ? prefixString : ""), unique, &out);
  if (number == 0) return 0;
  std::string text = toAnsi(out);
  std::memcpy(tempFileName, text.c_str(), text.size() + 1);
  return number;
}

// ---- folder trees --------------------------------------------------------------------

namespace {

// The contents of the open folder `dir` (shown as `shown` for the length rule),
// walked by descriptors: every name is taken relative to its folder's
// descriptor and no entry is ever followed as a link, so a folder swapped for a
// link during the walk leads nowhere else.
bool removeContentsAt(int dir, const std::wstring& shown, size_t limit) {
  if (shown.size() + 2 >= limit) return setFailed(ERROR_FILENAME_EXCED_RANGE);
  std::vector<std::string> names;
  int listed = ::dup(dir);
  DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return setFailed(errnoToWin32(errno));
  }
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);  // dot names are kept
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::wstring entryShown = shown + L"\\" + fromUtf8(name);
    if (entryShown.size() >= limit) return setFailed(ERROR_FILENAME_EXCED_RANGE);
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return setFailed(errnoToWin32(errno));
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return setFailed(errnoToWin32(errno));
      bool ok = removeContentsAt(child, entryShown, limit);
      ::close(child);
      if (!ok) return false;
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return setFailed(errnoToWin32(errno));
      continue;
    }
    // A file (or a link, removed as itself) goes as DeleteFileW would delete it.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return setFailed(ERROR_ACCESS_DENIED);
    if (S_ISREG(st.st_mode) && deleteDenied("/proc/self/fd/" + std::to_string(dir) + "/" + name)) {
      return setFailed(ERROR_SHARING_VIOLATION);
    }
    if (unlinkat(dir, name.c_str(), 0) != 0) return setFailed(errnoToWin32(errno));
  }
  return true;
}

}  // namespace

namespace hvda::platform {

bool removeFolderTree(const wchar_t* folder, size_t pathLimit) {
  if (folder == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  std::wstring shown = folder;
  std::string path = hostPath(std::wstring_view(shown));
  if (path.empty() || path == "/") return setFailed(ERROR_ACCESS_DENIED);
  std::string parent = parentOf(path);
  std::string name = path.substr(path.find_last_of('/') + 1);
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return setFailed(pathErrorToWin32(errno, path));
  struct stat st {};
  bool ok = fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ok) {
    setFailed(pathErrorToWin32(errno, path));
  } else if (S_ISLNK(st.st_mode)) {
    // A link in the folder's place is removed as the link, nothing through it.
    ok = unlinkat(parentFd, name.c_str(), 0) == 0 || setFailed(errnoToWin32(errno));
  } else {
    int top = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ok = top >= 0 || setFailed(errno == ENOTDIR ? ERROR_DIRECTORY : errnoToWin32(errno));
    if (ok) {
      ok = removeContentsAt(top, shown, pathLimit);
      ::close(top);
    }
    if (ok && unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) ok = setFailed(errnoToWin32(errno));
  }
  ::close(parentFd);
  return ok;
}

}  // namespace hvda::platform
