// The installer: package databases (.msi) and patches (.msp) read with libmsi,
// their cabinets extracted with libgcab, and an install engine that records
// products and patches in the machine's installer state (an SQLite database in
// <machine root>/Installer, beside the cached packages).
//
// Strings follow the installer's buffer protocol: a call given a buffer of
// *size characters copies the value when it fits (and sets *size to its length
// without the terminating zero), otherwise copies what fits, terminates it and
// answers ERROR_MORE_DATA with the length needed less one; a null buffer with a
// size answers ERROR_SUCCESS and the length.
//
// Engine (MsiInstallProductW, MsiConfigureProductExW, MsiApplyPatchW):
//   - one run at a time on the machine: a run while another holds the installer
//     lock (any thread or process) ends at once with ERROR_INSTALL_ALREADY_RUNNING;
//   - the command line is "NAME=value" pairs, a value in double quotes when it
//     holds blanks, a doubled quote inside quotes standing for one quote;
//   - files come from the package's cabinets into the folders its Directory
//     table names, below the machine root (ProgramFilesFolder is
//     <root>/Program Files, and so on; see paths.h);
//   - REMOVE=ALL uninstalls; REINSTALL=ALL (or a list of features) with
//     REINSTALLMODE rewrites the features' files ("a" every file, otherwise the
//     missing ones; "v" caches the source package again); REBOOT=R (or
//     ReallySuppress) turns a reboot the package asks for into
//     ERROR_SUCCESS_REBOOT_REQUIRED, otherwise ForceReboot and ScheduleReboot
//     end with ERROR_SUCCESS_REBOOT_INITIATED (no reboot is started here; the
//     machine state keeps the request until the machine restarts);
//   - a UI handler returning IDCANCEL ends the run with ERROR_INSTALL_USEREXIT;
//   - the property HVDA_TEST_RESULT of a package is a run's result only when
//     the machine root's facts.json allows it: {"installer": {"packageResults": true}};
//   - the values of UNINST_PASSWORD, EW_LEG_PASS and of every property the
//     package's MsiHiddenProperties names never reach the log;
//   - a package whose signature WinVerifyTrust accepted in this process is
//     installed only from those very bytes (read once into the installer's
//     cache): a file changed since fails with ERROR_INSTALL_PACKAGE_INVALID.
#pragma once

#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/crypt32.h"

typedef unsigned long MSIHANDLE;

#ifndef ERROR_INSTALL_ALREADY_RUNNING
#define ERROR_INSTALL_ALREADY_RUNNING 1618L
#endif
#ifndef ERROR_INSTALL_SOURCE_ABSENT
#define ERROR_INSTALL_SOURCE_ABSENT 1612L
#endif
#ifndef ERROR_BAD_QUERY_SYNTAX
#define ERROR_BAD_QUERY_SYNTAX 1615L
#endif
#ifndef ERROR_INVALID_FIELD
#define ERROR_INVALID_FIELD 1616L
#endif
#ifndef ERROR_FUNCTION_FAILED
#define ERROR_FUNCTION_FAILED 1627L
#endif
#ifndef ERROR_INVALID_TABLE
#define ERROR_INVALID_TABLE 1628L
#endif
#ifndef ERROR_CREATE_FAILED
#define ERROR_CREATE_FAILED 1631L
#endif
#ifndef ERROR_PRODUCT_VERSION
#define ERROR_PRODUCT_VERSION 1638L
#endif
#ifndef ERROR_INVALID_COMMAND_LINE
#define ERROR_INVALID_COMMAND_LINE 1639L
#endif
#ifndef ERROR_PATCH_TARGET_NOT_FOUND
#define ERROR_PATCH_TARGET_NOT_FOUND 1642L
#endif
#ifndef ERROR_PATCH_PACKAGE_OPEN_FAILED
#define ERROR_PATCH_PACKAGE_OPEN_FAILED 1635L
#endif
#ifndef ERROR_PATCH_PACKAGE_INVALID
#define ERROR_PATCH_PACKAGE_INVALID 1636L
#endif
#ifndef ERROR_UNKNOWN_PATCH
#define ERROR_UNKNOWN_PATCH 1647L
#endif

