#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

std::wstring systemText(DWORD id, DWORD flags = 0, DWORD lang = 0) {
  wchar_t buf[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | flags, nullptr, id, lang, buf,
                           1024, nullptr);
  return n == 0 ? L"<none>" : std::wstring(buf, n);
}

DWORD formatFromString(const wchar_t* text, wchar_t* out, DWORD size, ...) {
  va_list args;
  va_start(args, size);
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, text, 0, 0, out, size, &args);
  va_end(args);
  return n;
}

}  // namespace

TEST(FormatMessage, SystemTextsAsWindowsPrintsThem) {
  struct Case {
    DWORD id;
    const wchar_t* text;
  } cases[] = {
      {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
      {ERROR_SHARING_VIOLATION,
       L"The process cannot access the file because it is being used by another process.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
      {ERROR_NO_UNICODE_TRANSLATION, L"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {static_cast<DWORD>(E_FAIL), L"Unspecified error\r\n"},
      {static_cast<DWORD>(E_NOTIMPL), L"Not implemented\r\n"},
      {static_cast<DWORD>(REGDB_E_CLASSNOTREG), L"Class not registered\r\n"},
      {static_cast<DWORD>(E_INVALIDARG), L"The parameter is incorrect.\r\n"},  // a wrapped Win32 error
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)), L"The specified module could not be found.\r\n"},
      {static_cast<DWORD>(RPC_E_RETRY), L"The message filter indicated that the application is busy.\r\n"},
      {ERROR_BAD_EXE_FORMAT, L"%1 is not a valid Win32 application.\r\n"},  // inserts left as they are
  };
  for (const auto& c : cases) EXPECT_EQ(std::wstring(c.text), systemText(c.id)) << c.id;
  EXPECT_EQ(systemText(5), systemText(5, 0, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)));
  EXPECT_EQ(systemText(5), systemText(5, 0, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)));
  EXPECT_EQ(L"Access is denied. ", systemText(5, FORMAT_MESSAGE_MAX_WIDTH_MASK));
}

