// The Vyx stand-in: items, the build formats, and sinks and services over
// Unix-domain sockets (vyx_wire.md).
#include "platform/maker/vyx.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/maker/vyx_wire.h"
#include "platform/settings.h"
#include "platform/sync.h"

using hvda::platform::vyx::Frame;

// Passes reference-counted items between processes as framed messages over Unix-domain sockets. A
// sink listens on a socket named after it; its thread cuts incoming bytes into frames and queues
// each message on the started service the frame names, where VyxPopCall collects it. The sending
// side opens a connection, opens a service on it and sends calls, queries, replies, advises or
// updates through sendFrame. One library lock guards the sink list, the service maps and the
// queues. Stopping a sink detaches its services, which still have to be stopped on their own.
struct VyxService {
  bool started = false;
  // A started service: its sink, its event and its queue.
  VyxSink* sink = nullptr;
  HANDLE event = nullptr;
  // Pairs of VYX_POP_* kind and message map, oldest first. The queue owns one reference to each
  // message until VyxPopCall hands it over or VyxStopService releases it.
  std::deque<std::pair<int, VyxItem*>> queue;
  // An opened one: the connection it sends over.
  VyxConnection* connection = nullptr;
  std::string name;
};

// fd stays -1 when VyxOpenPeer made the connection, and VyxOpenService and sendFrame refuse such a
// one. uid is the listening process's user, read once when VyxOpenConnection connects.
struct VyxConnection {
  int fd = -1;
  DWORD uid = 0;
  std::string peer;
};

struct VyxSink {
  std::string name;
  std::string path;
  HANDLE event = nullptr;
  int listenFd = -1;
  // A pipe that ends the thread: sinkLoop polls [0], VyxStopSink writes one byte to [1].
  int stopFds[2] = {-1, -1};
  std::thread thread;
  std::map<std::string, VyxService*> services;  // guarded by the library lock
  std::string peer;                             // of the last VyxOpenPeer
};

namespace {

// Allocated once and never destroyed, so a sink thread or a late caller can still take it while
// the process's static objects are being torn down. The sink list below is kept the same way.
std::mutex& lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::atomic<VYXTRACEPROC> g_trace{nullptr};
std::vector<VyxSink*>& sinks() {
  static auto* list = new std::vector<VyxSink*>;
  return *list;
}

// The hook is loaded once into a local, so clearing it from another thread between the test and
// the call cannot lead to a call through null.
void trace(const std::string& text) {
  if (VYXTRACEPROC proc = g_trace.load()) proc(text.c_str());
}

// ---- folders and sockets ------------------------------------------------------------

std::string agentFolder() { return hvda::platform::machinePath("run") + "/vyx"; }
std::string usersFolder() { return hvda::platform::machinePath("run") + "/vyx-users"; }

// The folders are made once; an existing one is left as it is.
bool makeFolders() {
  // Mode 0711 lets other users pass through to the folders below without listing this one.
  std::string run = hvda::platform::machinePath("run");
  if (::mkdir(run.c_str(), 0711) != 0 && errno != EEXIST) return false;
  if (::mkdir(agentFolder().c_str(), 0755) != 0 && errno != EEXIST) return false;
  // Anyone may create a socket here, nobody replace another's (sticky).
  if (::mkdir(usersFolder().c_str(), 01777) == 0)
    ::chmod(usersFolder().c_str(), 01777);
  else if (errno != EEXIST)
    return false;
  return true;
}

// A name becomes a file name under the socket folders, so separators and dots are refused: "../x"
// cannot leave the folder. The cast to unsigned keeps bytes from 0x80 up, such as UTF-8 letters,
// from counting as control characters.
bool validName(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > 64) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == '.' || static_cast<unsigned char>(*p) < 0x20) return false;
  return true;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // Refuses a path that would fill sun_path completely. One zero byte from the memset must remain
  // as the terminator, so with the 108 bytes Linux gives it, 107 characters is the longest path.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A connected socket to the path, or -1.
int connectTo(const std::string& path) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket of a peer: the agent's folder first, then the users'.
std::string peerPath(const std::string& peer) {
  // Because the agent's folder is searched first, a user's sink with the same name cannot stand in
  // for the agent's.
  for (const std::string& folder : {agentFolder(), usersFolder()}) {
    std::string path = folder + "/" + peer + ".sock";
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the peer's name is not taken for its
    // socket.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return path;
  }
  return std::string();
}

// Loops because send may take only part of the bytes. False can mean that some of them already
// went out, which leaves the receiver with a cut frame.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- delivery -------------------------------------------------------------------------

VyxItem* textItem(const std::string& text) { return VyxCreateStr(text.c_str()); }

