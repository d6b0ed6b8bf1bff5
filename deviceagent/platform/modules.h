// Loading libraries. The names of the system and maker DLLs the agent loads
// ("netapi32.dll", "Ferrolith.dll", ...) resolve to stand-ins of ours: a table of
// exports registered by the file that implements the stand-in (platform/maker/),
// with or without a folder in front of the name, compared without regard to case
// ("netapi32" without an extension means "netapi32.dll", as on Windows). Any other
// name is a shared library, opened with dlopen: a name with a folder from that
// path; a bare name from the program folder, then the dynamic linker's search.
//
// A stand-in registers itself from a static object in its own source file:
//     static const hvda::platform::StandInRegistration kGrisholm(
//         L"Grisholm.dll", {{"hvvi_get_str", HVDA_EXPORT(hvvi_get_str)}, ...});
// A stand-in that is a message module also passes its FormatMessageW table;
// FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE) finds it with standInMessageTable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base.h"

// Windows declares these as returning INT_PTR; the generic void (*)() form lets
// callers cast the address to its real type without a -Wcast-function-type warning.
typedef void(WINAPI* FARPROC)();
typedef void(WINAPI* PROC)();

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Failures set the last error: ERROR_MOD_NOT_FOUND for a name that is neither a
// stand-in nor a loadable library (or a stand-in made absent), ERROR_BAD_EXE_FORMAT
// for a file that is not a shared library, ERROR_INVALID_PARAMETER for bad flags.
extern "C" HMODULE LoadLibraryW(LPCWSTR name);
extern "C" HMODULE LoadLibraryA(LPCSTR name);
extern "C" HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags);
extern "C" HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
// Each successful load needs one FreeLibrary; the library is unloaded with the last.
extern "C" BOOL FreeLibrary(HMODULE module);
// ERROR_PROC_NOT_FOUND for a name the module does not export (or an export made
// absent); ERROR_INVALID_HANDLE for a module loaded as a data file or not loaded.
extern "C" FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// A module already loaded (stand-ins of system DLLs always are); null: the program.
extern "C" HMODULE GetModuleHandleW(LPCWSTR name);
extern "C" HMODULE GetModuleHandleA(LPCSTR name);
extern "C" BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

namespace hvda::platform {

// Export addresses are stored as FARPROC, as GetProcAddress returns them.
#define HVDA_EXPORT(function) reinterpret_cast<FARPROC>(&(function))

struct StandInExport {
  const char* name;
  FARPROC address;
};

// Message identifier -> text, for a stand-in that is a message module.
using MessageTable = std::map<DWORD, std::wstring>;

struct StandInOptions {
  // A system DLL mapped into every process (kernel32.dll): GetModuleHandleW finds
  // it without a LoadLibraryW first.
  bool alwaysLoaded = false;
  MessageTable messages;
};

// Registers (or replaces) the stand-in of a DLL name such as L"Grisholm.dll".
void registerStandIn(const std::wstring& name, std::vector<StandInExport> exports, StandInOptions options = {});

struct StandInRegistration {
  StandInRegistration(const std::wstring& name, std::vector<StandInExport> exports, StandInOptions options = {}) {
    registerStandIn(name, std::move(exports), std::move(options));
  }
};

// Test switches: a stand-in made absent fails to load (ERROR_MOD_NOT_FOUND), an
// export made absent is not found (ERROR_PROC_NOT_FOUND). Modules loaded before
// keep working; their GetProcAddress sees the export switch at once.
void setStandInAbsent(const std::wstring& name, bool absent);
void setExportAbsent(const std::wstring& name, const std::string& exportName, bool absent);

// Whether a name is one of the stand-ins (registered, present or absent).
bool isStandIn(const std::wstring& name);

// The message table carried by a loaded module; null when it carries none.
const MessageTable* standInMessageTable(HMODULE module);

// The file a loaded module came from (its stand-in name for a stand-in); false
// for a handle that is not a loaded module. A null module is the program.
bool modulePath(HMODULE module, std::wstring* path);

}  // namespace hvda::platform
