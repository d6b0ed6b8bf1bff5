// Route and interface change notifications and the best interface towards an
// address (iphlpapi), over rtnetlink.
//
// NotifyRouteChange with an OVERLAPPED is one-shot, as on Windows: the call
// opens a netlink socket on the IPv4 route group before it returns (so no
// change after the call is missed), and a small thread of its own waits on that
// socket and signals the OVERLAPPED's event at the first route added, changed
// or removed, then ends. The caller registers again for the next change.
// CancelIPChangeNotify ends a registration that has not fired and joins its
// thread; registering again with the same OVERLAPPED replaces the old one.
//
// NotifyIpInterfaceChange calls the callback on a thread of its own for every
// interface added, changed or removed and for every address added or removed
// in the family asked for, until CancelMibChangeNotify2, which returns when no
// callback runs any more (called from inside a callback, it stops the thread
// after that callback without waiting for it).
//
// No thread ever polls: each blocks in poll() on its socket and a stop
// descriptor.
#pragma once

#include <sys/socket.h>

#include "platform/base.h"
#include "platform/files.h"
#include "platform/iphlp.h"

typedef USHORT ADDRESS_FAMILY;

#ifndef MIB_IPADDR_DELETED
#define MIB_IPADDR_DELETED 0x0040
#define MIB_IPADDR_TRANSIENT 0x0080
#define MIB_IPADDR_DNS_ELIGIBLE 0x0100
#endif

typedef enum _MIB_NOTIFICATION_TYPE {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3
} MIB_NOTIFICATION_TYPE,
    *PMIB_NOTIFICATION_TYPE;

// The part of an IP interface's row that the notification carries.
typedef struct _MIB_IPINTERFACE_ROW {
  ADDRESS_FAMILY Family;
  ULONG64 InterfaceLuid;
  DWORD InterfaceIndex;
  BOOLEAN Connected;
} MIB_IPINTERFACE_ROW, *PMIB_IPINTERFACE_ROW;

typedef VOID (*PIPINTERFACE_CHANGE_CALLBACK)(PVOID callerContext, PMIB_IPINTERFACE_ROW row,
                                             MIB_NOTIFICATION_TYPE notificationType);

// With an OVERLAPPED (its hEvent set): ERROR_IO_PENDING, and the event is
// signalled at the next IPv4 route change; *handle receives null. Without one
// (both arguments null) the call blocks until the next change: NO_ERROR.
// ERROR_INVALID_PARAMETER (an OVERLAPPED without event, or a handle without
// OVERLAPPED), ERROR_NOT_ENOUGH_MEMORY (no socket or thread).
extern "C" DWORD NotifyRouteChange(PHANDLE handle, LPOVERLAPPED overlapped);
// FALSE with ERROR_NOT_FOUND when no registration of that OVERLAPPED waits.
extern "C" BOOL CancelIPChangeNotify(LPOVERLAPPED notifyOverlapped);

// `family` AF_UNSPEC, AF_INET or AF_INET6. With `initialNotification` the
// callback runs once at once (from the notification thread) with a null row
// and MibInitialNotification. NO_ERROR and the handle, or
// ERROR_INVALID_PARAMETER / ERROR_NOT_ENOUGH_MEMORY.
extern "C" DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback,
                                         PVOID callerContext, BOOLEAN initialNotification, HANDLE* notificationHandle);
// NO_ERROR, or ERROR_INVALID_HANDLE for a handle that is not a registration.
extern "C" DWORD CancelMibChangeNotify2(HANDLE notificationHandle);

// The interface the kernel's routing would send to `destination` (an IPv4
// address in network order) through: NO_ERROR, ERROR_INVALID_PARAMETER, or
// ERROR_NETWORK_UNREACHABLE when no route leads there.
extern "C" DWORD GetBestInterface(IPAddr destination, PDWORD bestIfIndex);
// The same for an IPv4 or IPv6 socket address.
extern "C" DWORD GetBestInterfaceEx(struct sockaddr* destination, PDWORD bestIfIndex);
