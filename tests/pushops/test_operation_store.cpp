// The store "PushOperations.dat": what the agent writes reads back in the
// Python reader of the layout, what the Python writer writes loads in the
// agent, damaged files load what they can, and no failure or kill loses the
// previous store.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>

#include "common/startup.h"
#include "pushops/store_stream.h"
#include "pushops_test_util.h"

// Moves operations between COperationsManager and its file in three ways: agent to Python reader,
// Python writer to agent, and agent to agent. Python input is a list of field and value pairs made
// by record and join, and loadStore reports what a new manager makes of the file. Most tests share
// one store path, so the previous file is removed before a test begins. Saves that hit a file-size
// limit, run from another folder or get killed happen in child processes, which keeps the limit or
// the signal away from the test runner.
extern char** environ;

using pushtest::makeOperation;
using pushtest::pythonRead;
using pushtest::pythonWrite;
using pushtest::storePath;
using Spec = std::vector<std::pair<std::string, std::string>>;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    blobtest::enableLog();
    // A missing file is no error here. This also clears the empty folder that
    // FailedWriteKeepsThePreviousStore leaves in the store's place.
    std::filesystem::remove(storePath());
  }
};

std::string utf8(const std::wstring& text) { return hvda::platform::toUtf8(text); }

// An action element as a server's XML text, written here by hand.
std::string actionXml(const std::string& guid, int type, const std::string& scheduling = "") {
  // The GUID and type inside the action are separate from the ones in the record around it, which
  // lets a test make the two disagree. The scheduling element is left out altogether when no time
  // is given.
  return "<tns:actionType xmlns:tns=\"http://www.halvorn.com/pushoperations/getactions/v1/\">"
         "<tns:actionId>{11111111-2222-3333-4444-555555555555}</tns:actionId><tns:actionData><tns:pushOperation>"
         "<tns:id>" +
         guid + "</tns:id><tns:torvel_mask>3</tns:torvel_mask><tns:op_type>" + std::to_string(type) + "</tns:op_type>" +
         (scheduling.empty() ? "" : "<tns:scheduling>" + scheduling + "</tns:scheduling>") +
         "<tns:torvel_xml_blob><tns:mergeAction>MERGE</tns:mergeAction>"
         "<tns:progressReportInterval>30</tns:progressReportInterval></tns:torvel_xml_blob>"
         "</tns:pushOperation></tns:actionData></tns:actionType>";
}

// Number 2, for example, gives {00000002-0000-4000-8000-00000000000E}: the last group is seven
// times the number, in hexadecimal.
std::string guidText(int n) { return utf8(pushtest::guidNumber(n)); }

// One record of a Python-written store: guid, type 101, status 3.
Spec record(int index, int n, Spec raw = {}) {
  // The index gives the record's place in the file and n gives its contents, so record(1, 2) fills
  // "1.guid" with GUID number 2 and "1.status" with 2. The writer needs the indexes to match the
  // order of the records.
  std::string p = std::to_string(index) + ".";
  Spec spec = {{p + "guid", guidText(n)},
               {p + "status", std::to_string(n % 19)},
               {p + "status_info", "info " + std::to_string(n)},
               {p + "output", "output " + std::to_string(n)},
               {p + "progress", std::to_string(n)},
               {p + "received", std::to_string(1700000000 + n)},
               {p + "scheduled", "0"},
               {p + "type", "101"},
               {p + "postpone", "0"},
               {p + "action_xml", actionXml(guidText(n), 101)}};
  // An entry whose key is already there replaces the default value. Any other is appended, which
  // is how keys such as "raw.guid_length" reach the writer, as "1.raw.guid_length" for the second
  // record.
  for (auto& [key, value] : raw) {
    bool replaced = false;
    for (auto& entry : spec)
      if (entry.first == p + key) entry.second = value, replaced = true;
    if (!replaced) spec.emplace_back(p + key, value);
  }
  return spec;
}

// A fresh file rather than a truncated one, which the file system would flush
// to disk on close.
void putStore(const std::string& bytes) {
  std::filesystem::remove(storePath());
  hvda::test::writeFile(storePath(), bytes);
}

// Files beside the store other than the store itself (temporary files left).
std::vector<std::string> strayFiles() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(hvda::test::programDir()))
    if (entry.path().filename() != "PushOperations.dat") found.push_back(entry.path().filename().string());
  return found;
}

