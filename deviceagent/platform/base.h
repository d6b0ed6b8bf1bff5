// The Win32 base: fixed-width types, result codes, last error, GUIDs, times and
// the kernel-object handle table that every other area of the layer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>

// ---- fixed-width types, as the 32-bit Windows program sees them -------------
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned char BOOLEAN;
typedef unsigned short WORD;
typedef unsigned short USHORT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef unsigned int UINT;
typedef int INT;
typedef short SHORT;
typedef char CHAR;
// This is the host's wchar_t, normally four bytes on Linux against two on Windows. Compute byte
// sizes with sizeof(WCHAR); a hard-coded 2 would cover only half of a buffer.
typedef wchar_t WCHAR;
typedef float FLOAT;
typedef double DOUBLE;
// The _PTR types follow the pointer width of the build, so a pointer survives a round trip through
// them or through WPARAM and LPARAM. Through a DWORD it would lose its upper half in a 64-bit
// build.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef WORD* PWORD;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef wchar_t* PWSTR;
typedef const wchar_t* LPCWSTR;
typedef const wchar_t* PCWSTR;
typedef wchar_t OLECHAR;
typedef wchar_t* LPOLESTR;
typedef const wchar_t* LPCOLESTR;
typedef wchar_t TCHAR;
typedef wchar_t* LPTSTR;
typedef const wchar_t* LPCTSTR;
typedef LONG HRESULT;
typedef LONG NTSTATUS;
typedef LONG LSTATUS;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__* HWND;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD ACCESS_MASK;
typedef DWORD REGSAM;
typedef DWORD LCID;
typedef WORD LANGID;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define __stdcall
#define __cdecl
#define IN
#define OUT
#define OPTIONAL

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
// The largest DWORD, so it must be tested for before any arithmetic on a timeout: INFINITE + 1
// wraps to 0, which would turn an endless wait into none.
#define INFINITE 0xFFFFFFFFu
// All bits set, not null, so a null test does not catch it. Functions that return it on failure,
// such as FindFirstChangeNotificationW, need a comparison with this value.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// The ## stops x from being macro-expanded first, so the argument has to be a literal: _T("a")
// gives L"a", but _T(NAME) gives the identifier LNAME.
#define _T(x) L##x
#define TEXT(x) L##x
// Valid for real arrays only. For a pointer it still compiles and divides the pointer's size by
// the element's: an 8-byte pointer to 4-byte characters yields 2.
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) _countof(a)

#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff))
#define MAKEWORD(a, b) (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
// The low half comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. Widening b to DWORD before the
// shift matters, since a WORD promotes to int and 0x8000 << 16 does not fit in one.
#define MAKELONG(a, b) (static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))

// Overlays the 64-bit value with its halves, low half first as a little-endian host stores it. The
// sign lives in HighPart: QuadPart -1 reads as LowPart 0xFFFFFFFF and HighPart -1. The halves are
// reached only through u.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// ---- HRESULT -----------------------------------------------------------------
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Only the sign bit decides. S_FALSE therefore counts as success, and so does a raw Win32 error
// such as 5, which has to go through HRESULT_FROM_WIN32 before it is tested here.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define MAKE_HRESULT(sev, fac, code) \
  (static_cast<HRESULT>((static_cast<DWORD>(sev) << 31) | (static_cast<DWORD>(fac) << 16) | static_cast<DWORD>(code)))
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
#define FACILITY_DISPATCH 2
#define FACILITY_NULL 0
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

