#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

int regtool(const std::string& args, std::string* out = nullptr) {
  return hvda::test::runCommand(std::string(HVDA_REGTOOL) + " " + args + " 2>&1", out);
}

// The stored bytes of a value, read with the sqlite3 command line.
std::string stored(const std::string& key, const std::string& value) {
  std::string out;
  hvda::test::runCommand("sqlite3 -readonly '" + hvda::platform::machinePath("registry.db") +
                             "' \"SELECT v.type || ':' || hex(v.data) FROM vals v JOIN keys k ON v.key = k.id"
                             " WHERE k.name = '" + key + "' AND v.name = '" + value + "'\"",
                         &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char kSeed[] =
    "; the agent's key, and a few of every kind\n"
    "[HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\\Guardline\\Device Agent]\n"
    "\"LogLevel\"=REG_SZ:D\n"
    "\"LogLimit\"=REG_DWORD:0x10\n"
    "@=REG_SZ:default \\\"quoted\\\" \\\\ back\n"
    "\"Path\"=REG_EXPAND_SZ:%ProgramFiles%\\\\x\n"
    "\"List\"=REG_MULTI_SZ:a\\0bc\n"
    "\"Big\"=REG_QWORD:0x0102030405060708\n"
    "\"Blob\"=REG_BINARY:00 ff,10\n"
    "\"Nothing\"=REG_NONE:\n"
    "\"Odd\"=hex(1):61 00 62\n"
    "\"Euro \\x20AC\"=REG_SZ:\\x20AC\n"
    "\"Gone\"=REG_SZ:x\n"
    "\"Gone\"=-\n"
    "[HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\\Guardline\\Device Agent\\Patches Status]\n"
    "[HKLM\\SOFTWARE\\Doomed\\Child]\n"
    "[-HKLM\\SOFTWARE\\Doomed]\n";

const char kDump[] =
    "[HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\\Guardline\\Device Agent]\n"
    "\"LogLevel\"=REG_SZ:D\n"
    "\"LogLimit\"=REG_DWORD:0x00000010\n"
    "@=REG_SZ:default \\\"quoted\\\" \\\\ back\n"
    "\"Path\"=REG_EXPAND_SZ:%ProgramFiles%\\\\x\n"
    "\"List\"=REG_MULTI_SZ:a\\0bc\n"
    "\"Big\"=REG_QWORD:0x0102030405060708\n"
    "\"Blob\"=REG_BINARY:00 ff 10\n"
    "\"Nothing\"=REG_NONE:\n"
    "\"Odd\"=hex(1):61 00 62\n"
    "\"Euro \xE2\x82\xAC\"=REG_SZ:\xE2\x82\xAC\n"
    "[HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\\Guardline\\Device Agent\\Patches Status]\n";

}  // namespace

TEST(Regtool, SeedsEveryFormAndDumpsTheSameText) {
  std::string file = hvda::test::machineRoot() + "/seed.reg";
  hvda::test::writeFile(file, kSeed);
  std::string out;
  ASSERT_EQ(0, regtool("seed " + file, &out)) << out;

  // The agent (32-bit view) sees the values, with the exact bytes.
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0, KEY_READ, &k));
  DWORD v = 0, cb = sizeof(v);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, L"LogLimit", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb));
  EXPECT_EQ(16u, v);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, L"Gone", nullptr, nullptr, nullptr, &cb));
  RegCloseKey(k);
  EXPECT_EQ("1:44000000", stored("Device Agent", "LogLevel"));
  EXPECT_EQ("7:610000006200630000000000", stored("Device Agent", "List"));
  EXPECT_EQ("1:610062", stored("Device Agent", "Odd"));
  EXPECT_EQ("11:0807060504030201", stored("Device Agent", "Big"));
  EXPECT_EQ("0:", stored("Device Agent", "Nothing"));
  EXPECT_EQ("1:AC200000", stored("Device Agent", "Euro \xE2\x82\xAC"));

  ASSERT_EQ(0, regtool("dump \"HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\"", &out));
  std::string expected = std::string("[HKLM\\SOFTWARE\\WOW6432Node\\Halvorn]\n[HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\\Guardline]\n") + kDump;
  EXPECT_EQ(expected, out);
  ASSERT_EQ(0, regtool("dump", &out));
  EXPECT_EQ(std::string::npos, out.find("Doomed"));
  EXPECT_NE(std::string::npos, out.find(kDump));

  // The dump seeds the same registry again.
  hvda::test::writeFile(file, std::string("[-HKLM\\SOFTWARE\\WOW6432Node\\Halvorn]\n") + expected);
  ASSERT_EQ(0, regtool("seed " + file, &out)) << out;
  std::string again;
  ASSERT_EQ(0, regtool("dump \"HKLM\\SOFTWARE\\WOW6432Node\\Halvorn\"", &again));
  EXPECT_EQ(expected, again);
}

