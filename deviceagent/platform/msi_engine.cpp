// The install engine: runs of products and patches, their messages and log,
// the files from the cabinets and the machine state.
#include <fcntl.h>
#include <libgcab.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "platform/facts.h"
#include "platform/msi_internal.h"
#include "platform/msi_state.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/settings.h"

namespace hvda::platform::msi {

namespace {

// ---- process-wide switches ----------------------------------------------------

struct Switches {
  INSTALLUILEVEL level = INSTALLUILEVEL_DEFAULT;
  INSTALLUI_HANDLER_RECORD recordHandler = nullptr;
  DWORD recordFilter = 0;
  LPVOID recordContext = nullptr;
  INSTALLUI_HANDLERW textHandler = nullptr;
  DWORD textFilter = 0;
  LPVOID textContext = nullptr;
  DWORD logMode = 0;
  std::wstring logPath;
  DWORD logAttributes = 0;
};
std::mutex g_switchesMutex;
Switches g_switches;

// Packages whose signature was verified in this process: host path -> digest
// of the bytes the check read.
std::mutex g_verifiedMutex;
std::map<std::string, std::string> g_verified;

}  // namespace

void rememberVerifiedPackage(const std::string& hostFile, const std::string& digest) {
  std::lock_guard<std::mutex> lock(g_verifiedMutex);
  g_verified[hostFile] = digest;
}

namespace {

std::optional<std::string> verifiedDigest(const std::string& hostFile) {
  std::lock_guard<std::mutex> lock(g_verifiedMutex);
  auto it = g_verified.find(hostFile);
  if (it == g_verified.end()) return std::nullopt;
  return it->second;
}

const std::set<std::wstring> kAlwaysHidden = {L"UNINST_PASSWORD", L"EW_LEG_PASS"};
const wchar_t kHiddenValue[] = L"**********";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::wstring upperWide(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

std::string today() {
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buffer[16];
  strftime(buffer, sizeof(buffer), "%Y%m%d", &tm);
  return buffer;
}

std::wstring clockText() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buffer[16];
  strftime(buffer, sizeof(buffer), "%H:%M:%S", &tm);
  return wide(buffer);
}

// A name from the package that must stay one level of a path.
bool safeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// "short|long" names, "target:source" folders: the long target name.
std::string longName(const std::string& field) {
  std::string target = field.substr(0, field.find(':'));
  const size_t bar = target.find('|');
  return bar == std::string::npos ? target : target.substr(bar + 1);
}

bool ensureFolder(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent != path && !parent.empty() && !ensureFolder(parent.string())) return false;
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(path, error);
}

// The standard folders a package's Directory table starts from.
std::string standardFolder(const std::string& key) {
  if (key == "TARGETDIR" || key == "ROOTDRIVE") return machinePath("drive_c");
  if (key == "ProgramFilesFolder" || key == "ProgramFiles64Folder") return machinePath("Program Files");
  if (key == "CommonAppDataFolder") return machinePath("ProgramData");
  if (key == "WindowsFolder") return machinePath("Windows");
  if (key == "SystemFolder" || key == "System64Folder") return machinePath("Windows/System32");
  if (key == "TempFolder") return machinePath("temp");
  return std::string();
}

UINT readStreamBytes(Database& database, const std::string& name, std::string* bytes) {
  LibraryLock lock;
  GError* error = nullptr;
  LibmsiQuery* query = libmsi_query_new(database.db, "SELECT `Data` FROM `_Streams` WHERE `Name` = ?", &error);
  if (query == nullptr) return resultOf(error);
  LibmsiRecord* params = libmsi_record_new(1);
  libmsi_record_set_string(params, 1, name.c_str());
  UINT result = ERROR_FUNCTION_FAILED;
  if (libmsi_query_execute(query, params, &error)) {
    if (LibmsiRecord* row = libmsi_query_fetch(query, &error)) {
      if (GInputStream* stream = libmsi_record_get_stream(row, 1)) {
        char buffer[65536];
        result = ERROR_SUCCESS;
        for (;;) {
          const gssize n = g_input_stream_read(stream, buffer, sizeof(buffer), nullptr, nullptr);
          if (n < 0) result = ERROR_FUNCTION_FAILED;
          if (n <= 0) break;
          bytes->append(buffer, static_cast<size_t>(n));
        }
        g_object_unref(stream);
      }
      g_object_unref(row);
    }
  }
  g_clear_error(&error);
  g_object_unref(params);
  g_object_unref(query);
  return result;
}

// Every stream's name, for the cabinets a patch carries.
std::vector<std::string> streamNames(Database& database) {
  std::vector<Row> rows;
  std::vector<std::string> names;
  if (queryRows(database, "SELECT `Name` FROM `_Streams`", &rows) != ERROR_SUCCESS) return names;
  for (const Row& row : rows) {
    if (!row.empty() && row[0]) names.push_back(*row[0]);
  }
  return names;
}

// Extracts the wanted cabinet entries (by name) into `folder`, each as
// "<folder>/<index>"; false for a damaged cabinet.
bool extractCabinet(const std::string& bytes, const std::map<std::string, int>& wanted, const std::string& folder,
                    std::set<std::string>* found) {
  LibraryLock lock;
  GInputStream* input = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  GCabCabinet* cabinet = gcab_cabinet_new();
  GError* error = nullptr;
  bool ok = gcab_cabinet_load(cabinet, input, nullptr, &error) != FALSE;
  struct Context {
    const std::map<std::string, int>* wanted;
    std::set<std::string>* found;
  } context{&wanted, found};
  if (ok) {
    GFile* target = g_file_new_for_path(folder.c_str());
    auto callback = [](GCabFile* file, gpointer data) -> gboolean {
      auto* c = static_cast<Context*>(data);
      const char* name = gcab_file_get_name(file);
      auto it = name != nullptr ? c->wanted->find(name) : c->wanted->end();
      if (it == c->wanted->end()) return FALSE;
      // The entry's own name never becomes a path.
      gcab_file_set_extract_name(file, std::to_string(it->second).c_str());
      c->found->insert(it->first);
      return TRUE;
    };
    ok = gcab_cabinet_extract_simple(cabinet, target, callback, &context, nullptr, &error) != FALSE;
    g_object_unref(target);
  }
  g_clear_error(&error);
  g_object_unref(cabinet);
  g_object_unref(input);
  return ok;
}

struct PackageFile {
  std::string key;
  std::string component;
  std::string feature;
  std::string path;  // host path of the target
  std::string name;  // long name, for the messages
  int64_t size = 0;
};

// One run: the lock, the log, the messages and what it changed (for rollback).
class Run {
 public:
  Run() {
    std::lock_guard<std::mutex> lock(g_switchesMutex);
    switches_ = g_switches;
  }
  ~Run() {
    if (!staging_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(staging_, ignored);
    }
    if (!cacheToDrop_.empty()) ::unlink(cacheToDrop_.c_str());
    if (logFd_ >= 0) ::close(logFd_);
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  }

