// Helpers that the file and path units of the layer share (not for callers
// outside the layer).
#pragma once

#include <string>

#include "platform/base.h"

namespace hvda::platform {

// The "length without terminator, or the size needed with it" protocol of
// GetCurrentDirectoryW, GetTempPathW, GetFullPathNameW and friends.
DWORD copyOut(const std::wstring& text, LPWSTR buffer, DWORD size);
DWORD copyOutA(const std::string& text, LPSTR buffer, DWORD size);
std::wstring wideOf(const std::string& hostPathText);
// Sets the last error and answers false (FALSE).
bool setFailed(DWORD error);

// The folder part of a host path ("." for a bare name, "/" at the top).
std::string parentOf(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace hvda::platform
