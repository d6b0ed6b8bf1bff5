// Helpers of the push-operation tests: actions to build operations from, the
// store's path, the Python reader and writer of the store's layout, and the
// record of the change-CA seam.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bindings/getactions/getactions.h"
#include "common/blob_test_util.h"
#include "pushops/operations_manager.h"
#include "support/test_env.h"

namespace pushtest {

struct ActionSpec {
  std::wstring guid = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  long long type = 101;
  std::string scheduling;  // xs:dateTime text; empty: none
  bool schedulingNil = false;
  std::wstring inform;    // empty: none
  std::wstring postpone;  // empty: none
  bool tellimoNil = false;
};

inline tns::c_actionType makeAction(const ActionSpec& spec = {}) {
  tns::c_actionType action;
  action.set_actionId(L"{11111111-2222-3333-4444-555555555555}");
  tns::c_pushOperationType& op = action.get_actionData().get_pushOperation();
  op.set_id(spec.guid);
  op.set_torvel_mask(lmx::c_big_int(3));
  op.set_op_type(lmx::c_big_int(spec.type));
  if (spec.schedulingNil) op.get_scheduling().setnil_scheduling();
  if (!spec.scheduling.empty()) op.get_scheduling().set_scheduling(lmx::c_datetime(spec.scheduling));
  if (spec.tellimoNil) op.get_tellimo().setnil_tellimo();
  if (!spec.inform.empty()) op.get_tellimo().get_inform_message().set_inform_message(spec.inform);
  if (!spec.postpone.empty()) op.get_tellimo().get_postpone_cancel_message().set_postpone_cancel_message(spec.postpone);
  tns::c_torvelXmlBlobType& blob = op.get_torvel_xml_blob();
  blob.setenum_mergeAction(tns::e_MERGE);
  blob.set_progressReportInterval(lmx::c_big_int(30));
  blob.append_any("<epPushCert><certificateGuid>{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}</certificateGuid></epPushCert>");
  return action;
}

inline std::wstring guidNumber(int n) {
  wchar_t text[64];
  swprintf(text, 64, L"{%08X-0000-4000-8000-%012X}", static_cast<unsigned>(n), static_cast<unsigned>(n * 7));
  return text;
}

// An operation with every stored field set from `n`.
inline COperation makeOperation(int n, const std::wstring& info = L"", const std::wstring& output = L"") {
  ActionSpec spec;
  spec.guid = guidNumber(n);
  spec.type = 101 + n % 5;
  COperation op(makeAction(spec));
  OperationStatusRecord r = op.GetStatusRecord();
  r.opStatus = static_cast<e_OperationStatus>(n % 19);
  r.opStatusInfo = info.empty() ? L"info " + std::to_wstring(n) : info;
  r.opOutput = output.empty() ? L"output " + std::to_wstring(n) : output;
  r.opProgress = n % 101;
  r.opReceivedTime = 1700000000 + n;
  r.opScheduledTime = n % 2 ? 1800000000 + n : 0;
  r.opPostponeTime = n % 3 ? 1750000000 + n : 0;
  op.SetStatusRecord(r);
  return op;
}

inline std::string storePath() { return hvda::test::programDir() + "/PushOperations.dat"; }

inline std::string pythonScript() { return HVDA_PUSHOPS_STORE_PY; }

inline std::string hexOf(const std::string& bytes) { return blobtest::toHex(bytes); }

// The fields the Python reader found in a store file.
inline std::map<std::string, std::string> pythonRead(const std::string& path) {
  std::string out;
  int rc = hvda::test::runCommand("python3 '" + pythonScript() + "' read '" + path + "'", &out);
  std::map<std::string, std::string> fields;
  if (rc != 0) {
    fields["failed"] = std::to_string(rc);
    return fields;
  }
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string row = out.substr(pos, end - pos);
    size_t tab = row.find('\t');
    if (tab != std::string::npos) fields[row.substr(0, tab)] = blobtest::fromHex(row.substr(tab + 1));
    pos = end + 1;
  }
  return fields;
}

// Writes a store through the Python writer from (field, UTF-8 value) pairs.
inline void pythonWrite(const std::vector<std::pair<std::string, std::string>>& spec, const std::string& path) {
  std::string text;
  for (const auto& [key, value] : spec) text += key + "\t" + hexOf(value) + "\n";
  std::string specPath = hvda::test::makeTempDir("spec") + "/spec.txt";
  hvda::test::writeFile(specPath, text);
  hvda::test::runCommand("python3 '" + pythonScript() + "' write '" + specPath + "' '" + path + "'");
}

// The GUIDs the change-CA seam was handed, in order.
std::vector<std::wstring>& newCaCertCalls();

}  // namespace pushtest
