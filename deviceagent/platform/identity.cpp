#include "platform/identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/security.h"
#include "platform/settings.h"

namespace hvda::platform {
namespace {

thread_local std::optional<uid_t> t_uid;

bool parseHex16(const std::string& text, uint8_t out[16]) {
  if (text.size() < 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[static_cast<size_t>(2 * i + k)];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

void machineIdBytes(uint8_t out[16]) {
  // The kept id is the layer's own file: an impersonating first caller must
  // still read and write it, or the machine would get a new SID each time.
  ScopedProcessFileRights rights;
  if (parseHex16(readFirstLine("/etc/machine-id"), out)) return;
  std::string kept = machinePath("machine-id");
  if (parseHex16(readFirstLine(kept), out)) return;
  uint8_t random[16] = {};
  if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
    for (int i = 0; i < 16; ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : random) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  // Whoever writes first wins; every process then reads the same id.
  int fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    text.push_back('\n');
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
  }
  if (!parseHex16(readFirstLine(kept), out)) std::memcpy(out, random, 16);
}

}  // namespace

const std::wstring& machineSid() {
  static const std::wstring sid = [] {
    uint8_t bytes[16];
    machineIdBytes(bytes);
    std::wostringstream s;
    s << L"S-1-5-21";
    for (int w = 0; w < 3; ++w) {
      uint32_t v = static_cast<uint32_t>(bytes[4 * w]) | (static_cast<uint32_t>(bytes[4 * w + 1]) << 8) |
                   (static_cast<uint32_t>(bytes[4 * w + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * w + 3]) << 24);
      s << L'-' << v;
    }
    return s.str();
  }();
  return sid;
}

std::wstring sidForUid(uid_t uid) {
  if (uid == 0) return L"S-1-5-18";
  return machineSid() + L"-" + std::to_wstring(static_cast<unsigned long>(uid));
}

bool uidForSid(const std::wstring& sid, uid_t* uid) {
  if (sid == L"S-1-5-18") {
    if (uid != nullptr) *uid = 0;
    return true;
  }
  const std::wstring& prefix = machineSid();
  if (sid.size() <= prefix.size() + 1 || sid.compare(0, prefix.size(), prefix) != 0 || sid[prefix.size()] != L'-') {
    return false;
  }
  unsigned long long v = 0;
  for (size_t i = prefix.size() + 1; i < sid.size(); ++i) {
    if (sid[i] < L'0' || sid[i] > L'9') return false;
    v = v * 10 + static_cast<unsigned>(sid[i] - L'0');
    if (v > 0xFFFFFFFFull) return false;
  }
  // Root's SID is S-1-5-18 alone; the machine SID with 0 is no account's.
  if (v == 0) return false;
  if (uid != nullptr) *uid = static_cast<uid_t>(v);
  return true;
}

uid_t threadUid() { return t_uid ? *t_uid : geteuid(); }
std::wstring threadSid() { return sidForUid(threadUid()); }
void setThreadUid(uid_t uid) { t_uid = uid; }
void clearThreadUid() { t_uid.reset(); }
bool threadIsImpersonating() { return t_uid.has_value(); }

}  // namespace hvda::platform