Spec join(std::initializer_list<Spec> parts) {
  Spec all;
  for (const Spec& s : parts) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// The starting values 99 and -1 are results no test expects, so a load that leaves either one
// unset shows up as a failure.
struct Loaded {
  int result = 99;
  int count = -1;
  std::vector<std::wstring> guids;
};

// Uses a manager of its own, so operations left in memory by the test cannot pass for loaded ones.
// The GUIDs come in the order of the manager's list.
Loaded loadStore() {
  COperationsManager manager;
  Loaded l;
  l.result = manager.LoadOperations(l.count);
  for (const auto& entry : manager.CopyOperations()) l.guids.push_back(entry.second.GetOpGuid());
  return l;
}

// Uses EXPECT rather than ASSERT, so one run reports all the fields that differ; the text in what
// tells which operation they belong to.
void expectSameRecord(const OperationStatusRecord& a, const OperationStatusRecord& b, const std::string& what) {
  EXPECT_EQ(a.opGuid, b.opGuid) << what;
  EXPECT_EQ(a.opStatus, b.opStatus) << what;
  EXPECT_EQ(a.opStatusInfo, b.opStatusInfo) << what;
  EXPECT_EQ(a.opOutput, b.opOutput) << what;
  EXPECT_EQ(a.opProgress, b.opProgress) << what;
  EXPECT_EQ(a.opReceivedTime, b.opReceivedTime) << what;
  EXPECT_EQ(a.opScheduledTime, b.opScheduledTime) << what;
  EXPECT_EQ(a.opType, b.opType) << what;
  EXPECT_EQ(a.opPostponeTime, b.opPostponeTime) << what;
  EXPECT_EQ(a.opOwner, b.opOwner) << what;
}

// Operations whose texts reach outside ASCII, and the two states named alike.
void addMixedOperations(COperationsManager& manager) {
  manager.AddOperation(makeOperation(1));
  manager.AddOperation(
      makeOperation(2, L"K\u00e4se \u2013 \xD83D\xDE00\nzweite Zeile\r", L"Ausgabe \u00fc \xD83D\xDE00\r\nnext"));
  // Operations 3 and 4 get the two statuses that share one name. A store that kept the name
  // instead of the number would merge them.
  COperation ten = makeOperation(3);
  OperationStatusRecord r = ten.GetStatusRecord();
  r.opStatus = TELLIMO_OK_BUTTON_PRESSED;
  ten.SetStatusRecord(r);
  manager.AddOperation(ten);
  COperation sixteen = makeOperation(4, L"x", L"");
  r = sixteen.GetStatusRecord();
  r.opStatus = TELLIMO_INFORM_OK_BUTTON_PRESSED;
  // makeOperation puts its own text in place of an empty argument, so an empty output has to be
  // set on the record afterwards.
  r.opOutput.clear();
  sixteen.SetStatusRecord(r);
  manager.AddOperation(sixteen);
}

TEST_F(Store, SavedStoreReadsBackFieldByFieldInPython) {
  COperationsManager manager;
  addMixedOperations(manager);
  ASSERT_TRUE(manager.SaveOperations());
  EXPECT_TRUE(blobtest::logged("PushOpsStore: Operations stored", "COperationsManager::SaveOperations"));

  struct stat st {};
  ASSERT_EQ(stat(storePath().c_str(), &st), 0);
  // Only the owner may read or write the store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(strayFiles(), std::vector<std::string>{});

  auto fields = pythonRead(storePath());
  // A reader that fails leaves "count" out, and looking it up then gives an empty string. The
  // assertion stops the test there, before the loop compares fields that were not read.
  ASSERT_EQ(fields["count"], "4") << fields["error"];
  EXPECT_EQ(fields["complete"], "1");
  EXPECT_EQ(fields["crlf_only"], "1");
  int i = 0;
  for (const auto& entry : manager.CopyOperations()) {
    const COperation& op = entry.second;
    // The index follows the iteration order of the manager's list, so this also checks that
    // records are written in that order.
    std::string p = std::to_string(i++) + ".";
    EXPECT_EQ(fields[p + "guid"], utf8(op.GetOpGuid()));
    EXPECT_EQ(fields[p + "status"], std::to_string(op.GetOpStatus()));
    EXPECT_EQ(fields[p + "status_info"], utf8(op.GetOpStatusInfo()));
    EXPECT_EQ(fields[p + "output"], utf8(op.GetOpOutput()));
    EXPECT_EQ(fields[p + "output_b64_matches"], "1") << p;
    EXPECT_EQ(fields[p + "progress"], std::to_string(op.GetOpProgress()));
    EXPECT_EQ(fields[p + "received"], std::to_string(op.GetOpReceivedTime()));
    EXPECT_EQ(fields[p + "scheduled"], std::to_string(op.GetOpScheduledTime()));
    EXPECT_EQ(fields[p + "type"], std::to_string(op.GetOpType()));
    EXPECT_EQ(fields[p + "postpone"], std::to_string(op.GetOpPostponeTime()));
    std::string xml;
    ASSERT_EQ(marshalActionType(op.GetAction(), &xml), lmx::elmx_ok);
    EXPECT_EQ(fields[p + "action_xml"], xml);
    // Fixes the length of what marshalling puts before the root element, as well as the root's
    // prefix and its namespace declaration.
    EXPECT_EQ(xml.find("<tns:actionType xmlns:tns="), 39u) << xml;
  }

  // And back into the agent, every field, 10 and 16 still apart.
  COperationsManager loaded;
  int count = 0;
  ASSERT_EQ(loaded.LoadOperations(count), 0);
  EXPECT_EQ(count, 4);
  auto before = manager.CopyOperations();
  auto after = loaded.CopyOperations();
  // The loop below advances both iterators but tests only the first for its end, so the sizes have
  // to be equal before it starts.
  ASSERT_EQ(after.size(), before.size());
  for (auto a = before.begin(), b = after.begin(); a != before.end(); ++a, ++b)
    expectSameRecord(a->second.GetStatusRecord(), b->second.GetStatusRecord(), utf8(a->first));
  EXPECT_EQ(after.at(pushtest::guidNumber(3)).GetOpStatus(), TELLIMO_OK_BUTTON_PRESSED);
  EXPECT_EQ(after.at(pushtest::guidNumber(4)).GetOpStatus(), TELLIMO_INFORM_OK_BUTTON_PRESSED);
}

TEST_F(Store, AgentAndPythonWriteTheSameBytes) {
  // An ASCII operation, one outside ASCII, an empty status info and output.
  COperationsManager manager;
  manager.AddOperation(makeOperation(5));
  manager.AddOperation(makeOperation(6, L"\u00c4rger \xD83D\xDE00\nline", L"\u20ac"));
  COperation empty = makeOperation(7);
  OperationStatusRecord r = empty.GetStatusRecord();
  r.opStatusInfo.clear();
  r.opOutput.clear();
  empty.SetStatusRecord(r);
  manager.AddOperation(empty);
  ASSERT_TRUE(manager.SaveOperations());

  // The same records are handed to the Python writer as plain fields. The action text comes from
  // the agent's own marshalling, so the comparison is about the file's layout and not about two
  // ways of writing XML.
  Spec spec;
  int i = 0;
  for (const auto& entry : manager.CopyOperations()) {
    const OperationStatusRecord s = entry.second.GetStatusRecord();
    std::string xml;
    ASSERT_EQ(marshalActionType(entry.second.GetAction(), &xml), lmx::elmx_ok);
    std::string p = std::to_string(i++) + ".";
    spec.insert(spec.end(), {{p + "guid", utf8(s.opGuid)},
                             {p + "status", std::to_string(s.opStatus)},
                             {p + "status_info", utf8(s.opStatusInfo)},
                             {p + "output", utf8(s.opOutput)},
                             {p + "progress", std::to_string(s.opProgress)},
                             {p + "received", std::to_string(s.opReceivedTime)},
                             {p + "scheduled", std::to_string(s.opScheduledTime)},
                             {p + "type", std::to_string(s.opType)},
                             {p + "postpone", std::to_string(s.opPostponeTime)},
                             {p + "action_xml", xml}});
  }
  std::string python = hvda::test::makeTempDir("py") + "/python.dat";
  pythonWrite(spec, python);
  std::string ours = hvda::test::readFile(storePath());
  // Compares hexadecimal text, so a difference in line ends or in bytes outside ASCII can be seen
  // in the failure message.
  EXPECT_EQ(blobtest::toHex(ours), blobtest::toHex(hvda::test::readFile(python)));
  // The ASCII record is one byte per character: "36", the GUID, "2", ...
  const std::string head = "3\r\n38\r\n" + guidText(5) + "\r\n5\r\n6\r\ninfo 5\r\n";
  // The head is read as 3 records, a GUID of 38 characters with its braces, status 5, and a status
  // info of 6 characters, "info 5". Operation 5 comes first because the list is ordered by GUID.
  EXPECT_EQ(ours.substr(0, head.size()), head);
}

// One damaged or unusual file and what has to be left of it. The result is 0 when the layout could
// be read to the end of its count, even if single records were dropped, and -1 when reading had to
// stop.
struct PythonCase {
  const char* name;
  Spec spec;
  int result;
  std::vector<int> loaded;  // the numbers of the GUIDs loaded
  const char* logLine;
};

// A record that can be read but makes no valid operation is skipped, and loading goes on: with a
// mismatched type in record 0, operation 2 still loads and the result is 0. A field that cannot be
// read ends the load with -1 but keeps the earlier records. Log lines count records from 0, so a
// count of 4 over two records fails at "Record 2".
TEST_F(Store, PythonWrittenStoresLoad) {
  // 2^40 is a valid 64-bit number but far more than the file holds, so it tests the check against
  // the remaining bytes. 99999999999999999999 does not fit in 64 bits at all and tests the parsing
  // of the number.
  std::string past = std::to_string(1LL << 40);
  PythonCase cases[] = {
      {"two records", join({record(0, 1), record(1, 2)}), 0, {1, 2}, ""},
      {"LF line ends", join({{{"eol", "\n"}}, record(0, 1), record(1, 2)}), 0, {1, 2}, ""},
      {"count larger than the records",
       join({{{"count", "4"}}, record(0, 1), record(1, 2)}),
       -1,
       {1, 2},
       "PushOpsLoad: Record 2. Failed to read GUID. File path: "},
      {"count smaller than the records", join({{{"count", "1"}}, record(0, 1), record(1, 2)}), 0, {1}, ""},
      {"no records", {{"count", "0"}}, 0, {}, ""},
      {"non-ASCII output and status",
       join({record(
           0, 1,
           {{"output", "\xc3\xa4\xe2\x82\xac \xf0\x9f\x98\x80"}, {"status_info", "\xc3\xbc\n\xf0\x9f\x98\x80"}})}),
       0,
       {1},
       ""},
      {"GUID of another action",
       join({record(0, 1, {{"action_xml", actionXml(guidText(9), 101)}}), record(1, 2)}),
       0,
       {2},
       "PushOpsInit: Guid mismatch, not adding to operations list. Action Guid: "},
      {"GUID in other letter case",
       join({record(0, 1,
                    {{"guid", "{00000001-0000-4000-8000-000000000007}"},
                     {"action_xml", actionXml("{00000001-0000-4000-8000-000000000007}", 101)}})}),
       0,
       {1},
       ""},
      {"type of another action",
       join({record(0, 1, {{"type", "102"}}), record(1, 2)}),
       0,
       {2},
       "PushOpsInit: Operation mismatch, not adding to operations list. Action type: 101, read type; 102"},
      {"empty action in record 2 of 4",
       join({record(0, 1), record(1, 2, {{"raw.action_b64", ""}}), record(2, 3), record(3, 4)}),
       0,
       {1, 3, 4},
       "PushOpsSave: Record 1.  Failed to base64 decode to action"},
      {"action that is no Base64",
       join({record(0, 1, {{"raw.action_b64", "!!!!"}}), record(1, 2)}),
       0,
       {2},
       "Failed to base64 decode to action"},
      {"action that is no action",
       join({record(0, 1, {{"action_xml", "<tns:other/>"}}), record(1, 2)}),
       0,
       {2},
       "PushOpsInit: Record 0. Failed initiating operation from read XML, reading next"},
      {"action scheduled in 1969",
       join({record(0, 1, {{"action_xml", actionXml(guidText(1), 101, "1969-12-31T23:00:00")}}), record(1, 2)}),
       0,
       {2},
       "Failed initiating operation from read XML, reading next"},
      {"negative GUID length",
       join({record(0, 1), record(1, 2, {{"raw.guid_length", "-5"}})}),
       -1,
       {1},
       "PushOpsLoad: Record 1. Failed to read GUID. File path: "},
      {"huge status info length",
       join({record(0, 1, {{"raw.status_info_length", "9223372036854775807"}})}),
       -1,
       {},
       "Failed to read opStatusInfo"},
      {"length past any number",
       join({record(0, 1, {{"raw.guid_length", "99999999999999999999"}})}),
       -1,
       {},
       "Failed to read GUID"},
      {"action length past the end",
       join({record(0, 1), record(1, 2, {{"raw.action_length", past}})}),
       -1,
       {1},
       "Failed to read opActionXMLBase64EncodedW"},
      {"output length past the end",
       join({record(0, 1, {{"raw.output_length", past}})}),
       -1,
       {},
       "Failed to read fromFileBase64EncodedW"},
      {"status that is no number",
       join({record(0, 1, {{"raw.status", "x"}})}),
       -1,
       {},
       "Failed to read e_OperationStatus"},
      {"type below zero", join({record(0, 1, {{"raw.type", "-1"}})}), -1, {}, "Failed to read opType"},
      {"progress past 32 bits",
       join({record(0, 1, {{"raw.progress", "4294967296"}})}),
       -1,
       {},
       "Failed to read opProgress"},
      {"no count", {{"count", "0"}, {"cut", "0"}}, -1, {}, "PushOpsLoad: Failed to read op count. File path: "},
  };
  for (const PythonCase& c : cases) {
    std::filesystem::remove(storePath());
    pythonWrite(c.spec, storePath());
    // The old file was removed first, so a writer that failed is noticed here instead of the case
    // running on the previous row's store.
    ASSERT_TRUE(std::filesystem::exists(storePath())) << c.name;
    Loaded l = loadStore();
    EXPECT_EQ(l.result, c.result) << c.name;
    // The count returned is the number of operations loaded, not the number in the file's first
    // line.
    EXPECT_EQ(l.count, static_cast<int>(c.loaded.size())) << c.name;
    std::vector<std::wstring> expected;
    for (int n : c.loaded) expected.push_back(pushtest::guidNumber(n));
    EXPECT_EQ(l.guids, expected) << c.name;
    EXPECT_NE(blobtest::logText().find(c.logLine), std::string::npos) << c.name;
  }
}

TEST_F(Store, StoredFieldsReplaceTheNewRecord) {
  // The action in this record has no scheduling element, so the scheduled time checked below can
  // only come from the stored field.
  pythonWrite(record(0, 2,
                     {{"output", "\xc3\xa4 \xf0\x9f\x98\x80"},
                      {"status_info", "\xc3\xbc\n\xf0\x9f\x98\x80"},
                      {"scheduled", "1800000001"},
                      {"postpone", "1800000002"}}),
              storePath());
  COperationsManager manager;
  int count = 0;
  ASSERT_EQ(manager.LoadOperations(count), 0);
  ASSERT_EQ(count, 1);
  const COperation& op = manager.Operations().at(pushtest::guidNumber(2));
  EXPECT_EQ(op.GetOpStatus(), 2);
  // One four-byte UTF-8 character comes back as the two units D83D and DE00, the form the agent
  // uses in its wide strings.
  EXPECT_EQ(op.GetOpStatusInfo(), L"\u00fc\n\xD83D\xDE00");
  EXPECT_EQ(op.GetOpOutput(), L"\u00e4 \xD83D\xDE00");
  EXPECT_EQ(op.GetOpProgress(), 2);
  EXPECT_EQ(op.GetOpReceivedTime(), 1700000002);
  EXPECT_EQ(op.GetOpScheduledTime(), 1800000001);
  EXPECT_EQ(op.GetOpPostponeTime(), 1800000002);
  EXPECT_EQ(op.GetOpType(), 101u);
  // The owner is not among the fields written, so it has to be worked out again from type 101.
  EXPECT_EQ(op.GetOpOwner(), L"Endpoint Infrastructure (DA)");
}

// Without the log, which writes through to disk on every line: thousands of loads.
TEST(StoreCuts, StoreCutAfterEveryLine) {
  // This test does not use the Store fixture, so it has to clear the path itself.
  std::filesystem::remove(storePath());
  COperationsManager manager;
  addMixedOperations(manager);
  ASSERT_TRUE(manager.SaveOperations());
  const std::string whole = hvda::test::readFile(storePath());
  std::vector<size_t> lineEnds;
  // Stopping one byte early keeps whole[i + 1] inside the text. Adding 2 puts the cut just behind
  // the CR LF, so the line itself stays whole.
  for (size_t i = 0; i + 1 < whole.size(); ++i)
    if (whole[i] == '\r' && whole[i + 1] == '\n') lineEnds.push_back(i + 2);
  // A record's CR LF inside its status info is no line of the layout: count
  // the layout's lines from the reader's side instead.
  for (size_t cut : lineEnds) {
    putStore(whole.substr(0, cut));
    Loaded l = loadStore();
    bool complete = cut == whole.size();
    // Only the uncut file may report success; a cut anywhere before its last line end has to give
    // -1, whatever was loaded until then.
    EXPECT_EQ(l.result, complete ? 0 : -1) << cut;
    EXPECT_EQ(l.count, static_cast<int>(l.guids.size())) << cut;
    EXPECT_LE(l.count, 4) << cut;
  }
  // Cuts inside lines too, every byte of the first record and a half.
  for (size_t cut = 0; cut < whole.size() / 3; ++cut) {
    putStore(whole.substr(0, cut));
    Loaded l = loadStore();
    // A cut inside a line has no single right answer, so the check only asks that the load returns
    // with one of its two ordinary results.
    EXPECT_TRUE(l.result == -1 || l.result == 0) << cut;
  }
  // The number of complete records only grows with the cut.
  int last = 0;
  for (size_t cut : lineEnds) {
    putStore(whole.substr(0, cut));
    Loaded l = loadStore();
    // A longer file may not load fewer records than a shorter one; a drop would mean that damage
    // further on discards records already read.
    EXPECT_GE(l.count, last) << cut;
    last = l.count;
  }
  EXPECT_EQ(last, 4);
}

TEST_F(Store, MissingStore) {
  Loaded l = loadStore();
  EXPECT_EQ(l.result, -1);
  // The count was -1 before the call, so a missing file has to set it to 0 and not leave it alone.
  EXPECT_EQ(l.count, 0);
  std::string log = blobtest::logText();
  EXPECT_NE(log.find("PushOpsLoad: Failed to open operations storage file for reading. File path: " + storePath()),
            std::string::npos);
  EXPECT_NE(log.find("PushOpsLoad: No operations are initiated"), std::string::npos);
}

TEST_F(Store, CountLineEqualsTheRecordsWritten) {
  COperationsManager manager;
  manager.AddOperation(makeOperation(1));
  // An action that lost its payload cannot be written: its record is left
  // out, and the count with it.
  pushtest::ActionSpec spec;
  spec.guid = pushtest::guidNumber(2);
  tns::c_actionType bad = pushtest::makeAction(spec);
  // Takes the payload out of the action and deletes the object handed back, since the action no
  // longer owns it. Marshalling this action then fails.
  delete bad.get_actionData().get_pushOperation().assign_torvel_xml_blob(nullptr);
  manager.AddOperation(COperation(bad));
  manager.AddOperation(makeOperation(3));
  // Saving succeeds although one record was left out. Writing 3 as the count over two records
  // would make the next load stop with -1.
  ASSERT_TRUE(manager.SaveOperations());
  EXPECT_NE(blobtest::logText().find("PushOpsSave: Operation XML marshal fail. LMX_ERROR: "), std::string::npos);
  auto fields = pythonRead(storePath());
  EXPECT_EQ(fields["count"], "2");
  EXPECT_EQ(fields["complete"], "1");
  Loaded l = loadStore();
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.guids, (std::vector<std::wstring>{pushtest::guidNumber(1), pushtest::guidNumber(3)}));
}