// Zero stays S_OK, and a value with the top bit set is taken as an HRESULT already and returned
// unchanged, so converting twice does no harm. Other values keep their low 16 bits and gain
// facility 7 and the failure bit: 5 becomes 0x80070005. A success code such as S_FALSE must not be
// passed in, as 1 would come back as the failure 0x80070001.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define HR(x) (static_cast<HRESULT>(static_cast<DWORD>(x)))
#define S_OK HR(0x00000000)
#define S_FALSE HR(0x00000001)
#define E_UNEXPECTED HR(0x8000FFFF)
#define E_NOTIMPL HR(0x80004001)
// Equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), since 14 is 0xE. The other memory error,
// ERROR_NOT_ENOUGH_MEMORY, converts to 0x80070008 and does not match, so code that looks for
// memory failures has to test both.
#define E_OUTOFMEMORY HR(0x8007000E)
#define E_INVALIDARG HR(0x80070057)
#define E_NOINTERFACE HR(0x80004002)
#define E_POINTER HR(0x80004003)
#define E_HANDLE HR(0x80070006)
#define E_ABORT HR(0x80004004)
#define E_FAIL HR(0x80004005)
#define E_ACCESSDENIED HR(0x80070005)
#define E_PENDING HR(0x8000000A)
#define E_BOUNDS HR(0x8000000B)
#define CLASS_E_NOAGGREGATION HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE HR(0x80040111)
#define REGDB_E_CLASSNOTREG HR(0x80040154)
#define REGDB_E_READREGDB HR(0x80040150)
#define CO_E_NOTINITIALIZED HR(0x800401F0)
#define CO_E_CLASSSTRING HR(0x800401F3)
#define CO_E_DLLNOTFOUND HR(0x800401F8)
#define CO_E_ERRORINDLL HR(0x800401F9)
#define RPC_E_CHANGED_MODE HR(0x80010106)
#define RPC_E_TIMEOUT HR(0x8001011F)
#define DISP_E_BADVARTYPE HR(0x80020008)
#define DISP_E_OVERFLOW HR(0x8002000A)
#define DISP_E_TYPEMISMATCH HR(0x80020005)
#define DISP_E_ARRAYISLOCKED HR(0x8002000D)
#define DISP_E_BADINDEX HR(0x8002000B)
#define DISP_E_MEMBERNOTFOUND HR(0x80020003)
#define TYPE_E_TYPEMISMATCH HR(0x80028CA0)
#define NTE_BAD_DATA HR(0x80090005)
#define NTE_BAD_KEY HR(0x80090003)
#define NTE_BAD_LEN HR(0x80090004)
#define NTE_NO_MEMORY HR(0x8009000E)
#define NTE_FAIL HR(0x80090020)
#define TRUST_E_NOSIGNATURE HR(0x800B0100)
// Its facility is 9, while the neighbouring TRUST_E and CERT_E codes have 0xB, so a test on
// HRESULT_FACILITY alone would miss a bad digest.
#define TRUST_E_BAD_DIGEST HR(0x80096010)
#define TRUST_E_SUBJECT_NOT_TRUSTED HR(0x800B0004)
#define CERT_E_UNTRUSTEDROOT HR(0x800B0109)
#define CERT_E_EXPIRED HR(0x800B0101)
#define CERT_E_WRONG_USAGE HR(0x800B0110)
#define TRUST_E_SUBJECT_FORM_UNKNOWN HR(0x800B0003)
#define CRYPT_E_NOT_FOUND HR(0x80092004)

// ---- Win32 error numbers -----------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_NETWORK_ACCESS_DENIED 65L
#define ERROR_BAD_NET_NAME 67L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_INVALID_LEVEL 124L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_BAD_ARGUMENTS 160L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_BAD_PIPE 230L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_KEY_HAS_CHILDREN 1020L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_NO_THREAD 1054L
#define ERROR_SERVICE_DATABASE_LOCKED 1055L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_INVALID_SERVICE_ACCOUNT 1057L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_EXCEPTION_IN_SERVICE 1064L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_SHUTDOWN_IN_PROGRESS 1115L
#define ERROR_IO_DEVICE 1117L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_SUCH_LOGON_SESSION 1312L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INVALID_OWNER 1307L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_INVALID_SID 1337L
#define ERROR_BAD_IMPERSONATION_LEVEL 1346L
#define ERROR_CANT_OPEN_ANONYMOUS 1347L
#define ERROR_NO_TOKEN 1008L
#define ERROR_NO_SUCH_DOMAIN 1355L
#define ERROR_NO_SUCH_USER 1317L
#define ERROR_LOGON_FAILURE 1326L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_INVALID_DATATYPE 1804L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INSTALL_USEREXIT 1602L
#define ERROR_INSTALL_FAILURE 1603L
#define ERROR_UNKNOWN_PRODUCT 1605L
#define ERROR_UNKNOWN_PROPERTY 1608L
#define ERROR_BAD_CONFIGURATION 1610L
#define ERROR_INSTALL_PACKAGE_OPEN_FAILED 1619L
#define ERROR_INSTALL_PACKAGE_INVALID 1620L
// This and ERROR_SUCCESS_REBOOT_REQUIRED mean the installation succeeded although they are not
// zero. HRESULT_FROM_WIN32(3010) gives the failure 0x80070BC2, so they have to be handled before
// any conversion.
#define ERROR_SUCCESS_REBOOT_INITIATED 1641L
#define ERROR_SUCCESS_REBOOT_REQUIRED 3010L
#define ERROR_CONNECTION_REFUSED 1225L
#define ERROR_CONNECTION_ABORTED 1236L
#define ERROR_NETWORK_UNREACHABLE 1231L
#define ERROR_HOST_UNREACHABLE 1232L
#define ERROR_CANCELLED 1223L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_INVALID_STATE 5023L
#define ERROR_NOT_JOINED 136L
#define ERROR_NO_SUCH_ALIAS 1376L
#define ERROR_DS_NO_SUCH_OBJECT 8240L
#define ERROR_NO_NETWORK 1222L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_INVALID_TOKEN 315L
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#define ERROR_FILE_CORRUPT 1392L
#define ERROR_DATATYPE_MISMATCH 1629L
#define WSAECONNREFUSED 10061L
#define WSAETIMEDOUT 10060L
#define WSAEHOSTUNREACH 10065L
#define WSAHOST_NOT_FOUND 11001L

