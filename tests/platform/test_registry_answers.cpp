// The registry calls answer as Windows answers them: each row names the call,
// what it is given, and the result, error code and out-parameters Windows gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using hvda::platform::fromUtf8;
using hvda::platform::toUtf8;
using hvda::test::runChild;

std::wstring testKey() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "child";
  return L"SOFTWARE\\HvdaAnswers\\" + fromUtf8(name);
}

struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
  operator HKEY() const { return h; }
};

LONG create(HKEY root, const std::wstring& path, Key* key, REGSAM sam = KEY_ALL_ACCESS) {
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, sam, nullptr, &key->h, nullptr);
}

LONG setDword(HKEY key, const wchar_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

// The stored bytes of a value as the wide query gives them, with its type.
std::string stored(HKEY key, const wchar_t* name, DWORD* type = nullptr) {
  BYTE data[256];
  DWORD cb = sizeof(data), t = 0;
  if (RegQueryValueExW(key, name, nullptr, &t, data, &cb) != ERROR_SUCCESS) return "<missing>";
  if (type != nullptr) *type = t;
  return std::string(reinterpret_cast<const char*>(data), cb);
}

std::string wideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

}  // namespace

// ---- values ----------------------------------------------------------------------

// A string whose size leaves out its closing NUL is stored with that NUL when one
// follows in memory; without one there it is stored as given.
TEST(RegistryAnswers, StringSizeWithoutItsNul) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  const std::wstring multi(L"a\0bc\0\0", 6);
  struct Row {
    const char* call;
    bool ansi;
    DWORD type;
    std::string data;  // the bytes in memory, the NUL that follows included
    DWORD count;       // the size the caller gives: WCHARs (W) or bytes (A)
    std::wstring expect;
  } rows[] = {
      {"W REG_SZ, NUL after", false, REG_SZ, wideBytes(std::wstring(L"abc\0", 4)), 3, std::wstring(L"abc\0", 4)},
      {"W REG_EXPAND_SZ, NUL after", false, REG_EXPAND_SZ, wideBytes(std::wstring(L"%X%\0", 4)), 3,
       std::wstring(L"%X%\0", 4)},
      {"W REG_MULTI_SZ, NUL after", false, REG_MULTI_SZ, wideBytes(multi), 4, std::wstring(L"a\0bc\0", 5)},
      {"W REG_MULTI_SZ, size ends at a NUL", false, REG_MULTI_SZ, wideBytes(multi), 5, std::wstring(L"a\0bc\0", 5)},
      {"W REG_SZ, no NUL after", false, REG_SZ, wideBytes(L"abcd"), 3, L"abc"},
      {"W REG_SZ, size with the NUL", false, REG_SZ, wideBytes(std::wstring(L"ab\0\0", 4)), 3,
       std::wstring(L"ab\0", 3)},
      {"A REG_SZ, NUL after", true, REG_SZ, std::string("abc\0", 4), 3, std::wstring(L"abc\0", 4)},
      {"A REG_MULTI_SZ, NUL after", true, REG_MULTI_SZ, std::string("a\0bc\0\0", 6), 4, std::wstring(L"a\0bc\0", 5)},
      {"A REG_SZ, no NUL after", true, REG_SZ, "abcd", 3, L"abc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    const BYTE* data = reinterpret_cast<const BYTE*>(r.data.data());
    DWORD cb = r.ansi ? r.count : r.count * static_cast<DWORD>(sizeof(WCHAR));
    LONG err = r.ansi ? RegSetValueExA(k, "v", 0, r.type, data, cb) : RegSetValueExW(k, L"v", 0, r.type, data, cb);
    ASSERT_EQ(ERROR_SUCCESS, err);
    DWORD type = 0;
    EXPECT_EQ(wideBytes(r.expect), stored(k, L"v", &type));
    EXPECT_EQ(r.type, type);
  }
}

// RegQueryValueExA terminates a string stored without a NUL when the buffer has
// room for one; the size stays that of the text.
TEST(RegistryAnswers, AnsiQueryTerminatesAStringStoredWithoutNul) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  const std::wstring text = L"abcX";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()), 3 * sizeof(WCHAR)));
  struct Row {
    DWORD capacity;
    LONG err;
    DWORD size;
    std::string buffer;  // the first five bytes afterwards
  } rows[] = {
      {5, ERROR_SUCCESS, 3, std::string("abc\0#", 5)},
      {4, ERROR_SUCCESS, 3, std::string("abc\0#", 5)},
      {3, ERROR_SUCCESS, 3, "abc##"},
      {2, ERROR_MORE_DATA, 3, "#####"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.capacity);
    char buffer[5];
    std::memset(buffer, '#', sizeof(buffer));
    DWORD cb = r.capacity, type = 0;
    EXPECT_EQ(r.err, RegQueryValueExA(k, "v", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &cb));
    EXPECT_EQ(r.size, cb);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(r.buffer, std::string(buffer, 5));
  }
}

