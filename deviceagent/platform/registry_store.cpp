#include "platform/registry_store.h"
#include "platform/security.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/private_files.h"
#include "platform/registry_notify.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace hvda::platform::registry {
namespace {

// Real time, never scaled: another process may hold the write lock for a burst.
constexpr int kBusyTimeoutMs = 15000;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(id INTEGER PRIMARY KEY CHECK(id = 1), seq INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO meta(id, seq) VALUES(1, 0)",
    // name: as first written; uname: upper-cased, for comparison; nlen: UTF-16 units.
    // The *_seq columns hold the change sequence of the last change of their kind.
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " nlen INTEGER NOT NULL,"
    " class TEXT NOT NULL DEFAULT '',"
    " written INTEGER NOT NULL,"
    " name_seq INTEGER NOT NULL DEFAULT 0,"
    " set_seq INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, uname))",
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " nlen INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, uname))",
    "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key)",
    ("INSERT OR IGNORE INTO keys(id, parent, name, uname, nlen, written) VALUES(1, 0, 'HKEY_LOCAL_MACHINE', "
     "'HKEY_LOCAL_MACHINE', 18, 0)"),
    "INSERT OR IGNORE INTO keys(id, parent, name, uname, nlen, written) VALUES(2, 0, 'HKEY_USERS', 'HKEY_USERS', 10, 0)",
};

// Keys every machine has, so that both views and HKCR open on a fresh registry.
const wchar_t* const kSkeleton[][3] = {
    {L"SOFTWARE", L"Classes", nullptr},
    {L"SOFTWARE", L"WOW6432Node", L"Classes"},
    {L"SYSTEM", L"CurrentControlSet", L"Services"},
};

LONG mapError(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

uint64_t nowTicks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The database holds every stored secret and every user's hive: it and its
// -wal and -shm files are the agent's alone (0600). SQLite gives the -wal and
// -shm files the database's own mode, so the database is made first, with that
// mode, and files of an older, laxer install are narrowed. Nobody else can then
// open the -shm file either, so nobody can hold a lock that stalls every writer.
// Runs once, before the process's first connection: closing a descriptor of a
// file drops every POSIX lock the process holds on it, SQLite's too.
void keepDatabasePrivate(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (*suffix == '\0' ? O_CREAT : 0);
    int fd = ::open(file.c_str(), flags, kPrivateFileMode);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) != kPrivateFileMode) {
      fchmod(fd, kPrivateFileMode);
    }
    ::close(fd);
  }
}

bool computeWritable() {
  std::string path = databasePath();
  std::string folder = folderOf(path);
  if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK) == 0 && access(folder.c_str(), W_OK) == 0;
  return access(folder.c_str(), W_OK) == 0;
}

// Names are any run of UTF-16 units, so stored text is UTF-8 in which a lone
// surrogate keeps its own three-byte form: the usual conversion would make every
// one U+FFFD and merge names that differ only there.
std::string storedText(std::wstring_view text) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = static_cast<uint32_t>(text[i]) & 0xFFFFu;
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit <= 0xDBFF && i + 1 < text.size()) {
      uint32_t next = static_cast<uint32_t>(text[i + 1]) & 0xFFFFu;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        ++i;
        continue;
      }
    }
    out += toUtf8(text.substr(from, i - from));
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    from = i + 1;
  }
  out += toUtf8(text.substr(from));
  return out;
}

std::wstring textFromStored(std::string_view bytes) {
  std::wstring out;
  size_t from = 0;
  for (size_t i = 0; i + 2 < bytes.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (b(i) != 0xED || b(i + 1) < 0xA0 || b(i + 1) > 0xBF || (b(i + 2) & 0xC0) != 0x80) continue;
    out += fromUtf8(bytes.substr(from, i - from));
    out.push_back(static_cast<wchar_t>(0xD000 | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)));
    i += 2;
    from = i + 1;
  }
  out += fromUtf8(bytes.substr(from));
  return out;
}