// The length counts characters after decoding, not bytes, with a CR LF counted as one line feed:
// "a", CR LF, "b" has length 3. A character outside the 16-bit range counts as two, so "x"
// followed by one also has length 3, and a length of 1 that would split such a pair is refused.
// Bytes that are not UTF-8 are read as one character each.
TEST_F(Store, ReadStoredStringValue) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::wstring text;
  } cases[] = {
      {"ASCII", "3\r\nabc\r\n", true, L"abc"},
      {"LF only", "3\nabc\n", true, L"abc"},
      {"empty", "0\r\n\r\n", true, L""},
      {"rest of the length line", "3 trailing\r\nabc", true, L"abc"},
      {"line feed inside", "3\r\na\r\nb\r\n", true, L"a\nb"},
      {"pair counts two", "3\r\nx\xf0\x9f\x98\x80\r\n", true, L"x\xD83D\xDE00"},
      {"count splits a pair", "1\r\n\xf0\x9f\x98\x80\r\n", false, L""},
      {"bytes that are no UTF-8", "2\r\n\xe4\xfc\r\n", true, L"\u00e4\u00fc"},
      {"negative", "-1\r\nabc\r\n", false, L""},
      {"past the end", "4\r\nabc", false, L""},
      {"no length", "\r\n", false, L""},
      {"huge", "9223372036854775807\r\nabc", false, L""},
  };
  for (const Case& c : cases) {
    CStoreReader in(c.bytes.data(), c.bytes.size());
    // A value already in the string shows whether a successful read replaces it, which matters
    // most for the row of length 0.
    std::wstring text = L"before";
    EXPECT_EQ(COperationsManager::ReadStoredStringValue(in, text), c.ok) << c.name;
    // After a failed read the string is not checked, so a caller must not rely on its contents.
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
}