// A missing value: ERROR_FILE_NOT_FOUND, the size set to 0, the type left alone.
TEST(RegistryAnswers, MissingValueSetsTheSizeToZero) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  for (bool ansi : {false, true}) {
    for (bool withBuffer : {false, true}) {
      SCOPED_TRACE(std::string(ansi ? "A" : "W") + (withBuffer ? " with buffer" : " size only"));
      BYTE buffer[8] = {};
      DWORD cb = withBuffer ? sizeof(buffer) : 0xDEADBEEF, type = 0xDEADBEEF;
      LONG err = ansi ? RegQueryValueExA(k, "none", nullptr, &type, withBuffer ? buffer : nullptr, &cb)
                      : RegQueryValueExW(k, L"none", nullptr, &type, withBuffer ? buffer : nullptr, &cb);
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
      EXPECT_EQ(0u, cb);
      EXPECT_EQ(0xDEADBEEFu, type);
    }
  }
}

// Type and size given as one variable: the capacity is read before the type is
// written, and the size is written last.
TEST(RegistryAnswers, TypeAndSizeInOneVariable) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"d", 0x01020304));
  struct Row {
    const char* call;
    bool ansi;
    bool withBuffer;
    DWORD start;
    LONG err;
    DWORD after;
  } rows[] = {
      {"W size only", false, false, 0xDEADBEEF, ERROR_SUCCESS, 4},
      {"W buffer of 8", false, true, 8, ERROR_SUCCESS, 4},
      {"W buffer of 2", false, true, 2, ERROR_MORE_DATA, 4},
      {"A size only", true, false, 0xDEADBEEF, ERROR_SUCCESS, 4},
      {"A buffer of 8", true, true, 8, ERROR_SUCCESS, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    BYTE buffer[8] = {};
    DWORD both = r.start;
    LONG err = r.ansi ? RegQueryValueExA(k, "d", nullptr, &both, r.withBuffer ? buffer : nullptr, &both)
                      : RegQueryValueExW(k, L"d", nullptr, &both, r.withBuffer ? buffer : nullptr, &both);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.after, both);
    if (r.withBuffer && r.err == ERROR_SUCCESS) {
      EXPECT_EQ(0x04, buffer[0]);
    }
  }
}

// A name buffer too small: ERROR_MORE_DATA, and beside it the type and the size
// the data needs; the name and data buffers are left alone.
TEST(RegistryAnswers, EnumValueWithASmallNameBufferGivesTypeAndDataSize) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"LongName", 7));
  struct Row {
    const char* what;
    bool withData;
    DWORD dataCapacity;
  } rows[] = {{"size only", false, 0}, {"data buffer large enough", true, 16}, {"data buffer too small", true, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    WCHAR name[4] = {L'#', L'#', L'#', L'#'};
    BYTE data[16];
    std::memset(data, 0xAB, sizeof(data));
    DWORD cch = 4, type = 0xDEADBEEF, cb = r.dataCapacity;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 0, name, &cch, nullptr, &type, r.withData ? data : nullptr, &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(4u, cb);
    EXPECT_EQ(L'#', name[0]);
    EXPECT_EQ(0xAB, data[0]);
  }
}

// ERROR_UNSUPPORTED_TYPE still gives the value's type, its size and (where the
// buffer holds it) its data.
TEST(RegistryAnswers, GetValueOfAnUnsupportedTypeStillGivesTypeSizeAndData) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"d", 0x01020304));
  struct Row {
    const char* call;
    bool ansi;
    DWORD flags;
    DWORD capacity;
    DWORD firstByte;
  } rows[] = {
      {"W fits", false, RRF_RT_REG_SZ, 8, 0x04},
      {"A fits", true, RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, 8, 0x04},
      {"W too small", false, RRF_RT_REG_SZ, 2, 0xAB},
      {"W zeroed on failure", false, RRF_RT_REG_SZ | RRF_ZEROONFAILURE, 8, 0x00},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    BYTE data[8];
    std::memset(data, 0xAB, sizeof(data));
    DWORD type = 0xDEADBEEF, cb = r.capacity;
    LONG err = r.ansi ? RegGetValueA(k, nullptr, "d", r.flags, &type, data, &cb)
                      : RegGetValueW(k, nullptr, L"d", r.flags, &type, data, &cb);
    EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, err);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(4u, cb);
    EXPECT_EQ(r.firstByte, data[0]);
  }
}

