// The event source and its push subscriptions.
#include "platform/evt.h"

#include "platform/facts.h"
#include "platform/thread_end.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool knownChannel(const std::wstring& channel) {
  const std::wstring c = lower(channel);
  return c == L"system" || c == L"application";
}

// The event ids a query selects; `all` for "*". False when the query is not
// of the form the source understands.
bool parseSelect(const std::wstring& expression, std::set<uint16_t>& ids, bool& all) {
  std::wstring e;
  for (wchar_t c : expression)
    if (!std::iswspace(c)) e += c;
  all = false;
  if (e == L"*") {
    all = true;
    return true;
  }
  const std::wstring head = L"*[System[(", tail = L")]]";
  if (e.size() <= head.size() + tail.size() || e.compare(0, head.size(), head) != 0 ||
      e.compare(e.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::wstring body = e.substr(head.size(), e.size() - head.size() - tail.size());
  // Terms "EventID=N" joined by "or" (blanks are gone, so the joint is "or" between terms).
  size_t at = 0;
  for (;;) {
    if (body.compare(at, 8, L"EventID=") != 0) return false;
    at += 8;
    size_t digits = at;
    while (digits < body.size() && std::iswdigit(body[digits])) ++digits;
    if (digits == at || digits - at > 5) return false;
    const unsigned long id = std::stoul(body.substr(at, digits - at));
    if (id > 0xffff) return false;
    ids.insert(static_cast<uint16_t>(id));
    at = digits;
    if (at == body.size()) return !ids.empty();
    if (body.compare(at, 2, L"or") != 0) return false;
    at += 2;
  }
}

// The channel and select expression of a query list, or the bare expression.
bool parseQuery(const std::wstring& query, const std::wstring& channel, std::set<uint16_t>& ids, bool& all) {
  const size_t select = query.find(L"<Select");
  if (select == std::wstring::npos) return parseSelect(query, ids, all);
  const size_t path = query.find(L"Path=\"", select);
  const size_t open = query.find(L'>', select);
  const size_t close = query.find(L"</Select>", select);
  if (open == std::wstring::npos || close == std::wstring::npos || close < open) return false;
  if (path != std::wstring::npos && path < open) {
    const size_t end = query.find(L'"', path + 6);
    if (end == std::wstring::npos || lower(query.substr(path + 6, end - path - 6)) != lower(channel)) return false;
  }
  return parseSelect(query.substr(open + 1, close - open - 1), ids, all);
}

class EventRecord : public hvda::platform::KernelObject {
 public:
  explicit EventRecord(uint16_t id) : id(id) {}
  const uint16_t id;
};

class RenderContext : public hvda::platform::KernelObject {};

class Subscription : public hvda::platform::KernelObject,
                     public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(std::wstring channel, std::set<uint16_t> ids, bool all, PVOID context, EVT_SUBSCRIBE_CALLBACK callback)
      : channel_(lower(std::move(channel))), ids_(std::move(ids)), all_(all), context_(context), callback_(callback) {}

  void start() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  bool wants(const std::wstring& channel, uint16_t id) const {
    return lower(channel) == channel_ && (all_ || ids_.count(id) != 0);
  }

  void post(uint16_t id) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_) return;
      queue_.push_back(id);
    }
    changed_.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_) return;
      stopped_ = true;
    }
    changed_.notify_one();
    hvda::platform::endStoppedThread(thread_);
    if (onStop_) onStop_();
  }

  // Runs once when the subscription stops.
  void setOnStop(void (*onStop)()) { onStop_ = onStop; }

  void onLastHandleClosed() override { stop(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "EvtSubscribe");
    for (;;) {
      uint16_t id = 0;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        id = queue_.front();
        queue_.pop_front();
      }
      // The record's handle lives for the callback only, as the system's does.
      HANDLE record = hvda::platform::insertHandle(std::make_shared<EventRecord>(id));
      callback_(EvtSubscribeActionDeliver, context_, record);
      hvda::platform::removeHandle(record);
    }
  }

  const std::wstring channel_;
  const std::set<uint16_t> ids_;
  const bool all_;
  const PVOID context_;
  const EVT_SUBSCRIBE_CALLBACK callback_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<uint16_t> queue_;
  bool stopped_ = false;
  std::thread thread_;
  void (*onStop_)() = nullptr;
};

