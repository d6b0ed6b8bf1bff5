#include "common/vdi_manager.h"

#include <cstdio>
#include <exception>

namespace VdiManager {
namespace {

const wchar_t kNodeManagerKey[] = L"SOFTWARE\\VMware, Inc.\\VMware VDM\\Node Manager";

}  // namespace

CVdiManagerImpl::CVdiManagerImpl() : m_provider(&m_ownProvider) {}

CVdiManagerImpl::CVdiManagerImpl(const CVdiManagerImpl& other)
    : m_ownProvider(other.m_ownProvider),
      m_provider(other.m_provider == &other.m_ownProvider ? &m_ownProvider : other.m_provider),
      m_log(other.m_log) {}

CVdiManagerImpl& CVdiManagerImpl::operator=(const CVdiManagerImpl& other) {
  if (this != &other) {
    m_ownProvider = other.m_ownProvider;
    m_provider = other.m_provider == &other.m_ownProvider ? &m_ownProvider : other.m_provider;
    m_log = other.m_log;
  }
  return *this;
}

void CVdiManagerImpl::setRegistryProvider(CoreCommon::RegistryProvider::IRegistryProvider* provider) {
  m_provider = provider != nullptr ? provider : &m_ownProvider;
}

template <class... Args>
void CVdiManagerImpl::message(const char* scope, int level, const wchar_t* format, Args... args) {
  if (m_log != nullptr) {
    m_log(scope, level, format, args...);
    return;
  }
  std::wstring text = hvda::platform::formatWide(format, args...);
  std::string bytes = hvda::platform::toUtf8(text);
  std::fprintf(stdout, "%s\n", bytes.c_str());
  std::fflush(stdout);
}

int CVdiManagerImpl::classify(const char* scope) {
  int result = -1;
  try {
    m_provider->setView(CoreCommon::RegistryProvider::View64);
    if (!m_provider->valueExists(CoreCommon::RegistryProvider::LocalMachine, kNodeManagerKey, L"Managed")) {
      message(scope, 1, L"No VMware VDM detected");
      result = 0;
    } else {
      message(scope, 1, L"VMware VDM detected");
      if (!m_provider->valueExists(CoreCommon::RegistryProvider::LocalMachine, kNodeManagerKey, L"Agent Identity")) {
        message(scope, 1, L"VMware VDM Golden Image detected");
        result = 1;
      } else {
        message(scope, 1, L"VMware VDM VM Image detected");
        result = 2;
      }
    }
  } catch (const std::exception& e) {
    message(scope, 4, L"std::exception occured %S", e.what());
    result = -1;
  }
  // The view goes back on every path, also after an exception.
  try {
    m_provider->setView(CoreCommon::RegistryProvider::DefaultView);
  } catch (const std::exception& e) {
    message(scope, 4, L"std::exception occured %S", e.what());
  }
  return result;
}

bool CVdiManagerImpl::CheckGoldenImageVdi() {
  return classify("VdiManager::CVdiManagerImpl::CheckGoldenImageVdi") == 1;
}

bool CVdiManagerImpl::CheckVdiVM() { return classify("VdiManager::CVdiManagerImpl::CheckVdiVM") == 2; }

CVdiManager::CVdiManager() : m_impl(std::make_unique<CVdiManagerImpl>()) {}
CVdiManager::CVdiManager(const CVdiManager& other) : m_impl(std::make_unique<CVdiManagerImpl>(*other.m_impl)) {}
CVdiManager::CVdiManager(CVdiManager&& other) noexcept = default;
CVdiManager& CVdiManager::operator=(const CVdiManager& other) {
  if (this != &other) m_impl = std::make_unique<CVdiManagerImpl>(*other.m_impl);
  return *this;
}
CVdiManager& CVdiManager::operator=(CVdiManager&& other) noexcept = default;
CVdiManager::~CVdiManager() = default;

bool CVdiManager::CheckGoldenImageVdi() { return m_impl->CheckGoldenImageVdi(); }
bool CVdiManager::CheckVdiVM() { return m_impl->CheckVdiVM(); }
void CVdiManager::setLogCallback(LogCallback callback) { m_impl->setLogCallback(callback); }
void CVdiManager::setRegistryProvider(CoreCommon::RegistryProvider::IRegistryProvider* provider) {
  m_impl->setRegistryProvider(provider);
}

}  // namespace VdiManager