#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#endif

// Open modes of MsiOpenDatabaseW: these small values, or a path to write to.
#define MSIDBOPEN_READONLY (reinterpret_cast<LPCWSTR>(0))
#define MSIDBOPEN_TRANSACT (reinterpret_cast<LPCWSTR>(1))
#define MSIDBOPEN_DIRECT (reinterpret_cast<LPCWSTR>(2))
#define MSIDBOPEN_CREATE (reinterpret_cast<LPCWSTR>(3))
#define MSIDBOPEN_CREATEDIRECT (reinterpret_cast<LPCWSTR>(4))
#define MSIDBOPEN_PATCHFILE_OFFSET 16
#define MSIDBOPEN_PATCHFILE (reinterpret_cast<LPCWSTR>(MSIDBOPEN_PATCHFILE_OFFSET))

// Summary information property ids and their value types.
#define PID_CODEPAGE 1
#define PID_TITLE 2
#define PID_SUBJECT 3
#define PID_AUTHOR 4
#define PID_KEYWORDS 5
#define PID_COMMENTS 6
#define PID_TEMPLATE 7
#define PID_LASTAUTHOR 8
#define PID_REVNUMBER 9
#define PID_LASTPRINTED 11
#define PID_CREATE_DTM 12
#define PID_LASTSAVE_DTM 13
#define PID_PAGECOUNT 14
#define PID_WORDCOUNT 15
#define PID_CHARCOUNT 16
#define PID_APPNAME 18
#define PID_SECURITY 19
#define VT_EMPTY 0
#define VT_I2 2
#define VT_I4 3
#define VT_LPSTR 30
#define VT_FILETIME 64

typedef enum tagINSTALLUILEVEL {
  INSTALLUILEVEL_NOCHANGE = 0,
  INSTALLUILEVEL_DEFAULT = 1,
  INSTALLUILEVEL_NONE = 2,
  INSTALLUILEVEL_BASIC = 3,
  INSTALLUILEVEL_REDUCED = 4,
  INSTALLUILEVEL_FULL = 5,
} INSTALLUILEVEL;

typedef enum tagINSTALLMESSAGE {
  INSTALLMESSAGE_FATALEXIT = 0x00000000,
  INSTALLMESSAGE_ERROR = 0x01000000,
  INSTALLMESSAGE_WARNING = 0x02000000,
  INSTALLMESSAGE_USER = 0x03000000,
  INSTALLMESSAGE_INFO = 0x04000000,
  INSTALLMESSAGE_FILESINUSE = 0x05000000,
  INSTALLMESSAGE_RESOLVESOURCE = 0x06000000,
  INSTALLMESSAGE_OUTOFDISKSPACE = 0x07000000,
  INSTALLMESSAGE_ACTIONSTART = 0x08000000,
  INSTALLMESSAGE_ACTIONDATA = 0x09000000,
  INSTALLMESSAGE_PROGRESS = 0x0A000000,
  INSTALLMESSAGE_COMMONDATA = 0x0B000000,
  INSTALLMESSAGE_INITIALIZE = 0x0C000000,
  INSTALLMESSAGE_TERMINATE = 0x0D000000,
  INSTALLMESSAGE_SHOWDIALOG = 0x0E000000,
} INSTALLMESSAGE;

