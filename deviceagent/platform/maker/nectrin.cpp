/*
 * Decides whether a module library is acceptable, and starts threads that carry a name. A check
 * opens the file once and works on that descriptor: owner and mode first, then the signature over
 * a private copy, then a second fstat to see that nothing moved meanwhile. The outcome goes into a
 * process-wide map under one lock, keyed by host path. A later lookup compares another descriptor
 * with the identity kept there, so it has an answer only after a check of the same path succeeded.
 */
#include "platform/maker/nectrin.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/modules.h"
#include "platform/private_files.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/wintrust.h"

namespace {

const char* const kMakerOrganization = "Halvorn Ltd.";

// The change time is part of the identity because a program can set the modification time back
// after a write, but that call itself moves the change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Accepted {
  std::mutex lock;
  std::map<std::string, FileIdentity> files;  // by host path
};
Accepted& accepted() {
  static Accepted* a = new Accepted;  // never destroyed: checks may run up to exit
  return *a;
}

bool copyAll(int from, int to) {
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so the copy starts at byte 0 wherever the descriptor stands and
    // leaves its position alone.
    const ssize_t got = ::pread(from, buffer, sizeof(buffer), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    at += got;
    // write may take less than it was given: of 65536 bytes it may store 40000, and the next round
    // then offers the remaining 25536 from buffer + 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The signature is verified over a private copy of the open file's bytes, so the
// verdict is about the file that was opened, whatever the path names meanwhile.
bool signedByMaker(int fd, const std::string& hostFile) {
  std::string signature;
  if (!hvda::platform::readRegularFile(hostFile + ".p7s", &signature) || signature.empty()) return false;
  // In the agent's own temporary folder, never the shared /tmp.
  const std::string temp = hvda::platform::machinePath("temp");
  if (hvda::platform::checkPrivateFolder(temp, true) != ERROR_SUCCESS) return false;
  std::string folder = temp + "/hvda-ntr-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return false;  // mode 0700: ours alone
  const std::string copy = folder + "/module";
  // There is no early return from here on, so the removal of both files and the folder at the end
  // runs whichever step fails.
  bool ok = false;
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out >= 0) {
    ok = copyAll(fd, out);
    // The close stands first in the expression so that it happens even after a failed copy; an
    // error it reports also fails the check.
    ok = (::close(out) == 0) && ok;
  }
  ok = ok && writeFile(copy + ".p7s", signature);
  if (ok) {
    const std::wstring wide = hvda::platform::fromUtf8(copy);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = wide.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    ok = WinVerifyTrust(nullptr, &action, &data) == 0;
    std::string organization;
    // A signature that verifies is not enough: the signer's organisation must equal the maker's
    // exactly, case included.
    ok = ok && SUCCEEDED(hvda::platform::signerOrganization(wide.c_str(), &organization)) &&
         organization == kMakerOrganization;
  }
  ::unlink((copy + ".p7s").c_str());
  ::unlink(copy.c_str());
  ::rmdir(folder.c_str());
  return ok;
}

bool ownedSafely(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct NamedStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  std::string name;
};

DWORD WINAPI namedThreadStart(LPVOID argument) {
  auto* start = static_cast<NamedStart*>(argument);
  const LPTHREAD_START_ROUTINE routine = start->routine;
  const LPVOID parameter = start->parameter;
  // pthread_setname_np refuses a name over 15 bytes instead of shortening it, so it is cut here:
  // "configuration-watcher" becomes "configuration-w".
  std::string name = start->name.substr(0, 15);
  // The new thread owns the block. Its fields are copied out first, so it can be freed before a
  // routine that may run for the life of the process.
  delete start;
  if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
  return routine(parameter);
}

SECURITY_ATTRIBUTES g_defaultAttributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

}  // namespace

namespace hvda::platform::nectrin {

bool isFileValid(int fd, const std::wstring& path) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !ownedSafely(st)) return false;
  if (!signedByMaker(fd, hostPath(path))) return false;
  // Changed while it was read: the verdict may be about other bytes.
  struct stat after {};
  return ::fstat(fd, &after) == 0 && identityOf(st) == identityOf(after);
}

std::optional<bool> matchesAcceptedFile(const std::wstring& path, int fd) {
  struct stat st {};
  // A descriptor that is negative or fails fstat gives false when the path has an entry, and no
  // value when it has none.
  const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
  Accepted& a = accepted();
  std::lock_guard<std::mutex> guard(a.lock);
  auto it = a.files.find(hostPath(path));
  if (it == a.files.end()) return std::nullopt;
  return known && it->second == identityOf(st);
}

}  // namespace hvda::platform::nectrin

extern "C" LPSECURITY_ATTRIBUTES NtrGetSecurityAttributes() { return &g_defaultAttributes; }

extern "C" HANDLE NtrCreateNamedThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD creationFlags,
                                       LPDWORD threadId, LPCWSTR threadName) {
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* start = new NamedStart{routine, parameter, threadName != nullptr ? hvda::platform::toUtf8(threadName) : ""};
  HANDLE thread = CreateThread(attributes, stackSize, namedThreadStart, start, creationFlags, threadId);
  // Without a thread nobody else will free the block. After a successful creation it must not be
  // touched here, as the thread may already have deleted it.
  if (thread == nullptr) delete start;
  return thread;
}

extern "C" BOOL IsPEFileValidExT(LPCWSTR path, DWORD, DWORD) {
  if (path == nullptr || *path == L'\0') return FALSE;
  const std::wstring wide(path);
  const std::string host = hvda::platform::hostPath(wide);
  // Non-blocking, so a named pipe is refused by the checks rather than waiting for a writer.
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A failed open passes -1 on, which is refused, so a file that has vanished also loses the entry
  // of an earlier acceptance.
  bool ok = hvda::platform::nectrin::isFileValid(fd, wide);
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0;
  {
    Accepted& a = accepted();
    std::lock_guard<std::mutex> guard(a.lock);
    if (ok)
      a.files[host] = identityOf(st);
    else
      a.files.erase(host);
  }
  if (fd >= 0) ::close(fd);
  return ok ? TRUE : FALSE;
}

static const hvda::platform::StandInRegistration kNectrin(
    L"Nectrin.dll", {{"NtrGetSecurityAttributes", HVDA_EXPORT(NtrGetSecurityAttributes)},
                     {"NtrCreateNamedThread", HVDA_EXPORT(NtrCreateNamedThread)},
                     {"IsPEFileValidExT", HVDA_EXPORT(IsPEFileValidExT)}});
