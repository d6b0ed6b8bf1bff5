// Terminal-services sessions (wtsapi32) and LSA logon sessions (secur32).
//
// A terminal-services session is a logind session (a utmp login where logind
// is absent), with its numeric logind id as the session id (other ids map to a
// stable number with the top bit set); session 0 is the services session that
// every process outside a session belongs to. The active console session is
// seat0's active session. Each session is also one logon session: logon type
// 10 (RemoteInteractive) for a remote (ssh) logon, 2 (Interactive) for a local
// one, 4 (Batch) for background sessions, and a display manager's greeter is an
// interactive logon of the domain "Window Manager", as the login screen's
// sessions are on Windows. Logon ids: the local system 0x3e7, a session
// {session id, 1}, the processes of another user outside that user's sessions
// {uid, 2} (a service logon).
// The shell process of a session is its session leader when it runs as the
// session's user, else the session's oldest process of that user (a remote
// logon's leader is the root half of the ssh server).
#pragma once

#include <sys/types.h>

#include "platform/base.h"
#include "platform/security.h"

// ---- terminal services ------------------------------------------------------------
#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
#define WTS_CURRENT_SERVER_NAME (static_cast<LPWSTR>(nullptr))
#define WTS_CURRENT_SESSION (static_cast<DWORD>(-1))
#define WTS_ANY_SESSION (static_cast<DWORD>(-2))

typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef enum _WTS_INFO_CLASS {
  WTSInitialProgram,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState,
  WTSClientBuildNumber,
  WTSClientName,
  WTSClientDirectory,
  WTSClientProductId,
  WTSClientHardwareId,
  WTSClientAddress,
  WTSClientDisplay,
  WTSClientProtocolType
} WTS_INFO_CLASS;

#define WTS_PROTOCOL_TYPE_CONSOLE 0
#define WTS_PROTOCOL_TYPE_RDP 2

// Session 0 ("Services", disconnected) first, then the sessions in id order.
// The state of a logind session: "active" is WTSActive, "online" (in the
// background of its seat) WTSDisconnected, "closing" WTSDown.
extern "C" BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                                      DWORD* count);
// WTSSessionId, WTSUserName, WTSWinStationName, WTSDomainName, WTSConnectState,
// WTSClientName (the remote host) and WTSClientProtocolType.
extern "C" BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                            LPWSTR* buffer, DWORD* bytesReturned);
extern "C" void WTSFreeMemory(PVOID memory);
// seat0's active session; 0xFFFFFFFF when there is none.
extern "C" DWORD WTSGetActiveConsoleSessionId();
// A primary token of the session's user; the local system only (ERROR_PRIVILEGE_NOT_HELD otherwise).
extern "C" BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);

// ---- LSA logon sessions --------------------------------------------------------------
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000L))
#define STATUS_ACCESS_DENIED (static_cast<NTSTATUS>(0xC0000022L))
#define STATUS_NO_MEMORY (static_cast<NTSTATUS>(0xC0000017L))
#define STATUS_NO_SUCH_LOGON_SESSION (static_cast<NTSTATUS>(0xC000005FL))
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000DL))
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

typedef struct _LSA_UNICODE_STRING {
  USHORT Length;         // in bytes: units times sizeof(WCHAR), without the terminator
  USHORT MaximumLength;  // in bytes, with the terminator
  PWSTR Buffer;
} LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;

typedef enum _SECURITY_LOGON_TYPE {
  UndefinedLogonType = 0,
  Interactive = 2,
  Network,
  Batch,
  Service,
  Proxy,
  Unlock,
  NetworkCleartext,
  NewCredentials,
  RemoteInteractive,
  CachedInteractive,
  CachedRemoteInteractive,
  CachedUnlock
} SECURITY_LOGON_TYPE,
    *PSECURITY_LOGON_TYPE;

typedef struct _LSA_LAST_INTER_LOGON_INFO {
  LARGE_INTEGER LastSuccessfulLogon;
  LARGE_INTEGER LastFailedLogon;
  ULONG FailedAttemptCountSinceLastSuccessfulLogon;
} LSA_LAST_INTER_LOGON_INFO, *PLSA_LAST_INTER_LOGON_INFO;

typedef struct _SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;
  LARGE_INTEGER LogonTime;
  LSA_UNICODE_STRING LogonServer;
  LSA_UNICODE_STRING DnsDomainName;
  LSA_UNICODE_STRING Upn;
  ULONG UserFlags;
  LSA_LAST_INTER_LOGON_INFO LastLogonInfo;
  LSA_UNICODE_STRING LogonScript;
  LSA_UNICODE_STRING ProfilePath;
  LSA_UNICODE_STRING HomeDirectory;
  LSA_UNICODE_STRING HomeDirectoryDrive;
  LARGE_INTEGER LogoffTime;
  LARGE_INTEGER KickOffTime;
  LARGE_INTEGER PasswordLastSet;
  LARGE_INTEGER PasswordCanChange;
  LARGE_INTEGER PasswordMustChange;
} SECURITY_LOGON_SESSION_DATA, *PSECURITY_LOGON_SESSION_DATA;

// The local system's logon session, then each session's, then the service
// logons of other users' processes.
extern "C" NTSTATUS LsaEnumerateLogonSessions(PULONG count, PLUID* list);
extern "C" NTSTATUS LsaGetLogonSessionData(PLUID logonId, PSECURITY_LOGON_SESSION_DATA* data);
extern "C" NTSTATUS LsaFreeReturnBuffer(PVOID buffer);
extern "C" ULONG LsaNtStatusToWinError(NTSTATUS status);

namespace hvda::platform {

// The logon session a process of `uid` in terminal-services session `sessionId` belongs to.
LUID logonIdFor(uid_t uid, DWORD sessionId);
// The terminal-services session id of a logind session id ("2", "c1").
DWORD sessionIdForKey(const std::string& key);
// The shell process of a session (see above); 0 when it has none.
pid_t sessionShellProcess(DWORD sessionId);

}  // namespace hvda::platform