// Every error number and HRESULT the layer defines has its text.
TEST(FormatMessage, EveryDefinedCodeHasAText) {
  const DWORD codes[] = {
      ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_BAD_FORMAT, ERROR_INVALID_ACCESS,
      ERROR_INVALID_DATA, ERROR_OUTOFMEMORY, ERROR_INVALID_DRIVE, ERROR_NO_MORE_FILES, ERROR_WRITE_PROTECT,
      ERROR_NOT_READY, ERROR_BAD_LENGTH, ERROR_WRITE_FAULT, ERROR_READ_FAULT, ERROR_GEN_FAILURE,
      ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_HANDLE_EOF, ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED,
      ERROR_BAD_NETPATH, ERROR_NETWORK_ACCESS_DENIED, ERROR_BAD_NET_NAME, ERROR_FILE_EXISTS, ERROR_CANNOT_MAKE,
      ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_OPEN_FAILED, ERROR_BUFFER_OVERFLOW, ERROR_DISK_FULL,
      ERROR_CALL_NOT_IMPLEMENTED, ERROR_SEM_TIMEOUT, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME,
      ERROR_INVALID_LEVEL, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_NEGATIVE_SEEK, ERROR_DIR_NOT_EMPTY,
      ERROR_BUSY, ERROR_BAD_ARGUMENTS, ERROR_BAD_PATHNAME, ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT,
      ERROR_ENVVAR_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_PIPE, ERROR_PIPE_BUSY, ERROR_NO_DATA,
      ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY, ERROR_NOT_OWNER,
      ERROR_PARTIAL_COPY, ERROR_INVALID_ADDRESS, ERROR_ARITHMETIC_OVERFLOW, ERROR_PIPE_CONNECTED,
      ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING, ERROR_NOACCESS, ERROR_CANTOPEN, ERROR_CANTREAD,
      ERROR_CANTWRITE, ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED, ERROR_KEY_DELETED, ERROR_KEY_HAS_CHILDREN,
      ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_NO_THREAD, ERROR_SERVICE_DATABASE_LOCKED,
      ERROR_SERVICE_ALREADY_RUNNING, ERROR_INVALID_SERVICE_ACCOUNT, ERROR_SERVICE_DISABLED,
      ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE,
      ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_EXCEPTION_IN_SERVICE, ERROR_SERVICE_MARKED_FOR_DELETE,
      ERROR_SERVICE_EXISTS, ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION, ERROR_DLL_INIT_FAILED,
      ERROR_SHUTDOWN_IN_PROGRESS, ERROR_IO_DEVICE, ERROR_NOT_FOUND, ERROR_NO_SUCH_LOGON_SESSION,
      ERROR_NO_SUCH_PRIVILEGE, ERROR_PRIVILEGE_NOT_HELD, ERROR_INVALID_OWNER, ERROR_NONE_MAPPED, ERROR_INVALID_SID,
      ERROR_BAD_IMPERSONATION_LEVEL, ERROR_CANT_OPEN_ANONYMOUS, ERROR_NO_TOKEN, ERROR_NO_SUCH_DOMAIN,
      ERROR_NO_SUCH_USER, ERROR_LOGON_FAILURE, ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND,
      ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_INVALID_DATATYPE, ERROR_TIMEOUT, ERROR_INVALID_WINDOW_HANDLE,
      ERROR_INSTALL_USEREXIT, ERROR_INSTALL_FAILURE, ERROR_UNKNOWN_PRODUCT, ERROR_UNKNOWN_PROPERTY,
      ERROR_BAD_CONFIGURATION, ERROR_INSTALL_PACKAGE_OPEN_FAILED, ERROR_INSTALL_PACKAGE_INVALID,
      ERROR_SUCCESS_REBOOT_INITIATED, ERROR_SUCCESS_REBOOT_REQUIRED, ERROR_CONNECTION_REFUSED,
      ERROR_CONNECTION_ABORTED, ERROR_NETWORK_UNREACHABLE, ERROR_HOST_UNREACHABLE, ERROR_CANCELLED,
      ERROR_INTERNAL_ERROR, ERROR_INVALID_STATE, ERROR_NO_SUCH_ALIAS, ERROR_DS_NO_SUCH_OBJECT, ERROR_NO_NETWORK,
      ERROR_NOT_ALL_ASSIGNED, ERROR_INVALID_TOKEN, ERROR_UNRECOGNIZED_VOLUME, ERROR_FILE_CORRUPT,
      ERROR_DATATYPE_MISMATCH, WSAECONNREFUSED, WSAETIMEDOUT, WSAEHOSTUNREACH, WSAHOST_NOT_FOUND,
      static_cast<DWORD>(E_UNEXPECTED), static_cast<DWORD>(E_NOTIMPL), static_cast<DWORD>(E_OUTOFMEMORY),
      static_cast<DWORD>(E_INVALIDARG), static_cast<DWORD>(E_NOINTERFACE), static_cast<DWORD>(E_POINTER),
      static_cast<DWORD>(E_HANDLE), static_cast<DWORD>(E_ABORT), static_cast<DWORD>(E_FAIL),
      static_cast<DWORD>(E_ACCESSDENIED), static_cast<DWORD>(E_PENDING), static_cast<DWORD>(E_BOUNDS),
      static_cast<DWORD>(CLASS_E_NOAGGREGATION), static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE),
      static_cast<DWORD>(REGDB_E_CLASSNOTREG), static_cast<DWORD>(REGDB_E_READREGDB),
      static_cast<DWORD>(CO_E_NOTINITIALIZED), static_cast<DWORD>(CO_E_CLASSSTRING),
      static_cast<DWORD>(CO_E_ERRORINDLL), static_cast<DWORD>(RPC_E_CHANGED_MODE), static_cast<DWORD>(RPC_E_TIMEOUT),
      static_cast<DWORD>(DISP_E_BADVARTYPE), static_cast<DWORD>(DISP_E_OVERFLOW),
      static_cast<DWORD>(DISP_E_TYPEMISMATCH), static_cast<DWORD>(DISP_E_ARRAYISLOCKED),
      static_cast<DWORD>(DISP_E_BADINDEX), static_cast<DWORD>(DISP_E_MEMBERNOTFOUND),
      static_cast<DWORD>(TYPE_E_TYPEMISMATCH), static_cast<DWORD>(NTE_BAD_DATA), static_cast<DWORD>(NTE_BAD_KEY),
      static_cast<DWORD>(NTE_BAD_LEN), static_cast<DWORD>(NTE_NO_MEMORY), static_cast<DWORD>(NTE_FAIL),
      static_cast<DWORD>(TRUST_E_NOSIGNATURE), static_cast<DWORD>(TRUST_E_BAD_DIGEST),
      static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
      static_cast<DWORD>(CERT_E_EXPIRED), static_cast<DWORD>(CRYPT_E_NOT_FOUND), static_cast<DWORD>(RPC_E_RETRY),
      static_cast<DWORD>(CRYPT_E_SELF_SIGNED)};
  for (DWORD code : codes) {
    std::wstring text = systemText(code);
    EXPECT_NE(L"<none>", text) << std::hex << code;
    EXPECT_GE(text.size(), 4u);
    EXPECT_EQ(L"\r\n", text.substr(text.size() - 2)) << std::hex << code;
  }
}