// ---- keys ------------------------------------------------------------------------

// RegDeleteKeyW(h, L"") deletes the key h is open on, whatever rights h has, so a
// recursive delete written the usual way (children first, then the key itself) ends.
LONG deleteRecursively(HKEY parent, const wchar_t* name) {
  HKEY h = nullptr;
  LONG err = RegOpenKeyExW(parent, name, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &h);
  if (err != ERROR_SUCCESS) return err;
  for (;;) {
    WCHAR child[256];
    DWORD cch = 256;
    err = RegEnumKeyExW(h, 0, child, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err != ERROR_SUCCESS) break;
    err = deleteRecursively(h, child);
    if (err != ERROR_SUCCESS) break;
  }
  if (err == ERROR_NO_MORE_ITEMS) err = RegDeleteKeyW(h, L"");
  RegCloseKey(h);
  return err;
}

TEST(RegistryAnswers, DeleteKeyOfTheEmptyNameDeletesTheOpenKey) {
  Key top;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Top\\A\\B", &top));
  Key c;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Top\\C", &c));
  EXPECT_EQ(ERROR_SUCCESS, deleteRecursively(HKEY_LOCAL_MACHINE, (testKey() + L"\\Top").c_str()));
  Key gone;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (testKey() + L"\\Top").c_str(), 0, KEY_READ, &gone.h));
  // A key with subkeys still refuses, and a predefined key is never deleted.
  Key withChild;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\P\\Q", &withChild));
  Key p;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (testKey() + L"\\P").c_str(), 0, KEY_READ, &p.h));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(p, L""));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, L""));
}

// The rights of the parent handle do not limit what is opened or created below it.
TEST(RegistryAnswers, OpenAndCreateBelowAParentWithFewRights) {
  Key made;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Old", &made));
  struct Row {
    const char* what;
    REGSAM parentRights;
    bool createCall;
    const wchar_t* sub;
  } rows[] = {
      {"create new below KEY_NOTIFY", KEY_NOTIFY, true, L"New1"},
      {"create new below KEY_QUERY_VALUE", KEY_QUERY_VALUE, true, L"New2\\Deeper"},
      {"create existing below KEY_NOTIFY", KEY_NOTIFY, true, L"Old"},
      {"open below KEY_NOTIFY", KEY_NOTIFY, false, L"Old"},
      {"open below KEY_QUERY_VALUE", KEY_QUERY_VALUE, false, L"Old"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Key parent, child;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, testKey().c_str(), 0, r.parentRights, &parent.h));
    LONG err = r.createCall ? create(parent, r.sub, &child, KEY_ALL_ACCESS)
                            : RegOpenKeyExW(parent, r.sub, 0, KEY_ALL_ACCESS, &child.h);
    EXPECT_EQ(ERROR_SUCCESS, err);
    EXPECT_EQ(ERROR_SUCCESS, setDword(child, L"v", 1));
  }
}

// A relative open or create without a view flag takes the view of its parent handle.
TEST(RegistryAnswers, RelativeOpenTakesTheViewOfItsParent) {
  Key software64;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                         &software64.h));
  const std::wstring sub = L"HvdaAnswersView";
  struct Row {
    const char* what;
    REGSAM childFlag;
    bool in64;  // lands in the 64-bit view (not below WOW6432Node)
  } rows[] = {
      {"no flag: the parent's 64-bit view", 0, true},
      {"KEY_WOW64_32KEY: the 32-bit view", KEY_WOW64_32KEY, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::wstring name = sub + (r.in64 ? L"64" : L"32");
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, create(software64, name, &child, KEY_ALL_ACCESS | r.childFlag));
    Key again;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(software64, name.c_str(), 0, KEY_READ | r.childFlag, &again.h));
    Key in64, in32;
    EXPECT_EQ(r.in64 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + name).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &in64.h));
    EXPECT_EQ(r.in64 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + name).c_str(), 0, KEY_READ, &in32.h));
    // A child of the child keeps the view too.
    Key grandchild;
    EXPECT_EQ(ERROR_SUCCESS, create(child, L"G", &grandchild));
    Key found;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + name + L"\\G").c_str(), 0,
                                           KEY_READ | (r.in64 ? KEY_WOW64_64KEY : 0), &found.h));
  }
}

