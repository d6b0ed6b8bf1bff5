// One push operation: the action the management server sent for this endpoint
// and the state of its local processing.
#pragma once

#include <string>

#include "bindings/getactions/getactions.h"
#include "platform/win32.h"

class CStoreWriter;

// State of a push operation. 0 to 2 are the states the server knows.
enum e_OperationStatus : int {
  SUCCEEDED = 0,
  FAILED = 1,
  IN_PROGRESS = 2,
  OPERATION_NEW = 3,
  OPERATION_READY_SENT_TO_TORVEL = 4,
  OPERATION_SCHEDULING_NEEDED = 5,
  SCHEDULED = 6,
  OPERATION_SCHEDULING_FINISHED = 7,
  OPERATION_TELLIMO_NEEDED = 8,
  TELLIMO_POSTPONE_CANCEL_SENT = 9,
  TELLIMO_OK_BUTTON_PRESSED = 10,
  USER_CANCELLED = 11,
  POSTPONE_NEEDED = 12,
  USER_POSTPONED = 13,
  POSTPONE_TIME_FINISHED = 14,
  OPERATION_TELLIMO_INFORM_MSG_SENT = 15,
  // OK pressed on an inform prompt: named as 10, but a state of its own.
  TELLIMO_INFORM_OK_BUTTON_PRESSED = 16,
  POSTPONE_RESPONSE_TIMEOUT = 17,
  INFORM_RESPONSE_TIMEOUT = 18,
  OPERATION_SUCCEEDED_MARKED_FOR_DELETION = 100,
  OPERATION_FAILED_MARKED_FOR_DELETION = 101,
  OPERATION_CANCELED_BY_USER_MARKED_FOR_DELETION = 111,
};

// Marking a final state for deletion adds this to it.
constexpr int kMarkedForDeletionOffset = 100;

// The status name ("UNKNOWN" for a value outside the table).
std::wstring OperationStatusToString(int status);
// The status description of the event log and the reports (empty when unknown).
std::wstring OperationStatusToDescription(int status);

// The processing state of an operation, copied as one unit.
struct OperationStatusRecord {
  std::wstring opGuid;
  e_OperationStatus opStatus = OPERATION_NEW;
  std::wstring opStatusInfo;
  std::wstring opOutput;  // the user's justification in the states 10 to 13
  int opProgress = 0;
  INT64 opReceivedTime = 0;   // seconds since 1970, UTC
  INT64 opScheduledTime = 0;  // 0: not scheduled
  DWORD opType = 0;
  INT64 opPostponeTime = 0;  // 0: not postponed
  std::wstring opOwner;
};

class COperation {
 public:
  // Throws std::invalid_argument when the scheduling element holds an
  // impossible date; the caller drops that action.
  explicit COperation(const tns::c_actionType& action);
  COperation(const COperation&) = default;
  COperation& operator=(const COperation&) = default;
  virtual ~COperation() = default;

  const tns::c_actionType& GetAction() const { return m_action; }

  OperationStatusRecord GetStatusRecord() const;
  // Takes the whole record; an empty owner is derived from the type again.
  void SetStatusRecord(const OperationStatusRecord& record);

  const std::wstring& GetOpGuid() const { return m_record.opGuid; }
  DWORD GetOpType() const { return m_record.opType; }
  e_OperationStatus GetOpStatus() const { return m_record.opStatus; }
  const std::wstring& GetOpStatusInfo() const { return m_record.opStatusInfo; }
  const std::wstring& GetOpOutput() const { return m_record.opOutput; }
  int GetOpProgress() const { return m_record.opProgress; }
  INT64 GetOpReceivedTime() const { return m_record.opReceivedTime; }
  INT64 GetOpScheduledTime() const { return m_record.opScheduledTime; }
  INT64 GetOpPostponeTime() const { return m_record.opPostponeTime; }
  const std::wstring& GetOpOwner() const { return m_record.opOwner; }
  void SetOpStatusInfo(const std::wstring& text) { m_record.opStatusInfo = text; }
  void SetOpOutput(const std::wstring& text) { m_record.opOutput = text; }

  // Local "%c" texts, empty when the time is 0.
  std::wstring GetReceivedTimeStr() const;
  std::wstring GetScheduledTimeStr() const;
  std::wstring GetPostponeTimeStr() const;

  void SetOpStatus(e_OperationStatus status);
  // 0 clears the postpone time; otherwise now plus the minutes.
  void SetOpPostponeTime(DWORD minutes);

  // The torvel payload as the element "tns:torvelXmlBlobType" (what the module gets).
  std::wstring GetTorvelXmlBlob() const;
  std::wstring GetInformMessage() const;
  std::wstring GetPostponeCancelMessage() const;

  bool IsScheduled() const { return m_record.opScheduledTime != 0; }
  bool IsTellimoNeeded() const;
  bool HasInformMessage() const;
  bool HasPostponeCancelMessage() const;
  bool IsMarkedForDeletion() const { return m_record.opStatus >= kMarkedForDeletionOffset; }
  bool IsFinalState() const;
  bool IsServerReportable() const;

  // Texts of the product event-log record.
  std::wstring GetUserActionStr() const;
  std::wstring GetJustification() const;
  std::wstring GetReportableOutput() const;

  // Takes a progress report; false when it is skipped.
  bool UpdateData(const OperationStatusRecord& record);

  // Writes the operation's lines of the store; false (nothing written) when
  // its action cannot be written.
  bool SaveToFile(CStoreWriter& stream) const;

  static std::wstring GetOwnerStr(DWORD opType);
  static std::wstring GetOpTypeStr(DWORD opType);
  // Seconds since 1970 of the push operation's scheduling element, 0 without one.
  static INT64 GetScheduledTime(const tns::c_pushOperationType& op);

 private:
  const tns::c_pushOperationType& pushOperation() const { return m_action.get_actionData().get_pushOperation(); }

  tns::c_actionType m_action;
  OperationStatusRecord m_record;
};

// A GUID text in upper case (ASCII letters only: GUIDs have no others).
std::wstring upperCaseGuid(std::wstring text);

// The seconds since 1970 as a local "%c" text (at most 128 characters).
std::wstring formatOperationTime(INT64 seconds);

// The action written as the element "tns:actionType" (UTF-8 XML text); 0 or
// the binding runtime's error.
lmx::elmx_error marshalActionType(const tns::c_actionType& action, std::string* text);
// Reads the element "actionType" of the get-actions namespace from UTF-8 text.
lmx::elmx_error unmarshalActionType(const std::string& text, tns::c_actionType* action);
