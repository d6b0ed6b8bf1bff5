// The CA-certificate store: DN texts, their matching against certificate
// subjects, per-thread entries, and the rotation of the CA files, also when the
// rotating process is killed at any moment.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/http/certificate_store.h"
#include "support/test_env.h"

namespace hvda::test {
namespace {

X509_NAME* nameOf(const std::vector<std::tuple<const char*, int, std::string>>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& [type, kind, value] : entries) {
    X509_NAME_add_entry_by_txt(name, type, kind, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  return name;
}

TEST(CertificateStoreDn, TextsParseIntoAttributes) {
  struct Case {
    const char* text;
    int attributes;  // -1: refused
  } cases[] = {
      {"CN=a+O=b,OU=c", 3},
      {"C=US,O=Org,OU=Unit,L=Town,ST=State,CN=host", 6},
      {"CN=\"a, b\",O=x", 2},
      {"  CN = spaced  , O=x", 2},
      {"CN=a\\,b", 1},
      {"CN", -1},
      {"CN=", -1},
      {"", -1},
      {"CN=a+O=b+OU=c+L=d+ST=e+C=f", -1},  // six pairs in one RDN
      {"NOSUCHTYPE=x", -1},
  };
  for (const Case& c : cases) {
    X509_NAME* name = CCertificateStore::parseDn(c.text);
    EXPECT_EQ(c.attributes, name != nullptr ? X509_NAME_entry_count(name) : -1) << c.text;
    if (name != nullptr) X509_NAME_free(name);
  }
  X509_NAME* quoted = CCertificateStore::parseDn("CN=\"a, b\"");
  ASSERT_NE(nullptr, quoted);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(quoted, 0));
  EXPECT_EQ("a, b", std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)));
  X509_NAME_free(quoted);
}

TEST(CertificateStoreDn, SubjectsMatchByTheirValueTypes) {
  const int P = V_ASN1_PRINTABLESTRING, U = V_ASN1_UTF8STRING, I = V_ASN1_IA5STRING;
  struct Case {
    std::vector<std::tuple<const char*, int, std::string>> expected, subject;
    bool matches;
  } cases[] = {
      {{{"CN", P, "Main  Server"}}, {{"CN", P, " main server "}}, true},
      {{{"CN", U, "server"}}, {{"CN", P, "server"}}, true},
      {{{"CN", U, "server"}}, {{"CN", P, "SERVER"}}, false},
      {{{"CN", U, "server"}}, {{"CN", U, "Server"}}, false},
      {{{"emailAddress", I, "Ops@Example.com"}}, {{"emailAddress", I, "ops@example.COM"}}, true},
      {{{"CN", I, "server"}}, {{"CN", U, "server"}}, false},
      {{{"O", U, "Org"}, {"CN", U, "server"}}, {{"CN", U, "server"}, {"O", U, "Org"}}, true},
      {{{"CN", U, "server"}}, {{"O", U, "Org"}, {"CN", U, "server"}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    X509_NAME* expected = nameOf(cases[i].expected);
    X509_NAME* subject = nameOf(cases[i].subject);
    EXPECT_EQ(cases[i].matches, CCertificateStore::nameMatches(expected, subject)) << i;
    X509_NAME_free(expected);
    X509_NAME_free(subject);
  }
}

TEST(CertificateStoreDn, EntriesArePerThread) {
  CCertificateStore& store = CCertificateStore::getInstance();
  ASSERT_TRUE(store.setDn("O=Org,CN=mine"));
  EXPECT_FALSE(store.setDn("broken"));
  EXPECT_EQ("", store.getDn());  // a failed set leaves no entry
  ASSERT_TRUE(store.setDn("O=Org,CN=mine"));
  std::string other = "unset";
  std::thread([&] { other = store.getDn(); }).join();
  EXPECT_EQ("", other);
  X509_NAME* subject = nameOf({{"O", V_ASN1_UTF8STRING, "Org"}, {"CN", V_ASN1_UTF8STRING, "mine"}});
  EXPECT_TRUE(store.compareDn(subject));
  store.reset();
  EXPECT_FALSE(store.compareDn(subject));
  X509_NAME_free(subject);
}

class CaFileRotation : public ::testing::Test {
 protected:
  std::string folder = makeTempDir("program");
  std::string file(const char* name) { return folder + "/" + name; }
  bool exists(const char* name) { return access(file(name).c_str(), F_OK) == 0; }
};

TEST_F(CaFileRotation, NewFileTakesThePlaceOfTheOldOne) {
  writeFile(file("caCert.txt"), "old");
  writeFile(file("newCaCert.txt"), "new");
  ASSERT_TRUE(CCertificateStore::renameCaCertFiles(folder));
  EXPECT_EQ("new", readFile(file("caCert.txt")));
  EXPECT_FALSE(exists("newCaCert.txt"));
  EXPECT_FALSE(exists("bkpCacert.txt"));
  // Without a new file nothing changes.
  EXPECT_FALSE(CCertificateStore::renameCaCertFiles(folder));
  EXPECT_EQ("new", readFile(file("caCert.txt")));
  EXPECT_FALSE(exists("bkpCacert.txt"));
}

TEST_F(CaFileRotation, RefusedWhileATransferHoldsAnEntry) {
  writeFile(programDir() + "/caCert.txt", "old");
  writeFile(programDir() + "/newCaCert.txt", "new");
  CCertificateStore& store = CCertificateStore::getInstance();
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread transfer([&] {
    store.setDn("CN=server");
    SetEvent(entered);
    WaitForSingleObject(done, INFINITE);
    store.reset();
  });
  WaitForSingleObject(entered, INFINITE);
  EXPECT_FALSE(store.lockAndChangeDefaultCaCert());
  EXPECT_EQ("old", readFile(programDir() + "/caCert.txt"));
  SetEvent(done);
  transfer.join();
  EXPECT_TRUE(store.lockAndChangeDefaultCaCert());
  EXPECT_EQ("new", readFile(programDir() + "/caCert.txt"));
  CloseHandle(entered);
  CloseHandle(done);
}

// Rotates again and again, each new file a whole generation text.
HVDA_TEST_CHILD(rotateForever) {
  const std::string folder = args.at(0);
  for (long generation = 1;; ++generation) {
    writeFile(folder + "/newCaCert.txt.tmp", "generation " + std::to_string(generation) + " complete");
    rename((folder + "/newCaCert.txt.tmp").c_str(), (folder + "/newCaCert.txt").c_str());
    CCertificateStore::renameCaCertFiles(folder);
  }
  return 0;
}

TEST_F(CaFileRotation, AKillAtAnyStepLeavesAUsableFile) {
  writeFile(file("caCert.txt"), "generation 0 complete");
  std::mt19937 random(12345);
  long newest = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t child = startChild("rotateForever", {folder});
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 40000));
    kill(child, SIGKILL);
    waitChild(child);
    ASSERT_TRUE(exists("caCert.txt")) << round;
    const std::string text = readFile(file("caCert.txt"));
    EXPECT_EQ(0u, text.find("generation ")) << text;
    EXPECT_NE(std::string::npos, text.find(" complete")) << text;
    newest = std::max(newest, std::stol(text.substr(11)));
  }
  EXPECT_GT(newest, 0);  // the children did rotate before they were killed
}

}  // namespace
}  // namespace hvda::test
