// Access to the feature library: switches, parameters and configuration entries.
#pragma once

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

 private:
  struct State;
  State* m_state;
};

}  // namespace Wendrake
