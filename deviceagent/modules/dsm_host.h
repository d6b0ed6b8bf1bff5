// What the agent core needs of the feature-module hosts: the poll and sync
// events of a module record, the release of a module's COM object, and the
// calls that ask Keldra (through the module "KLD_DSM") and the modules.
#pragma once

#include <string>

#include "common/blob.h"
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

// The outstanding management step of a module, by its state letter: 70007 when
// it brought the module up, 70008 when it took it down (or it is down), 0 when
// nothing was due, 70001 on a failure. `uninstallData` goes with an uninstall.
int manage(CDSM& module, bool uninstall, const CBlob* uninstallData);
// The module's last error message; empty when it has none.
std::string getErrorMessage(CDSM& module);
// Whether the host holds the module's object, and its copy of the Keldra
// communication-down flag.
bool hasModuleObject(CDSM& module);
bool isKldCommunicationDown(CDSM& module);
// The module's calls: its result code.
int payloadDelivery(CDSM& module, const CBlob& payload, const wchar_t* sender);
// `result`: bit 0 compliant, bit 1 changed.
HRESULT calcCompliance(CDSM& module, DWORD& result);
HRESULT clearNotifications(CDSM& module);
HRESULT setRestrictedStatus(CDSM& module, bool restricted);

// Writes the host's copy of the Keldra communication state with the agent's.
void setKldCommunicationDown(CDSM& module, bool down);
// The running torvel mask, asked through the module's asynchronous call
// manager; S_OK or the failure.
HRESULT getRunningTorvelsMask(CDSM& module, DWORD& mask);
// The module's grace-mask operation (suspendEventReceived); S_OK or the failure.
HRESULT suspendEventReceived(CDSM& module, DWORD installedMask, DWORD runningMask);
// The module's sync contents of a kind (1: its user identifier): 0, 70025 or
// another failure, with the module's answer.
int getSyncContents(CDSM& module, int kind, const std::wstring& input, std::wstring& output);

}  // namespace dsm_host