// ---- failures that keep the previous store ----------------------------------------------

// Saves a list bigger than the file-size limit allows.
HVDA_TEST_CHILD(saveOverLimit) {
  COperationsManager manager;
  // The outputs alone come to 400 times 200, or 80000 characters, which is past the limit of 65536
  // bytes before the other fields are added.
  for (int n = 0; n < 400; ++n) manager.AddOperation(makeOperation(n, L"", std::wstring(200, L'o')));
  // The default action of this signal ends the process. With it ignored, the write returns an
  // error, and the save has to handle it.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {
    65536, 65536
  };
  // The hard limit is lowered too and holds for the rest of the process, which is why this runs in
  // a child.
  setrlimit(RLIMIT_FSIZE, &limit);
  // Exit code 0 means that the save reported its failure, so a save that claims success fails the
  // test.
  return manager.SaveOperations() ? 1 : 0;
}

TEST_F(Store, FailedWriteKeepsThePreviousStore) {
  COperationsManager manager;
  manager.AddOperation(makeOperation(1));
  ASSERT_TRUE(manager.SaveOperations());
  const std::string before = hvda::test::readFile(storePath());
  EXPECT_EQ(hvda::test::runChild("saveOverLimit"), 0);
  // The bytes have to match the earlier file exactly: a failed save may neither cut it short nor
  // replace it with part of the new list.
  EXPECT_EQ(hvda::test::readFile(storePath()), before);
  EXPECT_EQ(strayFiles(), std::vector<std::string>{});

  // A folder in the store's place: false and logged, the folder as it was.
  std::filesystem::remove(storePath());
  // A folder under the store's name blocks the save even for a user whom file permissions would
  // not stop.
  std::filesystem::create_directory(storePath());
  manager.AddOperation(makeOperation(2));
  EXPECT_FALSE(manager.SaveOperations());
  EXPECT_TRUE(std::filesystem::is_directory(storePath()));
  EXPECT_EQ(strayFiles(), std::vector<std::string>{});
  std::string log = blobtest::logText();
  EXPECT_NE(log.find("PushOps: failed to open Push Operations config file for writing"), std::string::npos);
  EXPECT_NE(log.find("PushOpsStore: Operations storage not written, the previous one is kept. Error: "),
            std::string::npos);
}

