// The push operation record: its texts, its schedule and its updates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <stdexcept>

#include "pushops_test_util.h"

using pushtest::ActionSpec;
using pushtest::makeAction;

namespace {

// Builds push operation records from actions made in memory, gives them chosen values and compares
// the getters with tables of expected rows. A record starts from makeAction; withStatus then puts
// a known status, text and progress into it, and utc supplies expected instants that do not depend
// on the local zone. The time zone and the log are shared by the whole process: the fixture sets
// both before a test builds its first record, and several tests search the log after the calls
// they check.
class Operation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Central European time: daylight saving from the last Sunday of March
    // (2027-03-28) to the last Sunday of October.
    setenv("TZ", "Europe/Berlin", 1);
    // Changing the environment alone does not make the C library read TZ again; tzset does, so the
    // local times below follow Berlin rather than the zone of the build machine.
    tzset();
    // Several tests assert on log lines as well as on values, so logging has to be on before the
    // first operation is built.
    blobtest::enableLog();
  }
};

// Turns calendar fields read as UTC into seconds since 1970. It uses timegm because mktime would
// apply the Berlin zone set by the fixture and build the offset under test into the expected
// value. Years count from 1900 and months from 0 in struct tm, so 2027 and January are stored as
// 127 and 0.
long long utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  return static_cast<long long>(timegm(&t));
}

// Reads the record, changes four fields and writes it back, so the GUID, type, owner and times
// stay as the constructor made them. The values info, out and 40 are the starting point of
// UpdateData, whose row with the same data repeats them; change them here and that row no longer
// tests a repeat.
COperation withStatus(int status, const std::wstring& info = L"info", const std::wstring& output = L"out") {
  COperation op(makeAction());
  OperationStatusRecord r = op.GetStatusRecord();
  r.opStatus = static_cast<e_OperationStatus>(status);
  r.opStatusInfo = info;
  r.opOutput = output;
  r.opProgress = 40;
  op.SetStatusRecord(r);
  return op;
}

// The functions take an int, so the table can pass values that no enumerator has. The gaps are
// probed at their edges: 19 follows the last plain status, while 99 and 102 lie on either side of
// the marked values 100 and 101.
TEST_F(Operation, StatusNamesAndDescriptions) {
  struct Case {
    int value;
    const wchar_t* name;
    const wchar_t* description;
  } cases[] = {
      {0, L"SUCCEEDED", L"Finished successfully"},
      {1, L"FAILED", L"Failed"},
      {2, L"IN_PROGRESS", L"Initiated"},
      {3, L"OPERATION_NEW", L"Received"},
      {4, L"OPERATION_READY_SENT_TO_TORVEL", L"Ready for owner"},
      {5, L"OPERATION_SCHEDULING_NEEDED", L"Scheduled"},
      {6, L"SCHEDULED", L"Scheduled"},
      {7, L"OPERATION_SCHEDULING_FINISHED", L"Scheduled"},
      {8, L"OPERATION_TELLIMO_NEEDED", L"Waiting Tellimo"},
      {9, L"TELLIMO_POSTPONE_CANCEL_SENT", L"Waiting Tellimo"},
      {10, L"TELLIMO_OK_BUTTON_PRESSED", L"Accepted by Tellimo"},
      {11, L"USER_CANCELLED", L"Canceled by Tellimo"},
      {12, L"POSTPONE_NEEDED", L"Postponed by Tellimo"},
      {13, L"USER_POSTPONED", L"Postponed by Tellimo"},
      {14, L"POSTPONE_TIME_FINISHED", L"Postponed by Tellimo"},
      {15, L"OPERATION_TELLIMO_INFORM_MSG_SENT", L"Waiting Tellimo"},
      {16, L"TELLIMO_OK_BUTTON_PRESSED", L"Accepted by Tellimo"},
      {17, L"POSTPONE_RESPONSE_TIMEOUT", L"Tellimo response not received"},
      {18, L"INFORM_RESPONSE_TIMEOUT", L"Tellimo response not received"},
      {100, L"OPERATION_SUCCEEDED_MARKED_FOR_DELETION", L"Finished successfully"},
      {101, L"OPERATION_FAILED_MARKED_FOR_DELETION", L"Failed"},
      {111, L"OPERATION_CANCELED_BY_USER_MARKED_FOR_DELETION", L"Canceled by Tellimo"},
      {19, L"UNKNOWN", L""},
      {99, L"UNKNOWN", L""},
      {102, L"UNKNOWN", L""},
      {-1, L"UNKNOWN", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OperationStatusToString(c.value), c.name) << c.value;
    EXPECT_EQ(OperationStatusToDescription(c.value), c.description) << c.value;
  }
  // Both statuses print the same name and description in the table above, so the text cannot tell
  // them apart. Their numbers have to differ, since the number is all that separates them in a
  // stored record.
  EXPECT_NE(TELLIMO_OK_BUTTON_PRESSED, TELLIMO_INFORM_OK_BUTTON_PRESSED);
}

