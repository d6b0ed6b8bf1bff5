/*
 * Keeps product, product file, patch and restart records in a SQLite database inside the private
 * installer folder. Each public record call makes its own connection through open(), which also
 * creates missing tables, then prepares statements, binds text and steps them; the unique_ptr
 * wrappers release both on every path. Writes that touch several tables run in one BEGIN IMMEDIATE
 * transaction, while single-statement writes rely on SQLite's implicit one. No records are held in
 * memory between calls, so callers meet only in the database file and its locks.
 */
#include "platform/msi_state.h"

#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <memory>

#include "platform/msi.h"
#include "platform/private_files.h"
#include "platform/settings.h"

namespace hvda::platform::msi {

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// Statements must be finalized before their connection closes, because sqlite3_close refuses while
// any remain. The functions below therefore declare the Connection first, so that it is destroyed
// last.
struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// open() runs this script each time. An existing table keeps the columns it has, so a column added
// here does not reach databases that already hold the table.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS products(code TEXT PRIMARY KEY, package_code TEXT, name TEXT, version TEXT,"
    " manufacturer TEXT, language TEXT, upgrade_code TEXT, local_package TEXT, install_date TEXT,"
    " install_location TEXT);"
    "CREATE TABLE IF NOT EXISTS product_files(product TEXT, file_key TEXT, component TEXT, path TEXT,"
    " PRIMARY KEY(product, file_key));"
    "CREATE TABLE IF NOT EXISTS patches(code TEXT, product TEXT, local_package TEXT, display_name TEXT,"
    " install_date TEXT, PRIMARY KEY(code, product));"
    "CREATE TABLE IF NOT EXISTS machine(name TEXT PRIMARY KEY, value TEXT);";

Connection open() {
  const std::string folder = installerFolder();
  if (folder.empty()) return nullptr;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((folder + "/state.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // A failed open can still hand back a handle that has to be closed; closing null does nothing.
    sqlite3_close(raw);
    return nullptr;
  }
  Connection db(raw);
  // Set before the first statement, so that the schema script too retries on another connection's
  // lock, for up to 10 seconds.
  sqlite3_busy_timeout(raw, 10000);
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return db;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

void bind(sqlite3_stmt* s, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of bootId() may
  // be gone before the statement is stepped.
  sqlite3_bind_text(s, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column(sqlite3_stmt* s, int index) {
  const unsigned char* text = sqlite3_column_text(s, index);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// Reads by position: the indexes follow the column order in kProductColumns, so the two have to
// change together.
ProductRecord productFrom(sqlite3_stmt* s) {
  ProductRecord p;
  p.code = column(s, 0);
  p.packageCode = column(s, 1);
  p.name = column(s, 2);
  p.version = column(s, 3);
  p.manufacturer = column(s, 4);
  p.language = column(s, 5);
  p.upgradeCode = column(s, 6);
  p.localPackage = column(s, 7);
  p.installDate = column(s, 8);
  p.installLocation = column(s, 9);
  return p;
}

const char kProductColumns[] =
    "SELECT code, package_code, name, version, manufacturer, language, upgrade_code, local_package, install_date,"
    " install_location FROM products";

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

}  // namespace

std::string canonicalCode(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::string();
  std::string out = text;
  for (size_t i = 1; i < 37; ++i) {
    // With the brace at 0, eight digits fill 1 to 8 and the first dash is at 9; groups of four put
    // the others at 14, 19 and 24. The last twelve digits end at 36, before the closing brace at
    // 37.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? out[i] != '-' : !std::isxdigit(static_cast<unsigned char>(out[i]))) return std::string();
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool loadProduct(const std::string& code, ProductRecord* product) {
  Connection db = open();
  if (!db) return false;
  Statement s = prepare(db.get(), (std::string(kProductColumns) + " WHERE code = ?").c_str());
  if (!s) return false;
  bind(s.get(), 1, code);
  // An unknown code ends here too, with *product untouched. The comparison is case-sensitive, so a
  // lower-case code does not find a record stored in canonical form.
  if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
  *product = productFrom(s.get());
  return true;
}

bool listProducts(std::vector<ProductRecord>* products) {
  Connection db = open();
  if (!db) return false;
  // INSERT OR REPLACE deletes the old row and adds a new one, so a product that is saved again
  // moves to the end of this order.
  Statement s = prepare(db.get(), (std::string(kProductColumns) + " ORDER BY rowid").c_str());
  if (!s) return false;
  products->clear();
  while (sqlite3_step(s.get()) == SQLITE_ROW) products->push_back(productFrom(s.get()));
  return true;
}

bool loadFiles(const std::string& product, std::vector<InstalledFile>* files) {
  Connection db = open();
  if (!db) return false;
  Statement s = prepare(db.get(), "SELECT file_key, component, path FROM product_files WHERE product = ? ORDER BY rowid");
  if (!s) return false;
  bind(s.get(), 1, product);
  files->clear();
  while (sqlite3_step(s.get()) == SQLITE_ROW) files->push_back({column(s.get(), 0), column(s.get(), 1), column(s.get(), 2)});
  return true;
}

bool listPatches(const std::string& product, std::vector<PatchRecord>* patches) {
  Connection db = open();
  if (!db) return false;
  // ?1 appears twice but is one parameter, so a single bind fills both places.
  Statement s = prepare(db.get(),
                        "SELECT code, product, local_package, display_name, install_date FROM patches"
                        " WHERE ?1 = '' OR product = ?1 ORDER BY rowid");
  if (!s) return false;
  bind(s.get(), 1, product);
  patches->clear();
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    patches->push_back(
        {column(s.get(), 0), column(s.get(), 1), column(s.get(), 2), column(s.get(), 3), column(s.get(), 4)});
  }
  return true;
}

bool saveProduct(const ProductRecord& p, const std::vector<InstalledFile>& files) {
  Connection db = open();
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the changes.
  if (!db || !exec(db.get(), "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  {
    // REPLACE only overwrites rows with the same key, so without this delete a file missing from
    // the new list would stay recorded.
    Statement remove = prepare(db.get(), "DELETE FROM product_files WHERE product = ?");
    Statement insert = prepare(db.get(),
                               "INSERT OR REPLACE INTO products(code, package_code, name, version, manufacturer,"
                               " language, upgrade_code, local_package, install_date, install_location)"
                               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement file = prepare(db.get(), "INSERT OR REPLACE INTO product_files(product, file_key, component, path) VALUES (?, ?, ?, ?)");
    ok = remove && insert && file;
    if (ok) {
      bind(remove.get(), 1, p.code);
      ok = sqlite3_step(remove.get()) == SQLITE_DONE;
    }
    if (ok) {
      const std::string* values[] = {&p.code,        &p.packageCode,  &p.name,     &p.version,
                                     &p.manufacturer, &p.language,    &p.upgradeCode, &p.localPackage,
                                     &p.installDate, &p.installLocation};
      // Parameters count from 1, the array from 0. The array must keep the order of the INSERT's
      // column list.
      for (int i = 0; i < 10; ++i) bind(insert.get(), i + 1, *values[i]);
      ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    }
    for (size_t i = 0; ok && i < files.size(); ++i) {
      // A stepped statement must be reset before it can take new values. If a key occurs twice in
      // files, the later entry wins.
      sqlite3_reset(file.get());
      bind(file.get(), 1, p.code);
      bind(file.get(), 2, files[i].key);
      bind(file.get(), 3, files[i].component);
      bind(file.get(), 4, files[i].path);
      ok = sqlite3_step(file.get()) == SQLITE_DONE;
    }
  }
  if (!ok) {
    exec(db.get(), "ROLLBACK");
    return false;
  }
  // If COMMIT fails, closing the connection rolls back whatever is still open.
  return exec(db.get(), "COMMIT");
}

bool removeProduct(const std::string& code) {
  Connection db = open();
  if (!db || !exec(db.get(), "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (const char* sql : {"DELETE FROM product_files WHERE product = ?", "DELETE FROM patches WHERE product = ?",
                          "DELETE FROM products WHERE code = ?"}) {
    Statement s = prepare(db.get(), sql);
    if (!s) {
      ok = false;
      break;
    }
    bind(s.get(), 1, code);
    // Deleting no rows also ends in SQLITE_DONE, so removing an unknown product succeeds.
    ok = ok && sqlite3_step(s.get()) == SQLITE_DONE;
  }
  if (!ok) {
    exec(db.get(), "ROLLBACK");
    return false;
  }
  return exec(db.get(), "COMMIT");
}

bool savePatch(const PatchRecord& patch) {
  Connection db = open();
  if (!db) return false;
  // The key is code plus product: one patch on two products makes two rows, and saving the same
  // pair again replaces its row.
  Statement s = prepare(db.get(),
                        "INSERT OR REPLACE INTO patches(code, product, local_package, display_name, install_date)"
                        " VALUES (?, ?, ?, ?, ?)");
  if (!s) return false;
  bind(s.get(), 1, patch.code);
  bind(s.get(), 2, patch.product);
  bind(s.get(), 3, patch.localPackage);
  bind(s.get(), 4, patch.displayName);
  bind(s.get(), 5, patch.installDate);
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

bool recordRebootRequest() {
  Connection db = open();
  if (!db) return false;
  // The kernel draws a new boot id at each start, so after a restart the stored value no longer
  // matches in rebootRequestPending() and the request lapses without being deleted.
  Statement s = prepare(db.get(), "INSERT OR REPLACE INTO machine(name, value) VALUES ('RebootRequestedInBoot', ?)");
  if (!s) return false;
  bind(s.get(), 1, bootId());
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

bool rebootRequestPending() {
  Connection db = open();
  if (!db) return false;
  Statement s = prepare(db.get(), "SELECT value FROM machine WHERE name = 'RebootRequestedInBoot'");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return false;
  return column(s.get(), 0) == bootId();
}

}  // namespace hvda::platform::msi

namespace hvda::platform {

std::string installerFolder() {
  const std::string folder = machinePath("Installer");
  // The empty string tells open() that the folder cannot be used, and the record calls then return
  // false.
  return checkPrivateFolder(folder, true) == ERROR_SUCCESS ? folder : std::string();
}

bool installerRebootPending() { return msi::rebootRequestPending(); }

}  // namespace hvda::platform