// Saves one operation and loads it again; 0 when both worked, 1 when both
// failed as they must without a path.
HVDA_TEST_CHILD(saveAndLoad) {
  COperationsManager manager;
  manager.AddOperation(makeOperation(1));
  bool saved = manager.SaveOperations();
  // A second manager makes sure the operation comes from the file and not from the memory of the
  // one that saved it.
  COperationsManager loaded;
  int count = 0;
  int result = loaded.LoadOperations(count);
  if (saved && result == 0 && count == 1) return 0;
  // Without a usable path the load gives -3, unlike the -1 of a missing file. Any mix, such as a
  // save that worked and a load that did not, ends in 2.
  if (!saved && result == -3 && count == 0) return 1;
  return 2;
}

// Runs a given executable as a named test child with its own program folder and returns the
// child's exit code, or -1 if it could not be started.
int spawnWith(const std::string& exe, const std::string& child, const std::string& programDir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // The inherited values of both variables are dropped before the new ones are added. With two
    // entries of one name, a lookup would usually find the older one first.
    if (v.rfind("HVDA_TEST_CHILD=", 0) != 0 && v.rfind("HVDA_PROGRAM_DIR=", 0) != 0) env.push_back(v);
  }
  env.push_back("HVDA_TEST_CHILD=" + child);
  env.push_back("HVDA_PROGRAM_DIR=" + programDir);
  std::vector<char*> envp;
  // The pointers are taken only once env is complete: adding another string could move the earlier
  // ones and leave the pointers dangling. The null pointer after the last one marks the end of the
  // list.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number directly, so anything other than 0 means that no child
  // exists to wait for.
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return hvda::test::waitChild(pid);
}