// The owner follows from the range a type falls in, the description from the exact type. 101 has
// both, 105 has an owner but no description, and 100 has neither. The rows sit on the range edges:
// 1700 is outside, 1701 and 1799 are inside, and 1800 is outside again.
TEST_F(Operation, OwnerAndDescriptionByType) {
  const std::string notFamiliarOwner = "PushOps: Owner is Unknown, because opType is not familiar. opType: ";
  const std::string notFamiliarType =
      "PushOps: Operation description is Unknown, because opType is not familiar. opType: ";
  struct Case {
    DWORD type;
    const wchar_t* owner;
    const wchar_t* description;
  } cases[] = {
      {0, L"Unknown", L"Unknown"},
      {100, L"Unknown", L"Unknown"},
      {101, L"Endpoint Infrastructure (DA)", L"Reboot"},
      {105, L"Endpoint Infrastructure (DA)", L"Unknown"},
      {199, L"Endpoint Infrastructure (DA)", L"Unknown"},
      {200, L"Unknown", L"Unknown"},
      {201, L"Full Disk Encryption (FDE)", L"Unknown"},
      {1700, L"Unknown", L"Unknown"},
      {1701, L"Forensics (EFR)", L"Analyze file or process"},
      {1799, L"Forensics (EFR)", L"Unknown"},
      {1800, L"Unknown", L"Unknown"},
      {301, L"Media Encryption (ME)", L"Unknown"},
      {401, L"Firewall", L"Unknown"},
      {502, L"Compliance", L"Set temporary to restricted state"},
      {601, L"Application Control", L"Unknown"},
      {703, L"Anti Malware", L"Remove from quarantine"},
      {899, L"Vantrel", L"Unknown"},
      {999, L"VPN", L"Unknown"},
      {1702, L"Forensics (EFR)", L"Analyze URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(COperation::GetOwnerStr(c.type), c.owner) << c.type;
    EXPECT_EQ(COperation::GetOpTypeStr(c.type), c.description) << c.type;
  }
  std::string log = blobtest::logText();
  // Type 0 is logged with a wording of its own, apart from the one for types that are not
  // familiar, so it is looked up separately.
  EXPECT_NE(log.find("PushOps: Owner is Unknown, because opType is 0"), std::string::npos);
  EXPECT_NE(log.find("PushOps: Operation description is Unknown, because opType is 0"), std::string::npos);
  for (const char* type : {"100", "200", "1700", "1800"})
    EXPECT_NE(log.find(notFamiliarOwner + type), std::string::npos);
  for (const char* type : {"105", "199", "1799"}) EXPECT_NE(log.find(notFamiliarType + type), std::string::npos);
  // 105 lies within a known owner's range, so only its description may be reported as unknown. An
  // owner message for it would mean that the two lookups had been mixed up.
  EXPECT_EQ(log.find(notFamiliarOwner + "105"), std::string::npos);
}

TEST_F(Operation, BuiltFromAnAction) {
  ActionSpec spec;
  // The GUID goes in with lower-case letters and is expected back in upper case, so lookups and
  // comparisons can rely on one spelling.
  spec.guid = L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
  spec.type = 703;
  // Taken before the constructor runs, so the received time cannot be earlier; the five seconds
  // allowed above it absorb a slow machine.
  long long before = time(nullptr);
  COperation op(makeAction(spec));
  EXPECT_EQ(op.GetOpGuid(), L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(op.GetOpStatus(), OPERATION_NEW);
  EXPECT_EQ(op.GetOpProgress(), 0);
  EXPECT_EQ(op.GetOpType(), 703u);
  EXPECT_EQ(op.GetOpOwner(), L"Anti Malware");
  EXPECT_GE(op.GetOpReceivedTime(), before);
  EXPECT_LE(op.GetOpReceivedTime(), before + 5);
  EXPECT_EQ(op.GetOpScheduledTime(), 0);
  EXPECT_EQ(op.GetOpPostponeTime(), 0);
  EXPECT_FALSE(op.IsScheduled());
  EXPECT_EQ(op.GetScheduledTimeStr(), L"");
  EXPECT_EQ(op.GetPostponeTimeStr(), L"");
  // Copies are independent.
  COperation copy = op;
  copy.SetOpStatusInfo(L"changed");
  EXPECT_EQ(op.GetOpStatusInfo(), L"");
  // A type wider than 32 bits is no known type.
  spec.type = 0x100000065LL;
  // 0x100000065 is 2^32 + 101. Cutting it to 32 bits would give 101, the reboot type, so a value
  // that does not fit has to become 0 instead.
  EXPECT_EQ(COperation(makeAction(spec)).GetOpType(), 0u);
}

// An explicit offset fixes the instant: 12:00 at +02:00 is 10:00 UTC in January and in July alike,
// and 12:00 at -05:00 is 17:00 UTC. With no offset, or with Z, Berlin's own rule for that date
// applies: one hour in January gives 11:00 UTC, two in July give 10:00. Using today's bias for all
// dates would fail one of the two seasons.
TEST_F(Operation, ScheduledTimeWithTheBiasOfThatDate) {
  struct Case {
    const char* when;
    long long expected;  // seconds since 1970, UTC
  } cases[] = {
      // Offset 0 (none given, or Z): the time is local time.
      {"2027-01-15T12:00:00", utc(2027, 1, 15, 11, 0, 0)},
      {"2027-07-01T12:00:00", utc(2027, 7, 1, 10, 0, 0)},
      {"2027-07-01T12:00:00Z", utc(2027, 7, 1, 10, 0, 0)},
      // Offset 120: the server's instant, whichever side of a daylight-saving
      // change the date lies from today.
      {"2027-01-15T12:00:00+02:00", utc(2027, 1, 15, 10, 0, 0)},
      {"2027-07-01T12:00:00+02:00", utc(2027, 7, 1, 10, 0, 0)},
      {"2027-03-28T12:00:00+02:00", utc(2027, 3, 28, 10, 0, 0)},
      {"2027-10-31T12:00:00+02:00", utc(2027, 10, 31, 10, 0, 0)},
      {"2027-07-01T12:00:00-05:00", utc(2027, 7, 1, 17, 0, 0)},
      {"1970-01-02T00:00:00+01:00", utc(1970, 1, 1, 23, 0, 0)},
  };
  for (const Case& c : cases) {
    ActionSpec spec;
    spec.scheduling = c.when;
    COperation op(makeAction(spec));
    EXPECT_EQ(op.GetOpScheduledTime(), c.expected) << c.when;
    EXPECT_TRUE(op.IsScheduled());
  }
  // The log keeps the server's text as it was sent, offset included, next to the converted time.
  EXPECT_NE(blobtest::logText().find("PushOps: Operation scheduled to: 2027-07-01T12:00:00+02:00 (server time). "
                                     "Converted to client time:  "),
            std::string::npos);
  ActionSpec nil;
  nil.schedulingNil = true;
  // A scheduling element that is present but nil counts as no schedule: the time stays 0 and
  // nothing is thrown.
  EXPECT_EQ(COperation(makeAction(nil)).GetOpScheduledTime(), 0);
}

TEST_F(Operation, ImpossibleDatesDropTheAction) {
  // The rows cover a month that does not exist, instants before 1970 with and without an offset,
  // hour 24, and text that is no date.
  for (const char* when : {"2027-13-01T00:00:00", "1969-12-31T23:59:59", "1969-12-31T23:00:00+02:00",
                           "2027-01-01T24:00:00", "not a date"}) {
    ActionSpec spec;
    spec.scheduling = when;
    // makeAction is inside the checked expression, so the exception may come from parsing the text
    // or from the constructor. Either way it has to be std::invalid_argument, and no operation
    // comes into being.
    EXPECT_THROW(COperation(makeAction(spec)), std::invalid_argument) << when;
  }
}

TEST_F(Operation, TimeTextsAreLocalCTexts) {
  COperation op = withStatus(USER_POSTPONED);
  // The two instants fall on either side of a daylight-saving change: 1800000000 is 09:00 on 15
  // January 2027 in Berlin, and 1815000000 is 00:40 on 8 July. A fixed offset would get one of
  // them wrong.
  OperationStatusRecord r = op.GetStatusRecord();
  r.opReceivedTime = 1800000000;
  r.opPostponeTime = 1815000000;
  op.SetStatusRecord(r);
  std::string python = blobtest::python(
      "import os, sys, time\n"
      "os.environ['TZ'] = 'Europe/Berlin'\n"
      "time.tzset()\n"
      "for t in (1800000000, 1815000000):\n"
      "    print(time.strftime('%c', time.localtime(t)))\n");
  std::wstring expected = hvda::platform::fromUtf8(python);
  // Python ends each printed line with a line feed, so the two texts are joined with the same
  // separators and compared in one go.
  EXPECT_EQ(op.GetReceivedTimeStr() + L"\n" + op.GetPostponeTimeStr() + L"\n", expected);
  // The time is appended because the status is USER_POSTPONED and a postpone time is set. With no
  // postpone time the text ends after the name, as row 13 of StateClassesAndEventLogTexts shows.
  EXPECT_EQ(op.GetUserActionStr(), L"Postponed by Tellimo to: " + op.GetPostponeTimeStr());
}

TEST_F(Operation, PostponeTime) {
  COperation op(makeAction());
  long long before = time(nullptr);
  // The argument is in minutes and counts from now: 30 has to give a time 1800 seconds ahead, with
  // five seconds of slack.
  op.SetOpPostponeTime(30);
  EXPECT_GE(op.GetOpPostponeTime(), before + 1800);
  EXPECT_LE(op.GetOpPostponeTime(), before + 1805);
  EXPECT_TRUE(
      blobtest::logged("PushOpsUpdate: Setting postponeTime to: " + hvda::platform::toUtf8(op.GetPostponeTimeStr()),
                       "COperation::SetOpPostponeTime"));
  // Zero clears the postpone time; it does not mean "now".
  op.SetOpPostponeTime(0);
  EXPECT_EQ(op.GetOpPostponeTime(), 0);
  op.SetOpStatus(SCHEDULED);
  EXPECT_EQ(op.GetOpStatus(), SCHEDULED);
  EXPECT_NE(blobtest::logText().find("PushOpsUpdate: Setting operations to state: SCHEDULED, opGuid: "
                                     "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"),
            std::string::npos);
}

// Final and marked for deletion exclude each other in these rows: 0 is final, while its marked
// form 100 is not. 150 has no user action and no output to report, yet it counts as marked, so
// that test goes by the value and not by a list of known statuses.
TEST_F(Operation, StateClassesAndEventLogTexts) {
  struct Case {
    int status;
    bool final, reportable, marked;
    const wchar_t* userAction;
    bool justification, reportableOutput;
  } cases[] = {
      {0, true, true, false, L"", false, true},
      {1, true, true, false, L"", false, true},
      {2, false, true, false, L"", false, false},
      {3, false, false, false, L"", false, false},
      {6, false, true, false, L"", false, false},
      {9, false, false, false, L"", false, false},
      {10, false, false, false, L"Accepted by Tellimo", true, false},
      {11, true, true, false, L"Canceled by Tellimo", true, true},
      {12, false, false, false, L"Postponed by Tellimo", true, false},
      {13, false, true, false, L"Postponed by Tellimo", true, false},
      {14, false, false, false, L"Postponed by Tellimo", false, false},
      {16, false, false, false, L"Accepted by Tellimo", false, false},
      {100, false, false, true, L"", false, true},
      {101, false, false, true, L"", false, true},
      {111, false, false, true, L"Canceled by Tellimo", false, true},
      {150, false, false, true, L"", false, false},
  };
  for (const Case& c : cases) {
    COperation op = withStatus(c.status, L"info", L"why");
    EXPECT_EQ(op.IsFinalState(), c.final) << c.status;
    EXPECT_EQ(op.IsServerReportable(), c.reportable) << c.status;
    EXPECT_EQ(op.IsMarkedForDeletion(), c.marked) << c.status;
    EXPECT_EQ(op.GetUserActionStr(), c.userAction) << c.status;
    // Justification and reportable output both come from opOutput, and the status decides which of
    // them hands it out. Status 11 gives both, 10 only the justification and 0 only the output.
    // The status info holds a different text, so a getter reading the wrong field fails.
    EXPECT_EQ(op.GetJustification(), c.justification ? L"why" : L"") << c.status;
    EXPECT_EQ(op.GetReportableOutput(), c.reportableOutput ? L"why" : L"") << c.status;
  }
}

TEST_F(Operation, TellimoTextsAndPayload) {
  struct Case {
    const char* name;
    ActionSpec spec;
    bool needed, inform, postpone;
  };
  ActionSpec none, inform, postpone, nilSection;
  inform.inform = L"Restart at noon \u00e9";
  postpone.postpone = L"Postpone?";
  // A nil section switches off the need for a dialog but does not hide a message inside it:
  // IsTellimoNeeded is false while HasInformMessage stays true. Callers have to ask the first
  // before they act on the second.
  nilSection.tellimoNil = true;
  nilSection.inform = L"ignored";
  Case cases[] = {{"no section", none, false, false, false},
                  {"inform", inform, true, true, false},
                  {"postpone", postpone, true, false, true},
                  {"nil section", nilSection, false, true, false}};
  for (const Case& c : cases) {
    COperation op(makeAction(c.spec));
    EXPECT_EQ(op.IsTellimoNeeded(), c.needed) << c.name;
    EXPECT_EQ(op.HasInformMessage(), c.inform) << c.name;
    EXPECT_EQ(op.HasPostponeCancelMessage(), c.postpone) << c.name;
    EXPECT_EQ(op.GetInformMessage(), c.inform ? c.spec.inform : L"") << c.name;
    EXPECT_EQ(op.GetPostponeCancelMessage(), c.postpone ? c.spec.postpone : L"") << c.name;
  }
  // The nil postpone-cancel message is no message.
  tns::c_actionType action = makeAction(inform);
  action.get_actionData()
      .get_pushOperation()
      .get_tellimo()
      .get_postpone_cancel_message()
      .setnil_postpone_cancel_message();
  EXPECT_FALSE(COperation(action).HasPostponeCancelMessage());

  std::wstring payload = COperation(makeAction()).GetTorvelXmlBlob();
  // The payload is written with a root element that declares its own namespace, so it can be
  // parsed apart from the action it came from.
  EXPECT_NE(payload.find(L"<tns:torvelXmlBlobType xmlns:tns=\"http://www.halvorn.com/pushoperations/getactions/v1/\""),
            std::wstring::npos)
      << hvda::platform::toUtf8(payload);
  EXPECT_NE(payload.find(L"<tns:mergeAction>MERGE</tns:mergeAction>"), std::wstring::npos);
  // The certificate element was appended as raw XML and has to come through without a prefix and
  // unchanged.
  EXPECT_NE(payload.find(L"<certificateGuid>{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}</certificateGuid>"),
            std::wstring::npos);
}

// Each row starts from info, out and 40. A text that begins with "sent to", in whatever letter
// case, is refused in states 0, 1, 2 and 11 but taken from 4. A repeat is recognised without
// regard to case, so INFO and OUT change nothing, while progress 41 instead of 40 is enough to
// apply. A failed operation may still become successful, but neither final state returns to
// IN_PROGRESS.
TEST_F(Operation, UpdateData) {
  const std::wstring guid = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  struct Case {
    const char* name;
    int current;
    std::wstring guid;
    int status;
    int progress;
    std::wstring info, output;
    bool applied;
    const char* logLine;
  } cases[] = {
      {"sent-to after success", 0, guid, 2, 0, L"Sent to Anti Malware", L"", false,
       "PushOpsUpdate: Update skipped. Current state is: SUCCEEDED and stateInfo: info, wanted to update to state: "
       "IN_PROGRESS and stateInfo: Sent to Anti Malware"},
      {"sent-to in other case after failure", 1, guid, 2, 0, L"SENT TO x", L"", false,
       "Update skipped. Current state is: FAILED"},
      {"sent-to while in progress", 2, guid, 2, 0, L"sent to x", L"", false,
       "Update skipped. Current state is: IN_PROGRESS"},
      {"sent-to after cancel", 11, guid, 2, 0, L"Sent to", L"", false,
       "Update skipped. Current state is: USER_CANCELLED"},
      {"sent-to from ready", 4, guid, 2, 0, L"Sent to Anti Malware", L"", true,
       "PushOpsUpdate: Updating operation: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} with opStatus: IN_PROGRESS, "
       "opProgress: 0,  opStatusInfo: Sent to Anti Malware, opOutput: "},
      {"no GUID", 2, L"", 0, 100, L"done", L"", false, "PushOpsUpdate: Update skipped. The update names no operation"},
      {"same data in other case", 2, L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", 2, 40, L"INFO", L"OUT", false,
       "PushOpsUpdate: Update skipped. Same data received"},
      {"only the progress", 2, guid, 2, 41, L"info", L"out", true, "opProgress: 41"},
      {"only the output", 2, guid, 2, 40, L"info", L"other", true, "opOutput: other"},
      {"finished", 2, guid, 0, 100, L"done", L"result", true, "with opStatus: SUCCEEDED, opProgress: 100"},
      // Marked for deletion: no later report applies.
      {"after marking", 100, guid, 1, 100, L"late", L"", false,
       "PushOpsUpdate: Update skipped. Operation: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} is in final state: "
       "OPERATION_SUCCEEDED_MARKED_FOR_DELETION, wanted to update to state: FAILED"},
      {"after marking a cancel", 111, guid, 3, 0, L"again", L"", false, "is in final state: OPERATION_CANCELED"},
      // A final state does not go back to IN_PROGRESS.
      {"success back to progress", 0, guid, 2, 50, L"running", L"", false,
       "is in final state: SUCCEEDED, wanted to update to state: IN_PROGRESS"},
      {"failure back to progress", 1, guid, 2, 50, L"running", L"", false, "is in final state: FAILED"},
      {"failure to success", 1, guid, 0, 100, L"retried", L"", true, "with opStatus: SUCCEEDED"},
  };
  for (const Case& c : cases) {
    COperation op = withStatus(c.current);
    OperationStatusRecord before = op.GetStatusRecord();
    OperationStatusRecord update = before;
    update.opGuid = c.guid;
    update.opStatus = static_cast<e_OperationStatus>(c.status);
    update.opProgress = c.progress;
    update.opStatusInfo = c.info;
    update.opOutput = c.output;
    // Fields an update does not take.
    update.opReceivedTime = 1;
    // The times, type and owner get values the record does not hold, so an update that copied the
    // whole record would be caught by the checks after the branch, whether or not the row is
    // applied.
    update.opScheduledTime = 2;
    update.opPostponeTime = 3;
    update.opType = 999;
    update.opOwner = L"someone";
    EXPECT_EQ(op.UpdateData(update), c.applied) << c.name;
    OperationStatusRecord after = op.GetStatusRecord();
    if (c.applied) {
      EXPECT_EQ(after.opStatus, c.status) << c.name;
      EXPECT_EQ(after.opProgress, c.progress) << c.name;
      EXPECT_EQ(after.opStatusInfo, c.info) << c.name;
      EXPECT_EQ(after.opOutput, c.output) << c.name;
    } else {
      // A refused update must leave the record as it was; a partly applied one would mix old and
      // new fields.
      EXPECT_EQ(after.opStatus, before.opStatus) << c.name;
      EXPECT_EQ(after.opProgress, before.opProgress) << c.name;
      EXPECT_EQ(after.opStatusInfo, before.opStatusInfo) << c.name;
      EXPECT_EQ(after.opOutput, before.opOutput) << c.name;
      EXPECT_EQ(after.opGuid, before.opGuid) << c.name;
    }
    EXPECT_EQ(after.opReceivedTime, before.opReceivedTime) << c.name;
    EXPECT_EQ(after.opScheduledTime, before.opScheduledTime) << c.name;
    EXPECT_EQ(after.opPostponeTime, before.opPostponeTime) << c.name;
    EXPECT_EQ(after.opType, before.opType) << c.name;
    EXPECT_EQ(after.opOwner, before.opOwner) << c.name;
    // The return value only says that an update was refused. The log line shows which rule refused
    // it, which matters where two could: "Sent to" after success is reported as skipped and not as
    // a final state.
    EXPECT_NE(blobtest::logText().find(c.logLine), std::string::npos) << c.name;
  }
}

}  // namespace
