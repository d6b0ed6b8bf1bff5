// The version resource of the agent's own files. On this platform the record is
// generated at build time (the project version and build number) and answers
// for every file of the program folder; other files have no version resource.
#pragma once

#include "platform/base.h"

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
extern "C" BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
// "\" gives the VS_FIXEDFILEINFO; "\StringFileInfo\040904b0\<name>" (or 040904e4)
// the wide text of a string ("FileVersion", "ProductVersion", "ProductName").
extern "C" BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

namespace hvda::platform {

// The build's version record.
struct BuildVersion {
  WORD major, minor, patch, build;
  DWORD buildNumber;  // the WLT build number
};
const BuildVersion& buildVersion();

}  // namespace hvda::platform
