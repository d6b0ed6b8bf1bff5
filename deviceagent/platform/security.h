// Security identifiers, accounts, access tokens and impersonation.
//
// SIDs keep the Windows binary layout (revision 1, sub-authority count, 6-byte
// big-endian identifier authority, little-endian 32-bit sub-authorities), so
// they can be copied, compared, stored and sent as bytes. Root is "S-1-5-18"
// (SYSTEM), a user is the machine SID followed by the uid (platform/identity.h).
//
// A token is a handle to an identity (uid, gid, the logon session's LUID, the
// terminal-services session). ImpersonateLoggedOnUser makes the calling thread
// act as the token's user: its thread uid (which HKCU and GetUserNameW follow),
// and its file-system uid, gid and supplementary groups, which Linux keeps per
// thread, so files are opened with that user's rights on that thread only.
// Changing the file-system identity needs CAP_SETUID/CAP_SETGID (the agent runs
// as root): a process without them can impersonate only its own uid, and
// ImpersonateLoggedOnUser of another user fails with ERROR_PRIVILEGE_NOT_HELD,
// rather than acting as a user whose file rights the thread would not have.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/files.h"  // SECURITY_ATTRIBUTES
#include "platform/heap.h"   // LocalFree of the SID texts

// ---- SIDs ---------------------------------------------------------------------
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68
#define ANYSIZE_ARRAY 1

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[ANYSIZE_ARRAY];
} SID, *PISID;
typedef PVOID PSID;

typedef enum _SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession
} SID_NAME_USE, *PSID_NAME_USE;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SID_AUTHORITY {{0, 0, 0, 0, 0, 2}}
#define SECURITY_CREATOR_SID_AUTHORITY {{0, 0, 0, 0, 0, 3}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L
#define SECURITY_NT_NON_UNIQUE 0x00000015L
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L

extern "C" BOOL IsValidSid(PSID sid);
extern "C" DWORD GetLengthSid(PSID sid);
extern "C" DWORD GetSidLengthRequired(UCHAR subAuthorityCount);
extern "C" BOOL EqualSid(PSID a, PSID b);
extern "C" BOOL EqualPrefixSid(PSID a, PSID b);
extern "C" BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
extern "C" BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount);
extern "C" PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
extern "C" PUCHAR GetSidSubAuthorityCount(PSID sid);
extern "C" PDWORD GetSidSubAuthority(PSID sid, DWORD index);
extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD sub0,
                                         DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                                         DWORD sub7, PSID* sid);
extern "C" PVOID FreeSid(PSID sid);

// "S-1-5-21-...": the authority in decimal, or as "0x" and 12 hex digits when
// it does not fit in 32 bits. The text is released with LocalFree.
extern "C" BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// Reads that form (and the SDDL abbreviations "SY", "BA", "BU", "WD", "LS", "NS");
// the SID is released with LocalFree.
extern "C" BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// ---- accounts -----------------------------------------------------------------
// Root is "SYSTEM" of "NT AUTHORITY" (also found under the name "root"); a user
// is its passwd name; the domain of a local user, of the machine SID and of the
// computer account is the computer's NetBIOS name, and a directory user's is the
// joined domain's NetBIOS name. Only the local system (a null or empty system
// name, or the computer's own name) can be asked.
extern "C" BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength, LPWSTR domain,
                                  LPDWORD domainLength, PSID_NAME_USE use);
// Names: "user", "DOMAIN\user" or "user@dns.domain"; the computer's name (NetBIOS
// or DNS host name, with or without a trailing "$") is the machine SID.
extern "C" BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                                   LPDWORD domainLength, PSID_NAME_USE use);

// The calling thread's user: its impersonated user, else the process's.
extern "C" BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

typedef enum {
  NameUnknown = 0,
  NameFullyQualifiedDN = 1,
  NameSamCompatible = 2,
  NameDisplay = 3,
  NameUniqueId = 6,
  NameCanonical = 7,
  NameUserPrincipal = 8,
  NameCanonicalEx = 9,
  NameServicePrincipal = 10,
  NameDnsDomain = 12,
  NameGivenName = 13,
  NameSurname = 14
} EXTENDED_NAME_FORMAT,
    *PEXTENDED_NAME_FORMAT;