// Hands the caller's reference over to the map: VyxSetAssoc adds one, and the release drops the
// caller's, so a freshly created value ends up held by the map alone.
void setOwned(VyxItem* map, const char* key, VyxItem* value) {
  if (value == nullptr) return;
  VyxSetAssoc(map, key, value);
  VyxReleaseItem(value);
}

// Stamps an item with the credentials the kernel reported for the connection, not with anything
// the frame says. VyxGetSender answers only for items marked here.
void markSender(VyxItem* item, const ucred& who) {
  if (item == nullptr) return;
  item->received = true;
  item->senderUid = who.uid;
  item->senderPid = static_cast<DWORD>(who.pid);
}

// Turns one decoded frame into a message map and queues it for the service it names. Runs on the
// sink's thread, and builds the map before taking the lock to keep the locked part short.
void deliver(VyxSink* sink, Frame& frame, const ucred& who) {
  using namespace hvda::platform::vyx;
  // A hello carries no message; it only wakes whoever waits on the sink's event, for instance to
  // try a peer again with VyxTestPeers.
  if (frame.kind == kHello) {
    if (sink->event) SetEvent(sink->event);
    return;
  }
  VyxItem* message = VyxCreateMap();
  // Calls, advises and updates all arrive as VYX_POP_CALL. An advise or update is sent without a
  // name, so its "proc" is the empty string.
  int kind = VYX_POP_CALL;
  if (frame.name)
    VyxSetAssoc(message, "proc", frame.name);
  else
    setOwned(message, "proc", textItem(""));
  if (frame.item) VyxSetAssoc(message, "arg", frame.item);
  if (frame.kind == kQuery || frame.kind == kReply) {
    if (frame.cookie) VyxSetAssoc(message, "cookie", frame.cookie);
    kind = frame.kind == kQuery ? VYX_POP_QUERY : VYX_POP_REPLY;
  }
  // "source" and "service" tell the receiver where to send a reply, so a reply itself goes without
  // them. Both are the sender's own words, unlike the uid and pid marked below.
  if (frame.kind != kReply) {
    setOwned(message, "source", textItem(frame.sourceSink));
    setOwned(message, "service", textItem(frame.sourceService));
  }
  markSender(message, who);
  // The argument is marked as well as the message, so a receiver can keep just "arg" and still ask
  // for its sender. Items nested deeper stay unmarked.
  markSender(frame.item, who);
  std::lock_guard<std::mutex> guard(lock());
  auto it = sink->services.find(frame.service);
  if (it == sink->services.end()) {
    VyxReleaseItem(message);
    trace("Vyx: frame for unknown service " + frame.service + " dropped");
    return;
  }
  // The queue takes over the message's reference. The event is set with the lock still held, so
  // VyxStopService cannot delete the service in between.
  it->second->queue.emplace_back(kind, message);
  if (it->second->event) SetEvent(it->second->event);
}

// An accepted connection. The credentials are read once at accept and apply to every frame on it;
// the buffer holds bytes that do not yet make a whole frame.
struct Peer {
  int fd;
  ucred who;
  std::string buffer;
};

// Takes the whole frames out of a connection's buffer; false when the
// connection is to be dropped (a length past the limit: no framing after it).
bool takeFrames(VyxSink* sink, Peer& peer) {
  using namespace hvda::platform::vyx;
  size_t at = 0;
  // Each frame is a 4-byte little-endian length followed by that many bytes: 05 01 00 00 means
  // 261. The loop condition guarantees 4 bytes, so the unsigned subtraction below cannot wrap.
  while (peer.buffer.size() - at >= 4) {
    const auto* p = reinterpret_cast<const uint8_t*>(peer.buffer.data() + at);
    uint32_t length = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                      (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (length > kMaxFrameSize) {
      trace("Vyx: frame of " + std::to_string(length) + " bytes dropped with its connection");
      return false;
    }
    // The frame is still incomplete, so its length and the part received stay in the buffer for
    // the next read.
    if (peer.buffer.size() - at - 4 < length) break;
    Frame frame;
    // A malformed body costs only that frame: the length still tells where the next one begins, so
    // the connection is kept.
    if (decodeFrame(p + 4, length, &frame))
      deliver(sink, frame, peer.who);
    else
      trace("Vyx: malformed frame dropped");
    at += 4 + length;
  }
  // Consumed frames are removed in one go. With 10 bytes buffered and a first length of 3, 7 are
  // erased and 3 remain, too few for the next length.
  peer.buffer.erase(0, at);
  return true;
}

// The sink's thread. It alone touches the peers, so they need no lock; only deliver takes it, to
// reach the services.
void sinkLoop(VyxSink* sink) {
  std::vector<Peer> peers;
  for (;;) {
    // Rebuilt on each pass in a fixed order: stop pipe at 0, listening socket at 1, peer i at i +
    // 2. New peers are accepted only after the existing ones are handled, so the indexes match
    // throughout the pass.
    std::vector<pollfd> fds;
    fds.push_back({sink->stopFds[0], POLLIN, 0});
    fds.push_back({sink->listenFd, POLLIN, 0});
    for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before any peer, so a stop request is obeyed even while data keeps arriving.
    if (fds[0].revents) break;
    std::vector<Peer> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      bool keep = true;
      if (fds[i + 2].revents) {
        char chunk[65536];
        // One read per peer and pass, so a busy sender cannot hold up the others. Data beyond the
        // chunk makes poll return again at once.
        ssize_t n = ::recv(peer.fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
          peer.buffer.append(chunk, static_cast<size_t>(n));
          // False closes the connection below, because without a usable length there is no way to
          // find the next frame.
          keep = takeFrames(sink, peer);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (!peer.buffer.empty()) trace("Vyx: cut frame dropped");
          keep = false;
        }
      }
      if (keep)
        kept.push_back(std::move(peer));
      else
        ::close(peer.fd);
    }
    peers.swap(kept);
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(sink->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred who{};
        socklen_t size = sizeof(who);
        // Without the sender's credentials nothing it sends is taken.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0 || size != sizeof(who)) {
          trace("Vyx: connection without credentials dropped");
          ::close(fd);
        } else {
          peers.push_back({fd, who, std::string()});
        }
      }
    }
  }
  for (Peer& p : peers) ::close(p.fd);
}