// RegOpenKeyExW of a predefined key with no subkey gives back that key.
TEST(RegistryAnswers, OpenOfAPredefinedKeyWithoutSubkeyGivesItBack) {
  struct Row {
    const char* what;
    HKEY root;
    const wchar_t* sub;
  } rows[] = {
      {"HKLM, NULL", HKEY_LOCAL_MACHINE, nullptr},
      {"HKLM, empty", HKEY_LOCAL_MACHINE, L""},
      {"HKCU, NULL", HKEY_CURRENT_USER, nullptr},
      {"HKU, empty", HKEY_USERS, L""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    HKEY h = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(r.root, r.sub, 0, KEY_READ, &h));
    EXPECT_EQ(r.root, h);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(h));
  }
}

// RegQueryInfoKeyW of a key without a class writes the empty class.
TEST(RegistryAnswers, QueryInfoOfAKeyWithoutClassWritesAnEmptyClass) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  WCHAR cls[8];
  for (auto& c : cls) c = L'#';
  DWORD cch = 8;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, cls, &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr));
  EXPECT_EQ(0u, cch);
  EXPECT_EQ(L'\0', cls[0]);
}

// Keys nest at most 512 levels below their root; a deeper create fails and
// leaves nothing behind.
TEST(RegistryAnswers, KeysNestAtMost512Levels) {
  // SOFTWARE\WOW6432Node\HvdaAnswers\<test> holds four levels already.
  std::wstring path = testKey();
  for (int level = 5; level <= 512; ++level) path += L"\\k";
  Key deepest;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, path, &deepest));
  Key tooDeep;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, create(deepest, L"k", &tooDeep));
  EXPECT_EQ(nullptr, tooDeep.h);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, create(HKEY_LOCAL_MACHINE, testKey() + L"\\x" + path.substr(testKey().size()), &tooDeep));
  Key none;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (testKey() + L"\\x").c_str(), 0, KEY_READ, &none.h));
}

// ---- enumeration while the key changes ------------------------------------------------

HVDA_TEST_CHILD(answersSetValue) {
  Key k;
  if (create(HKEY_LOCAL_MACHINE, fromUtf8(args.at(0)), &k) != ERROR_SUCCESS) return 10;
  if (args.at(2) == "delete") return RegDeleteValueW(k, fromUtf8(args.at(1)).c_str()) == ERROR_SUCCESS ? 0 : 11;
  if (args.at(2) == "key") {
    Key sub;
    return create(k, fromUtf8(args.at(1)), &sub) == ERROR_SUCCESS ? 0 : 12;
  }
  return setDword(k, fromUtf8(args.at(1)).c_str(), 1) == ERROR_SUCCESS ? 0 : 13;
}

std::vector<std::wstring> valueNames(HKEY k) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD cch = 64;
    if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, cch);
  }
  return names;
}

std::vector<std::wstring> subkeyNames(HKEY k) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD cch = 64;
    if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, cch);
  }
  return names;
}

