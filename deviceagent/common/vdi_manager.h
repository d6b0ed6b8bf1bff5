// Tells a virtual-desktop golden image from the desktops cloned from it, so that
// a golden image never registers with a server.
#pragma once

#include <memory>

#include "common/registry_provider.h"

namespace VdiManager {

// The form of the logging call: scope, level, wide format and its arguments.
typedef void (*LogCallback)(const char* scope, int level, const wchar_t* format, ...);

class IVdiManager {
 public:
  virtual ~IVdiManager() = default;
  virtual bool CheckGoldenImageVdi() = 0;
  virtual bool CheckVdiVM() = 0;
  virtual void setLogCallback(LogCallback callback) = 0;
};

class CVdiManagerImpl {
 public:
  CVdiManagerImpl();
  CVdiManagerImpl(const CVdiManagerImpl& other);
  CVdiManagerImpl& operator=(const CVdiManagerImpl& other);

  bool CheckGoldenImageVdi();
  bool CheckVdiVM();
  void setLogCallback(LogCallback callback) { m_log = callback; }
  void setRegistryProvider(CoreCommon::RegistryProvider::IRegistryProvider* provider);

 private:
  // 0 no VDM, 1 golden image, 2 cloned desktop; -1 when the check failed.
  int classify(const char* scope);
  template <class... Args>
  void message(const char* scope, int level, const wchar_t* format, Args... args);

  CoreCommon::RegistryProvider::CRegistryProvider m_ownProvider;
  CoreCommon::RegistryProvider::IRegistryProvider* m_provider;
  LogCallback m_log = nullptr;
};

class CVdiManager : public IVdiManager {
 public:
  CVdiManager();
  CVdiManager(const CVdiManager& other);
  CVdiManager(CVdiManager&& other) noexcept;
  CVdiManager& operator=(const CVdiManager& other);
  CVdiManager& operator=(CVdiManager&& other) noexcept;
  ~CVdiManager() override;

  bool CheckGoldenImageVdi() override;
  bool CheckVdiVM() override;
  void setLogCallback(LogCallback callback) override;
  void setRegistryProvider(CoreCommon::RegistryProvider::IRegistryProvider* provider);

 private:
  std::unique_ptr<CVdiManagerImpl> m_impl;
};

}  // namespace VdiManager
