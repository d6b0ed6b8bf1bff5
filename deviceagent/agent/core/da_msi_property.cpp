#include <vector>

#include "agent/core/msi_property.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "platform/msi.h"

namespace {

// Closes an installer handle at the end of its scope.
struct MsiHandle {
  MSIHANDLE h = 0;
  ~MsiHandle() {
    if (h != 0) MsiCloseHandle(h);
  }
};

}  // namespace

int getPropFromMSI(const wchar_t* packagePath, const wchar_t* propertyName, std::wstring& value) {
  const char* scope = "getPropFromMSI";
  MsiHandle database, view, parameters, record;
  if (MsiOpenDatabaseW(packagePath, MSIDBOPEN_READONLY, &database.h) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"MsiOpenDatabase failed");
    return da_result::kGeneralFailure;
  }
  if (MsiDatabaseOpenViewW(database.h, L"SELECT `Value` FROM `Property` WHERE `Property`=?", &view.h) !=
      ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"MsiDatabaseOpenView failed");
    return da_result::kGeneralFailure;
  }
  parameters.h = MsiCreateRecord(1);
  if (parameters.h == 0 || MsiRecordSetStringW(parameters.h, 1, propertyName) != ERROR_SUCCESS ||
      MsiViewExecute(view.h, parameters.h) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"MsiViewExecute failed");
    return da_result::kGeneralFailure;
  }
  if (MsiViewFetch(view.h, &record.h) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"MsiViewFetch failed");
    return da_result::kGeneralFailure;
  }
  DWORD size = 0;
  WCHAR empty[1] = {L'\0'};
  const UINT sized = MsiRecordGetStringW(record.h, 1, empty, &size);
  if (sized != ERROR_MORE_DATA && sized != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"MsiRecordGetString, size failed");
    return da_result::kGeneralFailure;
  }
  std::vector<WCHAR> buffer(size + 1, L'\0');
  DWORD length = size + 1;
  if (MsiRecordGetStringW(record.h, 1, buffer.data(), &length) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"MsiRecordGetString failed");
    return da_result::kGeneralFailure;
  }
  value.assign(buffer.data(), length);
  return da_result::kSuccess;
}
