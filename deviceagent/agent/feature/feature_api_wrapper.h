// Access to the feature library (Wendrake.dll): feature switches, their
// parameters, the policies behind them and feature events, all under the
// agent's own component "DA".
#pragma once

#include <memory>
#include <string>

#include "modules/config_provider.h"

namespace Wendrake {

// The library's log callback: severity, module, file, function, line, printf format.
typedef void (*LogCallback)(int severity, const char* module, const char* file, const char* function, int line,
                            const char* format, ...);
// The library's feature-event callback.
typedef void (*EventCallback)(void* context, const wchar_t* component, const wchar_t* feature, int level,
                              const wchar_t* name, const wchar_t* text);

inline constexpr const char* kAdapterApiVersion = "2.0.0.0";

class FeatureApiWrapper {
 public:
  // Loads and initialises the library; throws std::exception with the reason.
  FeatureApiWrapper();
  virtual ~FeatureApiWrapper();
  FeatureApiWrapper(const FeatureApiWrapper&) = delete;
  FeatureApiWrapper& operator=(const FeatureApiWrapper&) = delete;

  // Hands the log callback to the library, then reports through it which
  // library version was found and which entry points are missing.
  void SetLogger(LogCallback logger);
  // "Dll API version: ..." with every missing entry point; -3 when one is missing, else 0.
  int getDiagnostic(std::string& text) const;

  // -1 when the entry point is missing, else the library's result.
  int registerFeature(const wchar_t* feature, const wchar_t* description);
  int updateFeatureParameters(const wchar_t* feature);
  // Non-zero when enabled; 0 when the entry point is missing.
  int isFeatureEnabled(const wchar_t* feature);
  // -1 (text untouched) when absent, else the value call's result with the text.
  int getFeatureParameter(const wchar_t* component, const wchar_t* feature, const wchar_t* name,
                          std::wstring& value);
  // A narrow parameter of "DA"/"FeaturesDCThread"; -1 when absent.
  int getDCThreadParameter(const char* name, std::string& value);
  int addFeatureEvent(const wchar_t* feature, const wchar_t* name, const wchar_t* text);
  int setAllFeaturesPolicy(const char* policy);
  int setQuarnetPolicy(const char* policy, const char* mode);
  int setDefaultPolicy(const char* policy);
  int setLogEvent(void* context, EventCallback callback);

  // The library's configuration entries by component, section (a feature) and key.
  ConfigProvider& configProvider();

  // The folder of the common program files the library is kept in, and the
  // library's path there; `folderRead` tells whether the program-files folder
  // could be read.
  static std::wstring libraryFolder();
  static std::wstring libraryPath(bool* folderRead);

 private:
  struct State;
  State* m_state;
};

}  // namespace Wendrake

