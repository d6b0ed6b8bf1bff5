// LoadStringW over string tables of our own: the areas that own a module (the
// executable, a stand-in library) register its strings by handle and id.
#pragma once

#include <map>
#include <string>

#include "platform/base.h"

// Copies the string (cut to fit, always terminated) and gives its length; with a
// buffer size of 0, *buffer receives a read-only pointer to the string, which
// is not terminated there, and the result is its length. 0 when absent
// (ERROR_RESOURCE_TYPE_NOT_FOUND for a module without strings,
// ERROR_RESOURCE_NAME_NOT_FOUND for a missing id).
extern "C" int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
// The same, narrowed to the ANSI code page; no pointer form.
extern "C" int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);

namespace hvda::platform {

// Adds strings to the table of a module handle (nullptr: the executable). An id
// registered again takes the new text; texts handed out before stay valid.
void registerStrings(HINSTANCE module, const std::map<UINT, std::wstring>& strings);
void unregisterStrings(HINSTANCE module);

}  // namespace hvda::platform
