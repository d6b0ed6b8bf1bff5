/*
 * Runs the Win32 registry calls against a store in registry.db under the machine root and compares
 * error codes, sizes, order and stored bytes with what Windows callers expect. Tests take a key
 * path of their own from testKey(), hold handles in Key, and go through small set and get
 * wrappers; where the stored form matters they look into the database with the sqlite3 command
 * line. Cases that need another user or a second process run the HVDA_TEST_CHILD bodies, which get
 * the key path as an argument and answer by exit code: 0 for success, another number for the step
 * that failed. The notification tests arm an event, make a change and then wait, so arming has to
 * come before the change.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using hvda::test::machineRoot;
using hvda::test::runChild;

// Test keys live below a key of their own per test, so that running the whole
// binary in one machine root keeps the cases apart.
std::wstring testKey() {
  // Outside a running test current_test_info() is null and the name falls back to "child", which
  // is why child processes are handed the parent's path. Inside one, the path is for example
  // SOFTWARE\HvdaTest\Registry.NameLengthLimits; joining suite and test with a dot keeps them in
  // one path component, which the lookups by key name in the database rely on.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "child";
  return L"SOFTWARE\\HvdaTest\\" + hvda::platform::fromUtf8(name);
}

// The pointer goes into the string's own buffer, so the string must outlive the call that reads
// it. c_str() has a NUL behind the text, and that is the one sizeWithNul() counts.
const BYTE* bytesOf(const std::wstring& s) { return reinterpret_cast<const BYTE*>(s.c_str()); }
// A size in bytes, not characters: with a WCHAR of 2 bytes, "abc" gives (3 + 1) * 2 = 8.
DWORD sizeWithNul(const std::wstring& s) { return static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR)); }

// Stores the text together with its terminator. Tests that want unterminated or odd-sized data
// call RegSetValueExW themselves with a smaller byte count. A null name addresses the key's
// default value.
LONG setSz(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, bytesOf(text), sizeWithNul(text));
}

LONG setDword(HKEY key, const wchar_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

// A failure comes back as text such as "<2>" for ERROR_FILE_NOT_FOUND, so a plain comparison with
// the expected string fails and shows the code. Pass err when the code itself is to be checked.
// The value has to fit in 512 units, terminator included.
std::wstring getSz(HKEY key, const wchar_t* name, LONG* err = nullptr) {
  WCHAR buffer[512] = {};
  DWORD cb = sizeof(buffer);
  DWORD type = 0;
  LONG e = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &cb);
  if (err != nullptr) *err = e;
  if (e != ERROR_SUCCESS) return L"<" + std::to_wstring(e) + L">";
  // The first string is built from the byte count and may hold the stored terminator; going
  // through c_str() cuts it at the first NUL. Without that, "abc" would come back as four
  // characters and compare unequal.
  return std::wstring(buffer, cb / sizeof(WCHAR)).c_str();
}

// Unlike in getSz(), err is written without a null check, so the caller must pass one. The
// returned number means something only when *err is ERROR_SUCCESS, since 0 is also a valid value.
DWORD getDword(HKEY key, const wchar_t* name, LONG* err) {
  DWORD v = 0, cb = sizeof(v), type = 0;
  *err = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb);
  return v;
}

// Owns an HKEY for the length of a test.
struct Key {
  // Null means nothing is held; the destructor then closes nothing. Tests also read it directly to
  // see that a failed open left no handle behind.
  HKEY h = nullptr;
  Key() = default;
  // Copying is off because two owners of one handle would both close it.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
  // Hands the raw slot to the API to fill. It does not close a handle already held, so a Key takes
  // one successful open or create in its life.
  HKEY* out() { return &h; }
  // Lets a Key stand wherever the API or a helper wants an HKEY. Ownership stays with the Key, so
  // the handle is good only while the Key lives.
  operator HKEY() const { return h; }
};

// With the default sam no KEY_WOW64 flag is given, so a path under SOFTWARE lands in the 32-bit
// view. The disposition pointer may stay null when new or existing does not matter.
LONG create(HKEY root, const std::wstring& path, Key* key, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key->out(),
                         disposition);
}

// Opens for reading by default; a test that writes, or deletes through the handle, passes
// KEY_ALL_ACCESS.
LONG open(HKEY root, const std::wstring& path, Key* key, REGSAM sam = KEY_READ) {
  return RegOpenKeyExW(root, path.c_str(), 0, sam, key->out());
}

// The stored bytes of a value, read straight from the database with the sqlite3
// command line: hex text, or "" when absent.
std::string storedHex(const std::string& keyName, const std::string& valueName) {
  // The result has the type number before the hex: a REG_DWORD of 5 reads "4:05000000", and an
  // empty REG_BINARY reads "3:", which differs from the "" of an absent value. The key is matched
  // by its last path component alone, so that name must be unique in the database. Both names are
  // pasted into the command as they are and must contain no quotes.
  std::string out;
  std::string cmd = "sqlite3 -readonly '" + hvda::platform::machinePath("registry.db") +
                    "' \"SELECT v.type || ':' || hex(v.data) FROM vals v JOIN keys k ON v.key = k.id WHERE k.name = '" +
                    keyName + "' AND v.name = '" + valueName + "'\"";
  hvda::test::runCommand(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// ---- keys -------------------------------------------------------------------------

TEST(Registry, CreateReportsNewThenExistingAndOpenFindsIt) {
  Key a, b, c;
  DWORD disposition = 0;
  // Creates A on the way to B, which the open of "\\A" further down depends on.
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\A\\B", &a, KEY_ALL_ACCESS, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\A\\B", &b, KEY_ALL_ACCESS, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey() + L"\\A", &c));
  Key missing;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_LOCAL_MACHINE, testKey() + L"\\Nope", &missing));
  // A failed open must leave the caller's handle null; otherwise the Key would go on to close
  // something it does not own.
  EXPECT_EQ(nullptr, missing.h);
  // A path may not start with a backslash, and this is reported as a bad path rather than as a
  // missing key.
  EXPECT_EQ(ERROR_BAD_PATHNAME, open(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", &missing));
  // A relative open below a handle, and a trailing backslash.
  Key d;
  ASSERT_EQ(ERROR_SUCCESS, open(c, L"B\\", &d));
  // Written through b and read through d: two handles opened by different paths refer to the same
  // key, so the value has to show up in both.
  ASSERT_EQ(ERROR_SUCCESS, setDword(b, L"v", 7));
  LONG err = 0;
  EXPECT_EQ(7u, getDword(d, L"v", &err));
  EXPECT_EQ(ERROR_SUCCESS, err);
  // A number that no open returned must be rejected, not followed as a pointer. Closing a
  // predefined root, on the other hand, succeeds.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234567))));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  Key a, b;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\MixedCase\xC4", &a));
  // The last letters are the capital and small A with diaeresis, so folding only ASCII letters
  // would create a second key here, and the enumeration below would find an entry at index 1.
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\MIXEDcase\xE4", &b));
  ASSERT_EQ(ERROR_SUCCESS, setSz(a, L"ValueName", L"one"));
  ASSERT_EQ(ERROR_SUCCESS, setSz(b, L"VALUENAME", L"two"));
  EXPECT_EQ(L"two", getSz(a, L"valuename"));

  Key parent;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey(), &parent));
  WCHAR name[64];
  DWORD cch = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::wstring(L"MixedCase\xC4"), name);
  // The assignment inside the argument resets cch before the call, because the previous call
  // replaced the capacity with the length of the name it returned.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(parent, 1, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr));
  cch = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(a, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::wstring(L"ValueName"), name);
  // The count excludes the terminator: "ValueName" has 9 units.
  EXPECT_EQ(9u, cch);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(b, L"vALUEnAME"));
  LONG err = 0;
  getSz(a, L"ValueName", &err);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
}

// A name is any run of UTF-16 units: one with a lone surrogate is its own name,
// kept unit for unit, not merged with another that a text conversion would give.
TEST(Registry, NamesWithLoneSurrogatesStayDistinctAndReadBackAsWritten) {
  // U+FFFD is in the list because a lossy conversion to UTF-8 turns lone surrogates into it; the
  // first three names would then collapse into one. The last name is a proper pair, to check that
  // valid text survives beside the broken ones.
  const std::wstring names[] = {L"n\xD800", L"n\xDC00", L"n\xFFFD", L"n\xDC00\xD800", L"n\xD83D\xDE00"};
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ERROR_SUCCESS, setDword(k, names[i].c_str(), static_cast<DWORD>(i)));
    Key sub;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, create(k, names[i], &sub, KEY_ALL_ACCESS, &disposition));
    // Had two of the names been folded together, the second create would report an existing key
    // here.
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  }
  for (DWORD i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    LONG err = 0;
    // The number stored under each name is its index, so a value overwritten by a merged name
    // would read back with a later index. Enumeration by the same index works because values come
    // in the order they were made.
    EXPECT_EQ(i, getDword(k, names[i].c_str(), &err));
    EXPECT_EQ(ERROR_SUCCESS, err);
    WCHAR name[16];
    DWORD cch = 16;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(names[i], std::wstring(name, cch));
  }
  DWORD subkeys = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(std::size(names), subkeys);
}

// Key names hold up to 255 units and value names up to 16383, through either
// character set, so that buffers of those sizes (plus the terminator) always
// enumerate them.
TEST(Registry, NameLengthLimits) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  struct KeyCase {
    size_t length;
    LONG expected;
  } keyCases[] = {{255, ERROR_SUCCESS}, {256, ERROR_INVALID_PARAMETER}};
  for (const auto& c : keyCases) {
    SCOPED_TRACE(c.length);
    Key sub, opened;
    std::wstring name(c.length, L'k');
    // The limit applies to one path component, not to the whole path: 255 units followed by
    // "\child" is longer than 255 and still accepted, while a component of 256 is refused.
    EXPECT_EQ(c.expected, create(k, name + L"\\child", &sub));
    EXPECT_EQ(c.expected, open(k, name, &opened));
  }
  // 255 units plus the terminator, the exact size that must be enough for the longest key name.
  WCHAR keyName[256];
  DWORD cch = 256;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(k, 0, keyName, &cch, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(255u, cch);

  struct ValueCase {
    size_t length;
    bool ansi;
    LONG expected;
  } valueCases[] = {
      {16383, false, ERROR_SUCCESS},
      {16384, false, ERROR_INVALID_PARAMETER},
      {16383, true, ERROR_SUCCESS},
      {16384, true, ERROR_INVALID_PARAMETER},
  };
  DWORD v = 1;
  for (const auto& c : valueCases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ansi ? " ansi" : " wide"));
    // The two character sets use different letters so that the accepted names are two separate
    // values. With one letter the ANSI case would overwrite the wide one and the count at the end
    // would be 1.
    char letter = c.ansi ? 'a' : 'w';
    LONG err = c.ansi ? RegSetValueExA(k, std::string(c.length, letter).c_str(), 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&v), sizeof(v))
                      : setDword(k, std::wstring(c.length, static_cast<wchar_t>(letter)).c_str(), v);
    EXPECT_EQ(c.expected, err);
  }
  std::vector<WCHAR> name(16384);
  DWORD values = 0;
  for (DWORD i = 0;; ++i) {
    // Reset on every pass, because the call stores the name's length, 16383, in cch; used as the
    // next capacity, that would leave no room for the terminator.
    cch = static_cast<DWORD>(name.size());
    LONG err = RegEnumValueW(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, err);
    EXPECT_EQ(16383u, cch);
    ++values;
  }
  EXPECT_EQ(2u, values);
}

TEST(Registry, EnumerationOrderSizesAndEnd) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  for (const wchar_t* sub : {L"delta", L"Alpha", L"charlie", L"Bravo"}) {
    Key s;
    ASSERT_EQ(ERROR_SUCCESS, create(k, sub, &s));
  }
  // Each value holds its own name as data, which lets the loop below derive the expected byte
  // count from the name length.
  for (const wchar_t* v : {L"zeta", L"Eta", L"theta"}) ASSERT_EQ(ERROR_SUCCESS, setSz(k, v, v));

  std::vector<std::wstring> keys, values;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD cch = 64;
    LONG err = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, err);
    EXPECT_EQ(std::wcslen(name), cch);
    keys.emplace_back(name);
  }
  // Subkeys come sorted without regard to case; values in the order they were made.
  EXPECT_EQ((std::vector<std::wstring>{L"Alpha", L"Bravo", L"charlie", L"delta"}), keys);
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD cch = 64, type = 0;
    BYTE data[64];
    DWORD cb = sizeof(data);
    LONG err = RegEnumValueW(k, i, name, &cch, nullptr, &type, data, &cb);
    if (err == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, err);
    EXPECT_EQ(REG_SZ, type);
    // cch leaves out the terminator but the stored data includes it: "zeta" gives cch 4 and cb (4
    // + 1) * 2 = 10.
    EXPECT_EQ((cch + 1) * sizeof(WCHAR), cb);
    values.emplace_back(name);
  }
  EXPECT_EQ((std::vector<std::wstring>{L"zeta", L"Eta", L"theta"}), values);

  // A name buffer too small: ERROR_MORE_DATA and the units the name needs.
  WCHAR small[3];
  DWORD cch = 3;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(k, 0, small, &cch, nullptr, nullptr, nullptr, nullptr));
  // On ERROR_MORE_DATA the count does include the terminator, unlike on success: entry 0 is
  // "Alpha", so 5 + 1 = 6. For the values below, entry 0 is "zeta", so 4 + 1 = 5.
  EXPECT_EQ(6u, cch);
  cch = 3;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 0, small, &cch, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, cch);
  // A data buffer too small.
  WCHAR name[64];
  BYTE data[4];
  DWORD cb = sizeof(data);
  cch = 64;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, data, &cb));
  // The name fits this time but the data does not; cb then reports the full need, 5 units of
  // "zeta" with its terminator, or 10 bytes against the 4 offered.
  EXPECT_EQ(5 * sizeof(WCHAR), cb);
}

TEST(Registry, QueryInfoCountsLengthsAndLastWriteTime) {
  Key k, sub;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, create(k, L"abcdefgh", &sub));
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"LongValueName", L"0123456789"));  // 22 bytes stored
  BYTE blob[30] = {};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"b", 0, REG_BINARY, blob, sizeof(blob)));
  FILETIME before{};
  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values,
                                            &maxName, &maxData, nullptr, &before));
  EXPECT_EQ(1u, subkeys);
  // The name maxima leave out the terminator: "abcdefgh" gives 8 and "LongValueName" gives 13. A
  // caller adds one to get a buffer size.
  EXPECT_EQ(8u, maxSub);
  EXPECT_EQ(2u, values);
  EXPECT_EQ(13u, maxName);
  // The data maximum is in bytes and covers all types: the text takes 11 * 2 = 22 and the blob 30,
  // so the blob decides.
  EXPECT_EQ(11 * sizeof(WCHAR) > 30 ? 11 * sizeof(WCHAR) : 30u, maxData);

  SYSTEMTIME st;
  FileTimeToSystemTime(&before, &st);
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, st.wYear);
  // Puts a clear gap between the two writes, so that the second time stamp is later and
  // CompareFileTime() returns 1 rather than 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"d", 1));
  FILETIME after{};
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &after));
  EXPECT_EQ(1, CompareFileTime(&after, &before));
  // Reading does not change it.
  LONG err = 0;
  getDword(k, L"d", &err);
  FILETIME again{};
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &again));
  EXPECT_EQ(0, CompareFileTime(&after, &again));
}

// The usual two-step caller sizes its buffers from RegQueryInfoKeyW (the maxima
// plus one for the terminator); every name, class and value must then fit,
// whatever the names are made of (a surrogate pair is two units).
TEST(Registry, QueryInfoMaximaSizeBuffersThatFitEveryEntry) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  struct Entry {
    std::wstring name, cls;
  } entries[] = {
      {L"ab", L"cls"},
      {L"\x20AC\x00E4", L"\x00FC\x00DF\x20AC"},
      {L"\xD83D\xDE00\xD83D\xDE01", L"\xD83D\xDE00\xD83D\xDE01\xD83D\xDE02"},  // 4 and 6 units
  };
  for (const auto& e : entries) {
    Key s;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(k, e.name.c_str(), 0, const_cast<LPWSTR>(e.cls.c_str()),
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, s.out(), nullptr));
    // The class text doubles as value data, so one table feeds the key name, class, value name and
    // data maxima.
    ASSERT_EQ(ERROR_SUCCESS, setSz(k, e.name.c_str(), e.cls));
  }
  DWORD maxSub = 0, maxClass = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, &maxSub, &maxClass, nullptr,
                                            &maxName, &maxData, nullptr, nullptr));
  EXPECT_EQ(4u, maxSub);
  EXPECT_EQ(6u, maxClass);
  EXPECT_EQ(4u, maxName);
  // The longest text has three surrogate pairs, 6 units, and is stored with its terminator: 7 * 2
  // = 14 bytes. Counting characters instead of units would give 4 * 2 = 8, too little for the loop
  // below.
  EXPECT_EQ(7 * sizeof(WCHAR), maxData);
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<WCHAR> name(maxSub + 1), cls(maxClass + 1);
    // Capacities include the terminator, hence the plus one. The data buffer gets no extra room
    // because maxData already counts the terminator that was stored.
    DWORD cchName = maxSub + 1, cchClass = maxClass + 1;
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExW(k, i, name.data(), &cchName, nullptr, cls.data(), &cchClass, nullptr));
    std::vector<WCHAR> valueName(maxName + 1);
    std::vector<BYTE> data(maxData);
    DWORD cchValue = maxName + 1, cb = maxData;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k, i, valueName.data(), &cchValue, nullptr, nullptr, data.data(), &cb));
  }
}

TEST(Registry, DeleteKeyNeedsALeafDeleteTreeTakesAllAndOldHandlesSeeItGone) {
  Key k, child, grandchild;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Top\\Child\\Grand", &grandchild));
  // This handle stays open while Child is deleted further down, so the test also covers deleting a
  // key that is still in use.
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey() + L"\\Top\\Child", &child, KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, setDword(grandchild, L"x", 1));
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey(), &k, KEY_ALL_ACCESS));

  // Child still has Grand below it, so the plain delete is refused. The next call removes Grand,
  // which makes Child a leaf and lets the later delete succeed.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(k, L"Top\\Child"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(k, L"TOP\\child\\grand"));
  // The old handle is still valid as a handle but its key is gone, so the answer is
  // ERROR_KEY_DELETED; looking the key up by path again gives ERROR_FILE_NOT_FOUND instead.
  EXPECT_EQ(ERROR_KEY_DELETED, setDword(grandchild, L"y", 2));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(k, L"Top\\Child\\Grand"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(k, L"Top\\Child", KEY_WOW64_32KEY, 0));

  Key t;
  ASSERT_EQ(ERROR_SUCCESS, create(k, L"Tree\\a\\b\\c", &t));
  ASSERT_EQ(ERROR_SUCCESS, setDword(t, L"x", 1));
  Key tree;
  ASSERT_EQ(ERROR_SUCCESS, open(k, L"Tree", &tree, KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, setDword(tree, L"top", 1));
  // Without a subkey the tree's contents go and the key stays.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(tree, nullptr));
  // Starting from 9 makes sure the zeros checked below were written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(tree, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                            nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, subkeys);
  EXPECT_EQ(0u, values);
  EXPECT_EQ(ERROR_KEY_DELETED, setDword(t, L"y", 1));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(k, L"Tree"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(k, L"Tree"));
  EXPECT_EQ(ERROR_KEY_DELETED, setDword(tree, L"y", 1));
  // Nothing is left of the tree in the database.
  std::string out;
  hvda::test::runCommand("sqlite3 '" + hvda::platform::machinePath("registry.db") +
                             "' \"SELECT count(*) FROM keys WHERE name IN ('Tree','a','b','c')\"",
                         &out);
  EXPECT_EQ("0\n", out);
}

// ---- values -----------------------------------------------------------------------

// Every type keeps the exact bytes and size it was given; wide text is UTF-16LE
// when stored (checked with the sqlite3 command line).
TEST(Registry, ValuesKeepTheirTypeBytesAndSize) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  std::wstring abc = L"abc";
  // Three units are stored from this string. Had it been "abc", a read one unit too far would pick
  // up a NUL and look right; here it would pick up the X.
  std::wstring abcX = L"abcX";  // no NUL right after "abc"
  // The explicit length is needed because the text has NULs inside: built from the pointer alone,
  // the string would end after "a". The 6 units are a, NUL, b, c, NUL, NUL.
  std::wstring multi(L"a\0bc\0\0", 6);
  std::wstring euro = L"\x20AC\xD83D\xDE00";  // a BMP character and a surrogate pair
  DWORD dword = 0x11223344;
  ULONGLONG qword = 0x0102030405060708ull;
  BYTE binary[] = {0x00, 0xFF, 0x10};
  struct Case {
    const wchar_t* name;
    DWORD type;
    const BYTE* data;
    DWORD cb;
    std::string hex;   // as stored
    DWORD memorySize;  // as RegQueryValueExW reports it
  } cases[] = {
      {L"sz", REG_SZ, bytesOf(abc), sizeWithNul(abc), "6100620063000000", 4 * sizeof(WCHAR)},
      {L"szNoNul", REG_SZ, bytesOf(abcX), 3 * sizeof(WCHAR), "610062006300", 3 * sizeof(WCHAR)},
      {L"szOdd", REG_SZ, bytesOf(abc), 5 * sizeof(WCHAR) / 2, "6100620063", 5 * sizeof(WCHAR) / 2},
      {L"expand", REG_EXPAND_SZ, bytesOf(abc), sizeWithNul(abc), "6100620063000000", 4 * sizeof(WCHAR)},
      {L"multi", REG_MULTI_SZ, bytesOf(multi), 6 * sizeof(WCHAR), "610000006200630000000000", 6 * sizeof(WCHAR)},
      {L"astral", REG_SZ, bytesOf(euro), sizeWithNul(euro), "AC203DD800DE0000", 4 * sizeof(WCHAR)},
      {L"dword", REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4, "44332211", 4},
      {L"qword", REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8, "0807060504030201", 8},
      {L"binary", REG_BINARY, binary, 3, "00FF10", 3},
      {L"none", REG_NONE, binary, 2, "00FF", 2},
      {L"empty", REG_BINARY, nullptr, 0, "", 0},
      {L"", REG_SZ, bytesOf(abc), sizeWithNul(abc), "6100620063000000", 4 * sizeof(WCHAR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.name));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, c.name, 0, c.type, c.data, c.cb));
    // Cutting 18 characters removes "SOFTWARE\HvdaTest\" and leaves the last component, the name
    // under which the keys table holds this key.
    EXPECT_EQ(std::to_string(c.type) + ":" + c.hex, storedHex(hvda::platform::toUtf8(testKey().substr(18)),
                                                                hvda::platform::toUtf8(c.name)));
    DWORD type = 99, cb = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &cb));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.memorySize, cb);
    // Eight spare bytes filled with 0xCC follow the value; the check at the end of the loop reads
    // the first of them to catch a write past the reported size.
    std::vector<BYTE> back(cb + 8, 0xCC);
    DWORD cbBack = static_cast<DWORD>(back.size());
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, c.name, nullptr, &type, back.data(), &cbBack));
    EXPECT_EQ(c.memorySize, cbBack);
    if (c.data != nullptr) {
      // What was given comes back; a wide value cut at an odd byte keeps its low byte.
      DWORD compare = c.cb;
      // Five bytes of "abc" are two whole units and the low half of a third, so for szOdd the
      // first 4 bytes are compared here. The stored hex above covers the fifth.
      if (c.type == REG_SZ && c.cb % sizeof(WCHAR) != 0) compare = c.cb - c.cb % sizeof(WCHAR);
      EXPECT_EQ(0, std::memcmp(back.data(), c.data, compare));
    }
    EXPECT_EQ(0xCC, back[cbBack]);  // nothing written past the size
  }
  // A value set again keeps its place and first spelling but takes the new type and data.
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"SZ", 5));
  LONG err = 0;
  EXPECT_EQ(5u, getDword(k, L"sz", &err));
  EXPECT_EQ("4:05000000", storedHex(hvda::platform::toUtf8(testKey().substr(18)), "sz"));
}

// The size protocol of RegQueryValueExW over a REG_SZ "abc" with its terminator.
TEST(Registry, QueryValueSizeProtocol) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"v", L"abc"));
  // "abc" and its terminator take 4 units, 8 bytes; the cases below lie around that boundary.
  const DWORD full = 4 * sizeof(WCHAR);
  struct Case {
    bool buffer;
    bool size;
    DWORD capacity;
    LONG result;
    DWORD reported;
    bool filled;
  } cases[] = {
      {false, true, 0, ERROR_SUCCESS, full, false},       // no buffer: the size
      {false, false, 0, ERROR_SUCCESS, 0, false},         // neither: just whether it exists
      {true, true, 0, ERROR_MORE_DATA, full, false},      // buffer of 0
      {true, true, full - 1, ERROR_MORE_DATA, full, false},  // one byte short
      {true, true, full, ERROR_SUCCESS, full, true},      // exactly
      {true, true, full + 100, ERROR_SUCCESS, full, true},  // larger: the real size comes back
      {true, false, 0, ERROR_INVALID_PARAMETER, 0, false},  // a buffer without a size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buffer << c.size << c.capacity);
    WCHAR buffer[64];
    // The buffer is filled with a mark so that a call that should write nothing can be told from
    // one that wrote a NUL or part of the value.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    DWORD cb = c.capacity, type = 0;
    LONG err = RegQueryValueExW(k, L"v", nullptr, &type, c.buffer ? reinterpret_cast<BYTE*>(buffer) : nullptr,
                                c.size ? &cb : nullptr);
    EXPECT_EQ(c.result, err);
    if (c.size) {
      EXPECT_EQ(c.reported, cb);
    }
    if (c.filled) {
      EXPECT_EQ(std::wstring(L"abc"), buffer);
    } else {
      EXPECT_EQ(L'#', buffer[0]);
    }
  }
  DWORD cb = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, L"missing", nullptr, nullptr, nullptr, &cb));

  // String data without a terminator comes back as stored: no terminator is added.
  std::wstring abc = L"abcX";  // no NUL right after "abc", which would be stored with it
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"noNul", 0, REG_SZ, bytesOf(abc), 3 * sizeof(WCHAR)));
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  cb = sizeof(buffer);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"noNul", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &cb));
  EXPECT_EQ(3 * sizeof(WCHAR), cb);
  // The fourth unit still holds the mark, which shows that the call wrote exactly the 3 stored
  // units. A caller that needs a terminator has to add it or use RegGetValueW.
  EXPECT_EQ(std::wstring(L"abc#"), std::wstring(buffer, 4));
  // A one-character value read into a buffer of two characters (the logger's "LogLevel").
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"LogLevel", L"D"));
  WCHAR two[2] = {};
  // Room for 4 bytes: "D" with its terminator fits exactly, while "DD" needs 6 and is refused
  // below. cb is set again before that call because this one overwrites it.
  cb = sizeof(two);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(two), &cb));
  EXPECT_EQ(L'D', two[0]);
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"LogLevel", L"DD"));
  cb = sizeof(two);
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(two), &cb));
}

TEST(Registry, GetValueRestrictsTypesTerminatesAndExpands) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Sub", &k));
  std::wstring abc = L"abc";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"noNul", 0, REG_SZ, bytesOf(abc), 3 * sizeof(WCHAR)));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"dword", 42));
  BYTE four[4] = {1, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"bin4", 0, REG_BINARY, four, 4));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"bin3", 0, REG_BINARY, four, 3));
  setenv("HVDA_REG_TEST", "expanded", 1);
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"expand", L"x%HVDA_REG_TEST%y%NOT_SET_HVDA%", REG_EXPAND_SZ));

  Key parent;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey(), &parent));
  DWORD v = 0, cb = sizeof(v), type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(parent, L"Sub", L"dword", RRF_RT_REG_DWORD, &type, &v, &cb));
  EXPECT_EQ(42u, v);
  cb = sizeof(v);
  // RRF_RT_DWORD admits REG_BINARY as well as REG_DWORD, but the data must be 4 bytes. bin4
  // therefore passes and reads as 1 in little-endian order, and bin3 has an accepted type but the
  // wrong size, which gives ERROR_DATATYPE_MISMATCH.
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(k, nullptr, L"bin4", RRF_RT_DWORD, &type, &v, &cb));
  EXPECT_EQ(1u, v);
  EXPECT_EQ(REG_BINARY, type);
  cb = sizeof(v);
  EXPECT_EQ(ERROR_DATATYPE_MISMATCH, RegGetValueW(k, nullptr, L"bin3", RRF_RT_DWORD, &type, &v, &cb));
  cb = sizeof(v);
  // Here the type itself is outside the allowed set, a different error from the size mismatch
  // above.
  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, RegGetValueW(k, nullptr, L"noNul", RRF_RT_REG_DWORD, &type, &v, &cb));
  // By default expandable text is expanded and returned as REG_SZ, so asking for REG_EXPAND_SZ
  // makes sense only with RRF_NOEXPAND, as used further down; without the flag the arguments
  // contradict each other.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegGetValueW(k, nullptr, L"expand", RRF_RT_REG_EXPAND_SZ, &type, nullptr, &cb));

  // A string without terminator gets one.
  cb = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(k, nullptr, L"noNul", RRF_RT_REG_SZ, &type, nullptr, &cb));
  // Three units are stored and one is added for the terminator, so the size query must already
  // report 8 bytes, not 6. Otherwise a caller would allocate too little for the read that follows.
  EXPECT_EQ(4 * sizeof(WCHAR), cb);
  WCHAR text[64];
  cb = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(k, nullptr, L"noNul", RRF_RT_REG_SZ, &type, text, &cb));
  EXPECT_EQ(std::wstring(L"abc"), text);
  cb = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(k, nullptr, L"expand", RRF_RT_REG_SZ, &type, text, &cb));
  // A variable that is not set stays in the text with its percent signs instead of turning into
  // nothing.
  EXPECT_EQ(std::wstring(L"xexpandedy%NOT_SET_HVDA%"), text);
  EXPECT_EQ(REG_SZ, type);
  cb = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS,
            RegGetValueW(k, nullptr, L"expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text, &cb));
  EXPECT_EQ(std::wstring(L"x%HVDA_REG_TEST%y%NOT_SET_HVDA%"), text);
  EXPECT_EQ(REG_EXPAND_SZ, type);
  // Names in the text match variables whatever their case, as the environment calls have them.
  ASSERT_TRUE(SetEnvironmentVariableW(L"HvdaRegMixed", L"mixed"));
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"expandCase", L"%HVDAREGMIXED%/%hvdaregmixed%", REG_EXPAND_SZ));
  cb = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(k, nullptr, L"expandCase", RRF_RT_REG_SZ, &type, text, &cb));
  EXPECT_EQ(std::wstring(L"mixed/mixed"), text);
  // The size is that of the expanded text, "mixed/mixed" with 11 units plus the terminator, not
  // that of the longer text in the store.
  EXPECT_EQ(12 * sizeof(WCHAR), cb);
  // Too small, with the buffer zeroed on request.
  WCHAR small[2] = {L'q', L'q'};
  cb = sizeof(small);
  EXPECT_EQ(ERROR_MORE_DATA, RegGetValueW(k, nullptr, L"noNul", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, small, &cb));
  EXPECT_EQ(4 * sizeof(WCHAR), cb);
  // RRF_ZEROONFAILURE clears the buffer even though the call failed, so the q placed there before
  // must be gone.
  EXPECT_EQ(0, small[0]);
  // The 8-bit form, as the deployment prompts read a DWORD.
  cb = sizeof(v);
  std::string sub = hvda::platform::toUtf8(testKey() + L"\\Sub");
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, sub.c_str(), "dword", RRF_RT_REG_DWORD, nullptr, &v, &cb));
  EXPECT_EQ(42u, v);
  char ansi[16];
  cb = sizeof(ansi);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, sub.c_str(), "noNul", RRF_RT_REG_SZ, nullptr, ansi, &cb));
  // The A form counts 8-bit characters: "abc" and its terminator are 4 bytes, against 8 for the
  // same value through the W form.
  EXPECT_EQ(4u, cb);
  EXPECT_STREQ("abc", ansi);
}

TEST(Registry, QueryValueReadsTheDefaultValueOfASubkey) {
  Key k, s;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, create(k, L"InProcServer32", &s));
  WCHAR text[64];
  // RegQueryValueW takes its size as a signed LONG, in bytes, unlike the DWORD of the newer calls.
  LONG cb = sizeof(text);
  // No default value: the empty text.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueW(k, L"InProcServer32", text, &cb));
  EXPECT_EQ(static_cast<LONG>(sizeof(WCHAR)), cb);
  EXPECT_EQ(L'\0', text[0]);
  // A null name sets the default value. The getSz() below reads it back under the empty name,
  // which means the same value.
  ASSERT_EQ(ERROR_SUCCESS, setSz(s, nullptr, L"\"/opt/x.so\""));
  cb = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueW(k, L"InProcServer32", nullptr, &cb));
  // The text has 11 units with its quotes, and the terminator makes 12. The next call passes this
  // size on unchanged, so it also checks that the reported size is just enough.
  EXPECT_EQ(static_cast<LONG>(12 * sizeof(WCHAR)), cb);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueW(k, L"InProcServer32", text, &cb));
  EXPECT_EQ(std::wstring(L"\"/opt/x.so\""), text);
  EXPECT_EQ(L"\"/opt/x.so\"", getSz(s, L""));
  cb = sizeof(text);
  // A missing subkey is an error, whereas an existing subkey without a default value gave the
  // empty text above.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueW(k, L"LocalServer32", text, &cb));
}

// ---- rights, views, users ---------------------------------------------------------

TEST(Registry, AccessRightsOfAnOpenKey) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"v", 1));
  struct Case {
    REGSAM sam;
    LONG set, query, create, enumerate;
  } cases[] = {
      // Creating below a handle is not limited by its rights, as on Windows.
      {KEY_READ, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {KEY_QUERY_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_WRITE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {GENERIC_READ, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.sam);
    Key h;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey(), &h, c.sam));
    EXPECT_EQ(c.set, setDword(h, L"v", 2));
    LONG err = 0;
    getDword(h, L"v", &err);
    EXPECT_EQ(c.query, err);
    Key sub;
    // The counter gives each case a fresh name, so the call really creates a key instead of
    // opening one left by the case before.
    EXPECT_EQ(c.create, create(h, L"new" + std::to_wstring(n++), &sub));
    WCHAR name[64];
    DWORD cch = 64;
    LONG e = RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // Running out of subkeys still means that the right to enumerate was there, so it counts as
    // success; what the table tests is access, not contents.
    EXPECT_EQ(c.enumerate, e == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : e);
    if (c.set == ERROR_ACCESS_DENIED) {
      EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(h, L"v"));
    }
  }
  // Opening an existing key through create with read rights only works.
  Key r;
  DWORD disposition = 0;
  EXPECT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &r, KEY_READ, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  EXPECT_EQ(ERROR_ACCESS_DENIED, setDword(r, L"v", 3));
}

TEST(Registry, ThirtyTwoAndSixtyFourBitViewsOfSoftwareOnly) {
  const std::wstring path = testKey() + L"\\View";
  Key v32, v64, explicit32;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, path, &v32));
  // The same path as the line above, with the 64-bit view asked for. The different texts written
  // next show whether the two handles lead to one key or two.
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, path, &v64, KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, setSz(v32, L"who", L"32"));
  ASSERT_EQ(ERROR_SUCCESS, setSz(v64, L"who", L"64"));
  EXPECT_EQ(L"32", getSz(v32, L"who"));
  EXPECT_EQ(L"64", getSz(v64, L"who"));
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, path, &explicit32, KEY_READ | KEY_WOW64_32KEY));
  EXPECT_EQ(L"32", getSz(explicit32, L"who"));
  // The 32-bit view is the 64-bit view's "SOFTWARE\WOW6432Node".
  Key raw;
  // substr(9) drops "SOFTWARE\" so that the rest can be put below WOW6432Node. The open has to
  // name the 64-bit view, because this is where the 32-bit branch is visible under its full name.
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + path.substr(9), &raw,
                                KEY_READ | KEY_WOW64_64KEY));
  EXPECT_EQ(L"32", getSz(raw, L"who"));
  // A value only in one view is absent from the other.
  ASSERT_EQ(ERROR_SUCCESS, setSz(v64, L"only64", L"x"));
  LONG err = 0;
  getSz(v32, L"only64", &err);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
  // Relative opens from a handle of SOFTWARE take the view the call names, and
  // without one the view of the handle.
  Key software64, rel32, rel64;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, L"SOFTWARE", &software64, KEY_READ | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, open(software64, path.substr(9), &rel32, KEY_READ | KEY_WOW64_32KEY));
  EXPECT_EQ(L"32", getSz(rel32, L"who"));
  ASSERT_EQ(ERROR_SUCCESS, open(software64, path.substr(9), &rel64));
  EXPECT_EQ(L"64", getSz(rel64, L"who"));
  // A call without a REGSAM of its own keeps the view of its handle.
  Key software64w;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, L"SOFTWARE", &software64w, KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, setSz(v64, L"only64", L"x"));
  Key doomed;
  ASSERT_EQ(ERROR_SUCCESS, create(software64w, path.substr(9) + L"\\Doomed", &doomed, KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(software64w, (path.substr(9) + L"\\Doomed").c_str()));
  // RegDeleteTreeW has no parameter for the view, so it has to take it from software64w. The
  // deleted state of this handle shows that the 64-bit key went and not a namesake in the other
  // view.
  EXPECT_EQ(ERROR_KEY_DELETED, setDword(doomed, L"x", 1));

  // Outside SOFTWARE both views are one.
  Key s32, s64;
  // The key is created without a view flag and opened with the 64-bit one; a value written through
  // the first handle must be readable through the second.
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\HvdaViewTest", &s32));
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\HvdaViewTest", &s64,
                                KEY_READ | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, setSz(s32, L"ImagePath", L"/opt/hvda"));
  EXPECT_EQ(L"/opt/hvda", getSz(s64, L"ImagePath"));

  // HKCR is HKLM "SOFTWARE\Classes" in the 32-bit view.
  Key cr, lm;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_CLASSES_ROOT, L"CLSID\\{HVDA-TEST}\\InProcServer32", &cr));
  ASSERT_EQ(ERROR_SUCCESS, setSz(cr, nullptr, L"/opt/module.so"));
  // The path spells the class id in small letters, so the case-blind match is checked through the
  // redirected branch as well.
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE,
                                L"SOFTWARE\\WOW6432Node\\Classes\\CLSID\\{hvda-test}\\InProcServer32", &lm,
                                KEY_READ | KEY_WOW64_64KEY));
  EXPECT_EQ(L"/opt/module.so", getSz(lm, nullptr));
  Key lm64;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{HVDA-TEST}", &lm64,
                                       KEY_READ | KEY_WOW64_64KEY));
}

TEST(Registry, CurrentUserFollowsTheThreadsIdentity) {
  using namespace hvda::platform;
  const uid_t user = 4242;
  // From here on HKEY_CURRENT_USER means the hive of user 4242 on this thread. clearThreadUid()
  // must run before the checks below that expect the process's own hive.
  setThreadUid(user);
  {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, create(HKEY_CURRENT_USER, L"Software\\HvdaUser", &k));
    ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"owner", L"4242"));
    // HKEY_CURRENT_USER is passed as a handle without opening it first, so the user has to be
    // worked out at the time of the call. The same read after the revert finds nothing.
    ASSERT_EQ(ERROR_SUCCESS, setSz(HKEY_CURRENT_USER, L"direct", L"yes"));
    // An opened key stays the user's after the thread reverts.
    clearThreadUid();
    EXPECT_EQ(L"4242", getSz(k, L"owner"));
  }
  Key mine;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, L"Software\\HvdaUser", &mine));
  LONG err = 0;
  getSz(HKEY_CURRENT_USER, L"direct", &err);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
  Key viaUsers;
  // The user's hive is also reachable by SID under HKEY_USERS, independent of the identity of the
  // calling thread.
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_USERS, sidForUid(user) + L"\\Software\\HvdaUser", &viaUsers));
  EXPECT_EQ(L"4242", getSz(viaUsers, L"owner"));

  // Another thread keeps its own identity.
  setThreadUid(user);
  std::wstring other;
  // The new thread starts without the identity set on this one. It is joined before other is read,
  // so the two threads do not touch the string at the same time.
  std::thread([&] { other = getSz(HKEY_CURRENT_USER, L"direct"); }).join();
  EXPECT_EQ(L"yes", getSz(HKEY_CURRENT_USER, L"direct"));
  EXPECT_NE(L"yes", other);
  Key cu;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenCurrentUser(KEY_READ, cu.out()));
  EXPECT_EQ(L"yes", getSz(cu, L"direct"));
  clearThreadUid();
  EXPECT_EQ(ERROR_SUCCESS, RegDisablePredefinedCache());
}

// A process of another user (here: a child that drops root) reaches the
// agent's registry only through the agent: every access, reading too, is refused.
HVDA_TEST_CHILD(registryReadOnly) {
  // The group has to change first: once the user id is no longer root, setgid() to another group
  // would be refused.
  if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
  std::wstring path = hvda::platform::fromUtf8(args.at(0));
  Key full, read;
  if (open(HKEY_LOCAL_MACHINE, path, &full, KEY_ALL_ACCESS) != ERROR_ACCESS_DENIED) return 11;
  if (open(HKEY_LOCAL_MACHINE, path, &read, KEY_WRITE) != ERROR_ACCESS_DENIED) return 12;
  if (open(HKEY_LOCAL_MACHINE, path, &read, KEY_READ) != ERROR_ACCESS_DENIED) return 13;
  LONG err = 0;
  // Both the text and the code are checked: the data must not come back, and the reason must be
  // the missing right rather than, say, a missing value.
  if (getSz(HKEY_LOCAL_MACHINE, L"v", &err) == L"written by root" || err != ERROR_ACCESS_DENIED) return 14;
  if (setSz(HKEY_LOCAL_MACHINE, L"x", L"y") != ERROR_ACCESS_DENIED) return 15;
  if (RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_ACCESS_DENIED) return 16;
  Key created;
  if (create(HKEY_LOCAL_MACHINE, path + L"\\New", &created, KEY_READ) != ERROR_ACCESS_DENIED) return 17;
  return 0;
}

TEST(Registry, AProcessThatCannotWriteTheDatabaseIsRefusedWriteAccess) {
  ASSERT_EQ(0u, geteuid()) << "this case drops root in a child";
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey(), &k));
  ASSERT_EQ(ERROR_SUCCESS, setSz(k, L"v", L"written by root"));
  // Lets the child, which runs as another user, enter the machine root directory.
  ASSERT_EQ(0, chmod(machineRoot().c_str(), 0755));
  EXPECT_EQ(0, runChild("registryReadOnly", {hvda::platform::toUtf8(testKey())}));
}

// ---- several processes ------------------------------------------------------------

// The data of value i of writer w: 64 bytes that name both, so a reader can
// tell a whole value from a torn one.
std::string payload(int writer, int i) {
  std::string s(64, '\0');
  // Neighbouring bytes rise by one from a start that depends on writer and index: for writer 1 and
  // i 2 the first byte is 131 + 14 = 145 and the next 146. Bytes from two different writes would
  // break that run.
  for (size_t b = 0; b < s.size(); ++b) s[b] = static_cast<char>((writer * 131 + i * 7 + static_cast<int>(b)) & 0xFF);
  return s;
}

HVDA_TEST_CHILD(registryWriter) {
  std::wstring path = hvda::platform::fromUtf8(args.at(0));
  int writer = std::stoi(args.at(1));
  int count = std::stoi(args.at(2));
  Key k;
  if (create(HKEY_LOCAL_MACHINE, path, &k) != ERROR_SUCCESS) return 10;
  // Progress goes to a file after each completed write, for the kill test.
  int progress = args.size() > 3 ? ::open(args[3].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  for (int i = 0; i < count; ++i) {
    std::string data = payload(writer, i);
    std::wstring name = L"w" + std::to_wstring(writer) + L"-" + std::to_wstring(i);
    LONG err = RegSetValueExW(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()));
    if (err != ERROR_SUCCESS) return 20;
    // The mark is written after the registry call has succeeded, one byte per value, so the file's
    // size is a lower bound for the number of values stored when the process dies.
    if (progress >= 0 && ::write(progress, "x", 1) != 1) return 21;
  }
  return 0;
}

// Reads values while the writers run: each one found must be whole.
HVDA_TEST_CHILD(registryReader) {
  std::wstring path = hvda::platform::fromUtf8(args.at(0));
  int total = std::stoi(args.at(1));
  // A fixed seed gives the same sequence of names on every run; which of them already exist still
  // depends on the timing of the writers.
  std::mt19937 random(7);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Key k;
  // The reader is started before the writers, which create the key, so a failed open is expected
  // at first. The deadline of 30 seconds covers this wait and the reading loop together.
  while (open(HKEY_LOCAL_MACHINE, path, &k) != ERROR_SUCCESS) {
    if (std::chrono::steady_clock::now() > deadline) return 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int reads = 0;
  for (;;) {
    DWORD values = 0;
    // The count is taken before the samples. When it equals the total, every name already exists,
    // so the 20 lookups of that last round must all hit and reads cannot end at 0 in a good run.
    if (RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS) {
      return 11;
    }
    for (int n = 0; n < 20; ++n) {
      int writer = static_cast<int>(random() % 2);
      // total covers both writers, so an index runs from 0 to total / 2 - 1: with 4000 values, 0
      // to 1999 for each writer.
      int i = static_cast<int>(random() % (total / 2));
      std::wstring name = L"w" + std::to_wstring(writer) + L"-" + std::to_wstring(i);
      char data[128];
      DWORD cb = sizeof(data), type = 0;
      LONG err = RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &cb);
      // Not written yet is a normal answer while the writers run. Any other error, a wrong type or
      // size, or bytes that differ from payload() ends the child with a code of its own.
      if (err == ERROR_FILE_NOT_FOUND) continue;
      if (err != ERROR_SUCCESS || type != REG_BINARY || cb != 64) return 12;
      if (std::string(data, cb) != payload(writer, i)) return 13;
      ++reads;
    }
    if (static_cast<int>(values) == total) break;
    if (std::chrono::steady_clock::now() > deadline) return 14;
  }
  return reads > 0 ? 0 : 15;
}

TEST(Registry, TwoWritersLoseNothingAndAReaderSeesOnlyWholeValues) {
  const int perWriter = 2000;
  std::string path = hvda::platform::toUtf8(testKey());
  pid_t reader = hvda::test::startChild("registryReader", {path, std::to_string(2 * perWriter)});
  pid_t a = hvda::test::startChild("registryWriter", {path, "0", std::to_string(perWriter)});
  pid_t b = hvda::test::startChild("registryWriter", {path, "1", std::to_string(perWriter)});
  EXPECT_EQ(0, hvda::test::waitChild(a));
  EXPECT_EQ(0, hvda::test::waitChild(b));
  EXPECT_EQ(0, hvda::test::waitChild(reader));

  Key k;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey(), &k));
  DWORD values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(2 * perWriter), values);
  int bad = 0;
  // A correct count alone would not show damaged data, so all 4000 values are read again and
  // compared. Counting the bad ones gives one failure line instead of thousands.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < perWriter; ++i) {
      std::wstring name = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i);
      char data[128];
      DWORD cb = sizeof(data);
      if (RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data), &cb) != ERROR_SUCCESS ||
          std::string(data, cb) != payload(w, i)) {
        ++bad;
      }
    }
  }
  EXPECT_EQ(0, bad);
}

TEST(Registry, AWriterKilledMidBurstLeavesEveryCompletedWrite) {
  std::string path = hvda::platform::toUtf8(testKey());
  std::string progress = machineRoot() + "/progress";
  // The count is far above the 500 writes waited for, so that the writer is still busy when the
  // signal comes. Had it finished, the exit status checked below would be 0 and the test would
  // fail.
  pid_t writer = hvda::test::startChild("registryWriter", {path, "0", "100000", progress});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st {};
  while ((stat(progress.c_str(), &st) != 0 || st.st_size < 500) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(0, kill(writer, SIGKILL));
  // waitChild() reports death by a signal as 128 plus its number, so 137 for SIGKILL. Waiting here
  // also makes sure that the writer is gone before the file is measured.
  EXPECT_EQ(128 + SIGKILL, hvda::test::waitChild(writer));
  // Measured again because the writer went on between the last poll and the kill; the size from
  // the loop could be too small for the upper bound below.
  ASSERT_EQ(0, stat(progress.c_str(), &st));
  const int completed = static_cast<int>(st.st_size);
  ASSERT_GE(completed, 500);

  std::string check;
  hvda::test::runCommand("sqlite3 '" + hvda::platform::machinePath("registry.db") + "' 'PRAGMA integrity_check'",
                         &check);
  EXPECT_EQ("ok\n", check);
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey(), &k, KEY_ALL_ACCESS));
  DWORD values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                            nullptr, nullptr, nullptr));
  // Every write that returned is there; at most the one in flight is past them.
  EXPECT_GE(static_cast<int>(values), completed);
  // The writer may die after a value is stored and before its progress byte is, which allows for
  // one more value than marks.
  EXPECT_LE(static_cast<int>(values), completed + 1);
  int bad = 0;
  // Names are numbered without gaps from 0, so reading as many indexes as there are values also
  // shows that none in the middle is missing.
  for (int i = 0; i < static_cast<int>(values); ++i) {
    std::wstring name = L"w0-" + std::to_wstring(i);
    char data[128];
    DWORD cb = sizeof(data);
    if (RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data), &cb) != ERROR_SUCCESS ||
        std::string(data, cb) != payload(0, i)) {
      ++bad;
    }
  }
  EXPECT_EQ(0, bad);
  // And the registry still takes writes.
  EXPECT_EQ(ERROR_SUCCESS, setDword(k, L"after", 1));
}

// ---- change notifications ---------------------------------------------------------

HVDA_TEST_CHILD(registrySet) {
  // Creates the key if it is missing, so one call can cause a new-key change as well as a value
  // change; the subtree test uses it that way.
  Key k;
  if (create(HKEY_LOCAL_MACHINE, hvda::platform::fromUtf8(args.at(0)), &k) != ERROR_SUCCESS) return 10;
  return setDword(k, hvda::platform::fromUtf8(args.at(1)).c_str(), 1) == ERROR_SUCCESS ? 0 : 11;
}

struct Event {
  // Manual reset and not signalled at first: once fired, the event stays set through any number of
  // waits until ResetEvent(), so a test that arms the same event again has to reset it.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
  // Returns as soon as the event is set, so a long limit costs time only on failure. With 0 it
  // looks at the present state without waiting.
  bool waitFor(DWORD ms) const { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

TEST(RegistryNotify, AnotherProcessWriteFiresOncePerArmingAndNotForAWriteElsewhere) {
  Key k, elsewhere;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Watched", &k));
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Elsewhere", &elsewhere));
  const std::string watched = hvda::platform::toUtf8(testKey() + L"\\Watched");
  const std::string other = hvda::platform::toUtf8(testKey() + L"\\Elsewhere");
  Event e;
  // Asynchronous form: the call returns at once and e.h is set on a change. FALSE for the subtree
  // limits the watch to the key itself.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE));

  ASSERT_EQ(0, runChild("registrySet", {other, "a"}));
  // When nothing is supposed to happen the full time passes, so this limit is kept short, against
  // 5000 ms where a signal is expected.
  EXPECT_FALSE(e.waitFor(300));
  ASSERT_EQ(0, runChild("registrySet", {watched, "a"}));
  EXPECT_TRUE(e.waitFor(5000));

  // Fired once: a second write without arming again leaves the event alone.
  ResetEvent(e.h);
  ASSERT_EQ(0, runChild("registrySet", {watched, "b"}));
  EXPECT_FALSE(e.waitFor(300));

  // Armed again, the next write fires again (this process's own write too).
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e.h, TRUE));
  // The write of "b" came while nothing was armed, and arming again must not report it late.
  EXPECT_FALSE(e.waitFor(100));
  ASSERT_EQ(ERROR_SUCCESS, setDword(k, L"own", 1));
  EXPECT_TRUE(e.waitFor(5000));
}

TEST(RegistryNotify, FilterAndSubtreeDecideWhatCounts) {
  Key top, mid;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\Top\\Mid", &mid));
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey() + L"\\Top", &top, KEY_ALL_ACCESS));
  const std::string deep = hvda::platform::toUtf8(testKey() + L"\\Top\\Mid\\Deep");
  struct Case {
    const char* what;
    BOOL subtree;
    DWORD filter;
    std::function<void()> change;
    bool fires;
  } cases[] = {
      {"value of top, names only", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { setDword(top, L"v", 1); }, false},
      {"value of top", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { setDword(top, L"v", 2); }, true},
      {"value below, no subtree", FALSE, 0xF, [&] { setDword(mid, L"v", 1); }, false},
      {"value below, subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET, [&] { setDword(mid, L"v", 2); }, true},
      {"new key two levels down, names", TRUE, REG_NOTIFY_CHANGE_NAME,
       [&] { EXPECT_EQ(0, runChild("registrySet", {deep, "v"})); }, true},
      {"value deleted", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { RegDeleteValueW(top, L"v"); }, true},
      {"subkey deleted", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { RegDeleteTreeW(top, L"Mid"); }, true},
  };
  // The cases build on each other and must keep their order: "value deleted" removes the v that
  // earlier cases set on top, and "subkey deleted" comes last because it takes away Mid, which the
  // cases before it write to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Event e;
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(top, c.subtree, c.filter, e.h, TRUE));
    c.change();
    EXPECT_EQ(c.fires, e.waitFor(c.fires ? 5000 : 300));
  }
}

TEST(RegistryNotify, ClosingTheKeyOrDeletingItSignalsAndSynchronousWaitsReturn) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\K", &k));
  Event closed;
  // A raw handle instead of a Key, because closing it is the step under test and has to happen
  // before the check.
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (testKey() + L"\\K").c_str(), 0, KEY_NOTIFY, &h));
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(h, TRUE, 0xF, closed.h, TRUE));
  EXPECT_FALSE(closed.waitFor(50));
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(h));
  // With a limit of 0 the event must already be set when RegCloseKey() returns, so a thread
  // waiting on a watch is released without delay.
  EXPECT_TRUE(closed.waitFor(0));

  Event deleted;
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, deleted.h, TRUE));
  // Deletes the parent of the watched key, so the signal must also come when the key goes as part
  // of a larger tree. The create below then makes the whole path again.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, testKey().c_str()));
  EXPECT_TRUE(deleted.waitFor(5000));

  // Rights and arguments.
  Key noNotify;
  ASSERT_EQ(ERROR_SUCCESS, create(HKEY_LOCAL_MACHINE, testKey() + L"\\S", &noNotify, KEY_QUERY_VALUE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegNotifyChangeKeyValue(noNotify, FALSE, 0xF, closed.h, TRUE));
  // The key behind k has been deleted by now, yet an empty filter is answered as a bad argument,
  // so the arguments count before the state of the key.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(k, FALSE, 0, closed.h, TRUE));

  // Synchronous: the call itself waits for another process's change.
  Key s;
  ASSERT_EQ(ERROR_SUCCESS, open(HKEY_LOCAL_MACHINE, testKey() + L"\\S", &s));
  // Atomic because the waiter thread sets it while this thread reads it.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(s, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE));
    returned = true;
  });
  // Gives the waiter time to enter the call, so that the change below arrives while it is waiting;
  // the check that follows shows that the call did not return by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  EXPECT_EQ(0, runChild("registrySet", {hvda::platform::toUtf8(testKey() + L"\\S"), "v"}));
  waiter.join();
  EXPECT_TRUE(returned);
}

HVDA_TEST_CHILD(impersonated_first_use) {
  // The first registry call of the process comes from a thread that impersonates
  // another user: the database is still reached with the process's rights.
  hvda::platform::TokenIdentity nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  HANDLE token = hvda::platform::createToken(nobody);
  if (token == nullptr) return 2;
  if (!ImpersonateLoggedOnUser(token)) return 3;
  HKEY key = nullptr;
  // The result is kept in rc and looked at only after RevertToSelf() and CloseHandle(), so the
  // thread has its own identity back and the token is closed on the failure path too.
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Impersonated", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
  RevertToSelf();
  CloseHandle(token);
  if (rc != ERROR_SUCCESS) return 4;
  RegCloseKey(key);
  return 0;
}

TEST(Registry, FirstUseWhileImpersonatingOpensTheDatabase) {
  if (geteuid() != 0) GTEST_SKIP() << "impersonating another user needs root";
  EXPECT_EQ(0, hvda::test::runChild("impersonated_first_use"));
  HKEY key = nullptr;
  // Opened from the parent process, which shows that the child's key reached the shared database
  // and did not exist only inside the child.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Impersonated", 0, KEY_READ, &key));
  if (key != nullptr) RegCloseKey(key);
}