// An enumeration by index sees every change made between two calls, by this
// process (through another handle too) and by another one.
TEST(RegistryAnswers, EnumerationSeesChangesBetweenCalls) {
  Key k, other;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &other));
  const std::string path = toUtf8(testKey());
  using Names = std::vector<std::wstring>;
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"a", 1));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"b", 1));
  struct Row {
    const char* what;
    std::function<void()> change;
    Names values;
    Names subkeys;
  } rows[] = {
      {"as written", [] {}, {L"a", L"b"}, {}},
      {"value added by this handle", [&] { setDword(k, L"c", 1); }, {L"a", L"b", L"c"}, {}},
      {"value deleted through another handle", [&] { RegDeleteValueW(other, L"a"); }, {L"b", L"c"}, {}},
      {"value added by another process", [&] { EXPECT_EQ(0, runChild("answersSetValue", {path, "d", "set"})); },
       {L"b", L"c", L"d"}, {}},
      {"value deleted by another process", [&] { EXPECT_EQ(0, runChild("answersSetValue", {path, "b", "delete"})); },
       {L"c", L"d"}, {}},
      {"subkey made by another process", [&] { EXPECT_EQ(0, runChild("answersSetValue", {path, "S", "key"})); },
       {L"c", L"d"}, {L"S"}},
      {"subkey made here", [&] {
         Key s;
         create(other, L"R", &s);
       },
       {L"c", L"d"}, {L"R", L"S"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Read index 0 first, so that the change lands in the middle of a walk.
    WCHAR first[64];
    DWORD cch = 64;
    RegEnumValueW(k, 0, first, &cch, nullptr, nullptr, nullptr, nullptr);
    cch = 64;
    RegEnumKeyExW(k, 0, first, &cch, nullptr, nullptr, nullptr, nullptr);
    r.change();
    EXPECT_EQ(r.values, valueNames(k));
    EXPECT_EQ(r.subkeys, subkeyNames(k));
  }
  // A deleted key answers ERROR_KEY_DELETED, also with a walk under way.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, testKey().c_str()));
  WCHAR name[64];
  DWORD cch = 64;
  EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
  cch = 64;
  EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
}

// ---- change notifications ------------------------------------------------------------

namespace {

enum class Where { SameThread, OtherThread, OtherProcess };
const char* whereName(Where w) {
  return w == Where::SameThread ? "same thread" : w == Where::OtherThread ? "other thread" : "other process";
}

// Sets a value of the key at `path` below HKLM from where the row says.
void change(Where where, const std::wstring& path, const char* value) {
  auto set = [&] {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, path, &k));
    ASSERT_EQ(ERROR_SUCCESS, setDword(k, fromUtf8(value).c_str(), 1));
  };
  if (where == Where::SameThread) {
    set();
  } else if (where == Where::OtherThread) {
    std::thread(set).join();
  } else {
    ASSERT_EQ(0, runChild("answersSetValue", {toUtf8(path), value, "set"}));
  }
}

// Whether the event is set once the change has returned: at once for a change
// of this process; another process's change reaches us through the database's
// folder, so that one is waited for (a wait on the event, not a sleep).
bool signalled(Where where, HANDLE event) {
  return WaitForSingleObject(event, where == Where::OtherProcess ? 10000 : 0) == WAIT_OBJECT_0;
}

struct Event {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
};

// Lets every change notice of earlier writes reach the watches: another process
// writes elsewhere, and a watch there must see it, which comes after them.
void drainNotices(const std::wstring& elsewhere) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, elsewhere, &k));
  Event e;
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE));
  ASSERT_EQ(0, runChild("answersSetValue", {toUtf8(elsewhere), "drain", "set"}));
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e.h, 10000));
}

}  // namespace

TEST(RegistryAnswers, NotificationRows) {
  const std::wstring watched = testKey() + L"\\Watched";
  const std::wstring elsewhere = testKey() + L"\\Elsewhere";
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, watched, &k));
  for (Where where : {Where::SameThread, Where::OtherThread, Where::OtherProcess}) {
    SCOPED_TRACE(whereName(where));
    {
      SCOPED_TRACE("the change has set the event when it returns");
      Event e;
      ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE));
      change(where, watched, "v");
      EXPECT_TRUE(signalled(where, e.h));
    }
    {
      SCOPED_TRACE("no late signal of the earlier change after re-arming");
      Event e;
      ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE));
      change(where, watched, "w");
      EXPECT_TRUE(signalled(where, e.h));
      ResetEvent(e.h);
      ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE));
      drainNotices(elsewhere);
      EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e.h, 0));
      // The new arming still fires at the next change.
      change(where, watched, "x");
      EXPECT_TRUE(signalled(where, e.h));
    }
    {
      SCOPED_TRACE("armed from another thread than the one that opened the key");
      Key opened;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, watched.c_str(), 0, KEY_NOTIFY, &opened.h));
      // The arming thread lives on until the change has been seen: a registration
      // without REG_NOTIFY_THREAD_AGNOSTIC ends with its thread.
      Event e, armedNow, done;
      LONG armed = ERROR_INVALID_FUNCTION;
      std::thread arming([&] {
        armed = RegNotifyChangeKeyValue(opened, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE);
        SetEvent(armedNow.h);
        WaitForSingleObject(done.h, INFINITE);
      });
      WaitForSingleObject(armedNow.h, INFINITE);
      EXPECT_EQ(ERROR_SUCCESS, armed);
      change(where, watched, "y");
      EXPECT_TRUE(signalled(where, e.h));
      SetEvent(done.h);
      arming.join();
    }
  }
}
