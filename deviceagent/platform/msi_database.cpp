// Installer databases, views, records, summary information and package
// sessions over libmsi.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "platform/msi_internal.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace hvda::platform::msi {

namespace {

std::mutex g_handlesMutex;
std::unordered_map<MSIHANDLE, std::shared_ptr<Object>> g_handles;
MSIHANDLE g_nextHandle = 1;

struct View : Object {
  std::shared_ptr<Database> database;
  LibmsiQuery* query = nullptr;
  bool executed = false;
  std::vector<char> columnKinds;  // 'i' integer, 'v' stream, 's' text
  ~View() override {
    LibraryLock lock;
    if (query != nullptr) g_object_unref(query);
  }
};

struct Summary : Object {
  std::map<UINT, SummaryValue> values;
};

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString8 = std::unique_ptr<gchar, GFree<gchar>>;

// Streams larger than this are not read into a record.
constexpr size_t kStreamLimit = 256u << 20;

bool readStream(GInputStream* stream, std::string* bytes) {
  char buffer[16384];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof(buffer), nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      return false;
    }
    if (n == 0) return true;
    if (bytes->size() + static_cast<size_t>(n) > kStreamLimit) return false;
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

std::shared_ptr<Record> recordFrom(LibmsiRecord* source, const std::vector<char>& kinds) {
  auto record = std::make_shared<Record>();
  const guint count = libmsi_record_get_field_count(source);
  record->fields.resize(count + 1);
  for (guint i = 0; i <= count; ++i) {
    Field& field = record->fields[i];
    if (libmsi_record_is_null(source, i)) continue;
    const char kind = i >= 1 && i <= kinds.size() ? kinds[i - 1] : 's';
    if (kind == 'i') {
      field.kind = Field::Integer;
      field.integer = libmsi_record_get_int(source, i);
    } else if (kind == 'v') {
      field.kind = Field::Stream;
      if (GInputStream* stream = libmsi_record_get_stream(source, i)) {
        readStream(stream, &field.bytes);
        g_object_unref(stream);
      }
    } else {
      GString8 text(libmsi_record_get_string(source, i));
      if (text && *text) {
        field.kind = Field::String;
        field.text = wide(text.get());
      }
    }
  }
  return record;
}

LibmsiRecord* libmsiRecordFrom(Record& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  const guint count = record.fields.empty() ? 0 : static_cast<guint>(record.fields.size() - 1);
  LibmsiRecord* out = libmsi_record_new(count);
  for (guint i = 1; i <= count; ++i) {
    const Field& field = record.fields[i];
    if (field.kind == Field::Integer) {
      libmsi_record_set_int(out, i, field.integer);
    } else if (field.kind == Field::String) {
      libmsi_record_set_string(out, i, utf8(field.text).c_str());
    }
  }
  return out;
}

// The queries the layer makes of a package.
const char* const kLayerQueries[] = {
    "SELECT `Property`, `Value` FROM `Property`",
    "SELECT `Value` FROM `Property` WHERE `Property`='ProductCode'",
    "SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`",
    "SELECT `Component`, `Directory_` FROM `Component`",
    "SELECT `File`, `Component_`, `FileName`, `FileSize` FROM `File`",
    "SELECT `Feature_`, `Component_` FROM `FeatureComponents`",
    "SELECT `Cabinet` FROM `Media`",
    "SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`",
    "SELECT `Value` FROM `MsiPatchMetadata`",
    "SELECT `Value` FROM `MsiPatchMetadata` WHERE `Company`='Halvorn' AND `Property`='EP_PATCH_VER'",
    "SELECT `Value` FROM `MsiPatchMetadata` WHERE `Property` = 'DisplayName'",
    "SELECT `Name`, `Data` FROM `_Streams`",
};

// Reads every table, stream name and summary property of a database; false
// when any of it fails. Run only in the probing child.
bool readWhole(const std::string& file, unsigned flags) {
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(file.c_str(), flags | LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
  if (db == nullptr) return false;
  auto rows = [&](const std::string& sql, std::vector<std::string>* firsts) {
    LibmsiQuery* query = libmsi_query_new(db, sql.c_str(), nullptr);
    if (query == nullptr) return false;
    bool ok = libmsi_query_execute(query, nullptr, nullptr) != FALSE;
    while (ok) {
      LibmsiRecord* record = libmsi_query_fetch(query, nullptr);
      if (record == nullptr) break;
      const guint count = libmsi_record_get_field_count(record);
      for (guint i = 1; i <= count; ++i) {
        GString8 text(libmsi_record_is_null(record, i) ? nullptr : libmsi_record_get_string(record, i));
        if (i == 1 && firsts != nullptr && text) firsts->push_back(text.get());
      }
      g_object_unref(record);
    }
    libmsi_query_close(query, nullptr);
    g_object_unref(query);
    return ok;
  };
  std::vector<std::string> tables;
  bool ok = rows("SELECT `Name` FROM `_Tables`", &tables) && rows("SELECT `Name` FROM `_Streams`", nullptr);
  for (size_t i = 0; ok && i < tables.size(); ++i) {
    ok = tables[i].find('`') == std::string::npos && rows("SELECT * FROM `" + tables[i] + "`", nullptr);
    // Every column by its name too, as the queries name them.
    LibmsiQuery* all = ok ? libmsi_query_new(db, ("SELECT * FROM `" + tables[i] + "`").c_str(), nullptr) : nullptr;
    if (all == nullptr) continue;
    std::string columns;
    if (LibmsiRecord* names = libmsi_query_get_column_info(all, LIBMSI_COL_INFO_NAMES, nullptr)) {
      for (guint c = 1; c <= libmsi_record_get_field_count(names); ++c) {
        GString8 name(libmsi_record_get_string(names, c));
        if (name && std::strchr(name.get(), '`') == nullptr) {
          columns += (columns.empty() ? "`" : ", `") + std::string(name.get()) + "`";
          rows("SELECT `" + std::string(name.get()) + "` FROM `" + tables[i] + "` WHERE `" + name.get() + "` = '1'",
               nullptr);
        }
      }
      g_object_unref(names);
    }
    g_object_unref(all);
    if (!columns.empty()) ok = rows("SELECT " + columns + " FROM `" + tables[i] + "`", nullptr);
  }
  // The layer's own queries, whatever the tables claim (a missing table only fails them).
  for (const char* sql : kLayerQueries) rows(sql, nullptr);
  if (ok) {
    if (LibmsiSummaryInfo* info = libmsi_summary_info_new(db, 0, nullptr)) {
      if (GArray* properties = libmsi_summary_info_get_properties(info)) {
        for (guint i = 0; i < properties->len; ++i) {
          const auto property = static_cast<LibmsiProperty>(g_array_index(properties, int, i));
          if (libmsi_summary_info_get_property_type(info, property, nullptr) == LIBMSI_PROPERTY_TYPE_STRING) {
            libmsi_summary_info_get_string(info, property, nullptr);
          }
        }
        g_array_unref(properties);
      }
      g_object_unref(info);
    }
  }
  g_object_unref(db);
  return ok;
}

}  // namespace

bool probeInChild(const std::function<bool()>& work) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(work() ? 0 : 1);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd wait{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&wait, 1, 60000);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) kill(pid, SIGKILL);  // a file that keeps the reader busy is refused
    ::close(pidfd);
  }
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::wstring fieldText(const Field& field) {
  switch (field.kind) {
    case Field::Integer:
      return std::to_wstring(field.integer);
    case Field::String:
      return field.text;
    default:
      return std::wstring();
  }
}

}  // namespace