// A statement of the thread's connection, reset when it goes out of scope.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindText(int i, std::wstring_view v) { return bind(i, storedText(v)); }
  Stmt& bindBlob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  bool isNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::wstring text(int c) const {
    const unsigned char* t = sqlite3_column_text(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return t == nullptr ? std::wstring() : textFromStored(std::string_view(reinterpret_cast<const char*>(t), n));
  }
  std::string blob(int c) const {
    const void* b = sqlite3_column_blob(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return b == nullptr ? std::string() : std::string(static_cast<const char*>(b), static_cast<size_t>(n));
  }

 private:
  sqlite3_stmt* s_;
};

std::once_flag g_schemaOnce;
std::once_flag g_privateOnce;
std::atomic<bool> g_schemaReady{false};

class Connection;
LONG createPathIn(Connection& c, int64_t start, const std::vector<std::wstring>& path,
                  const std::wstring& className, int64_t* id, bool* created);

// One connection per thread: SQLite connections are not shared between
// threads, and a thread waiting for the write lock then holds up no one else.
class Connection {
 public:
  ~Connection() {
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  LONG ensureOpen() {
    if (db_ != nullptr) return ERROR_SUCCESS;
    std::string path = databasePath();
    bool writable = storeWritable();
    if (writable) std::call_once(g_privateOnce, [&] { keepDatabasePrivate(path); });
    int flags = SQLITE_OPEN_NOMUTEX | (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      if (db != nullptr) sqlite3_close_v2(db);
      // Nothing stored yet and no right to create it: an empty registry. Another
      // user's process cannot read the agent's database at all.
      if (access(path.c_str(), F_OK) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      if (access(path.c_str(), R_OK) != 0) return ERROR_ACCESS_DENIED;
      return mapError(rc);
    }
    db_ = db;
    sqlite3_busy_handler(db_, &Connection::onBusy, this);
    if (writable) {
      // Keep the -wal and -shm files after the last writer closes, so that
      // processes without write access can still open the database.
      int persist = 1;
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      LONG err = execRetry("PRAGMA journal_mode=WAL");
      if (err == ERROR_SUCCESS) err = execRetry("PRAGMA synchronous=NORMAL");
      if (err == ERROR_SUCCESS) {
        std::call_once(g_schemaOnce, [&] { g_schemaReady = initSchema() == ERROR_SUCCESS; });
        if (!g_schemaReady) err = ERROR_REGISTRY_IO_FAILED;
      }
      if (err != ERROR_SUCCESS) {
        close();
        return err;
      }
    }
    return ERROR_SUCCESS;
  }

  Stmt stmt(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return Stmt(it->second);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      lastError_ = sqlite3_errcode(db_);
      return Stmt(nullptr);
    }
    stmts_[sql] = s;
    return Stmt(s);
  }

  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // Statements that can meet SQLITE_BUSY outside the busy handler (journal mode
  // changes while another process opens the database).
  LONG execRetry(const char* sql) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      int rc = exec(sql);
      if (rc == SQLITE_OK) return ERROR_SUCCESS;
      if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return mapError(rc);
      if (std::chrono::steady_clock::now() > deadline) return mapError(rc);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // SQLite has no cross-process signal for a released lock, so a writer
  // retries: briefly at first, since other writers hold the lock for one short
  // transaction, then every millisecond, until the time-out.
  static int onBusy(void* self, int count) {
    auto* c = static_cast<Connection*>(self);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busySince_ = now;
    if (now - c->busySince_ > std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(count < 20 ? 20 * (count + 1) : 1000));
    return 1;
  }

  int lastError() const { return lastError_; }
  sqlite3* db() const { return db_; }

  // The change sequence of the current write transaction, taken at its first change.
  uint64_t seq = 0;

 private:
  LONG initSchema() {
    LONG err = execRetry("BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS) return err;
    for (const char* sql : kSchema) {
      int rc = exec(sql);
      if (rc != SQLITE_OK) {
        exec("ROLLBACK");
        return mapError(rc);
      }
    }
    seq = 0;
    for (const auto& path : kSkeleton) {
      std::vector<std::wstring> parts;
      for (const wchar_t* p : path) {
        if (p != nullptr) parts.emplace_back(p);
      }
      int64_t id = 0;
      bool created = false;
      err = createPathIn(*this, kMachineRoot, parts, L"", &id, &created);
      if (err != ERROR_SUCCESS) {
        exec("ROLLBACK");
        return err;
      }
    }
    int rc = exec("COMMIT");
    if (rc != SQLITE_OK) {
      exec("ROLLBACK");
      return mapError(rc);
    }
    return ERROR_SUCCESS;
  }

  void close() {
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    stmts_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  sqlite3* db_ = nullptr;
  int lastError_ = SQLITE_OK;
  std::chrono::steady_clock::time_point busySince_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

thread_local Connection t_connection;

// One transaction per call: BEGIN IMMEDIATE for writes, so that a writer waits
// for the lock up front (busy handler) instead of failing at its first change.
class Transaction {
 public:
  Transaction(Connection& c, bool write) : c_(c), write_(write) {}
  ~Transaction() {
    if (open_) c_.exec("ROLLBACK");
  }
  LONG begin() {
    if (write_ && !storeWritable()) return ERROR_ACCESS_DENIED;
    c_.seq = 0;
    int rc = c_.exec(write_ ? "BEGIN IMMEDIATE" : "BEGIN");
    if (rc != SQLITE_OK) return mapError(rc);
    open_ = true;
    return ERROR_SUCCESS;
  }
  LONG commit() {
    int rc = c_.exec("COMMIT");
    if (rc != SQLITE_OK) return mapError(rc);
    open_ = false;
    return ERROR_SUCCESS;
  }

 private:
  Connection& c_;
  bool write_;
  bool open_ = false;
};

LONG stepError(Connection& c, int rc) {
  (void)c;
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : mapError(rc);
}

LONG stmtError(Connection& c) { return mapError(c.lastError() == SQLITE_OK ? SQLITE_ERROR : c.lastError()); }

LONG checkKey(Connection& c, int64_t id) {
  Stmt s = c.stmt("SELECT 1 FROM keys WHERE id = ?1");
  if (!s.ok()) return stmtError(c);
  int rc = s.bind(1, id).step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return mapError(rc);
}

LONG childId(Connection& c, int64_t parent, const std::wstring& name, int64_t* id) {
  Stmt s = c.stmt("SELECT id FROM keys WHERE parent = ?1 AND uname = ?2");
  if (!s.ok()) return stmtError(c);
  int rc = s.bind(1, parent).bindText(2, upcaseName(name)).step();
  if (rc == SQLITE_ROW) {
    *id = s.i64(0);
    return ERROR_SUCCESS;
  }
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return mapError(rc);
}

LONG walk(Connection& c, int64_t start, const std::vector<std::wstring>& path, int64_t* id) {
  LONG err = checkKey(c, start);
  if (err != ERROR_SUCCESS) return err;
  int64_t cur = start;
  for (const auto& part : path) {
    err = childId(c, cur, part, &cur);
    if (err != ERROR_SUCCESS) return err;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

LONG nextSeq(Connection& c, uint64_t* seq) {
  if (c.seq != 0) {
    *seq = c.seq;
    return ERROR_SUCCESS;
  }
  Stmt s = c.stmt("UPDATE meta SET seq = seq + 1 WHERE id = 1 RETURNING seq");
  if (!s.ok()) return stmtError(c);
  int rc = s.step();
  if (rc != SQLITE_ROW) return mapError(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
  c.seq = static_cast<uint64_t>(s.i64(0));
  *seq = c.seq;
  return ERROR_SUCCESS;
}

enum class Change { Names, Sets, Both };

// Records a change of a key: its last-write time and the counter of its kind.
// Watches of a subtree gather the counters below them when they check, so a
// write costs the same however deep its key lies.
LONG touch(Connection& c, int64_t key, Change kind) {
  uint64_t seq = 0;
  LONG err = nextSeq(c, &seq);
  if (err != ERROR_SUCCESS) return err;
  const char* sql = kind == Change::Names  ? "UPDATE keys SET written = ?3, name_seq = ?2 WHERE id = ?1"
                    : kind == Change::Sets ? "UPDATE keys SET written = ?3, set_seq = ?2 WHERE id = ?1"
                                           : "UPDATE keys SET written = ?3, name_seq = ?2, set_seq = ?2 WHERE id = ?1";
  Stmt s = c.stmt(sql);
  if (!s.ok()) return stmtError(c);
  int rc = s.bind(1, key).bind(2, static_cast<int64_t>(seq)).bind(3, static_cast<int64_t>(nowTicks())).step();
  return stepError(c, rc);
}

LONG createPathIn(Connection& c, int64_t start, const std::vector<std::wstring>& path,
                  const std::wstring& className, int64_t* id, bool* created) {
  LONG err = checkKey(c, start);
  if (err != ERROR_SUCCESS) return err;
  int64_t cur = start;
  *created = false;
  for (size_t i = 0; i < path.size(); ++i) {
    int64_t next = 0;
    err = childId(c, cur, path[i], &next);
    if (err == ERROR_FILE_NOT_FOUND) {
      Stmt s = c.stmt("INSERT INTO keys(parent, name, uname, nlen, class, written) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, cur)
                   .bindText(2, path[i])
                   .bindText(3, upcaseName(path[i]))
                   .bind(4, static_cast<int64_t>(path[i].size()))
                   .bindText(5, i + 1 == path.size() ? className : std::wstring())
                   .bind(6, static_cast<int64_t>(nowTicks()))
                   .step();
      if (rc != SQLITE_DONE) return mapError(rc);
      next = sqlite3_last_insert_rowid(c.db());
      err = touch(c, cur, Change::Names);
      if (err != ERROR_SUCCESS) return err;
      if (i + 1 == path.size()) *created = true;
    } else if (err != ERROR_SUCCESS) {
      return err;
    }
    cur = next;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

// Runs `body` in a transaction of the thread's connection.
template <class Body>
LONG inTransaction(bool write, Body body) {
  // The database is the layer's own file: an impersonating thread reaches it
  // with the process's rights, not the user's.
  ScopedProcessFileRights rights;
  Connection& c = t_connection;
  LONG err = c.ensureOpen();
  if (err != ERROR_SUCCESS) return err;
  Transaction t(c, write);
  err = t.begin();
  if (err != ERROR_SUCCESS) return err;
  struct Generation {
    bool write;
    explicit Generation(bool w) : write(w) {
      if (write) openGeneration();
    }
    ~Generation() {
      if (write) closeGeneration();
    }
  } generation(write);
  err = body(c);
  if (err != ERROR_SUCCESS) return err;
  err = t.commit();
  if (err == ERROR_SUCCESS && write) noteLocalWrite();
  return err;
}

LONG deleteSubtree(Connection& c, int64_t key, bool includeKey) {
  {
    Stmt s = c.stmt(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
        " DELETE FROM vals WHERE key IN (SELECT id FROM sub)");
    if (!s.ok()) return stmtError(c);
    int rc = s.bind(1, key).step();
    if (rc != SQLITE_DONE) return mapError(rc);
  }
  Stmt s = c.stmt(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
      " DELETE FROM keys WHERE id IN (SELECT id FROM sub) AND (?2 OR id <> ?1)");
  if (!s.ok()) return stmtError(c);
  int rc = s.bind(1, key).bind(2, includeKey ? 1 : 0).step();
  return stepError(c, rc);
}

}  // namespace

std::wstring upcaseName(std::wstring_view name) {
  std::wstring out(name);
  for (auto& ch : out) {
    wchar_t c = ch;
    if (c >= L'a' && c <= L'z') {
      ch = static_cast<wchar_t>(c - 32);
    } else if (c < 0xB5) {
      // ASCII and the rest of the lower Latin-1 block have no lower case.
    } else if (c == 0xB5) {
      ch = 0x39C;
    } else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      ch = static_cast<wchar_t>(c - 32);
    } else if (c == 0xFF) {
      ch = 0x178;
    } else if (c >= 0x100 && c <= 0x17F) {
      // Latin Extended-A pairs upper/lower on even/odd code points, with a
      // shifted run between U+0139 and U+0148 and from U+0179.
      bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
      if (shifted ? (c % 2 == 0) : (c % 2 == 1 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)) {
        ch = static_cast<wchar_t>(c - 1);
      }
    } else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) {
      ch = static_cast<wchar_t>(c - 32);
    } else if (c == 0x3C2) {
      ch = 0x3A3;
    } else if (c >= 0x430 && c <= 0x44F) {
      ch = static_cast<wchar_t>(c - 32);
    } else if (c >= 0x450 && c <= 0x45F) {
      ch = static_cast<wchar_t>(c - 80);
    } else if (c >= 0xFF41 && c <= 0xFF5A) {
      ch = static_cast<wchar_t>(c - 32);
    }
  }
  return out;
}

std::string databasePath() { return machinePath("registry.db"); }

bool storeWritable() {
  static const bool writable = [] {
    ScopedProcessFileRights rights;
    return computeWritable();
  }();
  return writable;
}

LONG openKey(int64_t start, const std::vector<std::wstring>& path, int64_t* id) {
  return inTransaction(false, [&](Connection& c) -> LONG { return walk(c, start, path, id); });
}

LONG createKey(int64_t start, const std::vector<std::wstring>& path, const std::wstring& className, int64_t* id,
               bool* created) {
  // An existing key opens without the write lock, so that readers of a
  // read-only database can still "create" what is already there.
  LONG err = openKey(start, path, id);
  if (err == ERROR_SUCCESS) {
    *created = false;
    return err;
  }
  if (err != ERROR_FILE_NOT_FOUND) return err;
  return inTransaction(true, [&](Connection& c) -> LONG { return createPathIn(c, start, path, className, id, created); });
}

LONG keyExists(int64_t id) {
  return inTransaction(false, [&](Connection& c) -> LONG { return checkKey(c, id); });
}

LONG queryValue(int64_t key, std::wstring_view name, ValueEntry* out) {
  return inTransaction(false, [&](Connection& c) -> LONG {
    LONG err = checkKey(c, key);
    if (err != ERROR_SUCCESS) return err;
    Stmt s = c.stmt("SELECT name, type, data FROM vals WHERE key = ?1 AND uname = ?2");
    if (!s.ok()) return stmtError(c);
    int rc = s.bind(1, key).bindText(2, upcaseName(name)).step();
    if (rc == SQLITE_DONE) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (rc != SQLITE_ROW) return mapError(rc);
    out->name = s.text(0);
    out->type = static_cast<DWORD>(s.i64(1));
    out->bytes = s.blob(2);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG setValue(int64_t key, std::wstring_view name, DWORD type, const std::string& bytes) {
  return inTransaction(true, [&](Connection& c) -> LONG {
    LONG err = checkKey(c, key);
    if (err != ERROR_SUCCESS) return err;
    Stmt s = c.stmt(
        "INSERT INTO vals(key, name, uname, nlen, type, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
        " ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s.ok()) return stmtError(c);
    int rc = s.bind(1, key)
                 .bindText(2, name)
                 .bindText(3, upcaseName(name))
                 .bind(4, static_cast<int64_t>(name.size()))
                 .bind(5, static_cast<int64_t>(type))
                 .bindBlob(6, bytes)
                 .step();
    if (rc != SQLITE_DONE) return mapError(rc);
    return touch(c, key, Change::Sets);
  });
}

LONG deleteValue(int64_t key, std::wstring_view name) {
  return inTransaction(true, [&](Connection& c) -> LONG {
    LONG err = checkKey(c, key);
    if (err != ERROR_SUCCESS) return err;
    Stmt s = c.stmt("DELETE FROM vals WHERE key = ?1 AND uname = ?2");
    if (!s.ok()) return stmtError(c);
    int rc = s.bind(1, key).bindText(2, upcaseName(name)).step();
    if (rc != SQLITE_DONE) return mapError(rc);
    if (sqlite3_changes(c.db()) == 0) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    return touch(c, key, Change::Sets);
  });
}

LONG deleteKey(int64_t start, const std::vector<std::wstring>& path, bool leafOnly) {
  return inTransaction(true, [&](Connection& c) -> LONG {
    int64_t id = 0;
    LONG err = walk(c, start, path, &id);
    if (err != ERROR_SUCCESS) return err;
    int64_t parent = 0;
    {
      Stmt s = c.stmt("SELECT parent FROM keys WHERE id = ?1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, id).step();
      if (rc != SQLITE_ROW) return mapError(rc);
      parent = s.i64(0);
    }
    if (parent == 0) return static_cast<LONG>(ERROR_ACCESS_DENIED);  // a root
    if (leafOnly) {
      Stmt s = c.stmt("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, id).step();
      if (rc == SQLITE_ROW) return static_cast<LONG>(ERROR_ACCESS_DENIED);
      if (rc != SQLITE_DONE) return mapError(rc);
    }
    err = deleteSubtree(c, id, true);
    if (err != ERROR_SUCCESS) return err;
    return touch(c, parent, Change::Names);
  });
}

LONG deleteContents(int64_t key) {
  return inTransaction(true, [&](Connection& c) -> LONG {
    LONG err = checkKey(c, key);
    if (err != ERROR_SUCCESS) return err;
    err = deleteSubtree(c, key, false);
    if (err != ERROR_SUCCESS) return err;
    return touch(c, key, Change::Both);
  });
}

namespace {

// Values whose data together stay below this are kept whole by a cursor; a key
// with more keeps only names and types and reads each value's data per call.
constexpr size_t kCursorDataBudget = 8u << 20;

// Runs `body` on the thread's connection outside an explicit transaction: a
// single statement is a consistent read of its own, and costs no BEGIN/COMMIT.
template <class Body>
LONG onConnection(Body body) {
  ScopedProcessFileRights rights;
  Connection& c = t_connection;
  LONG err = c.ensureOpen();
  if (err != ERROR_SUCCESS) return err;
  return body(c);
}

// A key's change counter of one kind (`sql` selects it by id).
LONG readSeq(Connection& c, const char* sql, int64_t key, uint64_t* seq) {
  Stmt s = c.stmt(sql);
  if (!s.ok()) return stmtError(c);
  int rc = s.bind(1, key).step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return mapError(rc);
  *seq = static_cast<uint64_t>(s.i64(0));
  return ERROR_SUCCESS;
}

const char kSetSeq[] = "SELECT set_seq FROM keys WHERE id = ?1";
const char kNameSeq[] = "SELECT name_seq FROM keys WHERE id = ?1";

// Reads the values of a key into the cursor, and answers `index` from what it read.
LONG loadValues(int64_t key, DWORD index, EnumCursor* cursor, ValueEntry* out, uint64_t generation) {
  cursor->valuesOf = 0;
  cursor->valuesGeneration = generation;
  cursor->valueIds.clear();
  cursor->values.clear();
  LONG err = inTransaction(false, [&](Connection& c) -> LONG {
    LONG e = readSeq(c, kSetSeq, key, &cursor->valuesSeq);
    if (e != ERROR_SUCCESS) return e;
    Stmt s = c.stmt("SELECT id, name, type, data FROM vals WHERE key = ?1 ORDER BY id");
    if (!s.ok()) return stmtError(c);
    s.bind(1, key);
    size_t dataBytes = 0;
    bool keepData = true;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      ValueEntry v;
      v.name = s.text(1);
      v.type = static_cast<DWORD>(s.i64(2));
      if (cursor->values.size() == index) out->bytes = s.blob(3);
      if (keepData) {
        v.bytes = s.blob(3);
        dataBytes += v.bytes.size();
        if (dataBytes > kCursorDataBudget) {
          keepData = false;
          for (auto& kept : cursor->values) std::string().swap(kept.bytes);
          std::string().swap(v.bytes);
        }
      }
      cursor->valueIds.push_back(s.i64(0));
      cursor->values.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return mapError(rc);
    cursor->valuesHaveData = keepData;
    cursor->valuesOf = key;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  if (err != ERROR_SUCCESS) return err;
  if (index >= cursor->values.size()) return ERROR_NO_MORE_ITEMS;
  out->name = cursor->values[index].name;
  out->type = cursor->values[index].type;
  return ERROR_SUCCESS;
}

LONG loadSubkeys(int64_t key, DWORD index, EnumCursor* cursor, SubkeyEntry* out, uint64_t generation) {
  cursor->subkeysOf = 0;
  cursor->subkeysGeneration = generation;
  cursor->subkeyIds.clear();
  cursor->subkeys.clear();
  LONG err = inTransaction(false, [&](Connection& c) -> LONG {
    LONG e = readSeq(c, kNameSeq, key, &cursor->subkeysSeq);
    if (e != ERROR_SUCCESS) return e;
    Stmt s = c.stmt("SELECT id, name, class, written FROM keys WHERE parent = ?1 ORDER BY uname");
    if (!s.ok()) return stmtError(c);
    s.bind(1, key);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      SubkeyEntry entry;
      entry.name = s.text(1);
      entry.className = s.text(2);
      entry.written = static_cast<uint64_t>(s.i64(3));
      cursor->subkeyIds.push_back(s.i64(0));
      cursor->subkeys.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE) return mapError(rc);
    cursor->subkeysOf = key;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  if (err != ERROR_SUCCESS) return err;
  if (index >= cursor->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  *out = cursor->subkeys[index];
  return ERROR_SUCCESS;
}

}  // namespace

// A cursor of the key answers as long as the key's counter is the one it was
// read at; one statement checks that (and reads what the cursor does not keep).
LONG enumKey(int64_t key, DWORD index, SubkeyEntry* out, EnumCursor* cursor) {
  std::lock_guard<std::mutex> lock(cursor->mutex);
  // Read before any check, so that a commit after it changes the counter again.
  uint64_t generation = stableGeneration();
  if (cursor->subkeysOf == key && generation != kNoGeneration && generation == cursor->subkeysGeneration) {
    if (index >= cursor->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    *out = cursor->subkeys[index];
    return ERROR_SUCCESS;
  }
  if (cursor->subkeysOf == key) {
    bool current = false;
    LONG err = onConnection([&](Connection& c) -> LONG {
      if (index >= cursor->subkeys.size()) {
        uint64_t seq = 0;
        LONG e = readSeq(c, kNameSeq, key, &seq);
        if (e != ERROR_SUCCESS) return e;
        current = seq == cursor->subkeysSeq;
        return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
      }
      // A subkey's last-write time changes without its parent's counter.
      Stmt s = c.stmt("SELECT p.name_seq, k.written FROM keys k JOIN keys p ON p.id = k.parent WHERE k.id = ?1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, cursor->subkeyIds[index]).step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return mapError(rc);
      if (rc == SQLITE_ROW && static_cast<uint64_t>(s.i64(0)) == cursor->subkeysSeq) {
        cursor->subkeys[index].written = static_cast<uint64_t>(s.i64(1));
        *out = cursor->subkeys[index];
        current = true;
      }
      return static_cast<LONG>(ERROR_SUCCESS);
    });
    // The check refreshes one entry's last-write time only, so the counter is
    // trusted again only after the next full read.
    if (current || (err != ERROR_SUCCESS && err != ERROR_NO_MORE_ITEMS)) return err;
  }
  return loadSubkeys(key, index, cursor, out, generation);
}

LONG enumValue(int64_t key, DWORD index, ValueEntry* out, EnumCursor* cursor) {
  std::lock_guard<std::mutex> lock(cursor->mutex);
  uint64_t generation = stableGeneration();
  if (cursor->valuesOf == key && cursor->valuesHaveData && generation != kNoGeneration &&
      generation == cursor->valuesGeneration) {
    if (index >= cursor->values.size()) return ERROR_NO_MORE_ITEMS;
    *out = cursor->values[index];
    return ERROR_SUCCESS;
  }
  if (cursor->valuesOf == key) {
    bool current = false;
    LONG err = onConnection([&](Connection& c) -> LONG {
      if (index >= cursor->values.size() || cursor->valuesHaveData) {
        uint64_t seq = 0;
        LONG e = readSeq(c, kSetSeq, key, &seq);
        if (e != ERROR_SUCCESS) return e;
        current = seq == cursor->valuesSeq;
        if (!current) return static_cast<LONG>(ERROR_SUCCESS);
        cursor->valuesGeneration = generation;
        if (index >= cursor->values.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
        *out = cursor->values[index];
        return static_cast<LONG>(ERROR_SUCCESS);
      }
      Stmt s = c.stmt("SELECT k.set_seq, v.data FROM vals v JOIN keys k ON k.id = v.key WHERE v.id = ?1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, cursor->valueIds[index]).step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return mapError(rc);
      if (rc == SQLITE_ROW && static_cast<uint64_t>(s.i64(0)) == cursor->valuesSeq) {
        out->name = cursor->values[index].name;
        out->type = cursor->values[index].type;
        out->bytes = s.blob(1);
        current = true;
      }
      return static_cast<LONG>(ERROR_SUCCESS);
    });
    if (current || (err != ERROR_SUCCESS && err != ERROR_NO_MORE_ITEMS)) return err;
  }
  return loadValues(key, index, cursor, out, generation);
}

LONG queryInfo(int64_t key, KeyInfo* out) {
  return inTransaction(false, [&](Connection& c) -> LONG {
    {
      Stmt s = c.stmt("SELECT class, written FROM keys WHERE id = ?1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, key).step();
      if (rc == SQLITE_DONE) return static_cast<LONG>(ERROR_KEY_DELETED);
      if (rc != SQLITE_ROW) return mapError(rc);
      out->className = s.text(0);
      out->written = static_cast<uint64_t>(s.i64(1));
    }
    {
      Stmt s = c.stmt("SELECT count(*), ifnull(max(nlen), 0) FROM keys WHERE parent = ?1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, key).step();
      if (rc != SQLITE_ROW) return mapError(rc);
      out->subkeys = static_cast<DWORD>(s.i64(0));
      out->maxSubkeyLen = static_cast<DWORD>(s.i64(1));
    }
    {
      // Measured in UTF-16 units: SQL's length() counts characters, one for a surrogate pair.
      Stmt s = c.stmt("SELECT class FROM keys WHERE parent = ?1 AND class <> ''");
      if (!s.ok()) return stmtError(c);
      s.bind(1, key);
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        DWORD units = static_cast<DWORD>(s.text(0).size());
        if (units > out->maxClassLen) out->maxClassLen = units;
      }
      if (rc != SQLITE_DONE) return mapError(rc);
    }
    Stmt s = c.stmt(
        "SELECT count(*), ifnull(max(nlen), 0),"
        " ifnull(max(CASE WHEN type IN (1, 2, 6, 7) THEN length(data) END), 0),"
        " ifnull(max(CASE WHEN type NOT IN (1, 2, 6, 7) THEN length(data) END), 0)"
        " FROM vals WHERE key = ?1");
    if (!s.ok()) return stmtError(c);
    int rc = s.bind(1, key).step();
    if (rc != SQLITE_ROW) return mapError(rc);
    out->values = static_cast<DWORD>(s.i64(0));
    out->maxValueNameLen = static_cast<DWORD>(s.i64(1));
    out->maxValueStoredLen = static_cast<uint64_t>(s.i64(2));
    out->maxValueOtherLen = static_cast<uint64_t>(s.i64(3));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG flush() {
  ScopedProcessFileRights rights;
  Connection& c = t_connection;
  LONG err = c.ensureOpen();
  if (err != ERROR_SUCCESS) return err;
  if (!storeWritable()) return ERROR_SUCCESS;
  // Moves the log into the database file and syncs it; a busy reader only
  // shortens how much is moved, which is still durable in the log.
  int rc = sqlite3_wal_checkpoint_v2(c.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return rc == SQLITE_OK || rc == SQLITE_BUSY ? ERROR_SUCCESS : mapError(rc);
}

LONG currentSeq(uint64_t* seq) {
  return inTransaction(false, [&](Connection& c) -> LONG {
    Stmt s = c.stmt("SELECT seq FROM meta WHERE id = 1");
    if (!s.ok()) return stmtError(c);
    int rc = s.step();
    if (rc != SQLITE_ROW) return mapError(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    *seq = static_cast<uint64_t>(s.i64(0));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG keySeqs(int64_t key, KeySeqs* out) {
  return inTransaction(false, [&](Connection& c) -> LONG {
    {
      Stmt s = c.stmt("SELECT name_seq, set_seq FROM keys WHERE id = ?1");
      if (!s.ok()) return stmtError(c);
      int rc = s.bind(1, key).step();
      if (rc == SQLITE_DONE) return static_cast<LONG>(ERROR_KEY_DELETED);
      if (rc != SQLITE_ROW) return mapError(rc);
      out->names = static_cast<uint64_t>(s.i64(0));
      out->sets = static_cast<uint64_t>(s.i64(1));
    }
    Stmt s = c.stmt(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
        " SELECT ifnull(max(name_seq), 0), ifnull(max(set_seq), 0) FROM keys WHERE id IN (SELECT id FROM sub)");
    if (!s.ok()) return stmtError(c);
    int rc = s.bind(1, key).step();
    if (rc != SQLITE_ROW) return mapError(rc);
    out->treeNames = static_cast<uint64_t>(s.i64(0));
    out->treeSets = static_cast<uint64_t>(s.i64(1));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

}  // namespace hvda::platform::registry