  UINT install(LPCWSTR packagePath, LPCWSTR commandLine);
  UINT configure(LPCWSTR productCode, INSTALLSTATE state, LPCWSTR commandLine);
  UINT applyPatch(LPCWSTR patchPath, LPCWSTR commandLine);

 private:
  enum class Mode { Install, Reinstall, Uninstall };

  bool lock();
  bool makeStaging();
  void removeLeftovers(const std::string& folder);
  bool begin(LPCWSTR commandLine);
  UINT end(UINT result, const std::wstring& what);
  void logLine(const std::wstring& text);
  bool message(INSTALLMESSAGE type, std::vector<Field> fields);
  bool actionStart(const std::wstring& action, const std::wstring& description);
  UINT error(int number, const std::vector<std::wstring>& params);
  std::wstring masked(const std::wstring& name, const std::wstring& value) const;
  bool property(const std::wstring& name, std::wstring* value) const;
  std::wstring prop(const std::wstring& name) const {
    std::wstring value;
    property(name, &value);
    return value;
  }

  UINT cachePackage(const std::string& source, const char* suffix, UINT missing, std::string* cached);
  UINT loadPackage(const std::string& file, unsigned flags, std::shared_ptr<Database>* database);
  void addPackageProperties(Database& database);
  UINT packageFiles(Database& database, std::vector<PackageFile>* files);
  UINT copyFiles(Database& database, const std::vector<PackageFile>& files, const std::function<bool(const PackageFile&)>& take);
  UINT placeFiles(const std::map<std::string, const PackageFile*>& byKey, const std::map<std::string, int>& index,
                  const std::string& staged);
  UINT runSequence(Database& database, Mode mode, const std::vector<PackageFile>& files, const ProductRecord* installed,
                   const std::string& cachedPackage, const std::set<std::string>& features);
  UINT finishReboot(UINT result);
  void rollback();
  UINT testResult();
  void removeProductFiles(const std::vector<InstalledFile>& files);
  UINT reapplyPatches(const std::string& product, const std::vector<PackageFile>& files);
  UINT patchFiles(Database& patch, const std::string& product);