// Tells every other sink that this one started.
void announce(VyxSink* sink) {
  using namespace hvda::platform::vyx;
  std::string hello = encodeFrame(kHello, "", sink->name, "", nullptr, nullptr, nullptr);
  for (const std::string& folder : {agentFolder(), usersFolder()}) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      std::string file = entry->d_name;
      // At least one character must precede ".sock", so "a.sock" passes and a bare ".sock" does
      // not.
      if (file.size() < 6 || file.compare(file.size() - 5, 5, ".sock") != 0) continue;
      std::string path = folder + "/" + file;
      if (path == sink->path) continue;
      int fd = connectTo(path);
      // A socket that refuses, such as one left by a dead sink or closed to this user, is skipped:
      // the announcement is best effort and nobody waits for an answer.
      if (fd < 0) continue;
      writeAll(fd, hello);
      ::close(fd);
    }
    ::closedir(dir);
  }
}

// The common path of the five sending calls. It needs a service from VyxOpenService on a live
// connection; a started service only receives. 1 means the whole frame was handed to the socket,
// not that the other side has queued or handled it.
int sendFrame(HVYXSERVICE service, int kind, HVYXITEM name, HVYXITEM cookie, HVYXITEM item, HVYXSERVICE replyTo) {
  if (service == nullptr || service->started || service->connection == nullptr || service->connection->fd < 0) return 0;
  std::string sourceSink, sourceService;
  if (replyTo != nullptr && replyTo->started && replyTo->sink != nullptr) {
    sourceSink = replyTo->sink->name;
    sourceService = replyTo->name;
  } else {
    std::lock_guard<std::mutex> guard(lock());
    // Without a reply service the frame still names a sender: the first sink in this process's
    // list. With no sink running the name stays empty.
    if (!sinks().empty()) sourceSink = sinks().front()->name;
  }
  std::string frame =
      hvda::platform::vyx::encodeFrame(kind, service->name, sourceSink, sourceService, name, cookie, item);
  if (frame.empty()) return 0;
  return writeAll(service->connection->fd, frame) ? 1 : 0;
}

// ---- items ----------------------------------------------------------------------------

VyxItem* makeItem(int type) {
  auto* item = new VyxItem;
  item->type = type;
  return item;
}

// Appends a readable form for logs, such as {n: 5, l: ["a", 1]}. The top item has depth 0, and
// whatever lies deeper than kMaxDepth is shown as "...".
void appendFormatted(std::string& out, const VyxItem* item, int depth) {
  if (item == nullptr) {
    out += "(null)";
    return;
  }
  if (depth > hvda::platform::vyx::kMaxDepth) {
    out += "...";
    return;
  }
  char text[64];
  switch (item->type) {
    case VYX_TYPE_INT:
      out += std::to_string(item->number);
      break;
    case VYX_TYPE_STRING:
      out += "\"" + item->bytes + "\"";
      break;
    case VYX_TYPE_SYSTEMTIME:
      std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", item->time.wYear, item->time.wMonth,
                    item->time.wDay, item->time.wHour, item->time.wMinute, item->time.wSecond,
                    item->time.wMilliseconds);
      out += text;
      break;
    case VYX_TYPE_BLOB:
    case VYX_TYPE_CARGO:
      out += item->type == VYX_TYPE_BLOB ? "blob(" : "cargo(";
      // Only the first 32 bytes are shown: a 40-byte blob gives 64 hex digits and then "...".
      for (size_t i = 0; i < item->bytes.size() && i < 32; ++i) {
        std::snprintf(text, sizeof(text), "%02x", static_cast<unsigned char>(item->bytes[i]));
        out += text;
      }
      if (item->bytes.size() > 32) out += "...";
      out += ")";
      break;
    case VYX_TYPE_MAP:
      out += "{";
      for (size_t i = 0; i < item->entries.size(); ++i) {
        if (i) out += ", ";
        out += item->entries[i].first + ": ";
        appendFormatted(out, item->entries[i].second, depth + 1);
      }
      out += "}";
      break;
    case VYX_TYPE_LIST:
      out += "[";
      for (size_t i = 0; i < item->items.size(); ++i) {
        if (i) out += ", ";
        appendFormatted(out, item->items[i], depth + 1);
      }
      out += "]";
      break;
    default:
      out += "?";
  }
}

