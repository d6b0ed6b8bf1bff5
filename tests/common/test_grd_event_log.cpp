/*
 * Checks how an event record becomes text: the event id, then the header fields, then the body
 * fields, joined by the character 0x1E. A derived record supplies both field lists from plain
 * vectors, so a test can change them between calls. That is how the tests tell buildRecord(),
 * which composes from the current fields, from getRecord(), which keeps the text it gave first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/grd_event_log.h"

namespace {

// A record with settable header and body fields, as a derived record has.
class TestRecord : public CGrdEventLog {
 public:
  using CGrdEventLog::CGrdEventLog;
  std::vector<std::string> header;
  std::vector<std::string> body;

 protected:
  // An empty header value adds no field, so a record built from an id alone goes straight on to
  // the listed header fields.
  void addHeaderFields(std::vector<std::string>& fields) const override {
    if (!headerValue.empty()) fields.push_back(headerValue);
    fields.insert(fields.end(), header.begin(), header.end());
  }
  void addBodyFields(std::vector<std::string>& fields) const override {
    fields.insert(fields.end(), body.begin(), body.end());
  }
};

}  // namespace

TEST(GrdEventLog, RecordTextTable) {
  struct Case {
    // Written out as an unsigned 32-bit number: -1 becomes 4294967295.
    int32_t eventId;
    std::vector<std::string> header;
    std::vector<std::string> body;
    // Literals are split after \x1e where a hex digit follows, since \x1ea would be read as one
    // longer escape.
    std::string expected;
  } cases[] = {
      {65539, {"a"}, {"", "b"}, std::string("65539\x1e" "a\x1e\x1e" "b")},
      {65539, {}, {}, "65539"},
      {-1, {}, {}, "4294967295"},
      {0, {}, {""}, std::string("0\x1e")},
      {7, {"x\x1ey"}, {"z"}, std::string("7\x1ex\x1ey\x1ez")},  // fields are not escaped
      {12, {"h1", "h2"}, {"b1"}, std::string("12\x1eh1\x1eh2\x1e" "b1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TestRecord record(c.eventId);
    record.header = c.header;
    record.body = c.body;
    EXPECT_EQ(c.expected, record.buildRecord());
    EXPECT_EQ(c.expected, record.getRecord());
  }
  // 5 digits, a, b and 3 separators make 10: the empty field keeps its separator.
  EXPECT_EQ(10u, cases[0].expected.size());
}

TEST(GrdEventLog, HeaderValueAndCache) {
  TestRecord record(65539, "op-guid");
  EXPECT_EQ("op-guid", record.getHeaderValue());
  record.body = {"status"};
  std::string first = record.getRecord();
  EXPECT_EQ(std::string("65539\x1eop-guid\x1estatus"), first);
  record.body = {"changed"};
  EXPECT_EQ(first, record.getRecord());  // cached
  EXPECT_EQ(std::string("65539\x1eop-guid\x1e" "changed"), record.buildRecord());

  // A copy carries the cache and the fields.
  TestRecord copy = record;
  EXPECT_EQ(first, copy.getRecord());
  EXPECT_EQ(record.buildRecord(), copy.buildRecord());
  std::vector<TestRecord> list{record, copy};
  EXPECT_EQ(first, list[1].getRecord());

  CGrdEventLog& base = copy;
  // Composing changes nothing in the record.
  EXPECT_EQ(std::string("65539\x1e" "a"), base.composeRecord({"a"}));
  EXPECT_EQ(first, base.getRecord());
}

TEST(GrdEventLog, NameValuePair) {
  NameValuePair pair(L"name", L"value");
  EXPECT_EQ(L"name", pair.name);
  EXPECT_EQ(L"value", pair.value);
}
