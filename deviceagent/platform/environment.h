// The process environment. Names are compared without regard to case, as on
// Windows; values are kept as UTF-8 in the host environment, so child
// processes inherit them.
#pragma once

#include "platform/base.h"

// The length without the terminator, or the size needed with it when the
// buffer is short; 0 and ERROR_ENVVAR_NOT_FOUND for an unknown name.
extern "C" DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable.
extern "C" BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each "%NAME%" of a known variable with its value; unknown names stay
// as they are. The result is the size needed including the terminator.
extern "C" DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