std::mutex& registryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<std::weak_ptr<Subscription>>& subscriptions() {
  static auto* list = new std::vector<std::weak_ptr<Subscription>>;
  return *list;
}

}  // namespace


// ---- the feeder from systemd-logind ---------------------------------------------------
// logind keeps a scheduled shutdown or restart (shutdown +N) in the file
// "scheduled" of its folder /run/systemd/shutdown, and removes it when the
// shutdown is cancelled: the System log's 1074 (announced) and 1073 (cancelled).
// The facts key "shutdownSchedule": {"folder": "..."} names another folder (tests).

namespace {

class ShutdownScheduleFeeder {
 public:
  explicit ShutdownScheduleFeeder(std::string folder) : folder_(std::move(folder)) {}
  ~ShutdownScheduleFeeder() { stop(); }

  void start() {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0) return;
    watchFolders();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }

  void stop() {
    if (stop_ >= 0) {
      const uint64_t one = 1;
      if (::write(stop_, &one, sizeof(one)) < 0) {
        // Our own eventfd never fills up.
      }
    }
    hvda::platform::endStoppedThread(thread_);
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
    inotify_ = stop_ = -1;
  }

 private:
  // The folder itself when it exists, and its parent for the folder's creation.
  void watchFolders() {
    const size_t slash = folder_.find_last_of('/');
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : folder_.substr(0, slash);
    folderName_ = slash == std::string::npos ? folder_ : folder_.substr(slash + 1);
    if (parentWatch_ < 0) parentWatch_ = ::inotify_add_watch(inotify_, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (folderWatch_ < 0) {
      folderWatch_ = ::inotify_add_watch(inotify_, folder_.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
      // A schedule made before the watch (or with the folder) is announced as well.
      if (folderWatch_ >= 0 && ::access((folder_ + "/scheduled").c_str(), F_OK) == 0) announced_ = true;
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "EvtShutdown");
    if (announced_) hvda::platform::reportEvent(L"System", 1074);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(inotify_, buffer, sizeof(buffer));
      if (got <= 0) continue;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        if (e->wd == parentWatch_ && name == folderName_) {
          announced_ = false;
          watchFolders();  // the folder appeared: watch it
          if (announced_) hvda::platform::reportEvent(L"System", 1074);
        } else if (e->wd == folderWatch_ && name == "scheduled") {
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) hvda::platform::reportEvent(L"System", 1074);
          if (e->mask & (IN_DELETE | IN_MOVED_FROM)) hvda::platform::reportEvent(L"System", 1073);
        } else if (e->wd == folderWatch_ && (e->mask & IN_IGNORED)) {
          folderWatch_ = -1;  // the folder went; its parent's watch sees it come back
        }
      }
    }
  }

  const std::string folder_;
  std::string folderName_;
  int inotify_ = -1, stop_ = -1;
  int parentWatch_ = -1, folderWatch_ = -1;
  bool announced_ = false;  // the file was there when its folder's watch began
  std::thread thread_;
};

}  // namespace

namespace {

// One feeder while any subscription of the System log lives.
int g_systemSubscriptions = 0;            // under registryLock()
ShutdownScheduleFeeder* g_feeder = nullptr;  // under registryLock()

void holdFeeder() {
  std::lock_guard<std::mutex> guard(registryLock());
  if (g_systemSubscriptions++ > 0) return;
  std::string folder = "/run/systemd/shutdown";
  if (auto tree = hvda::platform::factsOverride("shutdownSchedule")) folder = tree->get<std::string>("folder", folder);
  g_feeder = new ShutdownScheduleFeeder(folder);
  g_feeder->start();
}

void releaseFeeder() {
  ShutdownScheduleFeeder* ending = nullptr;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    if (--g_systemSubscriptions > 0) return;
    ending = g_feeder;
    g_feeder = nullptr;
  }
  // Outside the lock: the feeder's thread may be reporting a record.
  delete ending;
}

}  // namespace

