// Computer names and join information (kernel32's computer names, netapi32's
// join, workstation-user and user information).
//
// From the computer facts (platform/facts.h): the host name, its DNS domain,
// and, when the machine is joined (a Kerberos or directory realm configured
// with a host keytab, or an sssd domain), the realm and the domain's NetBIOS
// name. Unjoined machines are in the workgroup "WORKGROUP" (or the workgroup of
// a samba configuration).
//
// netapi32 is loaded at run time where the agent says so: LoadLibraryW of
// "netapi32.dll" gives a stand-in that exports NetGetJoinInformation,
// NetWkstaUserGetInfo, NetUserGetInfo and NetApiBufferFree; they are declared
// here too for callers that link them.
#pragma once

#include <string>

#include "platform/base.h"

// ---- computer names -------------------------------------------------------------
#define MAX_COMPUTERNAME_LENGTH 15

typedef enum _COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
} COMPUTER_NAME_FORMAT;

// The NetBIOS name: the host name's first 15 characters in upper case. A buffer
// too small: ERROR_BUFFER_OVERFLOW with the size needed (with the terminator).
extern "C" BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
// On success the size is the length without the terminator; a buffer too small
// gives ERROR_MORE_DATA with the size needed (with the terminator).
extern "C" BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);

// ---- netapi32 ---------------------------------------------------------------------
typedef DWORD NET_API_STATUS;
#define NET_API_FUNCTION
#define NERR_Success 0
#define NERR_BASE 2100
#define NERR_InvalidComputer 2351
#define NERR_UserNotFound 2221
#define NERR_BufTooSmall 2123

typedef enum _NETSETUP_JOIN_STATUS {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined,
  NetSetupWorkgroupName,
  NetSetupDomainName
} NETSETUP_JOIN_STATUS,
    *PNETSETUP_JOIN_STATUS;

typedef struct _WKSTA_USER_INFO_0 {
  LPWSTR wkui0_username;
} WKSTA_USER_INFO_0, *PWKSTA_USER_INFO_0, *LPWKSTA_USER_INFO_0;

typedef struct _WKSTA_USER_INFO_1 {
  LPWSTR wkui1_username;
  LPWSTR wkui1_logon_domain;
  LPWSTR wkui1_oth_domains;
  LPWSTR wkui1_logon_server;
} WKSTA_USER_INFO_1, *PWKSTA_USER_INFO_1, *LPWKSTA_USER_INFO_1;

typedef struct _USER_INFO_0 {
  LPWSTR usri0_name;
} USER_INFO_0, *PUSER_INFO_0, *LPUSER_INFO_0;

typedef struct _USER_INFO_10 {
  LPWSTR usri10_name;
  LPWSTR usri10_comment;
  LPWSTR usri10_usr_comment;
  LPWSTR usri10_full_name;
} USER_INFO_10, *PUSER_INFO_10, *LPUSER_INFO_10;

// Only the local computer (a null or empty server, or its own name) answers;
// others give ERROR_BAD_NETPATH.
extern "C" NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* name, PNETSETUP_JOIN_STATUS status);
// The calling thread's user (levels 0 and 1).
extern "C" NET_API_STATUS NetWkstaUserGetInfo(LPWSTR reserved, DWORD level, LPBYTE* buffer);
// Levels 0 and 10; NERR_UserNotFound for an unknown account.
extern "C" NET_API_STATUS NetUserGetInfo(LPCWSTR server, LPCWSTR userName, DWORD level, LPBYTE* buffer);
extern "C" NET_API_STATUS NetApiBufferFree(LPVOID buffer);

namespace hvda::platform {

// The computer's NetBIOS name (upper case, at most 15 characters).
std::wstring computerNetbiosName();
// The NetBIOS name of the joined domain; empty when the computer is not joined.
std::wstring domainNetbiosName();
// True for a null or empty name or one naming this computer (NetBIOS, DNS host or
// fully qualified name, with or without leading backslashes).
bool isLocalComputerName(LPCWSTR name);

}  // namespace hvda::platform
