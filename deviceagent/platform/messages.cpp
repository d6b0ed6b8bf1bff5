#include "platform/messages.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/format.h"
#include "platform/heap.h"
#include "platform/modules.h"

namespace hvda::platform {
namespace {

struct SystemMessage {
  DWORD id;
  const wchar_t* text;
};

// The English texts Windows prints for the error numbers and HRESULTs the agent
// meets, each with its line end as the system message table keeps it.
const SystemMessage kSystemMessages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {4, L"The system cannot open the file.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {11, L"An attempt was made to load a program with an incorrect format.\r\n"},
    {12, L"The access code is invalid.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {14, L"Not enough memory resources are available to complete this operation.\r\n"},
    {15, L"The system cannot find the drive specified.\r\n"},
    {18, L"There are no more files.\r\n"},
    {19, L"The media is write protected.\r\n"},
    {21, L"The device is not ready.\r\n"},
    {24, L"The program issued a command but the command length is incorrect.\r\n"},
    {29, L"The system cannot write to the specified device.\r\n"},
    {30, L"The system cannot read from the specified device.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by another process.\r\n"},
    {33, L"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, L"Reached the end of the file.\r\n"},
    {39, L"The disk is full.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {53, L"The network path was not found.\r\n"},
    {65, L"Network access is denied.\r\n"},
    {67, L"The network name cannot be found.\r\n"},
    {80, L"The file exists.\r\n"},
    {82, L"The directory or file cannot be created.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {109, L"The pipe has been ended.\r\n"},
    {110, L"The system cannot open the device or file specified.\r\n"},
    {111, L"The file name is too long.\r\n"},
    {112, L"There is not enough space on the disk.\r\n"},
    {120, L"This function is not supported on this system.\r\n"},
    {121, L"The semaphore timeout period has expired.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {124, L"The system call level is not correct.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {127, L"The specified procedure could not be found.\r\n"},
    {131, L"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, L"The directory is not empty.\r\n"},
    {160, L"One or more arguments are not correct.\r\n"},
    {161, L"The specified path is invalid.\r\n"},
    {170, L"The requested resource is in use.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {193, L"%1 is not a valid Win32 application.\r\n"},
    {203, L"The system could not find the environment option that was entered.\r\n"},
    {206, L"The filename or extension is too long.\r\n"},
    {230, L"The pipe state is invalid.\r\n"},
    {231, L"All pipe instances are busy.\r\n"},
    {232, L"The pipe is being closed.\r\n"},
    {233, L"No process is on the other end of the pipe.\r\n"},
    {234, L"More data is available.\r\n"},
    {259, L"No more data is available.\r\n"},
    {267, L"The directory name is invalid.\r\n"},
    {288, L"Attempt to release mutex not owned by caller.\r\n"},
    {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
    {315, L"The token passed to the function is invalid.\r\n"},
    {317, L"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, L"Attempt to access invalid address.\r\n"},
    {534, L"Arithmetic result exceeded 32 bits.\r\n"},
    {535, L"There is a process on other end of the pipe.\r\n"},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, L"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, L"Overlapped I/O operation is in progress.\r\n"},
    {998, L"Invalid access to memory location.\r\n"},
    {1004, L"Invalid flags.\r\n"},
    {1005, L"The volume does not contain a recognized file system.\r\nPlease make sure that all required file system "
           L"drivers are loaded and that the volume is not corrupted.\r\n"},
    {1008, L"An attempt was made to reference a token that does not exist.\r\n"},
    {1011, L"The configuration registry key could not be opened.\r\n"},
    {1012, L"The configuration registry key could not be read.\r\n"},
    {1013, L"The configuration registry key could not be written.\r\n"},
    {1015, L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or "
           L"the system's memory image of the file is corrupted, or the file could not be recovered because the "
           L"alternate copy or log was absent or corrupted.\r\n"},
    {1016, L"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
           L"write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1020, L"Cannot create a symbolic link in a registry key that already has subkeys or values.\r\n"},
    {1053, L"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1054, L"A thread could not be created for the service.\r\n"},
    {1055, L"The service database is locked.\r\n"},
    {1056, L"An instance of the service is already running.\r\n"},
    {1057, L"The account name is invalid or does not exist, or the password is invalid for the account name "
           L"specified.\r\n"},
    {1058, L"The service cannot be started, either because it is disabled or because it has no enabled devices "
           L"associated with it.\r\n"},
    {1060, L"The specified service does not exist as an installed service.\r\n"},
    {1061, L"The service cannot accept control messages at this time.\r\n"},
    {1062, L"The service has not been started.\r\n"},
    {1063, L"The service process could not connect to the service controller.\r\n"},
    {1064, L"An exception occurred in the service when handling the control request.\r\n"},
    {1072, L"The specified service has been marked for deletion.\r\n"},
    {1073, L"The specified service already exists.\r\n"},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1114, L"A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1115, L"A system shutdown is in progress.\r\n"},
    {1117, L"The request could not be performed because of an I/O device error.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1222, L"The network is not present or not started.\r\n"},
    {1223, L"The operation was canceled by the user.\r\n"},
    {1225, L"The remote computer refused the network connection.\r\n"},
    {1231, L"The network location cannot be reached. For information about network troubleshooting, see Windows "
           L"Help.\r\n"},
    {1232, L"The network location cannot be reached. For information about network troubleshooting, see Windows "
           L"Help.\r\n"},
    {1236, L"The network connection was aborted by the local system.\r\n"},
    {1300, L"Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1307, L"This security ID may not be assigned as the owner of this object.\r\n"},
    {1312, L"A specified logon session does not exist. It may already have been terminated.\r\n"},
    {1313, L"A specified privilege does not exist.\r\n"},
    {1314, L"A required privilege is not held by the client.\r\n"},
    {1317, L"The specified account does not exist.\r\n"},
    {1326, L"The user name or password is incorrect.\r\n"},
    {1332, L"No mapping between account names and security IDs was done.\r\n"},
    {1337, L"The security ID structure is invalid.\r\n"},
    {1346, L"Either a required impersonation level was not provided, or the provided impersonation level is "
           L"invalid.\r\n"},
    {1347, L"Cannot open an anonymous level security token.\r\n"},
    {1355, L"The specified domain either does not exist or could not be contacted.\r\n"},
    {1359, L"An internal error occurred.\r\n"},
    {1376, L"The specified local group does not exist.\r\n"},
    {1392, L"The file or directory is corrupted and unreadable.\r\n"},
    {1400, L"Invalid window handle.\r\n"},
    {1460, L"This operation returned because the timeout period expired.\r\n"},
    {1602, L"User cancelled installation.\r\n"},
    {1603, L"Fatal error during installation.\r\n"},
    {1605, L"This action is only valid for products that are currently installed.\r\n"},
    {1608, L"Unknown property.\r\n"},
    {1610, L"The configuration data for this product is corrupt.  Contact your support personnel.\r\n"},
    {1619, L"This installation package could not be opened.  Verify that the package exists and that you can access "
           L"it, or contact the application vendor to verify that this is a valid Windows Installer package.\r\n"},
    {1620, L"This installation package could not be opened.  Contact the application vendor to verify that this is "
           L"a valid Windows Installer package.\r\n"},
    {1627, L"Function failed during execution.\r\n"},
    {1629, L"Data supplied is of wrong type.\r\n"},
    {1641, L"The requested operation completed successfully.  The system will be restarted so the changes can take "
           L"effect.\r\n"},
    {1804, L"The specified datatype is invalid.\r\n"},
    {1812, L"The specified image file did not contain a resource section.\r\n"},
    {1813, L"The specified resource type cannot be found in the image file.\r\n"},
    {1814, L"The specified resource name cannot be found in the image file.\r\n"},
    {1815, L"The specified resource language ID cannot be found in the image file.\r\n"},
    {3010, L"The requested operation is successful. Changes will not be effective until the system is rebooted.\r\n"},
    {5023, L"The group or resource is not in the correct state to perform the requested operation.\r\n"},
    {8240, L"There is no such object on the server.\r\n"},
    {10060, L"A connection attempt failed because the connected party did not properly respond after a period of "
            L"time, or established connection failed because connected host has failed to respond.\r\n"},
    {10061, L"No connection could be made because the target machine actively refused it.\r\n"},
    {10065, L"A socket operation was attempted to an unreachable host.\r\n"},
    {11001, L"No such host is known.\r\n"},
    // HRESULTs of COM, OLE automation and the crypto and trust providers.
    {0x8000FFFFu, L"Catastrophic failure\r\n"},
    {0x80004001u, L"Not implemented\r\n"},
    {0x80004002u, L"No such interface supported\r\n"},
    {0x80004003u, L"Invalid pointer\r\n"},
    {0x80004004u, L"Operation aborted\r\n"},
    {0x80004005u, L"Unspecified error\r\n"},
    {0x8000000Au, L"The data necessary to complete this operation is not yet available.\r\n"},
    {0x8000000Bu, L"The operation attempted to access data outside the valid range\r\n"},
    {0x80010106u, L"Cannot change thread mode after it is set.\r\n"},
    {0x80010109u, L"The message filter indicated that the application is busy.\r\n"},
    {0x8001011Fu, L"This operation returned because the timeout period expired.\r\n"},
    {0x80020003u, L"Member not found.\r\n"},
    {0x80020005u, L"Type mismatch.\r\n"},
    {0x80020008u, L"Bad variable type.\r\n"},
    {0x8002000Au, L"Out of present range.\r\n"},
    {0x8002000Bu, L"Invalid index.\r\n"},
    {0x8002000Du, L"Memory is locked.\r\n"},
    {0x80028CA0u, L"Type mismatch.\r\n"},
    {0x80040110u, L"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111u, L"ClassFactory cannot supply requested class\r\n"},
    {0x80040150u, L"Could not read key from registry\r\n"},
    {0x80040154u, L"Class not registered\r\n"},
    {0x800401F0u, L"CoInitialize has not been called.\r\n"},
    {0x800401F3u, L"Invalid class string\r\n"},
    {0x800401F8u, L"DLL for class not found\r\n"},
    {0x800401F9u, L"Error in the DLL\r\n"},
    {0x80090003u, L"Bad Key.\r\n"},
    {0x80090004u, L"Bad Length.\r\n"},
    {0x80090005u, L"Bad Data.\r\n"},
    {0x8009000Eu, L"Not enough memory is available to complete this operation.\r\n"},
    {0x80090020u, L"An internal error occurred.\r\n"},
    {0x80092004u, L"Cannot find object or property.\r\n"},
    {0x80092007u, L"The specified certificate is self signed.\r\n"},
    {0x80096010u, L"The digital signature of the object did not verify.\r\n"},
    {0x800B0003u, L"The form specified for the subject is not one supported or known by the specified trust "
                  L"provider.\r\n"},
    {0x800B0004u, L"The subject is not trusted for the specified action.\r\n"},
    {0x800B0100u, L"No signature was present in the subject.\r\n"},
    {0x800B0101u, L"A required certificate is not within its validity period when verifying against the current "
                  L"system clock or the timestamp in the signed file.\r\n"},
    {0x800B0109u, L"A certificate chain processed, but terminated in a root certificate which is not trusted by the "
                  L"trust provider.\r\n"},
    {0x800B0110u, L"The certificate is not valid for the requested usage.\r\n"},
};

struct Registry {
  std::mutex lock;
  std::unordered_map<HMODULE, std::shared_ptr<const MessageTable>> tables;
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: threads may format while the process exits
  return *r;
}

std::shared_ptr<const MessageTable> tableOf(HMODULE module) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.tables.find(module);
  return it == r.tables.end() ? nullptr : it->second;
}

bool languageSupported(DWORD language) {
  WORD primary = PRIMARYLANGID(language);
  return language <= 0xFFFF && (primary == LANG_NEUTRAL || primary == LANG_ENGLISH);
}

// The printf conversion of an insert decides how its argument is read.
enum class ArgKind { Pointer, Int32, Int64, Bad };

ArgKind kindOf(const std::wstring& spec) {
  if (spec.empty()) return ArgKind::Bad;
  wchar_t conv = spec.back();
  if (spec.find(L'*') != std::wstring::npos) return ArgKind::Bad;
  switch (conv) {
    case L's': case L'S': case L'p': return ArgKind::Pointer;
    case L'd': case L'i': case L'u': case L'x': case L'X': case L'o': case L'c': case L'C':
      if (spec.find(L"I64") != std::wstring::npos || spec.find(L"ll") != std::wstring::npos) return ArgKind::Int64;
      if (spec.find(L'I') != std::wstring::npos || spec.find(L'z') != std::wstring::npos) return ArgKind::Int64;
      return ArgKind::Int32;
    default: return ArgKind::Bad;
  }
}

struct Insert {
  size_t number;
  std::wstring spec;  // without the "!" marks, e.g. "08lx"
};

// Reads "%N" or "%N!spec!" at text[i] (just past the "%"); i ends past it.
bool parseInsert(const std::wstring& text, size_t& i, Insert& insert) {
  size_t n = static_cast<size_t>(text[i] - L'0');
  ++i;
  if (i < text.size() && text[i] >= L'0' && text[i] <= L'9') n = n * 10 + static_cast<size_t>(text[i++] - L'0');
  insert.number = n;
  insert.spec = L"s";
  if (i < text.size() && text[i] == L'!') {
    size_t end = text.find(L'!', i + 1);
    if (end == std::wstring::npos) return false;
    insert.spec = text.substr(i + 1, end - i - 1);
    i = end + 1;
  }
  return true;
}

bool expand(const std::wstring& text, DWORD flags, va_list* arguments, std::wstring& out) {
  bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  bool joinLines = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK;
  bool isArray = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;

  // First pass: the kind of every insert, so a va_list can be read in order.
  std::vector<ArgKind> kinds;
  if (!ignoreInserts) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != L'%' || i + 1 >= text.size()) continue;
      ++i;
      if (text[i] < L'1' || text[i] > L'9') continue;
      Insert ins;
      if (!parseInsert(text, i, ins)) return false;
      --i;
      ArgKind kind = kindOf(ins.spec);
      if (kind == ArgKind::Bad) return false;
      if (kinds.size() < ins.number) kinds.resize(ins.number, ArgKind::Pointer);
      kinds[ins.number - 1] = kind;
    }
    if (!kinds.empty() && arguments == nullptr) return false;
  }
  std::vector<uint64_t> values(kinds.size());
  if (!kinds.empty()) {
    if (isArray) {
      const auto* array = reinterpret_cast<const DWORD_PTR*>(arguments);
      for (size_t k = 0; k < kinds.size(); ++k) values[k] = array[k];
    } else {
      va_list copy;
      va_copy(copy, *arguments);
      for (size_t k = 0; k < kinds.size(); ++k) {
        switch (kinds[k]) {
          case ArgKind::Int32: values[k] = va_arg(copy, uint32_t); break;
          case ArgKind::Int64: values[k] = va_arg(copy, uint64_t); break;
          default: values[k] = reinterpret_cast<uintptr_t>(va_arg(copy, void*)); break;
        }
      }
      va_end(copy);
    }
  }

  for (size_t i = 0; i < text.size();) {
    wchar_t c = text[i];
    if (c != L'%') {
      if (joinLines && (c == L'\r' || c == L'\n')) {
        // A line end of the text itself becomes one blank; only %n breaks lines.
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        out.push_back(L' ');
        ++i;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    wchar_t e = text[i];
    if (e >= L'1' && e <= L'9') {
      size_t start = i - 1;
      Insert ins;
      if (!parseInsert(text, i, ins)) return false;
      if (ignoreInserts) {
        out.append(text, start, i - start);
        continue;
      }
      std::wstring format = L"%" + ins.spec;
      uint64_t v = values[ins.number - 1];
      std::wstring piece;
      switch (kindOf(ins.spec)) {
        case ArgKind::Int32: piece = formatWide(format.c_str(), static_cast<uint32_t>(v)); break;
        case ArgKind::Int64: piece = formatWide(format.c_str(), v); break;
        default: piece = formatWide(format.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(v))); break;
      }
      out += piece;
      continue;
    }
    ++i;
    switch (e) {
      case L'0': return true;  // ends the message, without a line end
      case L'n': out += L"\r\n"; break;
      case L'r': out.push_back(L'\r'); break;
      case L't': out.push_back(L'\t'); break;
      default: out.push_back(e); break;  // "%%", "%.", "%!", "% "
    }
  }
  return true;
}

}  // namespace

void registerMessageTable(HMODULE module, MessageTable table) {
  auto shared = std::make_shared<const MessageTable>(std::move(table));
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.tables[module] = std::move(shared);
}

void unregisterMessageTable(HMODULE module) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.tables.erase(module);
}

const wchar_t* systemMessageText(DWORD messageId) {
  for (const auto& m : kSystemMessages) {
    if (m.id == messageId) return m.text;
  }
  // A Win32 error wrapped as an HRESULT has the text of the error itself.
  if ((messageId & 0xFFFF0000u) == 0x80070000u) return systemMessageText(messageId & 0xFFFFu);
  return nullptr;
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                                DWORD size, va_list* arguments) {
  bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  if (buffer == nullptr || (!allocate && size == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (allocate) *reinterpret_cast<LPWSTR*>(buffer) = nullptr;

  std::wstring text;
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    text = static_cast<const wchar_t*>(source);
  } else {
    bool fromModule = (flags & FORMAT_MESSAGE_FROM_HMODULE) != 0;
    bool fromSystem = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
    if (!fromModule && !fromSystem) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (!languageSupported(languageId)) {
      SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
      return 0;
    }
    DWORD notFound = ERROR_MR_MID_NOT_FOUND;
    bool found = false;
    if (fromModule) {
      auto module = static_cast<HMODULE>(const_cast<void*>(source));
      // A loaded stand-in carries its table; other areas may register one by handle.
      std::shared_ptr<const MessageTable> table = tableOf(module);
      if (table == nullptr) {
        if (const MessageTable* carried = standInMessageTable(module)) {
          table = std::shared_ptr<const MessageTable>(carried, [](const MessageTable*) {});
        }
      }
      if (table == nullptr) {
        notFound = ERROR_RESOURCE_TYPE_NOT_FOUND;  // the module has no message table
      } else if (auto it = table->find(messageId); it != table->end()) {
        text = it->second;
        found = true;
      }
    }
    if (!found && fromSystem) {
      if (const wchar_t* t = systemMessageText(messageId)) {
        text = t;
        found = true;
      } else {
        notFound = ERROR_MR_MID_NOT_FOUND;
      }
    }
    if (!found) {
      SetLastError(notFound);
      return 0;
    }
  }

  std::wstring out;
  if (!expand(text, flags, arguments, out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (allocate) {
    size_t units = out.size() + 1 > size ? out.size() + 1 : size;
    auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, units * sizeof(wchar_t)));
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(block, out.c_str(), (out.size() + 1) * sizeof(wchar_t));
    *reinterpret_cast<LPWSTR*>(buffer) = block;
    return static_cast<DWORD>(out.size());
  }
  if (out.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(out.size());
}