extern "C" EVT_HANDLE EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath, LPCWSTR query,
                                   EVT_HANDLE bookmark, PVOID context, EVT_SUBSCRIBE_CALLBACK callback, DWORD flags) {
  if (session != nullptr || signalEvent != nullptr || bookmark != nullptr || callback == nullptr ||
      flags != EvtSubscribeToFutureEvents || query == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A query list names its channel itself.
  std::wstring channel = channelPath != nullptr ? channelPath : L"";
  const std::wstring text = query;
  if (channel.empty()) {
    const size_t at = text.find(L"<Query");
    const size_t path = at == std::wstring::npos ? std::wstring::npos : text.find(L"Path=\"", at);
    if (path != std::wstring::npos) channel = text.substr(path + 6, text.find(L'"', path + 6) - path - 6);
  }
  if (!knownChannel(channel)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  std::set<uint16_t> ids;
  bool all = false;
  if (!parseQuery(text, channel, ids, all)) {
    SetLastError(ERROR_EVT_INVALID_QUERY);
    return nullptr;
  }
  auto subscription = std::make_shared<Subscription>(channel, std::move(ids), all, context, callback);
  try {
    subscription->start();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (lower(channel) == L"system") {
    holdFeeder();
    subscription->setOnStop(releaseFeeder);
  }
  {
    std::lock_guard<std::mutex> guard(registryLock());
    auto& list = subscriptions();
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(subscription);
  }
  return hvda::platform::insertHandle(subscription);
}

extern "C" EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags) {
  if (valuePathsCount != 1 || valuePaths == nullptr || valuePaths[0] == nullptr || flags != EvtRenderContextValues) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::wstring path = valuePaths[0];
  if (path != L"/Event/System/EventID" && path != L"Event/System/EventID") {
    SetLastError(ERROR_EVT_INVALID_QUERY);
    return nullptr;
  }
  return hvda::platform::insertHandle(std::make_shared<RenderContext>());
}

extern "C" BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer,
                          PDWORD bufferUsed, PDWORD propertyCount) {
  auto record = hvda::platform::lookupHandleAs<EventRecord>(fragment);
  if (!hvda::platform::lookupHandleAs<RenderContext>(context) || !record || flags != EvtRenderEventValues ||
      bufferUsed == nullptr || propertyCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *bufferUsed = sizeof(EVT_VARIANT);
  *propertyCount = 1;
  if (buffer == nullptr || bufferSize < sizeof(EVT_VARIANT)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  EVT_VARIANT value{};
  value.UInt16Val = record->id;
  value.Count = 1;
  value.Type = EvtVarTypeUInt16;
  std::memcpy(buffer, &value, sizeof(value));
  return TRUE;
}

extern "C" BOOL EvtClose(EVT_HANDLE object) {
  if (auto subscription = hvda::platform::lookupHandleAs<Subscription>(object)) subscription->stop();
  if (!hvda::platform::lookupHandleAs<Subscription>(object) && !hvda::platform::lookupHandleAs<RenderContext>(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return hvda::platform::removeHandle(object) ? TRUE : FALSE;
}

namespace hvda::platform {

void reportEvent(const wchar_t* channel, uint16_t eventId) {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    for (const auto& w : subscriptions()) {
      if (auto s = w.lock(); s && s->wants(channel != nullptr ? channel : L"", eventId)) targets.push_back(s);
    }
  }
  for (auto& s : targets) s->post(eventId);
}

}  // namespace hvda::platform
