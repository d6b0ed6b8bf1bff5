// What the installer's units share: the handle table and its objects, over
// libmsi. Not for code above the layer.
#pragma once

#include <libmsi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/msi.h"

namespace hvda::platform::msi {

struct Object {
  virtual ~Object() = default;
};

// Every call into libmsi, libgsf and libgcab holds this one lock: they are not
// safe for threads, and a database is probed in a forked child only while no
// other thread is inside them.
std::recursive_mutex& libraryMutex();
struct LibraryLock {
  LibraryLock() { libraryMutex().lock(); }
  ~LibraryLock() { libraryMutex().unlock(); }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
};

// Runs `work` in a forked child (made while the caller holds the library lock,
// so no other thread is inside the libraries): true when it returned true, false
// when it failed, crashed or ran over a minute.
bool probeInChild(const std::function<bool()>& work);

// An open libmsi database.
struct Database : Object {
  LibmsiDatabase* db = nullptr;
  std::string path;  // host path
  bool patch = false;
  ~Database() override;
};

struct Field {
  enum Kind { Null, Integer, String, Stream } kind = Null;
  int integer = 0;
  std::wstring text;
  std::string bytes;
};

struct Record : Object {
  std::mutex mutex;
  std::vector<Field> fields;  // fields[0] is the template
};

// A package opened as a session: its database and its properties.
struct Session : Object {
  std::shared_ptr<Database> database;
  std::mutex mutex;
  std::map<std::wstring, std::wstring> properties;
};

MSIHANDLE addHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> findHandle(MSIHANDLE handle);
template <class T>
std::shared_ptr<T> handleAs(MSIHANDLE handle) {
  return std::dynamic_pointer_cast<T>(findHandle(handle));
}

// The Win32 code of a libmsi error (and frees it); `fallback` when it has none.
UINT resultOf(GError* error, UINT fallback = ERROR_FUNCTION_FAILED);

// Opens a database file read-only (flags add LIBMSI_DB_FLAGS_PATCH for a patch);
// ERROR_OPEN_FAILED when it is missing, not a regular file or not a database.
UINT openDatabase(const std::string& hostFile, unsigned flags, std::shared_ptr<Database>* out);

// Runs a query and gives every row (all fields as text, null as nullopt).
using Row = std::vector<std::optional<std::string>>;
UINT queryRows(Database& database, const std::string& sql, std::vector<Row>* rows);

// The buffer protocol of every string answer.
UINT copyOut(std::wstring_view value, LPWSTR buffer, DWORD* size);

// The summary information of an open database, property id -> value.
struct SummaryValue {
  UINT type = VT_EMPTY;
  int integer = 0;
  uint64_t filetime = 0;
  std::wstring text;
};
UINT readSummary(Database& database, std::map<UINT, SummaryValue>* values);

// The properties of a package session: the Property table, then PackageCode
// (the summary's revision number) and OriginalDatabase.
UINT loadSessionProperties(Session& session, const std::wstring& originalPath);

// Formats a record's template, properties from `session` when given.
std::wstring formatRecord(const Record& record, Session* session);

// Notes the digest (SHA-256) of the bytes a signature check of `hostFile`
// accepted; a run installs that file only when its bytes still have it.
void rememberVerifiedPackage(const std::string& hostFile, const std::string& digest);

std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);

}  // namespace hvda::platform::msi
