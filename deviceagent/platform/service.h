// The service manager and the console control handlers.
//
// The service database is the registry key HKLM "SYSTEM\CurrentControlSet\services\NAME"
// (Type, Start, ErrorControl, ImagePath, DisplayName, ObjectName, DependOnService, Group,
// Description, and DeleteFlag while a deletion waits for the service to stop). A started
// service is the executable of ImagePath spawned detached (its own session, standard
// streams on /dev/null, the starter's environment). Its status lives in the service
// process: it answers status queries and controls over a Unix socket in the machine root's
// run folder ("run/services/NAME.sock", root-only); a service whose socket does not answer
// is stopped. A control the last status report did not accept is refused.
//
// Run by systemd (NOTIFY_SOCKET set), the dispatcher reports each status with sd_notify
// (READY=1 on RUNNING, STOPPING=1 on STOP_PENDING, STATUS=<state>) and takes SIGTERM as a
// stop (as a shutdown when the last status does not accept stop, since systemd cannot be
// refused). Elsewhere SIGTERM is the system's shutdown: the console handlers see
// CTRL_SHUTDOWN_EVENT and the service SERVICE_CONTROL_SHUTDOWN. SIGINT and SIGHUP are
// CTRL_C_EVENT and CTRL_CLOSE_EVENT; in a process without a service, a console event that
// no handler takes ends the process, as Windows' default handler does.
//
// The executable of ImagePath is the quoted part when it begins with a quote (the rest are
// arguments split at spaces), otherwise the whole text: a path with spaces is never tried
// piece by piece. Services run under the starter's account; a service configured for
// another account does not start (ERROR_SERVICE_LOGON_FAILED), and passwords are never
// stored.
#pragma once

#include <string>

#include "platform/base.h"

typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;
typedef LPVOID SC_LOCK;

#define SERVICES_ACTIVE_DATABASEW L"ServicesActive"

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0x000F01FFu

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_NO_CHANGE 0xFFFFFFFFu

#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u

#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_ERROR_SEVERE 2u
#define SERVICE_ERROR_CRITICAL 3u

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

#define SERVICE_CONTROL_STOP 0x01u
#define SERVICE_CONTROL_PAUSE 0x02u
#define SERVICE_CONTROL_CONTINUE 0x03u
#define SERVICE_CONTROL_INTERROGATE 0x04u
#define SERVICE_CONTROL_SHUTDOWN 0x05u
#define SERVICE_CONTROL_POWEREVENT 0x0Du
#define SERVICE_CONTROL_SESSIONCHANGE 0x0Eu

#define SERVICE_ACCEPT_STOP 0x01u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x02u
#define SERVICE_ACCEPT_SHUTDOWN 0x04u
#define SERVICE_ACCEPT_POWEREVENT 0x40u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x80u

#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_CONFIG_DESCRIPTION 1u

// Power events (event type of SERVICE_CONTROL_POWEREVENT).
#define PBT_APMSUSPEND 0x0004u
#define PBT_APMRESUMESUSPEND 0x0007u
#define PBT_APMRESUMEAUTOMATIC 0x0012u
#define DEVICE_NOTIFY_CALLBACK 2u

// Session changes (event type of SERVICE_CONTROL_SESSIONCHANGE).
#define WTS_CONSOLE_CONNECT 0x1u
#define WTS_CONSOLE_DISCONNECT 0x2u
#define WTS_REMOTE_CONNECT 0x3u
#define WTS_REMOTE_DISCONNECT 0x4u
#define WTS_SESSION_LOGON 0x5u
#define WTS_SESSION_LOGOFF 0x6u
#define WTS_SESSION_LOCK 0x7u
#define WTS_SESSION_UNLOCK 0x8u
#define WTS_SESSION_REMOTE_CONTROL 0x9u

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif
#ifndef ERROR_SERVICE_SPECIFIC_ERROR
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#endif
#ifndef ERROR_PROCESS_ABORTED
#define ERROR_PROCESS_ABORTED 1067L
#endif
#ifndef ERROR_SERVICE_LOGON_FAILED
#define ERROR_SERVICE_LOGON_FAILED 1069L
#endif
#ifndef ERROR_INVALID_SERVICE_LOCK
#define ERROR_INVALID_SERVICE_LOCK 1071L
#endif
#ifndef ERROR_SERVICE_NOT_IN_EXE
#define ERROR_SERVICE_NOT_IN_EXE 1083L
#endif

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
} QUERY_SERVICE_CONFIGW, *LPQUERY_SERVICE_CONFIGW;

typedef struct _SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

typedef struct _WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD controlType);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

extern "C" {

// ---- the controller's side ----------------------------------------------------------
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
BOOL CloseServiceHandle(SC_HANDLE handle);
// Deletes the service now when it is stopped, else marks it (DeleteFlag) and the
// service's key goes when it reports STOPPED.
BOOL DeleteService(SC_HANDLE service);
// Returns once the service's dispatcher has started its service main function
// (the service then reports START_PENDING and onward).
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Waits for the service's handler to return (at most 30 s, then
// ERROR_SERVICE_REQUEST_TIMEOUT) and gives the status it left.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded);
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize, LPDWORD bytesNeeded);
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// One holder on the machine at a time (ERROR_SERVICE_DATABASE_LOCKED otherwise).
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);

// ---- the service's side -------------------------------------------------------------
// Runs the service main function of the entry the manager (or systemd) started,
// delivers controls to its handler on this thread, and returns once the service
// has reported STOPPED and its main function returned (or 5 s after STOPPED).
// Without a manager or systemd behind the process: ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// Handlers run on a thread of the layer, newest first, until one returns TRUE.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // extern "C"

#define OpenSCManager OpenSCManagerW
#define OpenService OpenServiceW
#define CreateService CreateServiceW
#define StartService StartServiceW
#define QueryServiceConfig QueryServiceConfigW
#define QueryServiceConfig2 QueryServiceConfig2W
#define ChangeServiceConfig ChangeServiceConfigW
#define ChangeServiceConfig2 ChangeServiceConfig2W
#define StartServiceCtrlDispatcher StartServiceCtrlDispatcherW
#define RegisterServiceCtrlHandlerEx RegisterServiceCtrlHandlerExW
#define SERVICE_TABLE_ENTRY SERVICE_TABLE_ENTRYW

namespace hvda::platform {

// Delivers a system event (SERVICE_CONTROL_SHUTDOWN, _POWEREVENT or _SESSIONCHANGE
// with its event type and, for a session change, the session id) to a running
// service as the system would; refused as ControlService refuses a control.
// ERROR_SUCCESS or the error.
DWORD deliverServiceEvent(const wchar_t* serviceName, DWORD control, DWORD eventType, DWORD sessionId);

// Sends one state datagram ("READY=1", ...) to systemd's NOTIFY_SOCKET as the
// dispatcher saw it at start; false when there is none or the send failed.
bool sdNotify(const std::string& state);

}  // namespace hvda::platform
