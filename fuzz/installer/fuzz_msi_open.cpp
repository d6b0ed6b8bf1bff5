// Opening a package or patch from arbitrary bytes: the database, its property
// and metadata rows, its summary and its embedded signature. The layer reads
// every database (and the streams of a signature check) in a forked child first;
// the crash files such children leave are expected: only a crash of the target
// itself stops the run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/msi.h"
#include "platform/wintrust.h"

namespace {

std::string g_file;

void readRows(MSIHANDLE database, const wchar_t* query) {
  MSIHANDLE view = 0;
  if (MsiDatabaseOpenViewW(database, query, &view) != ERROR_SUCCESS) return;
  if (MsiViewExecute(view, 0) == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      WCHAR buffer[64];
      DWORD size = 64;
      MsiRecordGetStringW(record, 1, buffer, &size);
      MsiCloseHandle(record);
    }
  }
  MsiCloseHandle(view);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/hvda-fuzz-msi-XXXXXX";
  if (mkdtemp(folder) != nullptr) {
    setenv("HVDA_ROOT", folder, 1);
    g_file = std::string(folder) + "/input.msi";
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* out = fopen(g_file.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);
  const std::wstring path(g_file.begin(), g_file.end());
  for (LPCWSTR mode : {MSIDBOPEN_READONLY, MSIDBOPEN_PATCHFILE}) {
    MSIHANDLE database = 0;
    if (MsiOpenDatabaseW(path.c_str(), mode, &database) != ERROR_SUCCESS) continue;
    readRows(database, L"SELECT `Property`, `Value` FROM `Property`");
    readRows(database, L"SELECT `Value` FROM `MsiPatchMetadata`");
    MSIHANDLE summary = 0;
    if (MsiGetSummaryInformationW(database, nullptr, 0, &summary) == ERROR_SUCCESS) MsiCloseHandle(summary);
    MsiCloseHandle(database);
  }
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof(trust);
  trust.dwUIChoice = WTD_UI_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WinVerifyTrust(nullptr, &action, &trust);
  return 0;
}
