// The stored configuration: the sealed blob in the registry value and in
// "config.bak", which copy a load takes, what a save reports, the key file's
// safety, the locked certificate file, and saves killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/config/config_blob.h"
#include "agent/config/da_config.h"
#include "common/agent_keys.h"
#include "common/xml_node.h"
#include "platform/settings.h"
#include "support/test_env.h"

namespace {

const char* kNetwork =
    "<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>true</authenticateEndpoints>"
    "</operationMode><opGroups><opGroup name=\"default\"><op type=\"SYNC_REQUEST\" proto=\"HTTPS\" port=\"443\" "
    "authenticationType=\"NONE\" path=\"/s\"></op></opGroup></opGroups><servers>"
    "<server addr=\"10.0.0.1\" dn=\"a\" opGroup=\"default\"><group name=\"g\"></group></server></servers>";

// The configuration of generation `n`: its values, and its length, change
// with n.
void fill(CDAConfig& config, int n) {
  CXMLNode node;
  ASSERT_EQ(0, node.parse(kNetwork));
  CServerList list;
  ASSERT_EQ(0, list.init(&node, true));
  config.setServerList(list, L"1", L"11111111-2222-3333-4444-555555555555", L"2");
  config.setCaCert("-----BEGIN CERTIFICATE-----\nsecret-marker\n-----END CERTIFICATE-----");
  config.setMachineType(3);
  config.setPatVersion(n);
  config.setVdsLocation(std::wstring(static_cast<size_t>((n * 37) % 3000), L'v'));
  config.setLegacyUninstallPassword("pw-marker");
}

std::string serialize(CDAConfig& config) {
  CXMLNode node;
  EXPECT_EQ(0, config.getXML(&node));
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

std::string registryBlob() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return "";
  }
  DWORD size = 0;
  DWORD type = 0;
  std::string bytes;
  if (RegQueryValueExW(key, L"HVDA_Config", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    bytes.resize(size);
    RegQueryValueExW(key, L"HVDA_Config", nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    bytes.resize(size);
  }
  RegCloseKey(key);
  return bytes;
}

void setRegistryBlob(const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"HVDA_Config", 0, REG_BINARY,
                                          reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
  RegCloseKey(key);
}

void deleteRegistryBlob() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"HVDA_Config");
    RegCloseKey(key);
  }
}

std::string damaged(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x5A;
  return bytes;
}

std::string sealedWith(CDAConfig& config, int method) {
  const std::string text = serialize(config);
  CBlob plain;
  plain.assign(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
  CBlob sealed;
  EXPECT_EQ(0, config_blob::seal(plain, sealed, method));
  return std::string(reinterpret_cast<const char*>(sealed.getData()), sealed.getSize());
}

}  // namespace