Database::~Database() {
  LibraryLock lock;
  if (db != nullptr) g_object_unref(db);
}

std::recursive_mutex& libraryMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::string utf8(std::wstring_view text) { return toUtf8(text); }
std::wstring wide(std::string_view text) { return fromUtf8(text); }

MSIHANDLE addHandle(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  MSIHANDLE handle = g_nextHandle++;
  if (g_nextHandle == 0) g_nextHandle = 1;
  g_handles.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<Object> findHandle(MSIHANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

UINT resultOf(GError* error, UINT fallback) {
  if (error == nullptr) return fallback;
  UINT result = fallback;
  if (error->domain == LIBMSI_RESULT_ERROR) {
    switch (error->code) {
      case LIBMSI_RESULT_ACCESS_DENIED: result = ERROR_ACCESS_DENIED; break;
      case LIBMSI_RESULT_INVALID_HANDLE: result = ERROR_INVALID_HANDLE; break;
      case LIBMSI_RESULT_NOT_ENOUGH_MEMORY:
      case LIBMSI_RESULT_OUTOFMEMORY: result = ERROR_NOT_ENOUGH_MEMORY; break;
      case LIBMSI_RESULT_INVALID_DATA: result = ERROR_INVALID_DATA; break;
      case LIBMSI_RESULT_INVALID_PARAMETER: result = ERROR_INVALID_PARAMETER; break;
      case LIBMSI_RESULT_OPEN_FAILED: result = ERROR_OPEN_FAILED; break;
      case LIBMSI_RESULT_CALL_NOT_IMPLEMENTED: result = ERROR_CALL_NOT_IMPLEMENTED; break;
      case LIBMSI_RESULT_MORE_DATA: result = ERROR_MORE_DATA; break;
      case LIBMSI_RESULT_NOT_FOUND: result = ERROR_NOT_FOUND; break;
      case LIBMSI_RESULT_UNKNOWN_PROPERTY: result = ERROR_UNKNOWN_PROPERTY; break;
      case LIBMSI_RESULT_BAD_QUERY_SYNTAX: result = ERROR_BAD_QUERY_SYNTAX; break;
      case LIBMSI_RESULT_INVALID_FIELD: result = ERROR_INVALID_FIELD; break;
      case LIBMSI_RESULT_INVALID_TABLE: result = ERROR_INVALID_TABLE; break;
      case LIBMSI_RESULT_DATATYPE_MISMATCH: result = ERROR_DATATYPE_MISMATCH; break;
      case LIBMSI_RESULT_INVALID_DATATYPE: result = ERROR_INVALID_DATATYPE; break;
      default: break;
    }
  }
  g_error_free(error);
  return result;
}

UINT copyOut(std::wstring_view value, LPWSTR buffer, DWORD* size) {
  if (size == nullptr) return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  const DWORD length = static_cast<DWORD>(value.size());
  if (buffer == nullptr) {
    *size = length;
    return ERROR_SUCCESS;
  }
  if (*size <= length) {
    if (*size > 0) {
      std::wmemcpy(buffer, value.data(), *size - 1);
      buffer[*size - 1] = L'\0';
    }
    *size = length;
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(buffer, value.data(), length);
  buffer[length] = L'\0';
  *size = length;
  return ERROR_SUCCESS;
}

UINT openDatabase(const std::string& hostFile, unsigned flags, std::shared_ptr<Database>* out) {
  // Only a regular file is handed to the reader: a pipe or device planted
  // under the name would block it or feed it without end.
  int fd = ::open(hostFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ERROR_OPEN_FAILED;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return ERROR_OPEN_FAILED;
  LibraryLock lock;
  // libmsi trusts what it reads, and a damaged table can bring it down: the
  // database is read whole by a child first and opened only when it got through.
  if (!probeInChild([&] { return readWhole(hostFile, flags); })) return ERROR_OPEN_FAILED;
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(hostFile.c_str(), flags | LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
  if (db == nullptr) {
    resultOf(error);
    return ERROR_OPEN_FAILED;
  }
  g_clear_error(&error);
  auto database = std::make_shared<Database>();
  database->db = db;
  database->path = hostFile;
  database->patch = (flags & LIBMSI_DB_FLAGS_PATCH) != 0;
  *out = std::move(database);
  return ERROR_SUCCESS;
}

UINT queryRows(Database& database, const std::string& sql, std::vector<Row>* rows) {
  LibraryLock lock;
  GError* error = nullptr;
  LibmsiQuery* query = libmsi_query_new(database.db, sql.c_str(), &error);
  if (query == nullptr) return resultOf(error, ERROR_BAD_QUERY_SYNTAX);
  UINT result = ERROR_SUCCESS;
  if (!libmsi_query_execute(query, nullptr, &error)) {
    result = resultOf(error);
  } else {
    for (;;) {
      LibmsiRecord* record = libmsi_query_fetch(query, &error);
      if (record == nullptr) {
        g_clear_error(&error);
        break;
      }
      Row row;
      const guint count = libmsi_record_get_field_count(record);
      for (guint i = 1; i <= count; ++i) {
        if (libmsi_record_is_null(record, i)) {
          row.emplace_back(std::nullopt);
        } else {
          GString8 text(libmsi_record_get_string(record, i));
          row.emplace_back(text ? std::string(text.get()) : std::string());
        }
      }
      rows->push_back(std::move(row));
      g_object_unref(record);
    }
    libmsi_query_close(query, nullptr);
  }
  g_object_unref(query);
  return result;
}

UINT readSummary(Database& database, std::map<UINT, SummaryValue>* values) {
  LibraryLock lock;
  GError* error = nullptr;
  LibmsiSummaryInfo* info = libmsi_summary_info_new(database.db, 0, &error);
  if (info == nullptr) return resultOf(error);
  GArray* properties = libmsi_summary_info_get_properties(info);
  for (guint i = 0; properties != nullptr && i < properties->len; ++i) {
    const auto property = static_cast<LibmsiProperty>(g_array_index(properties, int, i));
    SummaryValue value;
    switch (libmsi_summary_info_get_property_type(info, property, nullptr)) {
      case LIBMSI_PROPERTY_TYPE_INT:
        value.type = property == LIBMSI_PROPERTY_CODEPAGE ? VT_I2 : VT_I4;
        value.integer = libmsi_summary_info_get_int(info, property, nullptr);
        break;
      case LIBMSI_PROPERTY_TYPE_STRING:
        value.type = VT_LPSTR;
        if (const gchar* text = libmsi_summary_info_get_string(info, property, nullptr)) value.text = wide(text);
        break;
      case LIBMSI_PROPERTY_TYPE_FILETIME:
        value.type = VT_FILETIME;
        value.filetime = libmsi_summary_info_get_filetime(info, property, nullptr);
        break;
      default:
        continue;
    }
    (*values)[static_cast<UINT>(property)] = value;
  }
  if (properties != nullptr) g_array_unref(properties);
  g_object_unref(info);
  return ERROR_SUCCESS;
}

UINT loadSessionProperties(Session& session, const std::wstring& originalPath) {
  std::vector<Row> rows;
  UINT result = queryRows(*session.database, "SELECT `Property`, `Value` FROM `Property`", &rows);
  if (result != ERROR_SUCCESS) return result;
  std::lock_guard<std::mutex> lock(session.mutex);
  for (const Row& row : rows) {
    if (row.size() < 2 || !row[0]) continue;
    session.properties[wide(*row[0])] = row[1] ? wide(*row[1]) : std::wstring();
  }
  std::map<UINT, SummaryValue> summary;
  if (readSummary(*session.database, &summary) == ERROR_SUCCESS) {
    auto it = summary.find(PID_REVNUMBER);
    if (it != summary.end()) session.properties[L"PackageCode"] = it->second.text.substr(0, 38);
  }
  session.properties[L"OriginalDatabase"] = originalPath;
  session.properties[L"DATABASE"] = originalPath;
  return ERROR_SUCCESS;
}

// Templates: [n] a field, [Name] a property, [\c] the character c, [~] a
// zero character; anything else stands as it is.
std::wstring formatRecord(const Record& record, Session* session) {
  const std::vector<Field>& fields = record.fields;
  std::wstring out;
  if (fields.empty() || fields[0].kind == Field::Null) {
    for (size_t i = 1; i < fields.size(); ++i) {
      out += std::to_wstring(i) + L": " + fieldText(fields[i]) + L" ";
    }
    return out;
  }
  const std::wstring& text = fields[0].text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'[') {
      out += text[i];
      continue;
    }
    if (i + 3 < text.size() && text[i + 1] == L'\\' && text[i + 3] == L']') {
      out += text[i + 2];
      i += 3;
      continue;
    }
    const size_t close = text.find(L']', i + 1);
    if (close == std::wstring::npos) {
      out.append(text, i, std::wstring::npos);
      break;
    }
    const std::wstring inner = text.substr(i + 1, close - i - 1);
    i = close;
    if (inner == L"~") {
      out += L'\0';
    } else if (!inner.empty() && inner.find_first_not_of(L"0123456789") == std::wstring::npos) {
      const size_t n = std::wcstoul(inner.c_str(), nullptr, 10);
      if (n < fields.size()) out += fieldText(fields[n]);
    } else if (session != nullptr && !inner.empty()) {
      std::lock_guard<std::mutex> lock(session->mutex);
      auto it = session->properties.find(inner);
      if (it != session->properties.end()) out += it->second;
    } else {
      out += L"[" + inner + L"]";
    }
  }
  return out;
}

}  // namespace hvda::platform::msi

using namespace hvda::platform::msi;

namespace {

UINT openDatabaseFor(LPCWSTR path, LPCWSTR persist, MSIHANDLE* handle) {
  if (path == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  const auto mode = reinterpret_cast<uintptr_t>(persist);
  unsigned flags = 0;
  uintptr_t base = mode;
  if (mode >= MSIDBOPEN_PATCHFILE_OFFSET && mode < MSIDBOPEN_PATCHFILE_OFFSET + 5) {
    flags |= LIBMSI_DB_FLAGS_PATCH;
    base = mode - MSIDBOPEN_PATCHFILE_OFFSET;
  }
  // Only reading is offered: the agent never writes a package.
  if (base != 0) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Database> database;
  UINT result = openDatabase(hvda::platform::hostPath(path), flags, &database);
  if (result != ERROR_SUCCESS) return result;
  *handle = addHandle(database);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

UINT MsiCloseHandle(MSIHANDLE handle) {
  if (handle == 0) return ERROR_SUCCESS;
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    object = std::move(it->second);
    g_handles.erase(it);
  }
  return ERROR_SUCCESS;  // released outside the table's lock
}

UINT MsiCloseAllHandles() {
  std::unordered_map<MSIHANDLE, std::shared_ptr<Object>> all;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    all.swap(g_handles);
  }
  return static_cast<UINT>(all.size());
}

UINT MsiOpenDatabaseW(LPCWSTR path, LPCWSTR persist, MSIHANDLE* database) {
  return openDatabaseFor(path, persist, database);
}

UINT MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE* view) {
  if (query == nullptr || view == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Database> db = handleAs<Database>(database);
  if (!db) {
    if (auto session = handleAs<Session>(database)) db = session->database;
  }
  if (!db) return ERROR_INVALID_HANDLE;
  auto object = std::make_shared<View>();
  object->database = db;
  {
    LibraryLock lock;
    GError* error = nullptr;
    object->query = libmsi_query_new(db->db, utf8(query).c_str(), &error);
    if (object->query == nullptr) return resultOf(error, ERROR_BAD_QUERY_SYNTAX);
    g_clear_error(&error);
    if (LibmsiRecord* types = libmsi_query_get_column_info(object->query, LIBMSI_COL_INFO_TYPES, &error)) {
      const guint count = libmsi_record_get_field_count(types);
      for (guint i = 1; i <= count; ++i) {
        GString8 type(libmsi_record_get_string(types, i));
        const char c = type ? static_cast<char>(g_ascii_tolower(type.get()[0])) : 's';
        object->columnKinds.push_back(c == 'i' || c == 'v' ? c : 's');
      }
      g_object_unref(types);
    }
    g_clear_error(&error);
  }
  *view = addHandle(object);
  return ERROR_SUCCESS;
}

UINT MsiDatabaseCommit(MSIHANDLE database) {
  return handleAs<Database>(database) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters) {
  auto object = handleAs<View>(view);
  if (!object) return ERROR_INVALID_HANDLE;
  LibraryLock lock;
  LibmsiRecord* params = nullptr;
  if (parameters != 0) {
    auto record = handleAs<Record>(parameters);
    if (!record) return ERROR_INVALID_HANDLE;
    params = libmsiRecordFrom(*record);
  }
  if (object->executed) libmsi_query_close(object->query, nullptr);
  GError* error = nullptr;
  const gboolean ok = libmsi_query_execute(object->query, params, &error);
  if (params != nullptr) g_object_unref(params);
  if (!ok) return resultOf(error);
  g_clear_error(&error);
  object->executed = true;
  return ERROR_SUCCESS;
}

UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  auto object = handleAs<View>(view);
  if (!object) return ERROR_INVALID_HANDLE;
  std::shared_ptr<Record> fetched;
  {
    LibraryLock lock;
    if (!object->executed) return ERROR_FUNCTION_FAILED;
    GError* error = nullptr;
    LibmsiRecord* row = libmsi_query_fetch(object->query, &error);
    if (row == nullptr) {
      // The end of the rows is no record and no error.
      return error == nullptr ? ERROR_NO_MORE_ITEMS : resultOf(error);
    }
    fetched = recordFrom(row, object->columnKinds);
    g_object_unref(row);
  }
  *record = addHandle(fetched);
  return ERROR_SUCCESS;
}

UINT MsiViewClose(MSIHANDLE view) {
  auto object = handleAs<View>(view);
  if (!object) return ERROR_INVALID_HANDLE;
  LibraryLock lock;
  if (object->executed) libmsi_query_close(object->query, nullptr);
  object->executed = false;
  return ERROR_SUCCESS;
}

MSIHANDLE MsiCreateRecord(UINT fields) {
  if (fields > 65535) return 0;
  auto record = std::make_shared<Record>();
  record->fields.resize(fields + 1);
  return addHandle(record);
}

UINT MsiRecordGetFieldCount(MSIHANDLE record) {
  auto object = handleAs<Record>(record);
  if (!object) return static_cast<UINT>(-1);
  std::lock_guard<std::mutex> lock(object->mutex);
  return static_cast<UINT>(object->fields.size() - 1);
}

BOOL MsiRecordIsNull(MSIHANDLE record, UINT field) {
  auto object = handleAs<Record>(record);
  if (!object) return TRUE;
  std::lock_guard<std::mutex> lock(object->mutex);
  return field >= object->fields.size() || object->fields[field].kind == Field::Null;
}

int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
  auto object = handleAs<Record>(record);
  if (!object) return MSI_NULL_INTEGER;
  std::lock_guard<std::mutex> lock(object->mutex);
  if (field >= object->fields.size()) return MSI_NULL_INTEGER;
  const Field& f = object->fields[field];
  if (f.kind == Field::Integer) return f.integer;
  if (f.kind == Field::String) {
    // A text field that holds a whole number answers it, as the installer does.
    const std::string text = utf8(f.text);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX) {
      return static_cast<int>(value);
    }
  }
  return MSI_NULL_INTEGER;
}

UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR buffer, DWORD* size) {
  auto object = handleAs<Record>(record);
  if (!object) return ERROR_INVALID_HANDLE;
  std::wstring value;
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    if (field < object->fields.size()) {
      const Field& f = object->fields[field];
      if (f.kind == Field::Stream) return ERROR_INVALID_DATATYPE;
      value = fieldText(f);
    }
  }
  return copyOut(value, buffer, size);
}

UINT MsiRecordDataSize(MSIHANDLE record, UINT field) {
  auto object = handleAs<Record>(record);
  if (!object) return 0;
  std::lock_guard<std::mutex> lock(object->mutex);
  if (field >= object->fields.size()) return 0;
  const Field& f = object->fields[field];
  switch (f.kind) {
    case Field::Integer: return sizeof(int);
    case Field::String: return static_cast<UINT>(f.text.size());
    case Field::Stream: return static_cast<UINT>(f.bytes.size());
    default: return 0;
  }
}

UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value) {
  auto object = handleAs<Record>(record);
  if (!object) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(object->mutex);
  if (field >= object->fields.size()) return ERROR_INVALID_PARAMETER;
  Field f;
  if (value != nullptr && *value != L'\0') {
    f.kind = Field::String;
    f.text = value;
  }
  object->fields[field] = std::move(f);
  return ERROR_SUCCESS;
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
  auto object = handleAs<Record>(record);
  if (!object) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(object->mutex);
  if (field >= object->fields.size()) return ERROR_INVALID_PARAMETER;
  Field f;
  if (value != MSI_NULL_INTEGER) {
    f.kind = Field::Integer;
    f.integer = value;
  }
  object->fields[field] = std::move(f);
  return ERROR_SUCCESS;
}

