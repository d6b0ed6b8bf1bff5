// The store of the operation list, "PushOperations.dat" beside the executable.
#include <climits>
#include <exception>
#include <vector>

#include "common/agent_helpers.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/startup.h"
#include "common/stelvane_log.h"
#include "platform/private_files.h"
#include "pushops/operations_manager.h"
#include "pushops/store_stream.h"

namespace {

const char kSaveScope[] = "COperationsManager::SaveOperations";
const char kLoadScope[] = "COperationsManager::LoadOperations";
const char kInitScope[] = "COperationsManager::InitOperationStatusOnLoad";

const wchar_t kStoreName[] = L"PushOperations.dat";

// The whole file; false when it cannot be opened or read.
bool readStore(const std::wstring& path, std::string& bytes) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  bool ok = true;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes.append(chunk.data(), got);
  }
  CloseHandle(file);
  return ok;
}

}  // namespace

bool COperationsManager::GetStorePath(std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A cut path would name some other file: only the whole one will do.
  if (n == 0 || n >= MAX_PATH) {
    if (n != 0) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::wstring executable(buffer, n);
  // The store sits in the executable's folder whatever the executable is
  // called, so the executable itself is never the file written.
  size_t cut = executable.find_last_of(L"\\/");
  if (cut == std::wstring::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  path = executable.substr(0, cut + 1) + kStoreName;
  return true;
}

// ---- save -------------------------------------------------------------------------------

bool COperationsManager::SaveOperations() {
  // The copy is taken before the store lock: the store lock is only ever
  // taken inside the operations lock.
  OperationList operations = CopyOperations();
  startup::ScopedLock store(StoreLock());
  std::wstring path;
  if (!GetStorePath(path)) {
    log(kSaveScope, LOG_ERROR, L"Get module file name fail");
    return false;
  }
  // The count written is the count of records that follow.
  CStoreWriter records;
  INT64 written = 0;
  for (const auto& entry : operations)
    if (entry.second.SaveToFile(records)) ++written;
  CStoreWriter file;
  file.PutNumber(written);
  file.Append(records);
  const std::string& bytes = file.Bytes();
  // Written to a new owner-only file beside the store, flushed and renamed
  // over it: a failure or a kill at any moment leaves the previous store or
  // the new one, whole.
  bool usedDefault = false;
  std::string ansiPath = hvda::platform::toAnsi(path, '?', &usedDefault);
  bool created = false;
  DWORD error = usedDefault ? ERROR_INVALID_NAME
                            : hvda::platform::replaceFile(ansiPath.c_str(), bytes.data(), bytes.size(), &created);
  if (!created) log(kSaveScope, LOG_ERROR, L"PushOps: failed to open Push Operations config file for writing");
  if (error != ERROR_SUCCESS) {
    log(kSaveScope, LOG_ERROR, L"PushOpsStore: Operations storage not written, the previous one is kept. Error: %lu",
        error);
    return false;
  }
  log(kSaveScope, LOG_INFO, L"PushOpsStore: Operations stored");
  return true;
}

// ---- load -------------------------------------------------------------------------------

bool COperationsManager::ReadStoredStringValue(CStoreReader& stream, std::wstring& text) {
  text.clear();
  INT64 length = 0;
  if (!stream.ReadLength(length)) {
    log("COperationsManager::ReadStoredStringValue", LOG_WARNING,
        L"PushOpsLoad: ReadStoredStringValue failed to read string length");
    return false;
  }
  if (length == 0) return true;
  // A negative length or one past the end of the file fails the read; it is
  // never allocated.
  return stream.ReadText(length, text);
}

int COperationsManager::LoadOperations(int& count) {
  count = 0;
  startup::ScopedLock operations(OperationsLock());
  startup::ScopedLock store(StoreLock());
  std::wstring path;
  if (!GetStorePath(path)) {
    log(kLoadScope, LOG_ERROR, L"PushOpsLoad: Get module file name fail. Error: %lu", GetLastError());
    return kLoadNoPath;
  }
  std::string bytes;
  if (!readStore(path, bytes)) {
    log(kLoadScope, LOG_WARNING, L"PushOpsLoad: Failed to open operations storage file for reading. File path: %s",
        path.c_str());
    log(kLoadScope, LOG_WARNING, L"PushOpsLoad: No operations are initiated");
    return kLoadFailed;
  }
  return LoadOperationsFrom(bytes, path, count);
}

int COperationsManager::LoadOperationsFrom(const std::string& bytes, const std::wstring& path, int& count) {
  count = 0;
  startup::ScopedLock operations(OperationsLock());
  CStoreReader in(bytes.data(), bytes.size());
  INT64 total = 0;
  if (!in.ReadNumber(total, INT_MIN, INT_MAX)) {
    log(kLoadScope, LOG_WARNING, L"PushOpsLoad: Failed to read op count. File path: %s", path.c_str());
    log(kLoadScope, LOG_WARNING, L"PushOpsLoad: No operations are initiated");
    return kLoadFailed;
  }
  for (int n = 0; n < total; ++n) {
    OperationStatusRecord stored;
    std::string outputBase64, actionBase64;
    INT64 value = 0, length = 0;
    const wchar_t* missing = nullptr;
    if (!ReadStoredStringValue(in, stored.opGuid)) {
      missing = L"GUID";
    } else if (!in.ReadNumber(value, INT_MIN, INT_MAX)) {
      missing = L"e_OperationStatus";
    } else if (stored.opStatus = static_cast<e_OperationStatus>(value),
               !ReadStoredStringValue(in, stored.opStatusInfo)) {
      missing = L"opStatusInfo";
    } else if (!in.ReadLength(length) || !in.ReadAscii(length, outputBase64)) {
      missing = L"fromFileBase64EncodedW";
    } else if (!in.ReadNumber(value, INT_MIN, INT_MAX)) {
      missing = L"opProgress";
    } else if (stored.opProgress = static_cast<int>(value),
               !in.ReadNumber(stored.opReceivedTime, INT64_MIN, INT64_MAX)) {
      missing = L"opReceivedTime";
    } else if (!in.ReadNumber(stored.opScheduledTime, INT64_MIN, INT64_MAX)) {
      missing = L"opScheduledTime";
    } else if (!in.ReadNumber(value, 0, UINT_MAX)) {
      missing = L"opType";
    } else if (stored.opType = static_cast<DWORD>(value), !in.ReadNumber(stored.opPostponeTime, INT64_MIN, INT64_MAX)) {
      missing = L"opPostponeTime";
    } else if (!in.ReadLength(length) || !in.ReadAscii(length, actionBase64)) {
      missing = L"opActionXMLBase64EncodedW";
    }
    if (missing != nullptr) {
      log(kLoadScope, LOG_WARNING, L"PushOpsLoad: Record %d. Failed to read %s. File path: %s", n, missing,
          path.c_str());
      return kLoadFailed;
    }

    std::string output = outputBase64.empty() ? std::string() : g_decodeBase64(outputBase64);
    stored.opOutput = utf8ToWide(output);
    std::string xml = g_decodeBase64(actionBase64);
    if (xml.empty()) {
      // One unreadable action costs only its own record.
      log(kLoadScope, LOG_WARNING, L"PushOpsSave: Record %d.  Failed to base64 decode to action", n);
      continue;
    }
    tns::c_actionType action;
    lmx::elmx_error e = unmarshalActionType(xml, &action);
    if (e != lmx::elmx_ok) {
      log(kLoadScope, LOG_WARNING, L"PushOpsInit: Failed to unmarshal. LMX_ERROR: %u (%S)", static_cast<unsigned>(e),
          lmx::get_error_description(e));
      log(kLoadScope, LOG_WARNING, L"PushOpsInit: Record %d. Failed initiating operation from read XML, reading next",
          n);
      continue;
    }
    try {
      COperation operation(action);
      if (_wcsicmp(operation.GetOpGuid().c_str(), stored.opGuid.c_str()) != 0) {
        log(kLoadScope, LOG_WARNING,
            L"PushOpsInit: Guid mismatch, not adding to operations list. Action Guid: %s, read Guid; %s",
            operation.GetOpGuid().c_str(), stored.opGuid.c_str());
        continue;
      }
      if (operation.GetOpType() != stored.opType) {
        log(kLoadScope, LOG_WARNING,
            L"PushOpsInit: Operation mismatch, not adding to operations list. Action type: %lu, read type; %lu",
            operation.GetOpType(), stored.opType);
        continue;
      }
      stored.opOwner = operation.GetOpOwner();
      operation.SetStatusRecord(stored);
      AddOperation(operation);
      ++count;
    } catch (const std::exception&) {
      log(kLoadScope, LOG_WARNING, L"PushOpsInit: Record %d. Failed initiating operation from read XML, reading next",
          n);
    }
  }
  return kLoadOk;
}

// ---- after a restart --------------------------------------------------------------------

void COperationsManager::InitOperationStatusOnLoad() {
  startup::ScopedLock lock(OperationsLock());
  for (auto& entry : m_operations) {
    COperation& op = entry.second;
    OperationStatusRecord record = op.GetStatusRecord();
    const std::wstring guid = record.opGuid;
    const std::wstring oldName = OperationStatusToString(record.opStatus);
    // The reboot note goes into the status info for the two states that leave
    // a module's hands without its answer.
    auto rebootNote = [&](e_OperationStatus to) {
      return hvda::platform::formatWide(
          L"PushOpsInit: Operation was in: %s state, changing it to: %s state, due to reboot", oldName.c_str(),
          OperationStatusToString(to).c_str());
    };
    e_OperationStatus to = record.opStatus;
    switch (record.opStatus) {
      case SUCCEEDED:
      case FAILED:
      case OPERATION_NEW:
      case OPERATION_TELLIMO_NEEDED:
      case USER_CANCELLED:
      case POSTPONE_NEEDED:
      case POSTPONE_TIME_FINISHED:
      case OPERATION_SUCCEEDED_MARKED_FOR_DELETION:
      case OPERATION_FAILED_MARKED_FOR_DELETION:
      case OPERATION_CANCELED_BY_USER_MARKED_FOR_DELETION:
        log(kInitScope, LOG_INFO, L"PushOpsInit: Op: %s, was in: %s state. Leaving it as is", guid.c_str(),
            oldName.c_str());
        continue;
      case IN_PROGRESS:
        if (record.opType == 105) {
          log(kInitScope, LOG_INFO,
              L"PushOpsInit: Found change caCert operation Op: %s, in: %s state, continue execution", guid.c_str(),
              oldName.c_str());
          HandleNewCaCertOperation(op);
          continue;
        }
        to = FAILED;
        record.opStatusInfo = rebootNote(to);
        record.opOutput.clear();
        record.opProgress = 0;
        break;
      case OPERATION_READY_SENT_TO_TORVEL:
      case OPERATION_SCHEDULING_NEEDED:
      case SCHEDULED:
      case OPERATION_SCHEDULING_FINISHED:
      case TELLIMO_POSTPONE_CANCEL_SENT:
      case TELLIMO_OK_BUTTON_PRESSED:
      case OPERATION_TELLIMO_INFORM_MSG_SENT:
      case POSTPONE_RESPONSE_TIMEOUT:
      case INFORM_RESPONSE_TIMEOUT:
        to = OPERATION_NEW;
        record.opStatusInfo.clear();
        record.opOutput.clear();
        record.opProgress = 0;
        break;
      case USER_POSTPONED:
        to = POSTPONE_NEEDED;
        record.opProgress = 0;
        break;
      case TELLIMO_INFORM_OK_BUTTON_PRESSED:
        to = OPERATION_READY_SENT_TO_TORVEL;
        record.opStatusInfo = rebootNote(to);
        record.opOutput.clear();
        record.opProgress = 0;
        break;
      default:
        log(kInitScope, LOG_WARNING, L"PushOpsInit: Op: %s, intiated with unknown state", guid.c_str());
        continue;
    }
    const bool shortForm = to == FAILED || to == OPERATION_READY_SENT_TO_TORVEL;
    log(kInitScope, LOG_INFO,
        shortForm ? L"PushOpsInit: Op: %s, was in: %s state, changing it to: %s"
                  : L"PushOpsInit: Op: %s, was in: %s state, changing it to: %s state",
        guid.c_str(), oldName.c_str(), OperationStatusToString(to).c_str());
    record.opStatus = to;
    op.SetStatusRecord(record);
  }
}
