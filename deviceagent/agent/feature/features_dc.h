// Feature data collection: the policy files of the feature library that the
// agent keeps up to date from the download center, and the log callbacks it
// hands to the feature and download libraries.
#pragma once

#include <memory>
#include <string>

#include "deployment/zorq_adaptor.h"

namespace Wendrake {
class FeatureApiWrapper;
}

// One file reference of the feature "FeaturesDCThread".
struct FeaturesDCEntry {
  std::string reference;  // the parameter's value: the file's name at the download center
  std::wstring scope;     // "Individual", "Group" or "Global"
  ZorqFileInfo info;
  std::string content;
  bool found = false;
  bool looked = false;  // asked at the download center in this cycle
  // "Name {...}, FileName {...}, URL {...}, ...}" for the log.
  std::string toString() const;
};

// Up to four unsigned decimal numbers, each after the first behind any one
// character; false for an empty text or one that does not start with a number.
bool parseDottedVersion(const std::string& text, unsigned long parts[4]);
// -1, 0 or 1 as a is smaller, equal or greater, part by part.
int compareDottedVersions(const unsigned long a[4], const unsigned long b[4]);

// The log callback of the feature library ("    WendrakeAPI: ...").
void featureLogCallback(int severity, const char* module, const char* file, const char* function, int line,
                        const char* format, ...);
// The log callback of the download library ("zorq ...").
void zorqLogFunc(const char* format, ...);
// Hooks the download library's error log into the common folder's Logs folder.
void g_InitTdErrorLogs();
// Whether g_InitTdErrorLogs moves the process's standard error into that
// folder (tests keep theirs).
void setTdErrorLogRedirectsStderr(bool redirect);

// The agent's shared feature library; null (logged "Failed to load wendrake.dll %S")
// when the library cannot be used.
std::shared_ptr<Wendrake::FeatureApiWrapper> GetWendrakeWrapperSafe();

// The client identifier under which data collection asks the download center.
inline constexpr const char* kFeaturesDCClientId = "116";
