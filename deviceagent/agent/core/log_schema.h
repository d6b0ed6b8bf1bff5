// Helpers of the log-schema synchronisation.
#pragma once

#include <string>

#include "platform/win32.h"

// The folder of the agent's executable.
std::wstring g_getProgramFolder();
// The folder of the signed log schemas: the program folder with its own final
// "bin" component replaced by "Conf", else the program folder itself.
std::wstring g_schemaFolderOf(const std::wstring& programFolder);
// A schema file's version: the second part of its name split at dots (empty
// parts skipped), 0 without one or when it is no number; false for "." and "..".
bool g_parseSchemaVersion(const std::wstring& name, DWORD& version);
