// Access to the feature library: switches, parameters and configuration entries.
#pragma once

#include <string>

#include "modules/config_provider.h"

namespace Wendrake {

class FeatureApiWrapper {
 public:
  // Loads and initialises the library; throws std::exception with the reason.
  FeatureApiWrapper();
  virtual ~FeatureApiWrapper();
  FeatureApiWrapper(const FeatureApiWrapper&) = delete;
  FeatureApiWrapper& operator=(const FeatureApiWrapper&) = delete;

  // The library's configuration callbacks; valid while the wrapper lives.
  ConfigProvider& configProvider();

  // Feature switches of component "DA": refresh a feature's parameters (0 on
  // success), whether it is enabled (0 also when the library lacks the call),
  // and one of its wide parameters (non-zero: absent).
  int UpdateFeatureParameters(const wchar_t* feature);
  int IsFeatureEnabled(const wchar_t* feature);
  int GetFeatureParameter(const wchar_t* feature, const wchar_t* name, std::wstring& value);

 private:
  struct State;
  State* m_state;
};

}  // namespace Wendrake
