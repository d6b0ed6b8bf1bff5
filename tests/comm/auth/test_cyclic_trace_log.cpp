// The cyclic trace log: its generations, their size bound, topics and level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "comm/auth/cyclic_trace_log.h"
#include "support/test_env.h"

namespace hvda::test {
namespace {

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(CyclicTraceLog, KeepsItsGenerationsWithinTheirSize) {
  const std::string path = makeTempDir("trace") + "/Logs/Authentication.log";
  CCyclicTraceLog log(wide(path), 3, 300, 5);
  log.addTopic("KERBEROS_CLIENT");
  for (int i = 0; i < 40; ++i) log.write("KERBEROS_CLIENT", 5, "record %02d of the client", i);
  log.write("OTHER", 1, "a topic never added");
  log.write("KERBEROS_CLIENT", 6, "above the level");

  std::string live = readFileIfAny(path);
  std::string first = readFileIfAny(path + ".1");
  std::string second = readFileIfAny(path + ".2");
  EXPECT_EQ(-1, access((path + ".3").c_str(), F_OK));
  for (const std::string* file : {&live, &first, &second}) {
    EXPECT_FALSE(file->empty());
    EXPECT_LE(file->size(), 300u);
  }
  // The newest record is in the live file, older ones moved up, the oldest are gone.
  EXPECT_NE(std::string::npos, live.find("[KERBEROS_CLIENT] record 39 of the client\r\n"));
  EXPECT_EQ(std::string::npos, live.find("record 00"));
  EXPECT_EQ(std::string::npos, (live + first + second).find("record 00 "));
  EXPECT_LT(second.find("record"), std::string::npos);
  EXPECT_EQ(std::string::npos, (live + first + second).find("never added"));
  EXPECT_EQ(std::string::npos, (live + first + second).find("above the level"));
}

TEST(CyclicTraceLog, ARecordIsOneLine) {
  const std::string path = makeTempDir("trace") + "/a.log";
  CCyclicTraceLog log(wide(path), 10, 10485760, 5);
  log.addTopic("KERBEROS_MESSAGE");
  log.writeText("KERBEROS_MESSAGE", 5, "two\nlines\r\n");
  std::string text = readFileIfAny(path);
  EXPECT_NE(std::string::npos, text.find("[KERBEROS_MESSAGE] two lines  \r\n"));
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace hvda::test
