/*
 * Holds one push operation as the action received in XML and a status record that changes as the
 * operation runs. The constructor derives the record from the action; after that UpdateData takes
 * in reports under its own checks, while SetStatusRecord and SetOpStatus write without them. The
 * getters turn status, type and times into texts through the tables at the top and decide which
 * texts the current state gives out. Times are kept as Unix seconds, with 0 for "none", and become
 * local time only as text. SaveToFile writes action and record as one store entry. The methods
 * take no lock of their own, so callers that share an operation between threads must serialise
 * access.
 */
#include "pushops/operation.h"

#include <ctime>
#include <cwchar>
#include <sstream>
#include <stdexcept>

#include "common/agent_helpers.h"
#include "common/agent_utils.h"
#include "common/stelvane_log.h"
#include "pushops/store_stream.h"

namespace {

// Seconds between 1601 and 1970, in FILETIME units of 100 ns.
constexpr INT64 kEpochDifference = 11644473600LL;
// A FILETIME counts units of 100 ns, so ten million make a second. The epoch difference above is
// applied in whole seconds: after dividing by this constant in unixSecondsOf, before multiplying
// by it in formatOperationTime.
constexpr INT64 kTicksPerSecond = 10000000LL;

// The division drops any fraction of a second. For example, 116444736000000000 ticks give
// 11644473600 seconds since 1601, which is 0 in Unix time.
INT64 unixSecondsOf(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.u.LowPart = ft.dwLowDateTime;
  v.u.HighPart = ft.dwHighDateTime;
  return static_cast<INT64>(v.QuadPart / kTicksPerSecond) - kEpochDifference;
}

INT64 nowSeconds() { return static_cast<INT64>(std::time(nullptr)); }

bool equalNoCase(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

struct StatusText {
  int value;
  const wchar_t* name;
  const wchar_t* description;
};

// Several states share a text on purpose of display, and 10 and 16 share even the name, so neither
// text can be turned back into a status value. A state without a row here shows as "UNKNOWN" with
// an empty description.
const StatusText kStatusTexts[] = {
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
};

// Returns a pointer into the static table, valid for the life of the program, or null for a value
// without a row; both callers below test for null.
const StatusText* findStatus(int status) {
  for (const StatusText& s : kStatusTexts)
    if (s.value == status) return &s;
  return nullptr;
}

// Both ends belong to the range, so a single type is written with first equal to last.
struct RangeText {
  DWORD first, last;
  const wchar_t* text;
};

const RangeText kOwners[] = {
    {101, 199, L"Endpoint Infrastructure (DA)"},
    {201, 299, L"Full Disk Encryption (FDE)"},
    {301, 399, L"Media Encryption (ME)"},
    {401, 499, L"Firewall"},
    {501, 599, L"Compliance"},
    {601, 699, L"Application Control"},
    {701, 799, L"Anti Malware"},
    {801, 899, L"Vantrel"},
    {901, 999, L"VPN"},
    {1701, 1799, L"Forensics (EFR)"},
};

// Much narrower than kOwners: type 250 falls in the owner range 201 to 299, but has no row here,
// so its owner is known while its description is "Unknown".
const RangeText kTypes[] = {
    {101, 101, L"Reboot"},
    {102, 102, L"Shutdown"},
    {103, 103, L"Repair EP client"},
    {104, 104, L"Collect logs"},
    {501, 501, L"Set temporary to compliant state"},
    {502, 502, L"Set temporary to restricted state"},
    {701, 701, L"Scan"},
    {702, 702, L"Update"},
    {703, 703, L"Remove from quarantine"},
    {1701, 1701, L"Analyze file or process"},
    {1702, 1702, L"Analyze URL"},
};

// The table's size is deduced from the argument, so a new row needs no count changed. The first
// match wins; the ranges of each table must stay free of overlap for the order of rows not to
// matter.
template <size_t N>
const wchar_t* findRange(const RangeText (&table)[N], DWORD value) {
  for (const RangeText& r : table)
    if (value >= r.first && value <= r.last) return r.text;
  return nullptr;
}

// The table's text for the type, else "Unknown" with the log line for type 0
// or for an unfamiliar one.
template <size_t N>
std::wstring textOfType(const RangeText (&table)[N], DWORD opType, const char* scope, const wchar_t* zeroLine,
                        const wchar_t* unfamiliarLine) {
  // A type found in the table returns before any logging, so the warnings appear only for types
  // that end up as "Unknown".
  if (const wchar_t* text = findRange(table, opType)) return text;
  if (opType == 0)
    log(scope, LOG_WARNING, zeroLine);
  else
    log(scope, LOG_WARNING, unfamiliarLine, opType);
  // The caller's unfamiliarLine must hold one %lu for the DWORD type, while zeroLine is logged
  // without arguments and must hold no format specifier.
  return L"Unknown";
}

}  // namespace

// Changes only ASCII a to z, independent of the locale; digits, hyphens and braces pass through as
// they are.
std::wstring upperCaseGuid(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}

std::wstring OperationStatusToString(int status) {
  const StatusText* s = findStatus(status);
  return s ? s->name : L"UNKNOWN";
}

std::wstring OperationStatusToDescription(int status) {
  const StatusText* s = findStatus(status);
  return s ? s->description : L"";
}

std::wstring formatOperationTime(INT64 seconds) {
  // 0 marks a time that was not set, so it gives an empty text rather than a date in 1970.
  if (seconds == 0) return std::wstring();
  FILETIME utc;
  ULARGE_INTEGER v;
  // The reverse of unixSecondsOf. For example, 86400 (one day after the Unix epoch) becomes (86400
  // + 11644473600) * 10000000 = 116445600000000000 ticks.
  v.QuadPart = static_cast<ULONGLONG>((seconds + kEpochDifference) * kTicksPerSecond);
  utc.dwLowDateTime = v.u.LowPart;
  utc.dwHighDateTime = v.u.HighPart;
  SYSTEMTIME universal, local;
  // With no zone given, the zone's rule for that date applies, not today's bias.
  if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
    return std::wstring();
  std::tm tm{};
  // SYSTEMTIME holds the full year and months from 1, std::tm years since 1900 and months from 0:
  // March 2024 becomes 124 and 2.
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  tm.tm_wday = local.wDayOfWeek;
  tm.tm_isdst = -1;
  wchar_t text[128];
  // The layout follows the C locale in force. wcsftime returns 0 when the text does not fit the
  // buffer, and the result is then an empty string.
  size_t n = std::wcsftime(text, 128, L"%c", &tm);
  return std::wstring(text, n);
}

lmx::elmx_error marshalActionType(const tns::c_actionType& action, std::string* text) {
  return lmx::marshal_to_string(text, nullptr, [&](lmx::c_xml_writer& w) {
    w.conditionally_select_ns_map(tns::ns_map_writer_1);
    return action.marshal(w, "tns:actionType");
  });
}

// The counterpart of marshalActionType. The reader works on the caller's buffer, so `text` has to
// stay unchanged until the call returns.
lmx::elmx_error unmarshalActionType(const std::string& text, tns::c_actionType* action) {
  lmx::c_xml_reader_memory reader(text.data(), text.size());
  return lmx::unmarshal_document(reader, nullptr, [&](lmx::c_xml_reader& r) {
    return lmx::unmarshal_root(r, tns::ns_map_reader, "operation.cpp", "actionType", __LINE__,
                               [&](const std::string& name) { return action->unmarshal(r, name); });
  });
}

// ---- construction and the record ----------------------------------------------------

COperation::COperation(const tns::c_actionType& action) : m_action(action) {
  const tns::c_pushOperationType& op = pushOperation();
  // The GUID is stored in upper case whatever case the action used, so texts and store entries
  // show one spelling.
  m_record.opGuid = upperCaseGuid(op.get_id());
  m_record.opStatus = OPERATION_NEW;
  m_record.opProgress = 0;
  m_record.opReceivedTime = nowSeconds();
  m_record.opPostponeTime = 0;
  unsigned int type = 0;
  // A type that does not fit 32 bits is no type this agent knows.
  if (!op.get_op_type().get(type)) type = 0;
  m_record.opType = type;
  // Throws std::invalid_argument for a schedule that is present but unusable, and the exception
  // leaves the constructor: no operation object comes of such an action.
  m_record.opScheduledTime = GetScheduledTime(op);
  m_record.opOwner = GetOwnerStr(m_record.opType);
}

OperationStatusRecord COperation::GetStatusRecord() const { return m_record; }

void COperation::SetStatusRecord(const OperationStatusRecord& record) {
  m_record = record;
  // SaveToFile does not write the owner, so a record rebuilt from a store entry may arrive without
  // one; it follows from the type alone.
  if (m_record.opOwner.empty()) m_record.opOwner = GetOwnerStr(m_record.opType);
}

std::wstring COperation::GetReceivedTimeStr() const { return formatOperationTime(m_record.opReceivedTime); }
std::wstring COperation::GetScheduledTimeStr() const { return formatOperationTime(m_record.opScheduledTime); }
std::wstring COperation::GetPostponeTimeStr() const { return formatOperationTime(m_record.opPostponeTime); }

// Sets the state unconditionally, even from a final one; the rules on which changes are allowed
// are in UpdateData.
void COperation::SetOpStatus(e_OperationStatus status) {
  log("COperation::SetOpStatus", LOG_INFO, L"PushOpsUpdate: Setting operations to state: %s, opGuid: %s",
      OperationStatusToString(status).c_str(), m_record.opGuid.c_str());
  m_record.opStatus = status;
}

// Takes a delay from now and stores the moment it ends; 0 minutes clears an earlier postponement.
void COperation::SetOpPostponeTime(DWORD minutes) {
  if (minutes == 0) {
    m_record.opPostponeTime = 0;
    return;
  }
  // The cast comes before the multiplication because a DWORD product could wrap: 71582789 minutes
  // times 60 would come out as 44 seconds in 32 bits.
  m_record.opPostponeTime = nowSeconds() + static_cast<INT64>(minutes) * 60;
  log("COperation::SetOpPostponeTime", LOG_INFO, L"PushOpsUpdate: Setting postponeTime to: %s",
      GetPostponeTimeStr().c_str());
}

// ---- texts of the push operation ----------------------------------------------------

std::wstring COperation::GetTorvelXmlBlob() const {
  const tns::c_torvelXmlBlobType& blob = pushOperation().get_torvel_xml_blob();
  std::string text;
  lmx::elmx_error e = lmx::marshal_to_string(&text, nullptr, [&](lmx::c_xml_writer& w) {
    w.conditionally_select_ns_map(tns::ns_map_writer_1);
    return blob.marshal(w, "tns:torvelXmlBlobType");
  });
  // A blob that cannot be marshalled gives the same empty text as no content would, and nothing is
  // logged here.
  if (e != lmx::elmx_ok) return std::wstring();
  return utf8ToWide(text);
}

std::wstring COperation::GetInformMessage() const {
  // The Has check has to come first: it confirms that the optional elements on the way to the
  // message are set and that the message is not nil.
  return HasInformMessage() ? pushOperation().get_tellimo().get_inform_message().get_inform_message() : L"";
}

std::wstring COperation::GetPostponeCancelMessage() const {
  return HasPostponeCancelMessage()
             ? pushOperation().get_tellimo().get_postpone_cancel_message().get_postpone_cancel_message()
             : L"";
}

bool COperation::HasInformMessage() const {
  const tns::c_pushOperationType& op = pushOperation();
  if (!op.isset_tellimo()) return false;
  const tns::c_tellimoType& t = op.get_tellimo();
  return t.isset_inform_message() && !t.get_inform_message().isnil_inform_message();
}

bool COperation::HasPostponeCancelMessage() const {
  const tns::c_pushOperationType& op = pushOperation();
  if (!op.isset_tellimo()) return false;
  const tns::c_tellimoType& t = op.get_tellimo();
  return t.isset_postpone_cancel_message() && !t.get_postpone_cancel_message().isnil_postpone_cancel_message();
}

bool COperation::IsTellimoNeeded() const {
  const tns::c_pushOperationType& op = pushOperation();
  // A tellimo element that is present but nil asks for nothing. The two Has methods test only its
  // presence, so the nil test is made here.
  if (!op.isset_tellimo() || op.get_tellimo().isnil_tellimo()) return false;
  return HasInformMessage() || HasPostponeCancelMessage();
}

// The states marked for deletion are not counted, which is why UpdateData asks IsMarkedForDeletion
// separately.
bool COperation::IsFinalState() const {
  int s = m_record.opStatus;
  return s == SUCCEEDED || s == FAILED || s == USER_CANCELLED;
}

// States outside this list, such as newly received, waiting for Tellimo or marked for deletion,
// are internal steps and are not reported.
bool COperation::IsServerReportable() const {
  switch (m_record.opStatus) {
    case SUCCEEDED:
    case FAILED:
    case IN_PROGRESS:
    case SCHEDULED:
    case USER_CANCELLED:
    case USER_POSTPONED:
      return true;
    default:
      return false;
  }
}

std::wstring COperation::GetUserActionStr() const {
  std::wstring text;
  switch (m_record.opStatus) {
    case TELLIMO_OK_BUTTON_PRESSED:
    case TELLIMO_INFORM_OK_BUTTON_PRESSED:
      return L"Accepted by Tellimo";
    case USER_CANCELLED:
    case OPERATION_CANCELED_BY_USER_MARKED_FOR_DELETION:
      return L"Canceled by Tellimo";
    case POSTPONE_NEEDED:
    case USER_POSTPONED:
    case POSTPONE_TIME_FINISHED:
      text = L"Postponed by Tellimo";
      // The time is left out when none is set; otherwise the text reads "Postponed by Tellimo to:
      // " and the local time.
      if (m_record.opPostponeTime != 0) text += L" to: " + GetPostponeTimeStr();
      return text;
    default:
      return text;
  }
}

std::wstring COperation::GetJustification() const {
  int s = m_record.opStatus;
  // The range relies on the numeric order of the states. With the values in kStatusTexts it covers
  // 10 to 13: accepted, cancelled, postpone needed and postponed. In these states opOutput is
  // taken as the user's justification, and a state numbered in between would be included too.
  return s >= TELLIMO_OK_BUTTON_PRESSED && s <= USER_POSTPONED ? m_record.opOutput : L"";
}

// opOutput is handed out only for finished, cancelled or marked operations. For one in progress or
// postponed the result is empty even when the record holds text.
std::wstring COperation::GetReportableOutput() const {
  switch (m_record.opStatus) {
    case SUCCEEDED:
    case FAILED:
    case USER_CANCELLED:
    case OPERATION_SUCCEEDED_MARKED_FOR_DELETION:
    case OPERATION_FAILED_MARKED_FOR_DELETION:
    case OPERATION_CANCELED_BY_USER_MARKED_FOR_DELETION:
      return m_record.opOutput;
    default:
      return L"";
  }
}

// ---- owner, type and schedule -------------------------------------------------------

std::wstring COperation::GetOwnerStr(DWORD opType) {
  // The owner comes from the type's number range: 702 lies in 701 to 799 and gives "Anti Malware".
  return textOfType(kOwners, opType, "COperation::GetOwnerStr", L"PushOps: Owner is Unknown, because opType is 0",
                    L"PushOps: Owner is Unknown, because opType is not familiar. opType: %lu");
}

std::wstring COperation::GetOpTypeStr(DWORD opType) {
  return textOfType(kTypes, opType, "COperation::GetOpTypeStr",
                    L"PushOps: Operation description is Unknown, because opType is 0",
                    L"PushOps: Operation description is Unknown, because opType is not familiar. opType: %lu");
}

// Returns the start time in Unix seconds, or 0 when the action has no schedule or a nil one. A
// schedule that cannot be converted throws, so it is not mistaken for an unscheduled operation.
INT64 COperation::GetScheduledTime(const tns::c_pushOperationType& op) {
  if (!op.isset_scheduling()) return 0;
  const tns::c_pushOperationType::c_scheduling& element = op.get_scheduling();
  if (!element.isset_scheduling() || element.isnil_scheduling()) return 0;
  const lmx::c_datetime& when = element.get_scheduling();
  int year = when.get_year(), month = when.get_month(), day = when.get_day();
  int hour = when.get_hours(), minute = when.get_minutes(), second = when.get_seconds();
  // The ranges are tested before mktime because mktime normalises instead of refusing: month 13
  // would silently become January of the next year.
  if (!when.is_valid() || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    throw std::invalid_argument("invalid scheduling time");
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // daylight saving as the zone has it on that date
  // Reads the fields as wall time in this machine's zone; the block below corrects the result for
  // a server offset other than 0.
  std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) throw std::invalid_argument("invalid scheduling time");
  INT64 result = static_cast<INT64>(t);
  int offset = when.has_timezone() ? when.get_timezone_minutes() : 0;
  if (offset != 0) {
    // The bias is the one in force at the scheduled time (what the calendar
    // conversion applied), not today's, so a date across a daylight-saving
    // change lands on the server's instant.
    SYSTEMTIME wall{};
    wall.wYear = static_cast<WORD>(year);
    wall.wMonth = static_cast<WORD>(month);
    wall.wDay = static_cast<WORD>(day);
    wall.wHour = static_cast<WORD>(hour);
    wall.wMinute = static_cast<WORD>(minute);
    wall.wSecond = static_cast<WORD>(second);
    FILETIME wallAsUtc;
    if (!SystemTimeToFileTime(&wall, &wallAsUtc)) throw std::invalid_argument("invalid scheduling time");
    // The same wall time read as UTC shows what mktime applied. Take 12:00 at server offset +180
    // on a client two hours ahead of UTC: mktime gives 10:00 UTC, wallAsUtc is 12:00, so the bias
    // is -120. Then 10:00 minus 3 hours plus 2 hours is 09:00 UTC, the instant the server meant.
    INT64 biasMinutes = (result - unixSecondsOf(wallAsUtc)) / 60;
    result = result - static_cast<INT64>(offset) * 60 - biasMinutes * 60;
  }
  log("COperation::GetScheduledTime", LOG_INFO,
      L"PushOps: Operation scheduled to: %s (server time). Converted to client time:  %s (local time)",
      utf8ToWide(when.get_text()).c_str(), formatOperationTime(result).c_str());
  return result;
}

// ---- updates --------------------------------------------------------------------------

bool COperation::UpdateData(const OperationStatusRecord& record) {
  // Returns true only when the record was changed; each refused update is logged and leaves the
  // record untouched.
  const e_OperationStatus current = m_record.opStatus;
  // A "Sent to" report only says that the operation was handed on. It can arrive after the
  // operation has started or ended, and would then overwrite the newer state. Seven characters are
  // compared, without regard to case.
  if (_wcsnicmp(record.opStatusInfo.c_str(), L"Sent to", 7) == 0 &&
      (current == SUCCEEDED || current == FAILED || current == IN_PROGRESS || current == USER_CANCELLED)) {
    log("COperation::UpdateData", LOG_INFO,
        L"PushOpsUpdate: Update skipped. Current state is: %s and stateInfo: %s, wanted to update to state: %s and "
        L"stateInfo: %s",
        OperationStatusToString(current).c_str(), m_record.opStatusInfo.c_str(),
        OperationStatusToString(record.opStatus).c_str(), record.opStatusInfo.c_str());
    return false;
  }
  // Once marked for deletion an operation is done with: a late report must not
  // bring it back. A finished operation does not restart either.
  if (IsMarkedForDeletion() || (IsFinalState() && record.opStatus == IN_PROGRESS)) {
    log("COperation::UpdateData", LOG_INFO,
        L"PushOpsUpdate: Update skipped. Operation: %s is in final state: %s, wanted to update to state: %s",
        m_record.opGuid.c_str(), OperationStatusToString(current).c_str(),
        OperationStatusToString(record.opStatus).c_str());
    return false;
  }
  if (record.opGuid.empty()) {
    log("COperation::UpdateData", LOG_ERROR, L"PushOpsUpdate: Update skipped. The update names no operation");
    return false;
  }
  // The GUID, state, progress and both texts must all match for a report to count as a repeat; a
  // change in progress alone is taken in.
  if (equalNoCase(record.opGuid, m_record.opGuid) && record.opStatus == current &&
      record.opProgress == m_record.opProgress && equalNoCase(record.opStatusInfo, m_record.opStatusInfo) &&
      equalNoCase(record.opOutput, m_record.opOutput)) {
    log("COperation::UpdateData", LOG_DEBUG, L"PushOpsUpdate: Update skipped. Same data received");
    return false;
  }
  log("COperation::UpdateData", LOG_INFO,
      L"PushOpsUpdate: Updating operation: %s with opStatus: %s, opProgress: %d,  opStatusInfo: %s, opOutput: %s",
      record.opGuid.c_str(), OperationStatusToString(record.opStatus).c_str(), record.opProgress,
      record.opStatusInfo.c_str(), record.opOutput.c_str());
  // Only these five fields come from the report. Its type, owner and times are ignored, so the
  // received, scheduled and postpone times stay as they were. The GUID is taken over too, so the
  // caller must have matched the report to this operation.
  m_record.opGuid = record.opGuid;
  m_record.opStatus = record.opStatus;
  m_record.opStatusInfo = record.opStatusInfo;
  m_record.opProgress = record.opProgress;
  m_record.opOutput = record.opOutput;
  return true;
}

// ---- store ----------------------------------------------------------------------------

bool COperation::SaveToFile(CStoreWriter& stream) const {
  std::string xml;
  lmx::elmx_error e = marshalActionType(m_action, &xml);
  if (e != lmx::elmx_ok) {
    log("COperation::SaveToFile", LOG_ERROR,
        L"PushOpsSave: Operation XML marshal fail. LMX_ERROR: %u (%S). Not saving to storage", static_cast<unsigned>(e),
        lmx::get_error_description(e));
    return false;
  }
  // Base64 makes the XML plain ASCII for PutAscii. An encoded action is never empty after a
  // successful marshal, so an empty result is treated as a failure.
  std::string action = g_encodeBase64(xml);
  if (action.empty()) {
    log("COperation::SaveToFile", LOG_ERROR, L"PushOpsSave: Failed to base64 encode to action");
    return false;
  }
  std::string output = m_record.opOutput.empty() ? std::string() : g_encodeBase64(wideToUtf8(m_record.opOutput));
  // The entry is collected in a writer of its own and appended at the end, so a failure above
  // leaves `stream` without a partial entry.
  CStoreWriter lines;
  // The order of these calls is the stored layout: whatever reads the entry must take the fields
  // in the same order, and a change here affects stores already written.
  lines.PutString(m_record.opGuid);
  lines.PutNumber(m_record.opStatus);
  lines.PutString(m_record.opStatusInfo);
  lines.PutAscii(output);
  lines.PutNumber(m_record.opProgress);
  lines.PutNumber(m_record.opReceivedTime);
  lines.PutNumber(m_record.opScheduledTime);
  lines.PutNumber(m_record.opType);
  lines.PutNumber(m_record.opPostponeTime);
  lines.PutAscii(action);
  stream.Append(lines);
  return true;
}