TEST_F(Store, StoreLiesBesideTheExecutableWhateverItsName) {
  for (const char* name : {"hvda", "HVDA.EXE", "hvda.exe"}) {
    std::string folder = hvda::test::makeTempDir("bin");
    std::string exe = folder + "/" + name;
    std::filesystem::copy_file("/proc/self/exe", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const std::string image = hvda::test::readFile(exe);
    EXPECT_EQ(spawnWith(exe, "saveAndLoad", folder), 0) << name;
    // The store's path is derived from the executable's. If the file name were not replaced
    // properly, the save could land on the program itself, so its bytes are compared as well.
    EXPECT_EQ(hvda::test::readFile(exe), image) << name;
    EXPECT_EQ(pythonRead(folder + "/PushOperations.dat")["count"], "1") << name;
  }
}

TEST_F(Store, NoStoreWithoutTheWholeExecutablePath) {
  // The executable's path no longer fits the path buffer.
  std::string folder = hvda::test::programDir() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
  // Each folder name is short enough for the file system, but together they add 242 characters to
  // the program folder's path.
  std::filesystem::create_directories(folder);
  EXPECT_EQ(spawnWith("/proc/self/exe", "saveAndLoad", folder), 1);
  // Searches the whole tree because a path cut off at the buffer's end would put the file in some
  // parent folder. Matching part of the name also finds temporary files that contain it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hvda::test::programDir()))
    EXPECT_EQ(entry.path().filename().string().find("PushOperations"), std::string::npos) << entry.path();
}

// ---- kills -------------------------------------------------------------------------------

// The list of version v: its size and every field follow from v.
COperationsManager::OperationList versionList(int v) {
  COperationsManager manager;
  // Version 0 has 5 operations, version 19 has 24 and version 20 has 5 again. The list therefore
  // shrinks as well as grows, and records of a longer save left behind a shorter one would be
  // noticed.
  for (int n = 0; n < 5 + v % 20; ++n)
    manager.AddOperation(makeOperation(n, L"version " + std::to_wstring(v), std::wstring(v % 300 + 1, L'x')));
  return manager.CopyOperations();
}

HVDA_TEST_CHILD(saveForever) {
  int v = std::stoi(args.at(0));
  for (;; ++v) {
    // A new manager for each version keeps operations of a longer list out of the next, shorter
    // one.
    COperationsManager manager;
    for (const auto& entry : versionList(v)) manager.AddOperation(entry.second);
    // The loop ends by itself only when a save fails. Exit code 3 then differs from the signal the
    // parent expects.
    if (!manager.SaveOperations()) return 3;
  }
}

TEST_F(Store, KillsLeaveOneOfTheSaves) {
  {
    // Stores version 0 first, so there is a complete file to load even when the child is killed
    // before its first save is done.
    COperationsManager manager;
    for (const auto& entry : versionList(0)) manager.AddOperation(entry.second);
    ASSERT_TRUE(manager.SaveOperations());
  }
  // A fixed seed gives the same series of delays in each run, though where a kill lands still
  // depends on timing.
  std::mt19937 random(44);
  int start = 1;
  for (int kill = 0; kill < 200; ++kill) {
    pid_t pid = hvda::test::startChild("saveForever", {std::to_string(start)});
    usleep(2000 + random() % 20000);
    ::kill(pid, SIGKILL);
    // 128 plus the signal number shows that the kill ended the child. Had a save failed earlier,
    // the code would be 3 and the test would stop here.
    ASSERT_EQ(hvda::test::waitChild(pid), 128 + SIGKILL);

    COperationsManager loaded;
    int count = 0;
    ASSERT_EQ(loaded.LoadOperations(count), 0) << kill;
    auto list = loaded.CopyOperations();
    ASSERT_FALSE(list.empty());
    std::wstring info = list.begin()->second.GetOpStatusInfo();
    ASSERT_EQ(info.rfind(L"version ", 0), 0u) << kill;
    // "version " is 8 characters long, so the number starts at index 8. It names the save that
    // survived, and versionList rebuilds the whole list from it: a mix of two saves would differ
    // in size or in some text.
    int v = std::stoi(info.substr(8));
    auto expected = versionList(v);
    ASSERT_EQ(list.size(), expected.size()) << kill;
    for (auto a = list.begin(), b = expected.begin(); a != list.end(); ++a, ++b) {
      OperationStatusRecord got = a->second.GetStatusRecord(), want = b->second.GetStatusRecord();
      got.opReceivedTime = want.opReceivedTime = 0;
      expectSameRecord(got, want, "kill " + std::to_string(kill));
    }
    // The next child starts one past the version found, so list sizes keep changing from kill to
    // kill instead of repeating the first few.
    start = v + 1;
  }
}

}  // namespace

namespace {

// A save from a thread that holds the operations lock and one from a thread
// that does not, side by side: the store lock is only ever taken inside the
// operations lock, so neither waits for the other for good.
TEST_F(Store, SavesWithAndWithoutTheOperationsLockDoNotDeadlock) {
  COperationsManager manager;
  for (int n = 0; n < 20; ++n) manager.AddOperation(makeOperation(n));
  std::atomic<int> done{0};
  // The launch policy is needed: without it the work may be deferred until someone asks for the
  // result, and wait_for would then not report it as ready.
  auto holding = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      // The lock is taken anew in each round, so the other thread can get in between and both
      // orders of arrival occur.
      startup::ScopedLock lock(COperationsManager::OperationsLock());
      manager.SaveOperations();
    }
    ++done;
  });
  auto bare = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) manager.SaveOperations();
    ++done;
  });
  // A wait with a limit, because two threads blocking each other would never finish. Sixty seconds
  // is far more than 100 saves of 20 operations should need.
  ASSERT_EQ(holding.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(bare.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done, 2);
  // Both threads save the same 20 operations, so whichever save came last, the file has to load
  // completely.
  EXPECT_EQ(loadStore().count, 20);
}

}  // namespace