// The last error is per thread, as on Windows.
extern "C" DWORD GetLastError();
extern "C" void SetLastError(DWORD error);

// ---- GUID ----------------------------------------------------------------------
typedef struct _GUID {
  // The first three fields are numbers in host byte order. On a little-endian host the raw bytes
  // of 0x00112233 are 33 22 11 00, so copying the struct does not give the bytes in the order of
  // the text form.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID UUID;
typedef GUID* LPGUID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
extern "C" const GUID GUID_NULL;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with braces, upper case, as Windows writes it.
extern "C" int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
extern "C" HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
extern "C" HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
extern "C" HRESULT CoCreateGuid(GUID* guid);

// ---- times -------------------------------------------------------------------
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // The weekday, with Sunday as 0, sits between month and day, so a positional initializer must
  // include it: 29 February 2024, a Thursday, starts {2024, 2, 4, 29}.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _FILETIME {
  // The halves form one unsigned count of 100-nanosecond steps since 1601. The struct is aligned
  // to 4 bytes only, so copy the halves into a ULARGE_INTEGER instead of casting the pointer,
  // which may be misaligned for 64-bit access.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _TIME_ZONE_INFORMATION {
  // Minutes to add to local time to get UTC, so zones east of Greenwich are negative. One hour
  // ahead is -60; with a DaylightBias of -60 the summer total is -120.
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

// Failure is all ones, and 0 is a valid answer, so a result of GetTimeZoneInformation cannot be
// tested as a boolean.
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u

extern "C" void GetSystemTime(LPSYSTEMTIME st);
extern "C" void GetLocalTime(LPSYSTEMTIME st);
extern "C" void GetSystemTimeAsFileTime(LPFILETIME ft);
extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
extern "C" BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);
extern "C" BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* universal,
                                                LPSYSTEMTIME local);
extern "C" BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                                LPSYSTEMTIME universal);
extern "C" DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tz);
extern "C" LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Tick counts follow the platform clock (see clock.h), so tests can speed them up.
extern "C" DWORD GetTickCount();
extern "C" ULONGLONG GetTickCount64();
extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

extern "C" DWORD GetCurrentThreadId();
extern "C" DWORD GetCurrentProcessId();

// ---- kernel objects ----------------------------------------------------------
// Every HANDLE the layer gives out names an entry of one process-wide table; the
// entry holds a shared reference to the object, so a wait in progress keeps its
// object alive while another thread closes the handle.
namespace hvda::platform {

class KernelObject;
HANDLE insertHandle(std::shared_ptr<KernelObject> object);
bool removeHandle(HANDLE handle);

// The virtual destructor makes the type polymorphic, which the dynamic cast in lookupHandleAs
// requires. Open handles are counted apart from shared references, so a thread that is only using
// an object does not delay the last-handle call.
class KernelObject {
 public:
  virtual ~KernelObject();
  // Called once when the last handle to the object is closed (before release).
  virtual void onLastHandleClosed() {}

 private:
  friend HANDLE insertHandle(std::shared_ptr<KernelObject> object);
  friend bool removeHandle(HANDLE handle);
  int handleCount_ = 0;  // guarded by the handle table's lock
};

HANDLE insertHandle(std::shared_ptr<KernelObject> object);
// The returned reference keeps the object alive after the handle is closed elsewhere, so hold it
// in a local variable for as long as the object is used.
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
  // A null from lookupHandle stays null and an object of another type becomes null, so callers
  // need one test for both.
  return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}
// Drops a table entry; false (ERROR_INVALID_HANDLE set) when the handle is not in the table.
bool removeHandle(HANDLE handle);

// Pseudo-handles of GetCurrentProcess and GetCurrentThread.
inline HANDLE currentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
// -2 differs from INVALID_HANDLE_VALUE, but the process pseudo-handle, -1, has the same bits, so
// the value alone cannot tell that handle from a failure.
inline HANDLE currentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

}  // namespace hvda::platform

extern "C" BOOL CloseHandle(HANDLE handle);
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
extern "C" BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                DWORD access, BOOL inherit, DWORD options);
extern "C" HANDLE GetCurrentProcess();
extern "C" HANDLE GetCurrentThread();

// ---- access masks shared by files, registry keys, tokens and kernel objects ----
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// Combines DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds SYNCHRONIZE,
// which gives 0x001F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

// ---- more Win32 error numbers --------------------------------------------------
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#define ERROR_REQUEST_ABORTED 1235L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_RETRY 1237L

// ---- locally unique ids (logon sessions, tokens) -------------------------------
typedef struct _LUID {
  // No equality operator is defined for this struct here, so compare both halves; equal low parts
  // alone do not make two ids equal.
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef UCHAR* PUCHAR;
#define ERROR_CTX_WINSTATION_NOT_FOUND 7022L
#define ERROR_MR_MID_NOT_FOUND 317L
