// The registry database: keys and values in SQLite, one transaction per call.
// Internal to the layer; the Reg* calls in registry.cpp sit on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base.h"
#include "platform/registry_generation.h"

namespace hvda::platform::registry {

// The two stored roots; HKCU and HKCR are paths below them.
constexpr int64_t kMachineRoot = 1;  // HKEY_LOCAL_MACHINE
constexpr int64_t kUsersRoot = 2;    // HKEY_USERS

// Upper-cases a name the way names are compared.
std::wstring upcaseName(std::wstring_view name);

// Whether this process may write the database (decided when its first
// connection opens: write permission on the database file and its folder).
bool storeWritable();

struct SubkeyEntry {
  std::wstring name;
  std::wstring className;
  uint64_t written = 0;  // FILETIME ticks
};

struct ValueEntry {
  std::wstring name;
  DWORD type = 0;
  std::string bytes;  // as stored
};

struct KeyInfo {
  std::wstring className;
  DWORD subkeys = 0;
  DWORD maxSubkeyLen = 0;    // UTF-16 units
  DWORD maxClassLen = 0;     // UTF-16 units
  DWORD values = 0;
  DWORD maxValueNameLen = 0;  // UTF-16 units
  uint64_t maxValueStoredLen = 0;  // largest stored size of a string type
  uint64_t maxValueOtherLen = 0;   // largest stored size of any other type
  uint64_t written = 0;
};

// Change counters of one key, compared with a sequence taken when a watch was armed.
struct KeySeqs {
  uint64_t names = 0;      // a direct subkey was created or deleted
  uint64_t sets = 0;       // a value of the key was set or deleted
  uint64_t treeNames = 0;  // ... of the key or any key below it
  uint64_t treeSets = 0;
};

// What an open key keeps between the calls of an enumeration by index, so that
// each call costs the same whatever its index: the entries of one key in order,
// as they were at one value of the key's change counter, which a call checks
// unless the machine-wide counter shows that nothing was written since the last check.
struct EnumCursor {
  std::mutex mutex;
  int64_t valuesOf = 0;  // 0: nothing kept
  uint64_t valuesSeq = 0;
  uint64_t valuesGeneration = kNoGeneration;  // when the key was last seen at valuesSeq
  bool valuesHaveData = false;  // false: too large to keep, read per call
  std::vector<int64_t> valueIds;
  std::vector<ValueEntry> values;
  int64_t subkeysOf = 0;
  uint64_t subkeysSeq = 0;
  uint64_t subkeysGeneration = kNoGeneration;
  std::vector<int64_t> subkeyIds;
  std::vector<SubkeyEntry> subkeys;
};

// Every call answers ERROR_SUCCESS or a Win32 error; a key id whose key is gone
// gives ERROR_KEY_DELETED.
LONG openKey(int64_t start, const std::vector<std::wstring>& path, int64_t* id);
LONG createKey(int64_t start, const std::vector<std::wstring>& path, const std::wstring& className, int64_t* id,
               bool* created);
LONG keyExists(int64_t id);
LONG queryValue(int64_t key, std::wstring_view name, ValueEntry* out);
LONG setValue(int64_t key, std::wstring_view name, DWORD type, const std::string& bytes);
LONG deleteValue(int64_t key, std::wstring_view name);
// Deletes the key at `path` below `start`; with leafOnly a key with subkeys is
// refused (ERROR_ACCESS_DENIED, as Windows answers), otherwise its tree goes too.
LONG deleteKey(int64_t start, const std::vector<std::wstring>& path, bool leafOnly);
// Deletes the values and subkeys of a key, keeping the key.
LONG deleteContents(int64_t key);
LONG enumKey(int64_t key, DWORD index, SubkeyEntry* out, EnumCursor* cursor);
LONG enumValue(int64_t key, DWORD index, ValueEntry* out, EnumCursor* cursor);
LONG queryInfo(int64_t key, KeyInfo* out);
LONG flush();

// The database's change sequence, and a key's counters (ERROR_KEY_DELETED when gone).
LONG currentSeq(uint64_t* seq);
LONG keySeqs(int64_t key, KeySeqs* out);  // the tree counters gather the whole subtree

// The path of the database file and the folder that holds it.
std::string databasePath();

}  // namespace hvda::platform::registry
