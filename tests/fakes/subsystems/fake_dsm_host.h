// What the module-host and tray stand-ins answer, set by the tests of the
// agent core.
#pragma once

#include <string>

#include "platform/win32.h"

class CDSM;

namespace fake_dsm_host {

// The module object's presence and the Keldra copy are hvda::fakes::ModuleScript's (by name).
struct Script {
  HRESULT maskResult = S_OK;
  DWORD mask = 1;
  HRESULT graceResult = S_OK;
  int graceCalls = 0;
  DWORD graceInstalled = 0, graceRunning = 0;
  int syncResult = 0;
  std::wstring syncAnswer;
  int syncCalls = 0;
};

// The script of one module record (made on first use); the fakes read it under a lock.
Script& script(const CDSM& module);
void reset();

}  // namespace fake_dsm_host

namespace fake_tray {
void setRunning(bool running);
}

namespace fake_deployment {
void setInstallation(bool running, bool finished);
// Computer restarts asked for so far.
int restarts();
}
