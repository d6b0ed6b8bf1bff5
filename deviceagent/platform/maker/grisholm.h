// The maker's version-information library (Grisholm.dll): the build number of a
// file of the program, from the build's version record.
#pragma once

#include "platform/base.h"

struct hvvi_version {
  DWORD major, minor, patch, build;
  DWORD buildNumber;
};

// The version text of a file ("1.0.0.1"), released with hvvi_free_str; 0 on success.
extern "C" int hvvi_get_str(const wchar_t* path, char** text);
extern "C" int hvvi_str2vi(const char* text, hvvi_version** version);
extern "C" DWORD hvvi_get_build_number(const hvvi_version* version);
extern "C" void hvvi_free_str(char* text);
extern "C" void hvvi_free_vi(hvvi_version* version);