#define INSTALLLOGMODE_FATALEXIT (1 << (INSTALLMESSAGE_FATALEXIT >> 24))
#define INSTALLLOGMODE_ERROR (1 << (INSTALLMESSAGE_ERROR >> 24))
#define INSTALLLOGMODE_WARNING (1 << (INSTALLMESSAGE_WARNING >> 24))
#define INSTALLLOGMODE_USER (1 << (INSTALLMESSAGE_USER >> 24))
#define INSTALLLOGMODE_INFO (1 << (INSTALLMESSAGE_INFO >> 24))
#define INSTALLLOGMODE_ACTIONSTART (1 << (INSTALLMESSAGE_ACTIONSTART >> 24))
#define INSTALLLOGMODE_ACTIONDATA (1 << (INSTALLMESSAGE_ACTIONDATA >> 24))
#define INSTALLLOGMODE_PROGRESS (1 << (INSTALLMESSAGE_PROGRESS >> 24))
#define INSTALLLOGMODE_COMMONDATA (1 << (INSTALLMESSAGE_COMMONDATA >> 24))
#define INSTALLLOGMODE_PROPERTYDUMP (1 << (INSTALLMESSAGE_PROGRESS >> 24))
#define INSTALLLOGMODE_VERBOSE (1 << (INSTALLMESSAGE_INITIALIZE >> 24))

#define INSTALLLOGATTRIBUTES_APPEND 1
#define INSTALLLOGATTRIBUTES_FLUSHEACHLINE 2

typedef enum tagINSTALLSTATE {
  INSTALLSTATE_INVALIDARG = -2,
  INSTALLSTATE_UNKNOWN = -1,
  INSTALLSTATE_ADVERTISED = 1,
  INSTALLSTATE_ABSENT = 2,
  INSTALLSTATE_LOCAL = 3,
  INSTALLSTATE_SOURCE = 4,
  INSTALLSTATE_DEFAULT = 5,
} INSTALLSTATE;

#define INSTALLLEVEL_DEFAULT 0
#define INSTALLLEVEL_MINIMUM 1
#define INSTALLLEVEL_MAXIMUM 0xFFFF

typedef enum tagINSTALLTYPE {
  INSTALLTYPE_DEFAULT = 0,
  INSTALLTYPE_NETWORK_IMAGE = 1,
  INSTALLTYPE_SINGLE_INSTANCE = 2,
} INSTALLTYPE;

typedef enum tagMSIINSTALLCONTEXT {
  MSIINSTALLCONTEXT_FIRSTVISIBLE = 0,
  MSIINSTALLCONTEXT_NONE = 0,
  MSIINSTALLCONTEXT_USERMANAGED = 1,
  MSIINSTALLCONTEXT_USERUNMANAGED = 2,
  MSIINSTALLCONTEXT_MACHINE = 4,
  MSIINSTALLCONTEXT_ALL = 7,
  MSIINSTALLCONTEXT_ALLUSERMANAGED = 8,
} MSIINSTALLCONTEXT;

#define MSIPATCHSTATE_INVALID 0
#define MSIPATCHSTATE_APPLIED 1
#define MSIPATCHSTATE_SUPERSEDED 2
#define MSIPATCHSTATE_OBSOLETED 4
#define MSIPATCHSTATE_REGISTERED 8
#define MSIPATCHSTATE_ALL 15

#define MSI_INVALID_HASH_IS_FATAL 0x1

typedef int(WINAPI* INSTALLUI_HANDLERW)(LPVOID context, UINT messageType, LPCWSTR message);
typedef int(WINAPI* INSTALLUI_HANDLER_RECORD)(LPVOID context, UINT messageType, MSIHANDLE record);

extern "C" {

UINT MsiCloseHandle(MSIHANDLE handle);
UINT MsiCloseAllHandles();

// Databases and views.
UINT MsiOpenDatabaseW(LPCWSTR path, LPCWSTR persist, MSIHANDLE* database);
UINT MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE* view);
UINT MsiDatabaseCommit(MSIHANDLE database);
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters);
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);
UINT MsiViewClose(MSIHANDLE view);

// Records. Field 0 is the format template; an empty string is a null field.
MSIHANDLE MsiCreateRecord(UINT fields);
UINT MsiRecordGetFieldCount(MSIHANDLE record);
BOOL MsiRecordIsNull(MSIHANDLE record, UINT field);
int MsiRecordGetInteger(MSIHANDLE record, UINT field);  // MSI_NULL_INTEGER when not an integer
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR buffer, DWORD* size);
UINT MsiRecordDataSize(MSIHANDLE record, UINT field);
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
UINT MsiRecordClearData(MSIHANDLE record);
UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, LPWSTR buffer, DWORD* size);

