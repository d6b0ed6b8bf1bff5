// The agent class's step that applies the initial configuration file; the
// work is done by applyConfigDatFile.
#include "agent/config/config_dat.h"
#include "agent/core/da.h"

int CDA::saveConfigDatConfiguration(const char* path, VdiManager::CVdiManager* vdiManager, CDA* agent) {
  return applyConfigDatFile(path, vdiManager, agent != nullptr ? agent->getDAConfig() : nullptr);
}