// NameSamCompatible ("DOMAIN\user"; the local system as the computer account
// "DOMAIN\HOST$"), NameDisplay (the GECOS name), and for directory users on a
// joined computer NameUserPrincipal ("user@REALM") and NameDnsDomain
// ("REALM\user"); other formats, and those for local users, fail with
// ERROR_NONE_MAPPED.
extern "C" BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size);

// ---- tokens -------------------------------------------------------------------
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_READ (STANDARD_RIGHTS_READ | TOKEN_QUERY)
#define TOKEN_ALL_ACCESS                                                                                     \
  (STANDARD_RIGHTS_REQUIRED | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY |      \
   TOKEN_QUERY_SOURCE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT |               \
   TOKEN_ADJUST_SESSIONID)

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE, *PTOKEN_TYPE;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL,
    *PSECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
  TokenRestrictedSids,
  TokenSessionId,
  TokenGroupsAndPrivileges,
  TokenSessionReference,
  TokenSandBoxInert,
  TokenAuditPolicy,
  TokenOrigin,
  TokenElevationType,
  TokenLinkedToken,
  TokenElevation
} TOKEN_INFORMATION_CLASS,
    *PTOKEN_INFORMATION_CLASS;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef struct _TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;  // the logon session
  LARGE_INTEGER ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  DWORD DynamicCharged;
  DWORD DynamicAvailable;
  DWORD GroupCount;
  DWORD PrivilegeCount;
  LUID ModifiedId;
} TOKEN_STATISTICS, *PTOKEN_STATISTICS;

typedef struct _TOKEN_ELEVATION {
  DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;

// The logon session of the local system account.
#define SYSTEM_LUID {0x3e7, 0x0}

// `process` is GetCurrentProcess() or a handle from OpenProcess.
extern "C" BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// `thread` is GetCurrentThread(); ERROR_NO_TOKEN when the thread is not impersonating.
extern "C" BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);
// TokenUser, TokenStatistics, TokenSessionId, TokenType, TokenImpersonationLevel
// (impersonation tokens only) and TokenElevation (the local system is elevated).
extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                                    PDWORD returnLength);
extern "C" BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                 SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE token);
extern "C" BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE token);
extern "C" BOOL ImpersonateLoggedOnUser(HANDLE token);
extern "C" BOOL RevertToSelf();
extern "C" BOOL AllocateLocallyUniqueId(PLUID luid);

namespace hvda::platform {

// What a token stands for.
struct TokenIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  LUID logonId{0, 0};       // AuthenticationId: the logon session
  DWORD sessionId = 0;      // terminal-services session
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};

// A new token handle (closed with CloseHandle) for an identity.
HANDLE createToken(const TokenIdentity& identity);
// The identity of a token handle; false (ERROR_INVALID_HANDLE) when it is not one.
bool tokenIdentity(HANDLE token, TokenIdentity* identity);

// The SID bytes of a SID text; empty when the text is not a SID.
std::vector<BYTE> sidBytes(const std::wstring& text);
// The text of SID bytes; empty when they are not a valid SID.
std::wstring sidText(PSID sid);

// For the layer's own files (the registry database, facts.json, logs of the
// layer's users): while it lives, the calling thread uses the process's file
// rights even when it impersonates, then returns to the impersonated user's.
class ScopedProcessFileRights {
 public:
  ScopedProcessFileRights();
  ~ScopedProcessFileRights();
  ScopedProcessFileRights(const ScopedProcessFileRights&) = delete;
  ScopedProcessFileRights& operator=(const ScopedProcessFileRights&) = delete;

 private:
  bool switched_ = false;
};

// A thread created by an impersonating thread inherits its file-system identity
// on Linux (not on Windows, where a new thread runs as the process): thread start
// routines of the layer call this first.
void resetInheritedFileRights();

}  // namespace hvda::platform
