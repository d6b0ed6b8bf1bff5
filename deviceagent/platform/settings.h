// Settings of the layer, read from the environment on first use.
#pragma once

#include <string>

namespace hvda::platform {

// HVDA_ROOT: registry database, facts.json, trust/, run/ and data folders (default /var/lib/hvda).
std::string machineRoot();

// HVDA_PROGRAM_DIR when set, otherwise the folder of the running executable.
std::string programDir();

// The executable's path as the agent sees it: programDir() joined with the executable's name.
std::string programPath();

// A path below the machine root ("registry.db" -> "<root>/registry.db").
std::string machinePath(const std::string& relative);

}  // namespace hvda::platform