TEST(ConfigStore, SaveAndLoadThroughBothCopies) {
  CDAConfig saved;
  fill(saved, 5);
  ASSERT_EQ(0, saved.write());
  const std::string registry = registryBlob();
  const std::string file = hvda::test::readFile(CDAConfig::backupPath());
  ASSERT_FALSE(registry.empty());
  EXPECT_EQ("HVC2", registry.substr(0, 4));
  EXPECT_EQ("HVC2", file.substr(0, 4));
  // Nothing of the document is readable in either copy.
  for (const std::string* copy : {&registry, &file}) {
    EXPECT_EQ(std::string::npos, copy->find("secret-marker"));
    EXPECT_EQ(std::string::npos, copy->find("pw-marker"));
    EXPECT_EQ(std::string::npos, copy->find("HVGRDNetwork"));
  }
  // The key is owner-only.
  struct stat info;
  ASSERT_EQ(0, stat(config_blob::keyPath().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  CDAConfig loaded;
  ASSERT_EQ(0, loaded.read());
  EXPECT_EQ(serialize(saved), serialize(loaded));
  EXPECT_EQ(5, loaded.getPatVersion());
}

// Which copy a load takes, over the states the two copies can be in.
TEST(ConfigStore, LoadChoosesAUsableCopy) {
  CDAConfig good;
  fill(good, 7);
  ASSERT_EQ(0, good.write());
  const std::string goodBlob = registryBlob();
  CDAConfig other;
  fill(other, 8);
  const std::string oldBlob = sealedWith(other, CONFIG_BLOB_OLD);

  enum Copy { NONE, EMPTY, GOOD, DAMAGED, OLD };
  struct Case {
    const char* name;
    Copy registry;
    Copy file;
    int result;
    INT64 pat;  // what was loaded
    bool registryRewritten;
  };
  const std::vector<Case> cases = {
      {"nothing stored", NONE, NONE, 70011, 0, false},
      {"registry only", GOOD, NONE, 0, 7, false},
      {"backup only", NONE, GOOD, 0, 7, false},
      {"empty registry value, good backup", EMPTY, GOOD, 0, 7, false},
      {"damaged registry value, good backup", DAMAGED, GOOD, 0, 7, true},
      {"damaged registry value, no backup", DAMAGED, NONE, 70001, -1, false},
      {"both damaged", DAMAGED, DAMAGED, 70001, -1, false},
      {"no registry value, damaged backup", NONE, DAMAGED, 70001, -1, false},
      {"no registry value, empty backup", NONE, EMPTY, 70011, 0, false},
      {"old form in the registry", OLD, NONE, 0, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blobOf = [&](Copy copy) {
      return copy == GOOD ? goodBlob : copy == DAMAGED ? damaged(goodBlob) : copy == OLD ? oldBlob : std::string();
    };
    deleteRegistryBlob();
    if (c.registry != NONE) {
      setRegistryBlob(blobOf(c.registry));
    }
    std::filesystem::remove(CDAConfig::backupPath());
    if (c.file != NONE) {
      hvda::test::writeFile(CDAConfig::backupPath(), blobOf(c.file));
    }
    CDAConfig config;
    EXPECT_EQ(c.result, config.read());
    if (c.result == 0) {
      EXPECT_EQ(c.pat, config.getPatVersion());
    }
    if (c.registryRewritten) {
      // The load saved at once: the registry holds a regular blob again, and
      // it opens.
      const std::string now = registryBlob();
      EXPECT_EQ("HVC2", now.substr(0, 4));
      CBlob sealed, plain;
      sealed.assign(reinterpret_cast<const BYTE*>(now.data()), static_cast<DWORD>(now.size()));
      EXPECT_EQ(0, decryptConfigBlob(sealed, plain, CONFIG_BLOB_REGULAR));
    }
  }
}

TEST(ConfigStore, BlobMethodsDoNotOpenEachOther) {
  CDAConfig config;
  fill(config, 1);
  for (int method : {CONFIG_BLOB_REGULAR, CONFIG_BLOB_OLD}) {
    const std::string bytes = sealedWith(config, method);
    CBlob sealed, plain;
    sealed.assign(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    EXPECT_EQ(0, decryptConfigBlob(sealed, plain, method));
    EXPECT_EQ(serialize(config), std::string(reinterpret_cast<const char*>(plain.getData()), plain.getSize()));
    EXPECT_EQ(CONFIG_BLOB_E_FORMAT, decryptConfigBlob(sealed, plain, 1 - method));
  }
  // A truncated blob and a flipped tag byte are refused.
  const std::string bytes = sealedWith(config, CONFIG_BLOB_REGULAR);
  CBlob sealed, plain;
  sealed.assign(reinterpret_cast<const BYTE*>(bytes.data()), 20);
  EXPECT_EQ(CONFIG_BLOB_E_FORMAT, decryptConfigBlob(sealed, plain, CONFIG_BLOB_REGULAR));
  std::string flipped = bytes;
  flipped.back() ^= 1;
  sealed.assign(reinterpret_cast<const BYTE*>(flipped.data()), static_cast<DWORD>(flipped.size()));
  EXPECT_EQ(CONFIG_BLOB_E_AUTH, decryptConfigBlob(sealed, plain, CONFIG_BLOB_REGULAR));
}

// A key file that others could read or that is not a plain file of ours is
// refused, and a replaced key makes the old blobs unusable.
TEST(ConfigStore, KeyFileMustBeOwnerOnly) {
  CDAConfig config;
  fill(config, 2);
  ASSERT_EQ(0, config.write());
  const std::string key = config_blob::keyPath();
  ASSERT_EQ(0, chmod(key.c_str(), 0644));
  CDAConfig loaded;
  EXPECT_EQ(70001, loaded.read());
  EXPECT_EQ(70001, config.write());
  ASSERT_EQ(0, chmod(key.c_str(), 0600));
  EXPECT_EQ(0, loaded.read());

  const std::string bytes = hvda::test::readFile(key);
  std::filesystem::remove(key);
  hvda::test::writeFile(key + ".real", bytes);
  chmod((key + ".real").c_str(), 0600);
  ASSERT_EQ(0, symlink((key + ".real").c_str(), key.c_str()));
  EXPECT_EQ(70001, loaded.read());
  std::filesystem::remove(key);

  // A new key: the stored blobs no longer open, and a save starts afresh.
  EXPECT_EQ(70001, loaded.read());
  EXPECT_EQ(0, config.write());
  EXPECT_EQ(0, loaded.read());
}

// A failed registry store is a failed save, though the backup is still written.
TEST(ConfigStore, SaveReportsAFailedCopy) {
  // A machine root whose registry cannot be opened.
  const std::string root = hvda::test::makeTempDir("broken");
  std::filesystem::create_directories(root + "/registry.db");
  std::filesystem::create_directories(root + "/program");
  const std::string savedRoot = getenv("HVDA_ROOT");
  const std::string savedProgram = getenv("HVDA_PROGRAM_DIR");
  setenv("HVDA_ROOT", root.c_str(), 1);
  setenv("HVDA_PROGRAM_DIR", (root + "/program").c_str(), 1);
  const int code = hvda::test::runChild("saveOnce", {"3"});
  setenv("HVDA_ROOT", savedRoot.c_str(), 1);
  setenv("HVDA_PROGRAM_DIR", savedProgram.c_str(), 1);
  EXPECT_EQ(1, code);  // the save's 70001
  EXPECT_TRUE(std::filesystem::exists(root + "/program/config.bak"));

  // A backup that cannot be written fails the save too.
  std::filesystem::remove(CDAConfig::backupPath());
  std::filesystem::create_directories(CDAConfig::backupPath());
  CDAConfig config;
  fill(config, 3);
  EXPECT_EQ(70001, config.write());
  std::filesystem::remove(CDAConfig::backupPath());
  EXPECT_EQ(0, config.write());
}

HVDA_TEST_CHILD(saveOnce) {
  CDAConfig config;
  fill(config, std::stoi(args.at(0)));
  return config.write() == 0 ? 0 : 1;
}

// Where a saving child says it has begun, so the kills count from its first
// save and not from its start, which load can make last longer than they wait.
std::string savingMarker() { return hvda::test::machineRoot() + "/saving"; }

HVDA_TEST_CHILD(saveForever) {
  CDAConfig config;
  hvda::test::writeFile(savingMarker(), "");
  for (int n = 1;; ++n) {
    fill(config, n);
    if (config.write() != 0) {
      return 1;
    }
  }
}

// Saves killed at random moments leave, at every restart, a configuration
// that loads and equals one of those saved.
TEST(ConfigStore, KilledSavesLeaveALoadableSavedConfiguration) {
  ASSERT_EQ(0, hvda::test::runChild("saveOnce", {"0"}));
  std::mt19937 random(20261231);
  std::uniform_int_distribution<int> delay(5000, 80000);
  INT64 newest = 0;
  int generations = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(savingMarker());
    pid_t child = hvda::test::startChild("saveForever");
    ASSERT_GT(child, 0);
    if (!hvda::test::eventually([] { return std::filesystem::exists(savingMarker()); }, 60000)) {
      kill(child, SIGKILL);
      hvda::test::waitChild(child);
      FAIL() << "the saving child never began";
    }
    usleep(static_cast<useconds_t>(delay(random)));
    kill(child, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, hvda::test::waitChild(child));

    CDAConfig loaded;
    ASSERT_EQ(0, loaded.read());
    const INT64 n = loaded.getPatVersion();
    ASSERT_GE(n, 0);
    CDAConfig expected;
    fill(expected, static_cast<int>(n));
    ASSERT_EQ(serialize(expected), serialize(loaded));
    generations += n != newest ? 1 : 0;
    newest = n;
  }
  // The kills fell among saves, not only before the first one.
  EXPECT_GT(generations, 5) << "kills that found a newer save than the last";
}

// ---------------------------------------------------------------- certificate file

TEST(ConfigStore, CertificateFileIsWrittenAndHeldAgainstWriters) {
  CDAConfig config;
  const std::wstring path = config.getVerifCertPath();
  const std::string narrow = hvda::platform::programDir() + "/caCert.txt";
  hvda::test::writeFile(narrow, "stale");
  // No certificate: the file goes and nothing is held.
  EXPECT_EQ(0, config.createAndLockServerVerifCertFile(true));
  EXPECT_FALSE(std::filesystem::exists(narrow));

  config.setCaCert("PEM-TEXT");
  ASSERT_EQ(0, config.createAndLockServerVerifCertFile(true));
  EXPECT_EQ("PEM-TEXT", hvda::test::readFile(narrow));
  // Held with read sharing only: readers may open it, writers may not.
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, reader);
  CloseHandle(reader);
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  // Still held and not to be closed first: the file cannot be replaced.
  EXPECT_EQ(70001, config.createAndLockServerVerifCertFile(false));
  config.setCaCert("NEW-PEM");
  ASSERT_EQ(0, config.createAndLockServerVerifCertFile(true));
  EXPECT_EQ("NEW-PEM", hvda::test::readFile(narrow));

  // A certificate put in place by the push operation becomes the stored one.
  config.unlockCaCertFile();
  hvda::test::writeFile(narrow, "INSTALLED-PEM");
  fill(config, 4);
  config.readAndLockCaCert();
  EXPECT_EQ("INSTALLED-PEM", config.getCaCert());
  CDAConfig loaded;
  ASSERT_EQ(0, loaded.read());
  EXPECT_EQ("INSTALLED-PEM", loaded.getCaCert());
}

TEST(ConfigStore, PushTimestampAndAgentKeyFlags) {
  CDAConfig config;
  config.setPushTimestamp(10);
  config.updatePushTimestamp(10);
  EXPECT_EQ(0, config.getPendingPushTimestamp());
  config.updatePushTimestamp(20);
  EXPECT_EQ(20, config.getPendingPushTimestamp());
  EXPECT_EQ(10, config.getPushTimestamp());
  config.updatePushTimestamp(0);
  EXPECT_EQ(0, config.getPendingPushTimestamp());

  EXPECT_TRUE(g_isRegistryFlagEnabled(L"SomeFlag"));  // missing counts as enabled
  CDAConfig saved;
  fill(saved, 1);
  ASSERT_EQ(0, saved.write());  // creates the agent key
  ASSERT_TRUE(g_writeRegistryFlag(L"SomeFlag", false));
  EXPECT_FALSE(g_isRegistryFlagEnabled(L"SomeFlag"));
  std::wstring text;
  ASSERT_TRUE(ReadRegistryW(L"SomeFlag", text));
  EXPECT_EQ(L"0", text);
  ASSERT_TRUE(g_writeRegistryFlag(L"SomeFlag", true));
  EXPECT_TRUE(g_isRegistryFlagEnabled(L"SomeFlag"));
  EXPECT_TRUE(config.setRemindUserPeriodChangedEvent());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(config.getRemindUserPeriodChangedEvent(), 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(config.getRemindUserPeriodChangedEvent(), 0));
}