TEST(Regtool, TheAgentsViewCurrentUserAndErrors) {
  std::string file = hvda::test::machineRoot() + "/seed.reg";
  hvda::test::writeFile(file, "[HKLM\\SOFTWARE\\Viewed]\n\"a\"=REG_DWORD:1\n[HKCU\\Software\\Mine]\n\"b\"=REG_SZ:x\n");
  std::string out;
  ASSERT_EQ(0, regtool("seed --32 " + file, &out)) << out;
  ASSERT_EQ(0, regtool("dump \"HKLM\\SOFTWARE\\WOW6432Node\\Viewed\"", &out));
  EXPECT_EQ("[HKLM\\SOFTWARE\\WOW6432Node\\Viewed]\n\"a\"=REG_DWORD:0x00000001\n", out);
  ASSERT_EQ(0, regtool("dump \"HKU\\" + hvda::platform::toUtf8(hvda::platform::threadSid()) + "\\Software\"", &out));
  EXPECT_NE(std::string::npos, out.find("\"b\"=REG_SZ:x"));

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"\"a\"=REG_SZ:x\n", "line 1: a value before any key"},
      {"[HKXX\\A]\n", "unknown root"},
      {"[HKLM\\A]\n\"a\"=REG_WHAT:1\n", "line 2: unknown type"},
      {"[HKLM\\A]\n\"a\"=REG_BINARY:0g\n", "bad hex byte"},
      {"[HKLM\\A]\n\"a\"=REG_DWORD:12x\n", "bad number"},
      // Out of range is refused, not cut to its low bits.
      {"[HKLM\\A]\n\"a\"=REG_DWORD:0x100000000\n", "bad number"},
      {"[HKLM\\A]\n\"a\"=REG_QWORD:0x10000000000000000\n", "bad number"},
      // A bad type number is a line error, not an abort.
      {"[HKLM\\A]\n\"a\"=hex():00\n", "line 2: bad type number"},
      {"[HKLM\\A]\n\"a\"=hex(x):00\n", "line 2: bad type number"},
      {"[HKLM\\A]\n\"a\"=hex(0x100000000):00\n", "line 2: bad type number"},
  };
  for (const auto& c : cases) {
    hvda::test::writeFile(file, c.text);
    EXPECT_EQ(1, regtool("seed " + file, &out));
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
  EXPECT_EQ(0, regtool("--help", &out));
  EXPECT_NE(std::string::npos, out.find("REG_MULTI_SZ"));
}

// A deletion right below a root names the key in the view the file is seeded in,
// like every other line; the other view's key of the same name stays.
TEST(Regtool, DeletesBelowARootInTheSeededView) {
  std::string file = hvda::test::machineRoot() + "/seed.reg";
  std::string out;
  hvda::test::writeFile(file, "[HKCR\\Thing]\n");
  ASSERT_EQ(0, regtool("seed " + file, &out)) << out;
  ASSERT_EQ(0, regtool("seed --32 " + file, &out)) << out;
  struct Case {
    const char* view;
    const char* gone;
    const char* kept;
  } cases[] = {
      {"", "HKLM\\SOFTWARE\\Classes\\Thing", "HKLM\\SOFTWARE\\WOW6432Node\\Classes\\Thing"},
      {"--32 ", "HKLM\\SOFTWARE\\WOW6432Node\\Classes\\Thing", nullptr},
  };
  for (const auto& c : cases) {
    hvda::test::writeFile(file, "[-HKCR\\Thing]\n");
    ASSERT_EQ(0, regtool(std::string("seed ") + c.view + file, &out)) << out;
    EXPECT_EQ(1, regtool(std::string("dump \"") + c.gone + "\"", &out)) << c.view << out;
    if (c.kept != nullptr) {
      EXPECT_EQ(0, regtool(std::string("dump \"") + c.kept + "\"", &out)) << out;
    }
  }
}

// A tree as deep as the registry allows dumps in full on a small stack.
TEST(Regtool, DumpsTheDeepestTreeOnASmallStack) {
  std::wstring path = L"SOFTWARE\\Deep";
  for (int level = 3; level <= 512; ++level) path += L"\\k";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  DWORD v = 7;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"last", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v)));
  RegCloseKey(key);
  std::string out;
  ASSERT_EQ(0, hvda::test::runCommand("ulimit -s 256 && " + std::string(HVDA_REGTOOL) + " dump 'HKLM\\SOFTWARE\\Deep' 2>&1",
                                      &out))
      << out.substr(0, 400);
  size_t headers = 0;
  for (size_t at = out.find('['); at != std::string::npos; at = out.find('[', at + 1)) ++headers;
  EXPECT_EQ(511u, headers);
  EXPECT_NE(std::string::npos, out.find("\"last\"=REG_DWORD:0x00000007"));
}