UINT MsiRecordClearData(MSIHANDLE record) {
  auto object = handleAs<Record>(record);
  if (!object) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(object->mutex);
  for (Field& f : object->fields) f = Field();
  return ERROR_SUCCESS;
}

UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, LPWSTR buffer, DWORD* size) {
  auto object = handleAs<Record>(record);
  if (!object) return ERROR_INVALID_HANDLE;
  std::shared_ptr<Session> session;
  if (install != 0) {
    session = handleAs<Session>(install);
    if (!session) return ERROR_INVALID_HANDLE;
  }
  std::wstring text;
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    text = formatRecord(*object, session.get());
  }
  return copyOut(text, buffer, size);
}

UINT MsiGetSummaryInformationW(MSIHANDLE database, LPCWSTR path, UINT, MSIHANDLE* summary) {
  if (summary == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Database> db;
  if (database != 0) {
    db = handleAs<Database>(database);
    if (!db) {
      if (auto session = handleAs<Session>(database)) db = session->database;
    }
    if (!db) return ERROR_INVALID_HANDLE;
  } else {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    UINT result = openDatabase(hvda::platform::hostPath(path), 0, &db);
    if (result != ERROR_SUCCESS) {
      // A patch opens only as one.
      result = openDatabase(hvda::platform::hostPath(path), LIBMSI_DB_FLAGS_PATCH, &db);
      if (result != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
    }
  }
  auto object = std::make_shared<Summary>();
  UINT result = readSummary(*db, &object->values);
  if (result != ERROR_SUCCESS) return result;
  *summary = addHandle(object);
  return ERROR_SUCCESS;
}

UINT MsiSummaryInfoGetPropertyCount(MSIHANDLE summary, UINT* count) {
  auto object = handleAs<Summary>(summary);
  if (!object) return ERROR_INVALID_HANDLE;
  if (count != nullptr) *count = static_cast<UINT>(object->values.size());
  return ERROR_SUCCESS;
}

UINT MsiSummaryInfoGetPropertyW(MSIHANDLE summary, UINT property, UINT* type, INT* integer, FILETIME* time,
                                LPWSTR buffer, DWORD* size) {
  auto object = handleAs<Summary>(summary);
  if (!object) return ERROR_INVALID_HANDLE;
  auto it = object->values.find(property);
  if (it == object->values.end()) {
    if (type != nullptr) *type = VT_EMPTY;
    return ERROR_SUCCESS;
  }
  const SummaryValue& value = it->second;
  if (type != nullptr) *type = value.type;
  switch (value.type) {
    case VT_I2:
    case VT_I4:
      if (integer != nullptr) *integer = value.integer;
      return ERROR_SUCCESS;
    case VT_FILETIME:
      if (time != nullptr) {
        time->dwLowDateTime = static_cast<DWORD>(value.filetime & 0xFFFFFFFFu);
        time->dwHighDateTime = static_cast<DWORD>(value.filetime >> 32);
      }
      return ERROR_SUCCESS;
    default:
      return copyOut(value.text, buffer, size);
  }
}

UINT MsiOpenPackageExW(LPCWSTR path, DWORD, MSIHANDLE* install) {
  if (path == nullptr || install == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string file = hvda::platform::hostPath(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  auto session = std::make_shared<Session>();
  if (openDatabase(file, 0, &session->database) != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
  if (loadSessionProperties(*session, path) != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
  *install = addHandle(session);
  return ERROR_SUCCESS;
}

UINT MsiOpenPackageW(LPCWSTR path, MSIHANDLE* install) { return MsiOpenPackageExW(path, 0, install); }

MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install) {
  auto session = handleAs<Session>(install);
  return session ? addHandle(session->database) : 0;
}

UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, DWORD* size) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  auto session = handleAs<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  std::wstring value;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    auto it = session->properties.find(name);
    if (it != session->properties.end()) value = it->second;
  }
  return copyOut(value, buffer, size);
}

UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == L'\0') return ERROR_INVALID_PARAMETER;
  auto session = handleAs<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(session->mutex);
  if (value == nullptr || *value == L'\0') {
    session->properties.erase(name);
  } else {
    session->properties[name] = value;
  }
  return ERROR_SUCCESS;
}

}  // extern "C"