TEST(FormatMessage, AllocatesSizesAndFailures) {
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_EQ(19u, n);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(L"Access is denied.\r\n", std::wstring(text));
  EXPECT_GE(LocalSize(text), 20 * sizeof(wchar_t));
  EXPECT_EQ(nullptr, LocalFree(text));

  wchar_t small[19];
  SetLastError(0);
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, small, 19,
                               nullptr));  // no room for the terminator
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  wchar_t buf[64];
  struct Failure {
    DWORD flags, id, lang, error;
  } failures[] = {
      {FORMAT_MESSAGE_FROM_SYSTEM, 0x12345678u, 0, ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_SYSTEM, 5, MAKELANGID(0x07, 0x01), ERROR_RESOURCE_LANG_NOT_FOUND},  // German
      {FORMAT_MESSAGE_FROM_SYSTEM, ERROR_BAD_EXE_FORMAT, 0, ERROR_INVALID_PARAMETER},  // an insert, no arguments
      {0, 5, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& f : failures) {
    SetLastError(0);
    EXPECT_EQ(0u, FormatMessageW(f.flags, nullptr, f.id, f.lang, buf, 64, nullptr)) << f.id;
    EXPECT_EQ(f.error, GetLastError()) << f.id;
  }
}

TEST(FormatMessage, InsertsAndEscapes) {
  wchar_t buf[128];
  ASSERT_NE(0u, formatFromString(L"%1 has %2!d! items (0x%3!08lX!)%n%%done%0 ignored", buf, 128, L"list", 3,
                                 DWORD{0xBEEF}));
  EXPECT_EQ(L"list has 3 items (0x0000BEEF)\r\n%done", std::wstring(buf));
  ASSERT_NE(0u, formatFromString(L"%2 before %1, %1 again\t%.%!", buf, 128, L"one", L"two"));
  EXPECT_EQ(L"two before one, one again\t.!", std::wstring(buf));
  ASSERT_NE(0u, formatFromString(L"%1!I64d!/%2!S!", buf, 128, INT64{-5000000000}, "narrow"));
  EXPECT_EQ(L"-5000000000/narrow", std::wstring(buf));

  DWORD_PTR array[] = {reinterpret_cast<DWORD_PTR>(L"C:\\x.exe"), 42};
  ASSERT_NE(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                               ERROR_BAD_EXE_FORMAT, 0, buf, 128, reinterpret_cast<va_list*>(array)));
  EXPECT_EQ(L"C:\\x.exe is not a valid Win32 application.\r\n", std::wstring(buf));
  ASSERT_NE(0u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"[%2!5u!]", 0, 0, buf,
                               128, reinterpret_cast<va_list*>(array)));
  EXPECT_EQ(L"[   42]", std::wstring(buf));
}

