// After a restart every operation moves back to a state from which it can go on.
#include <gtest/gtest.h>

#include "pushops_test_util.h"

namespace {

TEST(StatusOnLoad, EveryState) {
  blobtest::enableLog();
  const std::wstring kept = L"kept info", keptOutput = L"kept output";
  struct Case {
    int from;
    DWORD type;
    int to;
    const wchar_t* info;  // nullptr: kept
    bool outputCleared, progressCleared;
    const char* logLine;
  };
  const char* leave = "state. Leaving it as is";
  std::vector<Case> cases;
  for (int s : {0, 1, 3, 8, 11, 12, 14, 100, 101, 111}) cases.push_back({s, 101, s, nullptr, false, false, leave});
  for (int s : {4, 5, 6, 7, 9, 10, 15, 17, 18})
    cases.push_back({s, 101, 3, L"", true, true, "state, changing it to: OPERATION_NEW state"});
  cases.push_back({2, 101, 1,
                   L"PushOpsInit: Operation was in: IN_PROGRESS state, changing it to: FAILED state, due to reboot",
                   true, true, "was in: IN_PROGRESS state, changing it to: FAILED ("});
  cases.push_back({2, 105, 2, nullptr, false, false, "PushOpsInit: Found change caCert operation Op: "});
  cases.push_back(
      {13, 101, 12, nullptr, false, true, "was in: USER_POSTPONED state, changing it to: POSTPONE_NEEDED state"});
  cases.push_back({16, 101, 4,
                   L"PushOpsInit: Operation was in: TELLIMO_OK_BUTTON_PRESSED state, changing it to: "
                   L"OPERATION_READY_SENT_TO_TORVEL state, due to reboot",
                   true, true, "state, changing it to: OPERATION_READY_SENT_TO_TORVEL ("});
  for (int s : {19, 99, 112, -4}) cases.push_back({s, 101, s, nullptr, false, false, "intiated with unknown state"});

  COperationsManager manager;
  for (size_t i = 0; i < cases.size(); ++i) {
    pushtest::ActionSpec spec;
    spec.guid = pushtest::guidNumber(static_cast<int>(i));
    spec.type = cases[i].type;
    COperation op(pushtest::makeAction(spec));
    OperationStatusRecord r = op.GetStatusRecord();
    r.opStatus = static_cast<e_OperationStatus>(cases[i].from);
    r.opStatusInfo = kept;
    r.opOutput = keptOutput;
    r.opProgress = 55;
    op.SetStatusRecord(r);
    manager.AddOperation(op);
  }
  pushtest::newCaCertCalls().clear();
  manager.InitOperationStatusOnLoad();
  std::string log = blobtest::logText();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::wstring guid = pushtest::guidNumber(static_cast<int>(i));
    const COperation& op = manager.Operations().at(guid);
    EXPECT_EQ(op.GetOpStatus(), c.to) << c.from;
    EXPECT_EQ(op.GetOpStatusInfo(), c.info ? std::wstring(c.info) : kept) << c.from;
    EXPECT_EQ(op.GetOpOutput(), c.outputCleared ? L"" : keptOutput) << c.from;
    EXPECT_EQ(op.GetOpProgress(), c.progressCleared ? 0 : 55) << c.from;
    std::string line = "PushOpsInit: Op: " + hvda::platform::toUtf8(guid);
    if (c.type == 105)
      line = c.logLine + hvda::platform::toUtf8(guid) + ", in: IN_PROGRESS state, continue execution";
    else
      line += std::string(", ") + (c.to == c.from && c.logLine != leave ? "" : "was in: ");
    EXPECT_NE(log.find(line), std::string::npos) << c.from << " " << line;
    if (c.type != 105) {
      size_t at = log.find("PushOpsInit: Op: " + hvda::platform::toUtf8(guid));
      ASSERT_NE(at, std::string::npos);
      EXPECT_NE(log.substr(at, log.find('\n', at) - at + 1).find(c.logLine), std::string::npos) << c.from;
    }
  }
  // Only the change of the CA certificate found running is started again.
  ASSERT_EQ(pushtest::newCaCertCalls().size(), 1u);
}

}  // namespace
