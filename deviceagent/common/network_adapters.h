// The computer's network adapters (a fixed table of the Ethernet, wireless and
// loopback interfaces with their IPv4 addresses), the MAC addresses the server
// knows the computer by, and the identity texts of users.
#pragma once

#include <cstddef>

#include "common/psw_string.h"
#include "platform/win32.h"

const int kMaxAdapterEntries = 32;
const int kMaxAdapterAddresses = 4;

struct AdapterAddress {
  DWORD address;  // network byte order
  DWORD mask;     // network byte order
  DWORD gateway;  // network byte order; 0 when no gateway of the adapter is in the subnet
  DWORD reserved;
};

struct AdapterEntry {
  char description[256];  // at most 127 characters
  DWORD index;
  DWORD reserved;
  DWORD type;  // 6 Ethernet, 71 wireless, 24 loopback, others as the system reports
  DWORD addressCount;
  AdapterAddress addresses[kMaxAdapterAddresses];
  BYTE hardwareAddress[8];
};

// A growable ANSI text that always keeps its terminating zero.
class NarrowBuffer {
 public:
  NarrowBuffer();
  ~NarrowBuffer();
  NarrowBuffer(const NarrowBuffer&) = delete;
  NarrowBuffer& operator=(const NarrowBuffer&) = delete;

  // Appends a wide text converted with the ANSI code page; false when out of memory.
  bool append(const wchar_t* text);
  bool append(const char* text);
  const char* c_str() const { return m_data != nullptr ? m_data : ""; }
  size_t length() const { return m_length; }

 private:
  bool reserve(size_t length);

  char* m_data;
  size_t m_capacity;
  size_t m_length;
};

// Fills `table` (kMaxAdapterEntries rows, zeroed first) and `count`: the
// adapters of the system, then its loopback interfaces. True also when the
// system has no adapter (count 0).
bool GetIpAdapterInfoNew(AdapterEntry* table, int* count);
// The rows of the adapters of an adapter list, while the table has room.
void buildAdapterTable(const IP_ADAPTER_INFO* list, AdapterEntry* table, int* count);
// A row for each loopback interface, while the table has room.
void appendLoopbackInterfaces(AdapterEntry* table, int* count);

// The MAC texts (12 lower-case hex digits) of the Ethernet and wireless adapters
// with an IPv4 address that pass the filter, or the first of them when none
// passes. `count` holds the capacity of `macs` on entry and the number of texts
// written on return. False when the adapters cannot be read or more pass than
// `macs` holds.
bool getMACAddress(CPSWString* macs, int* count);
// False when the MAC text begins with the prefix of a virtual or special adapter.
bool passesMacFilter(const char* mac);

// A dotted IPv4 text as an address in network byte order.
DWORD ipTextToAddress(const char* text);

// "S-1-..." into `buffer`; false for an invalid SID or a buffer smaller than
// 28 + 12 bytes per sub-authority (then *size is that and the last error
// ERROR_INSUFFICIENT_BUFFER).
bool sidToText(PSID sid, char* buffer, DWORD* size);

// Formats into buffer (the Windows conventions of the printf family), always
// terminated within `size`; the number of characters written, or size - 1 when
// the text was cut.
int boundedFormat(char* buffer, size_t size, const char* format, ...);

// The text after the last backslash, else after the last slash, else the whole text.
const char* fileNamePart(const char* path);

// The strict wide form of an ANSI text; empty on any failure.
std::wstring ansiToWide(const char* text);

// The identity of the token's user towards the management server:
// "ntdomain://DOMAIN/user?SID" or "ntlocal://COMPUTER/user?SID" (without "?SID"
// when the SID has no text), "ntlocal:Unknown" when the token cannot be read.
// `output` holds 1024 characters. False only for the local system account.
const size_t kIdentityCapacity = 1024;
bool getCurrentUserIdentity(HANDLE token, char* output);

// The size answer of lookupUserFullName when there is no name to give.
const DWORD kNoFullName = static_cast<DWORD>(-1);

// The full name (else the account name) of a local account ("user" or
// "DOMAIN\user"). Without a buffer or with a small one: false and *size the
// length needed with the terminator; kNoFullName when no name is found.
bool lookupUserFullName(const char* account, char* output, DWORD* size);
// The same, appending the name to `output`.
bool lookupUserFullName(const char* account, NarrowBuffer& output);

// The full name of an account, in `output`; false (output untouched) on any failure.
bool getUserFullName(const wchar_t* account, CPSWString& output);

// Logon types 2, 10, 11 and 12.
bool isInteractiveLogonType(DWORD logonType);