// Summary information.
UINT MsiGetSummaryInformationW(MSIHANDLE database, LPCWSTR path, UINT updateCount, MSIHANDLE* summary);
UINT MsiSummaryInfoGetPropertyCount(MSIHANDLE summary, UINT* count);
UINT MsiSummaryInfoGetPropertyW(MSIHANDLE summary, UINT property, UINT* type, INT* integer, FILETIME* time,
                                LPWSTR buffer, DWORD* size);

// Packages and their properties.
UINT MsiOpenPackageW(LPCWSTR path, MSIHANDLE* install);
UINT MsiOpenPackageExW(LPCWSTR path, DWORD options, MSIHANDLE* install);
UINT MsiOpenProductW(LPCWSTR productCode, MSIHANDLE* install);
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install);
UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, DWORD* size);
UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value);

// Installed products and patches (machine context only).
INSTALLSTATE MsiQueryProductStateW(LPCWSTR productCode);
UINT MsiEnumProductsW(DWORD index, LPWSTR productCode);
UINT MsiGetProductInfoW(LPCWSTR productCode, LPCWSTR property, LPWSTR buffer, DWORD* size);
UINT MsiEnumPatchesExW(LPCWSTR productCode, LPCWSTR userSid, DWORD context, DWORD filter, DWORD index,
                       WCHAR patchCode[39], WCHAR targetProductCode[39], MSIINSTALLCONTEXT* targetContext,
                       LPWSTR targetUserSid, DWORD* targetUserSidSize);
UINT MsiGetPatchInfoExW(LPCWSTR patchCode, LPCWSTR productCode, LPCWSTR userSid, MSIINSTALLCONTEXT context,
                        LPCWSTR property, LPWSTR buffer, DWORD* size);

// User interface and log switches, per process as on Windows.
INSTALLUILEVEL MsiSetInternalUI(INSTALLUILEVEL level, HWND* window);
INSTALLUI_HANDLERW MsiSetExternalUIW(INSTALLUI_HANDLERW handler, DWORD filter, LPVOID context);
UINT MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD handler, DWORD filter, LPVOID context,
                            INSTALLUI_HANDLER_RECORD* previous);
UINT MsiEnableLogW(DWORD logMode, LPCWSTR logFile, DWORD attributes);

// Runs.
UINT MsiInstallProductW(LPCWSTR packagePath, LPCWSTR commandLine);
UINT MsiConfigureProductExW(LPCWSTR productCode, int installLevel, INSTALLSTATE installState, LPCWSTR commandLine);
UINT MsiApplyPatchW(LPCWSTR patchPackage, LPCWSTR installPackage, INSTALLTYPE installType, LPCWSTR commandLine);

// The signer of a package's embedded signature (or of another file's detached
// one); TRUST_E_NOSIGNATURE when there is none. The context is the caller's
// (CertFreeCertificateContext). With MSI_INVALID_HASH_IS_FATAL a signature
// that no longer matches the file fails with TRUST_E_BAD_DIGEST.
HRESULT MsiGetFileSignatureInformationW(LPCWSTR path, DWORD flags, PCCERT_CONTEXT* signer, BYTE* hash,
                                        DWORD* hashSize);
}

#define MSI_NULL_INTEGER static_cast<int>(0x80000000)

namespace hvda::platform {

// One "NAME=value" pair of an installer command line.
struct MsiCommandLineProperty {
  std::wstring name;
  std::wstring value;
};

// Parses a command line with the installer's quoting; false (and nothing
// parsed) when a quote is not closed or a pair has no name.
bool parseMsiCommandLine(std::wstring_view commandLine, std::vector<MsiCommandLineProperty>* properties);

// A value as one command-line token: as it is when it needs no quotes,
// otherwise in double quotes with every quote inside doubled.
std::wstring quoteMsiValue(std::wstring_view value);

// The folder of the installer's state and cached packages.
std::string installerFolder();

// Whether a run asked for a restart that this machine has not made yet.
bool installerRebootPending();

}  // namespace hvda::platform
