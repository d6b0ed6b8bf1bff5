// The C runtime's path splitter and maker. Both "\" and "/" count as folder
// separators; the maker writes "/" where it adds one.
#pragma once

#include "platform/crt.h"

extern "C" errno_t _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir,
                                 size_t dirSize, wchar_t* fname, size_t fnameSize, wchar_t* ext, size_t extSize);
extern "C" errno_t _wmakepath_s(wchar_t* path, size_t size, const wchar_t* drive, const wchar_t* dir,
                                const wchar_t* fname, const wchar_t* ext);