  Switches switches_;
  int lockFd_ = -1;
  int logFd_ = -1;  // the log, opened without following a link
  std::map<std::wstring, std::wstring> properties_;      // package, then command line
  std::set<std::wstring> hidden_ = kAlwaysHidden;
  std::vector<MsiCommandLineProperty> commandLine_;
  std::string staging_;
  std::string cacheToDrop_;  // a cached copy that the run did not keep
  std::vector<std::string> created_;                       // files this run made
  std::vector<std::pair<std::string, std::string>> saved_;  // backup -> original
  bool rebootScheduled_ = false;
  bool rebootForced_ = false;
  bool cancelled_ = false;
};

bool Run::lock() {
  const std::string folder = installerFolder();
  if (folder.empty()) return false;
  lockFd_ = ::open((folder + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0 || flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;
  removeLeftovers(folder);
  return true;
}

// The run's private folder for extracted files, removed when the run ends.
bool Run::makeStaging() {
  std::string pattern = installerFolder() + "/staging-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  staging_ = pattern;
  return true;
}

// What a run killed before its end left: its staging folder and a cached
// package that no record names. Only the lock's holder may remove them.
void Run::removeLeftovers(const std::string& folder) {
  std::vector<ProductRecord> products;
  std::vector<PatchRecord> patches;
  if (!listProducts(&products) || !listPatches("", &patches)) return;
  std::set<std::string> kept;
  for (const ProductRecord& p : products) kept.insert(p.localPackage);
  for (const PatchRecord& p : patches) kept.insert(p.localPackage);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const std::string extension = entry.path().extension().string();
    if (name.rfind("staging-", 0) == 0 && entry.is_directory(error) && !entry.is_symlink(error)) {
      std::filesystem::remove_all(entry.path(), error);
    } else if ((extension == ".msi" || extension == ".msp") && kept.count(entry.path().string()) == 0) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

std::wstring Run::masked(const std::wstring& name, const std::wstring& value) const {
  return hidden_.count(name) != 0 || hidden_.count(upperWide(name)) != 0 ? kHiddenValue : value;
}

void Run::logLine(const std::wstring& text) {
  if (logFd_ < 0) return;
  const std::string line = utf8(text) + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(logFd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool Run::property(const std::wstring& name, std::wstring* value) const {
  auto it = properties_.find(name);
  if (it == properties_.end()) return false;
  *value = it->second;
  return true;
}

// A message to the handlers that take its type; false when the user cancelled.
bool Run::message(INSTALLMESSAGE type, std::vector<Field> fields) {
  const DWORD bit = 1u << (static_cast<DWORD>(type) >> 24);
  auto record = std::make_shared<Record>();
  record->fields = std::move(fields);
  int answer = 0;
  if (switches_.recordHandler != nullptr && (switches_.recordFilter & bit) != 0) {
    const MSIHANDLE handle = addHandle(record);
    answer = switches_.recordHandler(switches_.recordContext, static_cast<UINT>(type), handle);
    MsiCloseHandle(handle);
  } else if (switches_.textHandler != nullptr && (switches_.textFilter & bit) != 0) {
    const std::wstring text = formatRecord(*record, nullptr);
    answer = switches_.textHandler(switches_.textContext, static_cast<UINT>(type), text.c_str());
  }
  if (answer == IDCANCEL) {
    cancelled_ = true;
    logLine(L"MSI (s): User cancelled the installation.");
    return false;
  }
  return true;
}

bool Run::actionStart(const std::wstring& action, const std::wstring& description) {
  const std::wstring time = clockText();
  logLine(L"Action start " + time + L": " + action + L".");
  std::vector<Field> fields(4);
  fields[0] = {Field::String, 0, L"Action " + time + L": [1]. [2]", {}};
  fields[1] = {Field::String, 0, action, {}};
  if (!description.empty()) fields[2] = {Field::String, 0, description, {}};
  return message(INSTALLMESSAGE_ACTIONSTART, std::move(fields));
}

// The installer's numbered errors that this engine gives.
UINT Run::error(int number, const std::vector<std::wstring>& params) {
  static const std::map<int, std::wstring> texts = {
      {1310, L"Error writing to file: [2]. Verify that you have access to that directory."},
      {1334, L"The file '[2]' cannot be installed because the file cannot be found in cabinet file '[3]'. This could "
             L"indicate a network error, an error reading from the CD-ROM, or a problem with this package."},
      {1335, L"The cabinet file '[2]' required for this installation is corrupt and cannot be used. This could indicate "
             L"a network error, an error reading from the CD-ROM, or a problem with this package."},
      {1311, L"Source file not found: [2]. Verify that the file exists and that you can access it."},
      {2203, L"Database: [2]. Cannot open database file. System error [3]."},
      {1708, L"Installation operation failed."},
  };
  std::vector<Field> fields(params.size() + 2);
  auto it = texts.find(number);
  fields[0] = {Field::String, 0, L"Error [1]. " + (it != texts.end() ? it->second : std::wstring()), {}};
  fields[1] = {Field::Integer, number, {}, {}};
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].empty()) fields[i + 2] = {Field::String, 0, params[i], {}};
  }
  Record record;
  record.fields = fields;
  logLine(L"MSI (s): Product: " + prop(L"ProductName") + L" -- " + formatRecord(record, nullptr));
  message(INSTALLMESSAGE_ERROR, std::move(fields));
  return ERROR_INSTALL_FAILURE;
}

bool Run::begin(LPCWSTR commandLine) {
  if (!switches_.logPath.empty() && switches_.logMode != 0) {
    const std::string file = hostPath(switches_.logPath);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                      ((switches_.logAttributes & INSTALLLOGATTRIBUTES_APPEND) != 0 ? O_APPEND : O_TRUNC);
    logFd_ = ::open(file.c_str(), flags, 0600);
  }
  logLine(L"=== Verbose logging started: " + wide(today()) + L"  " + clockText() + L" ===");
  const std::wstring line = commandLine != nullptr ? commandLine : L"";
  if (!parseMsiCommandLine(line, &commandLine_)) {
    logLine(L"MSI (s): Invalid command line.");
    return false;
  }
  std::wstring shown;
  for (const MsiCommandLineProperty& p : commandLine_) {
    shown += (shown.empty() ? L"" : L" ") + p.name + L"=" + quoteMsiValue(masked(p.name, p.value));
  }
  logLine(L"MSI (s): Command Line: " + shown);
  return true;
}

UINT Run::end(UINT result, const std::wstring& what) {
  if (logFd_ >= 0) {
    for (const auto& [name, value] : properties_) logLine(L"Property(S): " + name + L" = " + masked(name, value));
    logLine(L"MSI (s): Product: " + prop(L"ProductName") + L" -- " + what + L" Status: " + std::to_wstring(result) + L".");
    logLine(L"=== Logging stopped: " + wide(today()) + L"  " + clockText() + L" ===");
  }
  std::vector<Field> fields(3);
  fields[0] = {Field::String, 0, L"Windows Installer finished. Product Name: [1]. Status: [2].", {}};
  fields[1] = {Field::String, 0, prop(L"ProductName"), {}};
  fields[2] = {Field::Integer, static_cast<int>(result), {}, {}};
  message(INSTALLMESSAGE_INFO, std::move(fields));
  return result;
}

// Reads the package once into the installer's cache; that copy is what the run
// opens, so what was checked is what gets installed.
UINT Run::cachePackage(const std::string& source, const char* suffix, UINT missing, std::string* cached) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return missing;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return missing;
  }
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
  const std::string folder = installerFolder();
  const int out = folder.empty() ? -1 : createUniqueFile(folder, "", suffix, 0600, cached);
  if (out < 0) {
    ::close(in);
    return ERROR_INSTALL_FAILURE;
  }
  cacheToDrop_ = *cached;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    EVP_DigestUpdate(digest, buffer, static_cast<size_t>(n));
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    if (!ok) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EVP_DigestFinal_ex(digest, md, &mdLength);
  EVP_MD_CTX_free(digest);
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  ::close(in);
  if (!ok) return ERROR_INSTALL_FAILURE;
  if (auto verified = verifiedDigest(source)) {
    if (*verified != std::string(reinterpret_cast<char*>(md), mdLength)) {
      logLine(L"MSI (s): The package changed after its signature was checked: " + wide(source));
      return ERROR_INSTALL_PACKAGE_INVALID;
    }
  }
  return ERROR_SUCCESS;
}

UINT Run::loadPackage(const std::string& file, unsigned flags, std::shared_ptr<Database>* database) {
  if (openDatabase(file, flags, database) != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
  return ERROR_SUCCESS;
}

void Run::addPackageProperties(Database& database) {
  Session session;
  session.database = std::shared_ptr<Database>(&database, [](Database*) {});
  loadSessionProperties(session, L"");
  properties_ = session.properties;
  for (const MsiCommandLineProperty& p : commandLine_) properties_[p.name] = p.value;
  std::wstring listed;
  if (property(L"MsiHiddenProperties", &listed)) {
    size_t from = 0;
    while (from <= listed.size()) {
      const size_t semicolon = std::min(listed.find(L';', from), listed.size());
      if (semicolon > from) hidden_.insert(listed.substr(from, semicolon - from));
      from = semicolon + 1;
    }
  }
}

// The package's files with their target paths from the Directory table.
UINT Run::packageFiles(Database& database, std::vector<PackageFile>* files) {
  std::vector<Row> directories, components, features, rows;
  if (queryRows(database, "SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`", &directories) !=
          ERROR_SUCCESS ||
      queryRows(database, "SELECT `Component`, `Directory_` FROM `Component`", &components) != ERROR_SUCCESS ||
      queryRows(database, "SELECT `File`, `Component_`, `FileName`, `FileSize` FROM `File`", &rows) != ERROR_SUCCESS) {
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  queryRows(database, "SELECT `Feature_`, `Component_` FROM `FeatureComponents`", &features);
  std::map<std::string, std::pair<std::string, std::string>> tree;  // key -> parent, default dir
  for (const Row& row : directories) {
    if (row.size() == 3 && row[0]) tree[*row[0]] = {row[1].value_or(""), row[2].value_or(".")};
  }
  std::map<std::string, std::string> resolved;
  std::function<bool(const std::string&, int)> resolve = [&](const std::string& key, int depth) -> bool {
    if (resolved.count(key) != 0) return true;
    if (depth > 64) return false;
    // A folder named on the command line is taken as the path given.
    for (const MsiCommandLineProperty& p : commandLine_) {
      if (p.name == wide(key) && !p.value.empty()) {
        resolved[key] = hostPath(p.value);
        return true;
      }
    }
    const std::string standard = standardFolder(key);
    if (!standard.empty()) {
      resolved[key] = standard;
      return true;
    }
    auto it = tree.find(key);
    if (it == tree.end() || it->second.first.empty() || it->second.first == key) return false;
    if (!resolve(it->second.first, depth + 1)) return false;
    const std::string name = longName(it->second.second);
    if (name == "." || name.empty()) {
      resolved[key] = resolved[it->second.first];
      return true;
    }
    if (!safeName(name)) return false;
    resolved[key] = resolved[it->second.first] + "/" + name;
    return true;
  };
  std::map<std::string, std::string> componentFolder, componentFeature;
  for (const Row& row : components) {
    if (row.size() == 2 && row[0] && row[1]) componentFolder[*row[0]] = *row[1];
  }
  for (const Row& row : features) {
    if (row.size() == 2 && row[0] && row[1]) componentFeature.emplace(*row[1], *row[0]);
  }
  for (const Row& row : rows) {
    if (row.size() != 4 || !row[0] || !row[1] || !row[2]) return ERROR_INSTALL_PACKAGE_INVALID;
    auto folder = componentFolder.find(*row[1]);
    const std::string name = longName(*row[2]);
    if (folder == componentFolder.end() || !safeName(name) || !resolve(folder->second, 0)) {
      return ERROR_INSTALL_PACKAGE_INVALID;
    }
    PackageFile file;
    file.key = *row[0];
    file.component = *row[1];
    file.feature = componentFeature.count(file.component) ? componentFeature[file.component] : std::string();
    file.path = resolved[folder->second] + "/" + name;
    file.name = name;
    file.size = row[3] ? std::atoll(row[3]->c_str()) : 0;
    files->push_back(file);
  }
  const std::string installDir = resolved.count("INSTALLDIR") ? resolved["INSTALLDIR"] : std::string();
  properties_[L"INSTALLDIR"] = wide(installDir);
  return ERROR_SUCCESS;
}

// Moves staged entries to their targets; what existed is kept aside until the
// run ends, so a failed or cancelled run puts it back.
UINT Run::placeFiles(const std::map<std::string, const PackageFile*>& byKey, const std::map<std::string, int>& index,
                     const std::string& staged) {
  for (const auto& [key, file] : byKey) {
    const std::string from = staged + "/" + std::to_string(index.at(key));
    std::vector<Field> data(10);
    data[0] = {Field::String, 0, L"File: [1],  Directory: [9],  Size: [6]", {}};
    data[1] = {Field::String, 0, wide(file->name), {}};
    data[6] = {Field::Integer, static_cast<int>(file->size), {}, {}};
    data[9] = {Field::String, 0, wide(std::filesystem::path(file->path).parent_path().string()), {}};
    if (!message(INSTALLMESSAGE_ACTIONDATA, std::move(data))) return ERROR_INSTALL_USEREXIT;
    const std::string folder = std::filesystem::path(file->path).parent_path().string();
    if (!ensureFolder(folder)) return error(1310, {wide(file->path)});
    struct stat st {};
    if (::lstat(file->path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return error(1310, {wide(file->path)});
      const std::string backup = staging_ + "/saved-" + std::to_string(saved_.size());
      if (::rename(file->path.c_str(), backup.c_str()) != 0) return error(1310, {wide(file->path)});
      saved_.emplace_back(backup, file->path);
    }
    ::chmod(from.c_str(), kPrivateFileMode);
    if (::rename(from.c_str(), file->path.c_str()) != 0) return error(1310, {wide(file->path)});
    created_.push_back(file->path);
    std::vector<Field> progress(3);
    progress[1] = {Field::Integer, 2, {}, {}};
    progress[2] = {Field::Integer, static_cast<int>(file->size), {}, {}};
    if (!message(INSTALLMESSAGE_PROGRESS, std::move(progress))) return ERROR_INSTALL_USEREXIT;
  }
  return ERROR_SUCCESS;
}

// Copies the files `take` selects from the package's cabinets.
UINT Run::copyFiles(Database& database, const std::vector<PackageFile>& files,
                    const std::function<bool(const PackageFile&)>& take) {
  std::map<std::string, const PackageFile*> byKey;
  std::map<std::string, int> index;
  for (const PackageFile& file : files) {
    if (!take(file)) continue;
    byKey[file.key] = &file;
    index[file.key] = static_cast<int>(index.size());
  }
  if (byKey.empty()) return ERROR_SUCCESS;
  std::vector<Row> media;
  queryRows(database, "SELECT `Cabinet` FROM `Media`", &media);
  const std::string staged = staging_ + "/cab";
  if (::mkdir(staged.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return error(1310, {wide(staged)});
  std::set<std::string> found;
  for (const Row& row : media) {
    if (row.empty() || !row[0] || row[0]->empty()) continue;
    std::string cabinet = *row[0], bytes;
    if (cabinet[0] == '#') {
      cabinet.erase(0, 1);
      if (readStreamBytes(database, cabinet, &bytes) != ERROR_SUCCESS) return error(1311, {wide(cabinet)});
    } else {
      return error(1311, {wide(cabinet)});  // packages here carry their cabinets
    }
    if (!extractCabinet(bytes, index, staged, &found)) return error(1335, {wide(cabinet)});
  }
  for (const auto& [key, file] : byKey) {
    if (found.count(key) == 0) return error(1334, {wide(key), L"product"});
  }
  return placeFiles(byKey, index, staged);
}

void Run::rollback() {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::unlink(it->c_str());
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::rename(it->first.c_str(), it->second.c_str());
  created_.clear();
  saved_.clear();
}

UINT Run::testResult() {
  std::wstring value;
  if (!property(L"HVDA_TEST_RESULT", &value) || value.empty()) return ERROR_SUCCESS;
  auto facts = factsOverride("installer");
  if (!facts || !facts->get<bool>("packageResults", false)) return ERROR_SUCCESS;
  return static_cast<UINT>(std::wcstoul(value.c_str(), nullptr, 10));
}

UINT Run::finishReboot(UINT result) {
  if (result != ERROR_SUCCESS || (!rebootScheduled_ && !rebootForced_)) return result;
  recordRebootRequest();
  const std::wstring reboot = upperWide(prop(L"REBOOT"));
  const bool reallySuppress = !reboot.empty() && reboot[0] == L'R';
  const bool suppress = !reboot.empty() && reboot[0] == L'S';
  if (reallySuppress || (suppress && !rebootForced_)) {
    logLine(L"MSI (s): A restart is required to complete the installation; it was suppressed.");
    return ERROR_SUCCESS_REBOOT_REQUIRED;
  }
  logLine(L"MSI (s): The installer has initiated a restart.");
  return ERROR_SUCCESS_REBOOT_INITIATED;
}

void Run::removeProductFiles(const std::vector<InstalledFile>& files) {
  std::set<std::string> folders;
  for (const InstalledFile& file : files) {
    ::unlink(file.path.c_str());
    folders.insert(std::filesystem::path(file.path).parent_path().string());
  }
  // Empty folders go too, deepest first, up to the standard folders.
  const std::set<std::string> keep = {machinePath("drive_c"), machinePath("Program Files"), machinePath("ProgramData"),
                                      machinePath("Windows"), machinePath("Windows/System32"), machineRoot()};
  for (std::string folder : folders) {
    while (keep.count(folder) == 0 && folder.size() > machineRoot().size() && ::rmdir(folder.c_str()) == 0) {
      folder = std::filesystem::path(folder).parent_path().string();
    }
  }
}

// Files of applied patches replace the product's again after a reinstall.
UINT Run::reapplyPatches(const std::string& product, const std::vector<PackageFile>&) {
  std::vector<PatchRecord> patches;
  listPatches(product, &patches);
  for (const PatchRecord& patch : patches) {
    std::shared_ptr<Database> database;
    if (openDatabase(patch.localPackage, LIBMSI_DB_FLAGS_PATCH, &database) != ERROR_SUCCESS) continue;
    const UINT result = patchFiles(*database, product);
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

// A patch's cabinets (any stream that is one) replace the product's files of
// the same keys.
UINT Run::patchFiles(Database& patch, const std::string& product) {
  std::vector<InstalledFile> installed;
  loadFiles(product, &installed);
  std::vector<PackageFile> files;
  for (const InstalledFile& f : installed) {
    PackageFile file;
    file.key = f.key;
    file.component = f.component;
    file.path = f.path;
    file.name = std::filesystem::path(f.path).filename().string();
    files.push_back(file);
  }
  std::map<std::string, int> index;
  std::map<std::string, const PackageFile*> byKey;
  for (const PackageFile& file : files) {
    index[file.key] = static_cast<int>(index.size());
    byKey[file.key] = &file;
  }
  for (const std::string& name : streamNames(patch)) {
    std::string bytes;
    if (readStreamBytes(patch, name, &bytes) != ERROR_SUCCESS || bytes.compare(0, 4, "MSCF") != 0) continue;
    const std::string staged = staging_ + "/patch-" + std::to_string(created_.size());
    if (::mkdir(staged.c_str(), kPrivateFolderMode) != 0) return error(1310, {wide(staged)});
    std::set<std::string> found;
    if (!extractCabinet(bytes, index, staged, &found)) return error(1335, {wide(name)});
    std::map<std::string, const PackageFile*> replaced;
    for (const std::string& key : found) replaced[key] = byKey[key];
    const UINT result = placeFiles(replaced, index, staged);
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

const std::map<std::wstring, std::wstring> kDescriptions = {
    {L"CostInitialize", L"Computing space requirements"}, {L"InstallValidate", L"Validating install"},
    {L"InstallFiles", L"Copying new files"},              {L"RemoveFiles", L"Removing files"},
    {L"RegisterProduct", L"Registering product"},         {L"PublishProduct", L"Publishing product information"},
    {L"PatchFiles", L"Patching files"},                   {L"InstallFinalize", L""},
};

// The package's execute sequence in order; the standard one when it has none.
std::vector<std::wstring> executeSequence(Database& database) {
  std::vector<Row> rows;
  std::vector<std::pair<int, std::wstring>> ordered;
  if (queryRows(database, "SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`", &rows) == ERROR_SUCCESS) {
    for (const Row& row : rows) {
      if (row.size() == 2 && row[0] && row[1] && std::atoi(row[1]->c_str()) > 0) {
        ordered.emplace_back(std::atoi(row[1]->c_str()), wide(*row[0]));
      }
    }
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::wstring> actions;
  for (const auto& entry : ordered) actions.push_back(entry.second);
  if (actions.empty()) {
    actions = {L"CostInitialize", L"InstallValidate", L"InstallInitialize", L"RemoveFiles", L"InstallFiles",
               L"RegisterProduct", L"PublishProduct", L"InstallFinalize"};
  }
  return actions;
}

UINT Run::runSequence(Database& database, Mode mode, const std::vector<PackageFile>& files,
                      const ProductRecord* installed, const std::string& cachedPackage,
                      const std::set<std::string>& features) {
  const std::wstring reinstallMode = prop(L"REINSTALLMODE");
  const bool always = reinstallMode.find(L'a') != std::wstring::npos;
  std::vector<PackageFile> kept;  // the product's files after the run
  for (const std::wstring& action : executeSequence(database)) {
    auto description = kDescriptions.find(action);
    if (!actionStart(action, description != kDescriptions.end() ? description->second : L"")) {
      return ERROR_INSTALL_USEREXIT;
    }
    UINT result = ERROR_SUCCESS;
    if (action == L"InstallFiles" && mode != Mode::Uninstall) {
      result = copyFiles(database, files, [&](const PackageFile& file) {
        const bool selected = mode == Mode::Install || features.count("ALL") != 0 || features.count(file.feature) != 0;
        if (!selected) return false;
        struct stat st {};
        return mode == Mode::Install || always || ::lstat(file.path.c_str(), &st) != 0;
      });
      if (result == ERROR_SUCCESS && mode == Mode::Reinstall && installed != nullptr) {
        result = reapplyPatches(installed->code, files);
      }
    } else if (action == L"ScheduleReboot") {
      rebootScheduled_ = true;
    } else if (action == L"ForceReboot") {
      rebootForced_ = true;
    } else if (action == L"InstallFinalize") {
      result = testResult();
      if (result != ERROR_SUCCESS) {
        logLine(L"MSI (s): The package's test result stands: " + std::to_wstring(result));
        return result;
      }
      if (mode == Mode::Uninstall) {
        std::vector<PatchRecord> patches;
        std::vector<InstalledFile> productFiles;
        listPatches(installed->code, &patches);
        loadFiles(installed->code, &productFiles);
        if (!removeProduct(installed->code)) return error(1708, {});
        removeProductFiles(productFiles);
        for (const PatchRecord& patch : patches) ::unlink(patch.localPackage.c_str());
        ::unlink(installed->localPackage.c_str());
      } else {
        ProductRecord product;
        product.code = canonicalCode(utf8(prop(L"ProductCode")));
        product.packageCode = canonicalCode(utf8(prop(L"PackageCode")));
        product.name = utf8(prop(L"ProductName"));
        product.version = utf8(prop(L"ProductVersion"));
        product.manufacturer = utf8(prop(L"Manufacturer"));
        product.language = utf8(prop(L"ProductLanguage"));
        product.upgradeCode = utf8(prop(L"UpgradeCode"));
        product.localPackage = cachedPackage;
        product.installDate = installed != nullptr ? installed->installDate : today();
        product.installLocation = utf8(prop(L"INSTALLDIR"));
        std::vector<InstalledFile> record;
        for (const PackageFile& file : files) record.push_back({file.key, file.component, file.path});
        if (!saveProduct(product, record)) return error(1708, {});
        if (installed != nullptr && installed->localPackage != cachedPackage) {
          ::unlink(installed->localPackage.c_str());
        }
        if (cachedPackage == cacheToDrop_) cacheToDrop_.clear();  // kept as the product's package
      }
      // Committed: nothing of this run is rolled back any more.
      created_.clear();
      saved_.clear();
    }
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

std::set<std::string> featureList(const std::wstring& text) {
  std::set<std::string> features;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t comma = std::min(text.find(L',', from), text.size());
    if (comma > from) {
      std::string name = utf8(text.substr(from, comma - from));
      features.insert(upper(name) == "ALL" ? "ALL" : name);
    }
    from = comma + 1;
  }
  return features;
}

UINT Run::install(LPCWSTR packagePath, LPCWSTR commandLine) {
  if (packagePath == nullptr || *packagePath == L'\0') return ERROR_INVALID_PARAMETER;
  if (!lock()) return ERROR_INSTALL_ALREADY_RUNNING;
  if (!begin(commandLine)) return end(ERROR_INVALID_COMMAND_LINE, L"Installation failed.");
  std::string cached;
  UINT result = cachePackage(hostPath(packagePath), ".msi", ERROR_INSTALL_PACKAGE_OPEN_FAILED, &cached);
  if (result != ERROR_SUCCESS) return end(result, L"Installation failed.");
  std::shared_ptr<Database> database;
  if ((result = loadPackage(cached, 0, &database)) != ERROR_SUCCESS) return end(result, L"Installation failed.");
  addPackageProperties(*database);
  properties_[L"OriginalDatabase"] = packagePath;
  const std::string code = canonicalCode(utf8(prop(L"ProductCode")));
  if (code.empty()) return end(ERROR_INSTALL_PACKAGE_INVALID, L"Installation failed.");
  ProductRecord installed;
  const bool isInstalled = loadProduct(code, &installed);
  Mode mode = Mode::Install;
  std::set<std::string> features;
  std::string keptPackage = cached;
  if (isInstalled) {
    properties_[L"Installed"] = L"1";
    const bool samePackage = installed.packageCode == canonicalCode(utf8(prop(L"PackageCode")));
    const bool recache = prop(L"REINSTALLMODE").find(L'v') != std::wstring::npos;
    if (!samePackage && !recache) {
      logLine(L"MSI (s): Another version of this product is already installed.");
      return end(ERROR_PRODUCT_VERSION, L"Installation failed.");
    }
    if (upperWide(prop(L"REMOVE")) == L"ALL") {
      mode = Mode::Uninstall;
    } else {
      mode = Mode::Reinstall;
      features = featureList(prop(L"REINSTALL"));
      if (features.empty()) features.insert("ALL");
    }
    if (samePackage && !recache) keptPackage = installed.localPackage;
  } else if (upperWide(prop(L"REMOVE")) == L"ALL") {
    logLine(L"MSI (s): Nothing to remove: the product is not installed.");
    return end(ERROR_UNKNOWN_PRODUCT, L"Removal failed.");
  }
  if (!makeStaging()) return end(ERROR_INSTALL_FAILURE, L"Installation failed.");
  std::vector<PackageFile> files;
  if ((result = packageFiles(*database, &files)) != ERROR_SUCCESS) return end(result, L"Installation failed.");
  result = runSequence(*database, mode, files, isInstalled ? &installed : nullptr, keptPackage, features);
  if (result != ERROR_SUCCESS) rollback();
  result = finishReboot(result);
  return end(result, mode == Mode::Uninstall ? L"Removal completed." : L"Installation completed.");
}

UINT Run::configure(LPCWSTR productCode, INSTALLSTATE state, LPCWSTR commandLine) {
  if (productCode == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string code = canonicalCode(utf8(productCode));
  if (code.empty()) return ERROR_INVALID_PARAMETER;
  if (!lock()) return ERROR_INSTALL_ALREADY_RUNNING;
  if (!begin(commandLine)) return end(ERROR_INVALID_COMMAND_LINE, L"Configuration failed.");
  ProductRecord installed;
  if (!loadProduct(code, &installed)) {
    logLine(L"MSI (s): Unknown product " + wide(code) + L".");
    return end(ERROR_UNKNOWN_PRODUCT, L"Configuration failed.");
  }
  std::shared_ptr<Database> database;
  UINT result = loadPackage(installed.localPackage, 0, &database);
  if (result != ERROR_SUCCESS) return end(ERROR_INSTALL_SOURCE_ABSENT, L"Configuration failed.");
  addPackageProperties(*database);
  properties_[L"Installed"] = L"1";
  if (state == INSTALLSTATE_ABSENT) properties_[L"REMOVE"] = L"ALL";
  Mode mode = upperWide(prop(L"REMOVE")) == L"ALL" ? Mode::Uninstall : Mode::Reinstall;
  std::set<std::string> features = featureList(prop(L"REINSTALL"));
  // Without a REINSTALL list, a reconfiguration puts back what is missing.
  if (features.empty()) features.insert("ALL");
  if (!makeStaging()) return end(ERROR_INSTALL_FAILURE, L"Configuration failed.");
  std::vector<PackageFile> files;
  if ((result = packageFiles(*database, &files)) != ERROR_SUCCESS) return end(result, L"Configuration failed.");
  result = runSequence(*database, mode, files, &installed, installed.localPackage, features);
  if (result != ERROR_SUCCESS) rollback();
  result = finishReboot(result);
  return end(result, mode == Mode::Uninstall ? L"Removal completed." : L"Configuration completed.");
}

UINT Run::applyPatch(LPCWSTR patchPath, LPCWSTR commandLine) {
  if (patchPath == nullptr || *patchPath == L'\0') return ERROR_INVALID_PARAMETER;
  if (!lock()) return ERROR_INSTALL_ALREADY_RUNNING;
  if (!begin(commandLine)) return end(ERROR_INVALID_COMMAND_LINE, L"Patch failed.");
  std::string cached;
  UINT result = cachePackage(hostPath(patchPath), ".msp", ERROR_PATCH_PACKAGE_OPEN_FAILED, &cached);
  if (result != ERROR_SUCCESS) {
    return end(result == ERROR_INSTALL_PACKAGE_INVALID ? ERROR_PATCH_PACKAGE_INVALID : result, L"Patch failed.");
  }
  std::shared_ptr<Database> patch;
  if (openDatabase(cached, LIBMSI_DB_FLAGS_PATCH, &patch) != ERROR_SUCCESS) {
    return end(ERROR_PATCH_PACKAGE_INVALID, L"Patch failed.");
  }
  std::map<UINT, SummaryValue> summary;
  readSummary(*patch, &summary);
  const std::string patchCode = canonicalCode(utf8(summary[PID_REVNUMBER].text.substr(0, 38)));
  if (patchCode.empty()) return end(ERROR_PATCH_PACKAGE_INVALID, L"Patch failed.");
  // The first installed product the patch names is its target.
  ProductRecord target;
  bool found = false;
  const std::wstring targets = summary[PID_TEMPLATE].text;
  size_t from = 0;
  while (!found && from <= targets.size()) {
    const size_t semicolon = std::min(targets.find(L';', from), targets.size());
    const std::string code = canonicalCode(utf8(targets.substr(from, semicolon - from)));
    found = !code.empty() && loadProduct(code, &target);
    from = semicolon + 1;
  }
  if (!found) {
    logLine(L"MSI (s): No installed product is a target of patch " + wide(patchCode) + L".");
    return end(ERROR_PATCH_TARGET_NOT_FOUND, L"Patch failed.");
  }
  std::shared_ptr<Database> product;
  if (loadPackage(target.localPackage, 0, &product) != ERROR_SUCCESS) {
    return end(ERROR_INSTALL_SOURCE_ABSENT, L"Patch failed.");
  }
  addPackageProperties(*product);
  properties_[L"Installed"] = L"1";
  properties_[L"PATCH"] = patchPath;
  std::vector<PatchRecord> applied;
  listPatches(target.code, &applied);
  if (std::any_of(applied.begin(), applied.end(), [&](const PatchRecord& p) { return p.code == patchCode; })) {
    logLine(L"MSI (s): Patch " + wide(patchCode) + L" is already applied.");
    return end(ERROR_SUCCESS, L"Patch completed.");
  }
  if (!makeStaging()) return end(ERROR_INSTALL_FAILURE, L"Patch failed.");
  for (const wchar_t* action : {L"CostInitialize", L"InstallValidate", L"InstallInitialize", L"PatchFiles"}) {
    if (!actionStart(action, kDescriptions.count(action) ? kDescriptions.at(action) : L"")) {
      return end(ERROR_INSTALL_USEREXIT, L"Patch failed.");
    }
  }
  result = patchFiles(*patch, target.code);
  if (result == ERROR_SUCCESS && !actionStart(L"PublishProduct", kDescriptions.at(L"PublishProduct"))) {
    result = ERROR_INSTALL_USEREXIT;
  }
  if (result == ERROR_SUCCESS && !actionStart(L"InstallFinalize", L"")) result = ERROR_INSTALL_USEREXIT;
  if (result == ERROR_SUCCESS) {
    std::vector<Row> rows;
    queryRows(*patch, "SELECT `Value` FROM `MsiPatchMetadata` WHERE `Property` = 'DisplayName'", &rows);
    PatchRecord record{patchCode, target.code, cached, rows.empty() || !rows[0][0] ? "" : *rows[0][0], today()};
    if (!savePatch(record)) {
      result = error(1708, {});
    } else {
      cacheToDrop_.clear();
      created_.clear();
      saved_.clear();
    }
  }
  if (result != ERROR_SUCCESS) rollback();
  return end(finishReboot(result), L"Patch completed.");
}

}  // namespace

}  // namespace hvda::platform::msi

using namespace hvda::platform::msi;

extern "C" {

INSTALLUILEVEL MsiSetInternalUI(INSTALLUILEVEL level, HWND*) {
  std::lock_guard<std::mutex> lock(g_switchesMutex);
  const INSTALLUILEVEL previous = g_switches.level;
  if (level != INSTALLUILEVEL_NOCHANGE) g_switches.level = level;
  return previous;
}

INSTALLUI_HANDLERW MsiSetExternalUIW(INSTALLUI_HANDLERW handler, DWORD filter, LPVOID context) {
  std::lock_guard<std::mutex> lock(g_switchesMutex);
  const INSTALLUI_HANDLERW previous = g_switches.textHandler;
  g_switches.textHandler = handler;
  g_switches.textFilter = filter;
  g_switches.textContext = context;
  return previous;
}

UINT MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD handler, DWORD filter, LPVOID context,
                            INSTALLUI_HANDLER_RECORD* previous) {
  std::lock_guard<std::mutex> lock(g_switchesMutex);
  if (previous != nullptr) *previous = g_switches.recordHandler;
  g_switches.recordHandler = handler;
  g_switches.recordFilter = filter;
  g_switches.recordContext = context;
  return ERROR_SUCCESS;
}

UINT MsiEnableLogW(DWORD logMode, LPCWSTR logFile, DWORD attributes) {
  std::lock_guard<std::mutex> lock(g_switchesMutex);
  if (logFile == nullptr || *logFile == L'\0' || logMode == 0) {
    g_switches.logPath.clear();
    g_switches.logMode = 0;
    return ERROR_SUCCESS;
  }
  // The log's folder must exist, as the installer asks; a drive's root always
  // does on Windows, so it is made here when missing (the fallback log is
  // "c:\GRD_msi_log.txt").
  const std::string host = hvda::platform::hostPath(logFile);
  const std::string folder = std::filesystem::path(host).parent_path().string();
  std::error_code error;
  const std::filesystem::path folderPath(folder);
  if (folderPath.parent_path() == std::filesystem::path(hvda::platform::machineRoot()) &&
      folderPath.filename().string().rfind("drive_", 0) == 0) {
    ensureFolder(folder);
  }
  if (!std::filesystem::is_directory(folder, error)) return ERROR_INVALID_PARAMETER;
  g_switches.logPath = logFile;
  g_switches.logMode = logMode;
  g_switches.logAttributes = attributes;
  return ERROR_SUCCESS;
}

UINT MsiInstallProductW(LPCWSTR packagePath, LPCWSTR commandLine) {
  Run run;
  return run.install(packagePath, commandLine);
}

UINT MsiConfigureProductExW(LPCWSTR productCode, int, INSTALLSTATE installState, LPCWSTR commandLine) {
  Run run;
  return run.configure(productCode, installState, commandLine);
}

UINT MsiApplyPatchW(LPCWSTR patchPackage, LPCWSTR, INSTALLTYPE, LPCWSTR commandLine) {
  Run run;
  return run.applyPatch(patchPackage, commandLine);
}

}  // extern "C"
