// Names of the files of a feature module that the agent installs itself.
#pragma once

#include <string>

#include "common/guid.h"

// Whether a name from outside (an action file, the server, the registry) is one
// plain file-name component: not empty, not "." or "..", no separator.
bool isPlainFileName(const std::wstring& name);

// "<data folder>\Modules\<name>\" and "<folder><CLSID>.dll"; false when the
// name or the CLSID is not a plain file name or the path is too long.
bool moduleFilePaths(const std::wstring& name, const CGUID& clsid, std::wstring& folder, std::wstring& dllPath);