TEST(FormatMessage, RegisteredModuleTables) {
  auto module = reinterpret_cast<HMODULE>(0x5000);
  hvda::platform::registerMessageTable(module, {{2100, L"Module text %1.\r\n"}, {5, L"Own text for five.\r\n"}});
  wchar_t buf[128];
  const DWORD fromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  ASSERT_NE(0u, FormatMessageW(fromModule, module, 2100, 0, buf, 128, nullptr));
  EXPECT_EQ(L"Module text %1.\r\n", std::wstring(buf));
  // The module's table is searched before the system's, which is the fallback.
  ASSERT_NE(0u, FormatMessageW(fromModule | FORMAT_MESSAGE_FROM_SYSTEM, module, 5, 1033, buf, 128, nullptr));
  EXPECT_EQ(L"Own text for five.\r\n", std::wstring(buf));
  ASSERT_NE(0u, FormatMessageW(fromModule | FORMAT_MESSAGE_FROM_SYSTEM, module, 2, 1033, buf, 128, nullptr));
  EXPECT_EQ(L"The system cannot find the file specified.\r\n", std::wstring(buf));
  SetLastError(0);
  EXPECT_EQ(0u, FormatMessageW(fromModule, module, 2, 0, buf, 128, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());

  hvda::platform::unregisterMessageTable(module);
  EXPECT_EQ(0u, FormatMessageW(fromModule, module, 2100, 0, buf, 128, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
}

TEST(Heap, LocalGlobalAndHeapBlocks) {
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 100));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, p[i]);
  EXPECT_EQ(100u, LocalSize(p));
  std::memset(p, 0xAB, 100);
  p = static_cast<unsigned char*>(LocalReAlloc(p, 200, LMEM_ZEROINIT));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0xAB, p[99]);
  EXPECT_EQ(0, p[100]);
  EXPECT_EQ(0, p[199]);
  EXPECT_EQ(p, LocalLock(p));
  EXPECT_EQ(nullptr, LocalFree(p));
  EXPECT_EQ(nullptr, LocalFree(nullptr));

  HGLOBAL g = GlobalAlloc(GHND, 8);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(8u, GlobalSize(g));
  EXPECT_EQ(nullptr, GlobalFree(g));

  HANDLE heap = GetProcessHeap();
  void* h = HeapAlloc(heap, HEAP_ZERO_MEMORY, 16);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(16u, HeapSize(heap, 0, h));
  // A heap block is not a local block: refused, not released.
  SetLastError(0);
  EXPECT_EQ(h, LocalFree(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  h = HeapReAlloc(heap, 0, h, 32);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(32u, HeapSize(heap, 0, h));
  EXPECT_TRUE(HeapFree(heap, 0, h));
  EXPECT_EQ(nullptr, HeapAlloc(reinterpret_cast<HANDLE>(0x1234), 0, 16));
}

TEST(Resources, LoadStringFromRegisteredTables) {
  hvda::platform::registerStrings(nullptr, {{101, L"Device agent"}, {102, L"\u00C9tat: %s"}});
  auto other = reinterpret_cast<HINSTANCE>(0x7000);
  hvda::platform::registerStrings(other, {{101, L"Other"}});

  wchar_t buf[32];
  EXPECT_EQ(12, LoadStringW(nullptr, 101, buf, 32));
  EXPECT_EQ(L"Device agent", std::wstring(buf));
  EXPECT_EQ(5, LoadStringW(other, 101, buf, 32));
  EXPECT_EQ(L"Other", std::wstring(buf));
  EXPECT_EQ(6, LoadStringW(nullptr, 101, buf, 7));  // cut, terminated
  EXPECT_EQ(L"Device", std::wstring(buf));

  const wchar_t* direct = nullptr;
  EXPECT_EQ(12, LoadStringW(nullptr, 101, reinterpret_cast<LPWSTR>(&direct), 0));
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ(L"Device agent", std::wstring(direct, 12));
  hvda::platform::registerStrings(nullptr, {{101, L"Replaced"}});
  EXPECT_EQ(L"Device agent", std::wstring(direct, 12));  // still valid
  EXPECT_EQ(8, LoadStringW(nullptr, 101, buf, 32));

  char narrow[32];
  EXPECT_EQ(8, LoadStringA(nullptr, 102, narrow, 32));
  EXPECT_EQ("\xC9tat: %s", std::string(narrow));

  SetLastError(0);
  EXPECT_EQ(0, LoadStringW(nullptr, 999, buf, 32));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
  EXPECT_EQ(0, LoadStringW(reinterpret_cast<HINSTANCE>(0x9000), 101, buf, 32));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
}
