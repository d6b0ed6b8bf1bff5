// What the main loop needs of the feature-module hosts: the poll and sync
// events of a module record, and the release of a module's COM object.
#pragma once

#include "platform/win32.h"

class CDSM;
class CServerList;

namespace dsm_host {

// Signalled by the module when it wants to be polled / wants a synchronisation.
HANDLE getPollEvent(CDSM& module);
HANDLE getSyncEvent(CDSM& module);
void resetSyncEvent(CDSM& module);
void destroyCOMObject(CDSM& module);
// Under the host's lock: the host takes a copy of the new server list and
// renews the module's firewall allowances for its hosts.
void enableFireWallAllowRules(CDSM& module, const CServerList& list);

}  // namespace dsm_host
