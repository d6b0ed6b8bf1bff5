// The initial configuration file ("config.dat", or "online_config.dat" for
// the switch to online mode): read once, turned into the stored
// configuration, then deleted.
#pragma once

class CDAConfig;
namespace VdiManager {
class IVdiManager;
}

// The largest file accepted, in bytes.
constexpr unsigned kConfigDatMaxSize = 19999;

// Applies the file to `target` (the running agent's configuration), or, with
// none, to a configuration of its own, after looking for a stored one first.
// 0 (applied, or nothing to do), 70001, 70002 (no file) or 70003 (invalid).
int applyConfigDatFile(const char* path, VdiManager::IVdiManager* vdiManager, CDAConfig* target);