// Deep comparison. Null matches nothing, not even another null, and neither does anything nested
// past kMaxDepth. A blob and a cargo with equal bytes differ, since the types must agree.
bool sameItem(const VyxItem* a, const VyxItem* b, int depth) {
  if (a == nullptr || b == nullptr || a->type != b->type || depth > hvda::platform::vyx::kMaxDepth) return false;
  switch (a->type) {
    case VYX_TYPE_INT:
      return a->number == b->number;
    case VYX_TYPE_SYSTEMTIME:
      return std::memcmp(&a->time, &b->time, sizeof(SYSTEMTIME)) == 0;
    case VYX_TYPE_STRING:
    case VYX_TYPE_BLOB:
    case VYX_TYPE_CARGO:
      return a->bytes == b->bytes;
    case VYX_TYPE_MAP:
      if (a->entries.size() != b->entries.size()) return false;
      // Entries are compared in stored order, so maps holding the same pairs in another order do
      // not match.
      for (size_t i = 0; i < a->entries.size(); ++i)
        if (a->entries[i].first != b->entries[i].first ||
            !sameItem(a->entries[i].second, b->entries[i].second, depth + 1))
          return false;
      return true;
    case VYX_TYPE_LIST:
      if (a->items.size() != b->items.size()) return false;
      for (size_t i = 0; i < a->items.size(); ++i)
        if (!sameItem(a->items[i], b->items[i], depth + 1)) return false;
      return true;
    default:
      return false;
  }
}

// ---- build formats --------------------------------------------------------------------

void skipSpaces(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

VyxItem* buildValue(const char*& p, va_list* args, int depth);

// Parses "{s:<value>,...}", taking the key and then the value's arguments from the list for each
// pair. A comma before the closing brace is accepted, and a key given twice keeps the last value.
VyxItem* buildMap(const char*& p, va_list* args, int depth) {
  VyxItem* map = makeItem(VYX_TYPE_MAP);
  ++p;
  skipSpaces(p);
  while (*p != '}') {
    skipSpaces(p);
    const char* key = nullptr;
    VyxItem* value = nullptr;
    // The tests run left to right, so p[1] is read only after an 's' and an argument is taken only
    // when the format asks for a key. An unclosed "{" stops here too, at the terminator.
    if (p[0] != 's' || p[1] != ':' || (key = va_arg(*args, const char*)) == nullptr) {
      VyxReleaseItem(map);
      return nullptr;
    }
    p += 2;
    if ((value = buildValue(p, args, depth + 1)) == nullptr) {
      VyxReleaseItem(map);
      return nullptr;
    }
    setOwned(map, key, value);
    skipSpaces(p);
    if (*p == ',')
      ++p;
    else if (*p != '}') {
      VyxReleaseItem(map);
      return nullptr;
    }
    skipSpaces(p);
  }
  ++p;
  return map;
}

VyxItem* buildList(const char*& p, va_list* args, int depth) {
  VyxItem* list = makeItem(VYX_TYPE_LIST);
  ++p;
  skipSpaces(p);
  while (*p != ']') {
    // An unclosed "[" ends here: the terminator is no value, so buildValue gives null.
    VyxItem* value = buildValue(p, args, depth + 1);
    if (value == nullptr) {
      VyxReleaseItem(list);
      return nullptr;
    }
    // The list takes over the new value's reference, so releasing the list on a later error frees
    // the values already built.
    list->items.push_back(value);
    skipSpaces(p);
    if (*p == ',')
      ++p;
    else if (*p != ']') {
      VyxReleaseItem(list);
      return nullptr;
    }
    skipSpaces(p);
  }
  ++p;
  return list;
}

// Reads one value at p and leaves p just past it. The argument list comes by pointer so that
// nested maps and lists go on where the previous value stopped. One null result makes the whole
// build fail.
VyxItem* buildValue(const char*& p, va_list* args, int depth) {
  if (depth > hvda::platform::vyx::kMaxDepth) return nullptr;
  skipSpaces(p);
  switch (*p) {
    case '{':
      return buildMap(p, args, depth);
    case '[':
      return buildList(p, args, depth);
    case 'i':
      ++p;
      return VyxCreateInt(va_arg(*args, int));
    case 'b':
      ++p;
      // Stores a truth value as 0 or 1, so 5 becomes 1.
      return VyxCreateInt(va_arg(*args, int) != 0 ? 1 : 0);
    case 's': {
      ++p;
      const char* text = va_arg(*args, const char*);
      return text ? VyxCreateStr(text) : nullptr;
    }
    case 'G': {
      ++p;
      const SYSTEMTIME* time = va_arg(*args, const SYSTEMTIME*);
      return time ? VyxCreateSystemTime(1, time) : nullptr;
    }
    case 'H': {
      ++p;
      VyxItem* item = va_arg(*args, VyxItem*);
      // The new structure gets a reference of its own; the caller keeps its own and must still
      // release it.
      if (item) VyxAddRefItem(item);
      return item;
    }
    case 'c': {
      ++p;
      // Takes two 32-bit halves, low first, and writes them little-endian whatever the machine's
      // byte order: low 0x01020304 gives the bytes 04 03 02 01.
      unsigned low = va_arg(*args, unsigned);
      unsigned high = va_arg(*args, unsigned);
      unsigned char bytes[8];
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(low >> (8 * i));
      for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(high >> (8 * i));
      return VyxCreateCargo(bytes, 8);
    }
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" {

// ---- the library ----------------------------------------------------------------------

int VyxInit() { return 1; }
void VyxExit() {}
void VyxSetTraceProc(VYXTRACEPROC proc) { g_trace = proc; }

HVYXSINK VyxStartSink(const char* name, HANDLE event) {
  if (!validName(name) || !makeFolders()) return nullptr;
  // Root's sinks go into the agent's folder, everyone else's into the shared users' folder.
  bool agent = ::geteuid() == 0;
  std::string path = (agent ? agentFolder() : usersFolder()) + "/" + name + ".sock";
  // A trial connection tells a running sink from a leftover socket file, since a file alone does
  // not prove that anybody listens.
  int live = connectTo(path);
  if (live >= 0) {
    // The name belongs to a sink that still listens.
    ::close(live);
    return nullptr;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left by a sink that died; only its owner's own may be cleared.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || ::unlink(path.c_str()) != 0) return nullptr;
  }
  sockaddr_un address;
  if (!fillAddress(path, address)) return nullptr;
  auto sink = std::make_unique<VyxSink>();
  sink->name = name;
  sink->path = path;
  sink->event = event;
  sink->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sink->listenFd < 0) return nullptr;
  // The mode is set before listen, and until then connections are refused, so nobody gets in under
  // the mode the umask left. 0666 opens the agent's sink to every user, 0600 limits others to
  // their owner and root.
  if (::bind(sink->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), agent ? 0666 : 0600) != 0 || ::listen(sink->listenFd, 64) != 0 ||
      ::pipe2(sink->stopFds, O_CLOEXEC) != 0) {
    ::close(sink->listenFd);
    ::unlink(path.c_str());
    return nullptr;
  }
  VyxSink* raw = sink.release();
  {
    std::lock_guard<std::mutex> guard(lock());
    sinks().push_back(raw);
  }
  raw->thread = std::thread(sinkLoop, raw);
  // Announced last, when the sink already listens and its thread runs, so a peer that reacts at
  // once can connect.
  announce(raw);
  return raw;
}

void VyxStopSink(HVYXSINK sink) {
  if (sink == nullptr) return;
  {
    // Detaching comes first: a frame still being delivered then finds no service and is dropped.
    // The services are not deleted here; their owners can still pop what was queued and must call
    // VyxStopService.
    std::lock_guard<std::mutex> guard(lock());
    auto& all = sinks();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (*it == sink) {
        all.erase(it);
        break;
      }
    for (auto& entry : sink->services) entry.second->sink = nullptr;
    sink->services.clear();
  }
  char stop = 1;
  if (::write(sink->stopFds[1], &stop, 1) < 0) {
  }
  // The lock must not be held here, because the thread may be waiting for it in deliver.
  // Descriptors and sink are released only after the join, as the thread uses them until then.
  if (sink->thread.joinable()) sink->thread.join();
  ::close(sink->listenFd);
  ::close(sink->stopFds[0]);
  ::close(sink->stopFds[1]);
  ::unlink(sink->path.c_str());
  delete sink;
}

HVYXSERVICE VyxStartService(HVYXSINK sink, const char* name, HANDLE event) {
  if (sink == nullptr || !validName(name)) return nullptr;
  std::lock_guard<std::mutex> guard(lock());
  // A name can be started once per sink; a second start gives null until the first is stopped.
  if (sink->services.count(name)) return nullptr;
  auto* service = new VyxService;
  service->started = true;
  service->sink = sink;
  service->event = event;
  service->name = name;
  sink->services[name] = service;
  return service;
}

void VyxStopService(HVYXSERVICE service) {
  if (service == nullptr || !service->started) return;
  {
    std::lock_guard<std::mutex> guard(lock());
    // The sink is null when it was stopped first. Leaving its map under the lock ensures that
    // deliver can no longer reach the service being deleted.
    if (service->sink != nullptr) service->sink->services.erase(service->name);
    for (auto& entry : service->queue) VyxReleaseItem(entry.second);
    service->queue.clear();
  }
  delete service;
}

// Does not wait. The caller takes over the message's reference and must release it. Several
// messages may be queued before a waiter wakes, so pop until VYX_POP_NONE comes back.
int VyxPopCall(HVYXSERVICE service, HVYXITEM* item) {
  if (item != nullptr) *item = nullptr;
  if (service == nullptr || !service->started || item == nullptr) return VYX_POP_NONE;
  std::lock_guard<std::mutex> guard(lock());
  if (service->queue.empty()) return VYX_POP_NONE;
  auto entry = service->queue.front();
  service->queue.pop_front();
  *item = entry.second;
  return entry.first;
}

HVYXCONN VyxOpenPeer(HVYXSINK sink, const char* peer) {
  if (sink == nullptr || !validName(peer)) return nullptr;
  {
    std::lock_guard<std::mutex> guard(lock());
    // Remembered before the connection attempt, so VyxTestPeers can find the peer later even if it
    // is not running yet.
    sink->peer = peer;
  }
  // Nothing stays open for the peer: each request connects anew.
  std::string path = peerPath(peer);
  int fd = path.empty() ? -1 : connectTo(path);
  if (fd < 0) return nullptr;
  ::close(fd);
  auto* connection = new VyxConnection;
  connection->peer = peer;
  return connection;
}

// 1 when the peer last named to VyxOpenPeer accepts a connection now, else 0. The lock covers only
// the copy of the name, not the connecting.
int VyxTestPeers(HVYXSINK sink) {
  if (sink == nullptr) return 0;
  std::string peer;
  {
    std::lock_guard<std::mutex> guard(lock());
    peer = sink->peer;
  }
  if (peer.empty()) return 0;
  std::string path = peerPath(peer);
  int fd = path.empty() ? -1 : connectTo(path);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

HVYXCONN VyxOpenConnection(const char* peer) {
  if (!validName(peer)) return nullptr;
  std::string path = peerPath(peer);
  int fd = path.empty() ? -1 : connectTo(path);
  if (fd < 0) return nullptr;
  ucred who{};
  socklen_t size = sizeof(who);
  // On the connecting side these are the credentials of the process that called listen, so the
  // caller can check through VyxGetConnectionUid whom it reached before sending.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto* connection = new VyxConnection;
  connection->fd = fd;
  connection->uid = who.uid;
  connection->peer = peer;
  return connection;
}

void VyxCloseConnection(HVYXCONN connection) {
  if (connection == nullptr) return;
  if (connection->fd >= 0) ::close(connection->fd);
  delete connection;
}

int VyxGetConnectionUid(HVYXCONN connection, DWORD* uid) {
  // Returns 0 for success, as the item functions do, while the sending calls return 1 for success.
  if (connection == nullptr || connection->fd < 0 || uid == nullptr) return 1;
  *uid = connection->uid;
  return 0;
}

// Purely local: nothing is sent, so a service unknown to the other side goes unnoticed here and
// its frames are dropped there. The connection is borrowed and must outlive the service, which
// sends through it.
HVYXSERVICE VyxOpenService(HVYXCONN connection, const char* service) {
  if (connection == nullptr || connection->fd < 0 || !validName(service)) return nullptr;
  auto* opened = new VyxService;
  opened->connection = connection;
  opened->name = service;
  return opened;
}

void VyxCloseService(HVYXSERVICE service) {
  // Started services are ignored, just as VyxStopService ignores opened ones, so each handle must
  // go to its own counterpart.
  if (service == nullptr || service->started) return;
  delete service;
}

int VyxCall(HVYXSERVICE service, int, HVYXITEM name, HVYXITEM item) {
  return sendFrame(service, hvda::platform::vyx::kCall, name, nullptr, item, nullptr);
}

int VyxQuery(HVYXSERVICE service, int, HVYXITEM name, HVYXITEM item, HVYXSERVICE replyTo, HVYXITEM cookie) {
  // The names of replyTo and its sink travel as the return address, so a service that is only
  // opened, with no queue to receive the answer, is refused.
  if (replyTo == nullptr || !replyTo->started) return 0;
  return sendFrame(service, hvda::platform::vyx::kQuery, name, cookie, item, replyTo);
}

int VyxReply(HVYXSERVICE service, int, HVYXITEM proc, HVYXITEM cookie, HVYXITEM item) {
  return sendFrame(service, hvda::platform::vyx::kReply, proc, cookie, item, nullptr);
}

int VyxAdvise(HVYXSERVICE service, int, HVYXITEM item) {
  return sendFrame(service, hvda::platform::vyx::kAdvise, nullptr, nullptr, item, nullptr);
}

int VyxUpdate(HVYXSERVICE service, int, HVYXITEM item) {
  return sendFrame(service, hvda::platform::vyx::kUpdate, nullptr, nullptr, item, nullptr);
}

// ---- items ----------------------------------------------------------------------------

HVYXITEM VyxCreateMap() { return makeItem(VYX_TYPE_MAP); }
HVYXITEM VyxCreateList() { return makeItem(VYX_TYPE_LIST); }

HVYXITEM VyxCreateStr(const char* text) {
  if (text == nullptr) return nullptr;
  VyxItem* item = makeItem(VYX_TYPE_STRING);
  item->bytes = text;
  return item;
}

HVYXITEM VyxCreateInt(int value) {
  VyxItem* item = makeItem(VYX_TYPE_INT);
  item->number = value;
  return item;
}

HVYXITEM VyxCreateSystemTime(int, const SYSTEMTIME* time) {
  if (time == nullptr) return nullptr;
  VyxItem* item = makeItem(VYX_TYPE_SYSTEMTIME);
  item->time = *time;
  return item;
}

HVYXITEM VyxCreateCargo(const void* data, DWORD size) {
  // Null data is accepted only with size 0, which gives an empty item.
  if (data == nullptr && size != 0) return nullptr;
  VyxItem* item = makeItem(VYX_TYPE_CARGO);
  item->bytes.assign(static_cast<const char*>(data), size);
  return item;
}

HVYXITEM VyxCreateBlob(const void* data, DWORD size) {
  VyxItem* item = VyxCreateCargo(data, size);
  if (item) item->type = VYX_TYPE_BLOB;
  return item;
}

HVYXITEM VyxBuildItem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  HVYXITEM item = VyxBuildItemV(format, args);
  va_end(args);
  return item;
}

HVYXITEM VyxBuildItemV(const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  va_list copy;
  // Parsing works on a copy, so the caller's list is not advanced. A local va_list also has an
  // address of the type buildValue expects, which a parameter lacks where va_list is an array.
  va_copy(copy, args);
  const char* p = format;
  VyxItem* item = buildValue(p, &copy, 0);
  va_end(copy);
  if (item == nullptr) return nullptr;
  skipSpaces(p);
  // Anything but blanks after the value is an error, so "i i" builds nothing.
  if (*p != '\0') {
    VyxReleaseItem(item);
    return nullptr;
  }
  return item;
}

HVYXITEM VyxCreateFormatted(HVYXITEM item) {
  std::string text;
  appendFormatted(text, item, 0);
  // The text comes back as a blob with no terminator, so read it by its size. A null item gives
  // the 6 bytes "(null)".
  return VyxCreateBlob(text.data(), static_cast<DWORD>(text.size()));
}

void VyxAddRefItem(HVYXITEM item) {
  if (item) item->refs.fetch_add(1, std::memory_order_relaxed);
}

void VyxReleaseItem(HVYXITEM item) {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
  // acquire-release order makes other threads' earlier writes to the item visible before it is
  // deleted.
  if (item == nullptr || item->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto& entry : item->entries) VyxReleaseItem(entry.second);
  for (VyxItem* value : item->items) VyxReleaseItem(value);
  delete item;
}

int VyxSetAssoc(HVYXITEM map, const char* key, HVYXITEM item) {
  if (map == nullptr || map->type != VYX_TYPE_MAP || key == nullptr || item == nullptr || item == map) return 1;
  // Added before the old value is released: setting the item already stored under the key could
  // otherwise free it first. The caller keeps its own reference.
  VyxAddRefItem(item);
  for (auto& entry : map->entries)
    if (entry.first == key) {
      VyxReleaseItem(entry.second);
      entry.second = item;
      return 0;
    }
  map->entries.emplace_back(key, item);
  return 0;
}

// Mind the result: 0 means the key is present, 1 that it is absent or the arguments are unusable.
int VyxHasAssoc(HVYXITEM map, const char* key) {
  if (map == nullptr || map->type != VYX_TYPE_MAP || key == nullptr) return 1;
  for (const auto& entry : map->entries)
    if (entry.first == key) return 0;
  return 1;
}

int VyxGetAssoc(HVYXITEM map, const char* key, HVYXITEM* item) {
  if (item != nullptr) *item = nullptr;
  if (map == nullptr || map->type != VYX_TYPE_MAP || key == nullptr || item == nullptr) return 1;
  for (const auto& entry : map->entries)
    if (entry.first == key) {
      // The caller gets a reference of its own and must release it; the item then stays valid even
      // if the map is changed or freed. VyxGetAt works the same way.
      VyxAddRefItem(entry.second);
      *item = entry.second;
      return 0;
    }
  return 1;
}

int VyxAppend(HVYXITEM list, HVYXITEM item) {
  if (list == nullptr || list->type != VYX_TYPE_LIST || item == nullptr || item == list) return 1;
  VyxAddRefItem(item);
  list->items.push_back(item);
  return 0;
}

int VyxGetCount(HVYXITEM item, DWORD* count) {
  if (item == nullptr || count == nullptr) return 1;
  if (item->type == VYX_TYPE_MAP)
    *count = static_cast<DWORD>(item->entries.size());
  else if (item->type == VYX_TYPE_LIST)
    *count = static_cast<DWORD>(item->items.size());
  else
    return 1;
  return 0;
}

int VyxGetAt(HVYXITEM list, DWORD index, HVYXITEM* item) {
  if (item != nullptr) *item = nullptr;
  if (list == nullptr || list->type != VYX_TYPE_LIST || item == nullptr || index >= list->items.size()) return 1;
  VyxAddRefItem(list->items[index]);
  *item = list->items[index];
  return 0;
}

int VyxGetType(HVYXITEM item, int* type) {
  if (item == nullptr || type == nullptr) return 1;
  *type = item->type;
  return 0;
}

int VyxCopyStr(HVYXITEM item, char* buffer, DWORD offset, DWORD size) {
  if (item == nullptr || item->type != VYX_TYPE_STRING || buffer == nullptr || size == 0) return 1;
  // An offset past the end is clamped and yields an empty string. For "hello", offset 3 and size
  // 10 copy "lo"; offset 0 and size 3 copy "he", as one byte is kept for the terminator.
  size_t start = offset < item->bytes.size() ? offset : item->bytes.size();
  size_t n = std::min<size_t>(item->bytes.size() - start, size - 1);
  std::memcpy(buffer, item->bytes.data() + start, n);
  buffer[n] = '\0';
  return 0;
}

int VyxCopyBlob(HVYXITEM item, void* buffer, DWORD* length, DWORD size) {
  if (item == nullptr || (item->type != VYX_TYPE_BLOB && item->type != VYX_TYPE_CARGO) || buffer == nullptr ||
      length == nullptr)
    return 1;
  // Copies what fits and reports the copied count, not the full size: 10 bytes into a buffer of 4
  // give a length of 4.
  size_t n = std::min<size_t>(item->bytes.size(), size);
  std::memcpy(buffer, item->bytes.data(), n);
  *length = static_cast<DWORD>(n);
  return 0;
}

// The pointer leads into the item itself and is valid only while the caller holds a reference;
// VyxGetCargo and VyxGetBlob lend their data likewise.
int VyxGetStr(HVYXITEM item, const char** text) {
  if (item == nullptr || item->type != VYX_TYPE_STRING || text == nullptr) return 1;
  *text = item->bytes.c_str();
  return 0;
}

int VyxGetInt(HVYXITEM item, int* value) {
  if (item == nullptr || item->type != VYX_TYPE_INT || value == nullptr) return 1;
  *value = item->number;
  return 0;
}

int VyxGetSystemTime(HVYXITEM item, SYSTEMTIME* time) {
  if (item == nullptr || item->type != VYX_TYPE_SYSTEMTIME || time == nullptr) return 1;
  *time = item->time;
  return 0;
}

int VyxGetCargo(HVYXITEM item, const void** data, DWORD* size) {
  if (item == nullptr || item->type != VYX_TYPE_CARGO || data == nullptr || size == nullptr) return 1;
  *data = item->bytes.data();
  *size = static_cast<DWORD>(item->bytes.size());
  return 0;
}

int VyxGetBlob(HVYXITEM item, const void** data, DWORD* size) {
  if (item == nullptr || item->type != VYX_TYPE_BLOB || data == nullptr || size == nullptr) return 1;
  *data = item->bytes.data();
  *size = static_cast<DWORD>(item->bytes.size());
  return 0;
}

int VyxIsMatch(HVYXITEM a, HVYXITEM b) { return sameItem(a, b, 0) ? 1 : 0; }

// Fails for items made in this process and for those nested inside a received argument; only the
// message map and its "arg" carry a sender.
int VyxGetSender(HVYXITEM item, DWORD* uid, DWORD* pid) {
  if (item == nullptr || !item->received || uid == nullptr || pid == nullptr) return 1;
  *uid = item->senderUid;
  *pid = item->senderPid;
  return 0;
}

}  // extern "C"
