// The installed products (the product-list library), the installer decision,
// and the deployment state brought in line with the products, the deployment
// policy and the torvel masks.
#include <ctime>
#include <string>
#include <vector>

#include "agent/core/da.h"
#include "agent/core/da_modules.h"
#include "agent/core/da_proxy.h"
#include "common/da_results.h"
#include "common/guid.h"
#include "common/stelvane_log.h"
#include "deployment/depl_model.h"
#include "modules/tray_proxy.h"
#include "platform/maker/sablewick.h"
#include "platform/text.h"
#include "telemetry/telemetry.h"

namespace {

using GetProductsFn = int (*)(IIMSI_GRDProduct**, DWORD*);
using FreeProductsFn = int (*)(IIMSI_GRDProduct*, DWORD);
using ToInstallFn = int (*)(const wchar_t*, DWORD, const wchar_t*, const wchar_t*, DWORD, const wchar_t*,
                            IIMSI_GRDProduct**, DWORD*);

// The product-list library, loaded for one question.
class ProductLibrary {
 public:
  ProductLibrary() : m_module(LoadLibraryW(L"Sablewick.dll")) {}
  ~ProductLibrary() {
    if (m_module != nullptr) FreeLibrary(m_module);
  }
  ProductLibrary(const ProductLibrary&) = delete;
  ProductLibrary& operator=(const ProductLibrary&) = delete;

  template <typename F>
  F get(const char* name) const {
    return m_module != nullptr ? reinterpret_cast<F>(GetProcAddress(m_module, name)) : nullptr;
  }

 private:
  HMODULE m_module;
};

const wchar_t* text(const wchar_t* value) { return value != nullptr ? value : L"NULL"; }

const wchar_t* packageTypeName(DWORD type) {
  return type == 1 ? L"wrapper" : type == 2 ? L"master" : L"Unknown";
}

void printGRDProducts(const IIMSI_GRDProduct* products, DWORD count) {
  const char* scope = "printGRDProduct";
  log(scope, LOG_DEBUG, L"Installed msi's: %d", static_cast<int>(count));
  for (DWORD i = 0; i < count; ++i) {
    const IIMSI_GRDProduct& p = products[i];
    log(scope, LOG_DEBUG,
        L"Type: %s, version: %s, installed torvels: %lu, supported torvels: %lu, packageCode: %s, productCode: %s, "
        L"name: %s",
        packageTypeName(p.packageType), text(p.productVersion), p.installedTorvels, p.supportedTorvels,
        text(p.packageCode), text(p.productCode), text(p.productName));
  }
}

const wchar_t* resultName(int result) {
  switch (result) {
    case 1: return L"IIMSI_SUCCESS_CLEAN";
    case 2: return L"IIMSI_SUCCESS_PERVIOUS_VERSION";
    case 3: return L"IIMSI_SUCCESS_SAME_VERSION";
    case 4: return L"IIMSI_SUCCESS_SAME_VERSION_AVIL";
    case 5: return L"IIMSI_SUCCESS_HF_VERSION";
    case 6: return L"IIMSI_SUCCESS_SAME_VERSION_CACHED";
    case -1: return L"IIMSI_FAIL_WRONG_VERSION";
    case -2: return L"IIMSI_FAIL_NOT_GRD_PRODUCT";
    case -3: return L"IIMSI_FAIL_TORVELS_ALREADY_INSTALLED";
    case -4: return L"IIMSI_UNKNOWN_ERROR";
    default: return L"UNKNOWN";
  }
}

const wchar_t* packageStateName(int state) {
  return state == 0 ? L"PKG_NOT_PRESENT" : state == 2 ? L"PKG_ONLY_PRESENT" : L"PKG_PRESENT_AND_INSTALLED";
}

INT64 now() { return static_cast<INT64>(std::time(nullptr)); }

// Sync-reason bits of the deployment state.
constexpr DWORD kReasonDeplStateChanged = 0x10000;
constexpr DWORD kReasonInstalledModuleGone = 0x40000;
constexpr DWORD kReasonScheduled = 0x80000;
constexpr DWORD kReasonInstallFailed = 0x100000;
constexpr DWORD kReasonRetrying = 0x200000;

}  // namespace

// ------------------------------------------------------------- installed products

int CDA::getInstalledModulesFromRegistry(std::vector<CDeplModule>& modules, int) {
  const char* scope = "CDA::getInstalledModulesFromRegistry";
  modules.clear();
  ProductLibrary library;
  auto getProducts = library.get<GetProductsFn>("IIMSI_GetGRDProducts");
  auto freeProducts = library.get<FreeProductsFn>("IIMSI_FreeGRDProducts");
  if (getProducts == nullptr || freeProducts == nullptr) {
    log(scope, LOG_ERROR, L"IIMSI_GetGRDProducts failed");
    return da_result::kGeneralFailure;
  }
  log(scope, LOG_DEBUG, L"Calling IIMSI_GetGRDProducts");
  IIMSI_GRDProduct* products = nullptr;
  DWORD count = 0;
  const int result = getProducts(&products, &count);
  log(scope, LOG_DEBUG, L"IIMSI_GetGRDProducts return value: %d, number of installed MSIs is: %d", result,
      static_cast<int>(count));
  if (result != 0) {
    log(scope, LOG_ERROR, L"IIMSI_GetGRDProducts failed");
    freeProducts(products, count);
    return da_result::kGeneralFailure;
  }
  printGRDProducts(products, count);
  for (DWORD i = 0; i < count; ++i) {
    const IIMSI_GRDProduct& p = products[i];
    if (p.packageType != 1 && p.packageType != 2) {
      log(scope, LOG_DEBUG, L"Package type read is not base or hot fix. Type: %u", p.packageType);
      continue;
    }
    CDeplModule module(text(p.productName), text(p.productVersion),
                       p.packageCode != nullptr ? p.packageCode : L"", p.productCode != nullptr ? p.productCode : L"",
                       p.installedTorvels, p.supportedTorvels);
    module.packageType = p.packageType;
    modules.push_back(module);
  }
  const int freed = freeProducts(products, count);
  log(scope, LOG_DEBUG, L"IIMSI_FreeGRDProducts return value: %d, number of installed MSIs is: %d", freed,
      static_cast<int>(count));
  return da_result::kSuccess;
}

int CDA::getInstalledMasterDeplModuleFromRegistry(CDeplModule& master, int flags) {
  const char* scope = "CDA::getInstalledMasterDeplModuleFromRegistry";
  std::vector<CDeplModule> modules;
  if (getInstalledModulesFromRegistry(modules, flags) != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Failed to get installed modules");
    return da_result::kGeneralFailure;
  }
  if (modules.empty()) {
    log(scope, LOG_DEBUG, L"No module found as installed");
    return da_result::kGeneralFailure;
  }
  DWORD masters = 0;
  for (const CDeplModule& m : modules) masters += m.packageType == 1 ? 1 : 0;
  log(scope, LOG_DEBUG,
      L"Found %lu installed master products in registry. Selecting first as master installed deployment module",
      masters);
  for (const CDeplModule& m : modules) {
    if (m.packageType == 1) {
      master = m;
      return da_result::kSuccess;
    }
  }
  log(scope, LOG_DEBUG, L"No master module found");
  return da_result::kGeneralFailure;
}

int CDA::isModuleInstalledAccordingToRegistry(const CDeplModule& module, bool& installed) {
  std::vector<CDeplModule> modules;
  if (getInstalledModulesFromRegistry(modules, 0) != da_result::kSuccess) {
    log("CDA::isModuleInstalledAccordingToRegistry", LOG_ERROR, L"Failed to get installed modules");
    return da_result::kGeneralFailure;
  }
  installed = false;
  for (const CDeplModule& m : modules) {
    if (m.version == module.version && m.installMask == module.installMask &&
        equalNoCase(m.getGuidString(), module.getGuidString()))
      installed = true;
  }
  return da_result::kSuccess;
}

int CDA::needToRunInstaller(const CDeplModule& module, InstallerDecision& decision) {
  const char* scope = "CDA::needToRunInstaller";
  decision = InstallerDecision();
  const std::wstring packageCode = module.getGuidString();
  const std::wstring braced = packageCode.empty() ? std::wstring() : L"{" + packageCode + L"}";
  log(scope, LOG_DEBUG, L"PackageCode: |%s|, PackageCodeTemp: |%s|", module.packageCode.c_str(), braced.c_str());
  ProductLibrary library;
  auto toInstall = library.get<ToInstallFn>("IIMSI_GetProductsToInstallFromGUID");
  auto freeProducts = library.get<FreeProductsFn>("IIMSI_FreeGRDProducts");
  if (toInstall == nullptr || freeProducts == nullptr) {
    log(scope, LOG_ERROR, L"IIMSI_GetProductsToInstallFromGUID failed");
    return da_result::kGeneralFailure;
  }
  const DWORD packageType = module.packageType == 2 ? 2 : 1;
  log(scope, LOG_DEBUG, L"Calling IIMSI_GetProductsToInstallFromGUID with parameters:");
  log(scope, LOG_DEBUG, L"\tProduct version: %s", module.version.c_str());
  log(scope, LOG_DEBUG, L"\tInstall mask: %lu", module.installMask);
  log(scope, LOG_DEBUG, L"\tPackage code: %s", braced.c_str());
  log(scope, LOG_DEBUG, L"\tProduct code: %s", module.productCode.c_str());
  log(scope, LOG_DEBUG, L"\tPackage type: %s", packageType == 1 ? L"Master" : L"Hot fix");
  log(scope, LOG_DEBUG, L"\tInstall path: %s", L"");
  IIMSI_GRDProduct* products = nullptr;
  DWORD count = 0;
  const int result = toInstall(module.version.c_str(), module.installMask, braced.c_str(), module.productCode.c_str(),
                               packageType, L"", &products, &count);
  log(scope, LOG_DEBUG, L"IIMSI_GetProductsToInstallFromGUID returned, value: %d (%s)", result, resultName(result));
  freeProducts(products, count);
  switch (result) {
    case 1:
      log(scope, LOG_DEBUG, L"Install needed (nothing is installed). Unexpected!");
      decision.runNeeded = true;
      return da_result::kSuccess;
    case 2:
      log(scope, LOG_DEBUG, L"Upgrade needed to new version");
      decision.runNeeded = true;
      return da_result::kSuccess;
    case 3:
    case 4:
    case 6:
      log(scope, LOG_DEBUG,
          result == 3   ? L"Update of torvels needed. Same version"
          : result == 4 ? L"Update of torvels needed. Same version. Existing GRD.msi is installed and can be used"
                        : L"Update of torvels needed. Same version. Existing GRD.msi is cached, not installed and can "
                          L"be used");
      decision.runNeeded = true;
      decision.packageState = result == 4 ? 1 : result == 6 ? 2 : 0;
      log(scope, LOG_DEBUG, L"Same version requested, check if CLIProps should be used");
      decision.useCLIPropsDummy = result != 3;
      log(scope, LOG_DEBUG, decision.useCLIPropsDummy ? L"CLIProps: Use" : L"CLIProps: Do not Use");
      return da_result::kSuccess;
    case 5:
      log(scope, LOG_DEBUG, L"Install needed, HF");
      decision.runNeeded = true;
      return da_result::kSuccess;
    case -1:
      log(scope, LOG_DEBUG, L"Don't install, wrong version for installation was requested");
      return da_result::kSuccess;
    case -2:
      log(scope, LOG_DEBUG, L"Don't install, not an GRD product");
      return da_result::kSuccess;
    case -3: {
      log(scope, LOG_DEBUG, L"Check if required upgrade from Compliance Report to client with Compliance only");
      CDeplModule master;
      const std::wstring installed =
          getInstalledMasterDeplModuleFromRegistry(master, 0) == da_result::kSuccess ? master.productCode : L"";
      const bool equal = equalNoCase(normalisedPackageCode(installed), normalisedPackageCode(module.productCode));
      log(scope, LOG_DEBUG, L"Checking product codes:");
      log(scope, LOG_DEBUG, L"    Product code of package to install: %s", module.productCode.c_str());
      log(scope, LOG_DEBUG, L"    Product code of package installed : %s", installed.c_str());
      log(scope, LOG_DEBUG, L"        Product codes are: %s", equal ? L"Equal" : L"Not equal");
      if (!equal) {
        log(scope, LOG_DEBUG, L"Upgrade from Compliance Report to client with Compliance torvel only required");
        decision.runNeeded = true;
      } else {
        log(scope, LOG_DEBUG, L"Don't install, correct torvels already installed");
      }
      return da_result::kSuccess;
    }
    case -4:
      log(scope, LOG_ERROR, L"IIMSI_GetProductsToInstallFromGUID failed");
      return da_result::kGeneralFailure;
    default:
      log(scope, LOG_ERROR, L"IIMSI_GetProductsToInstallFromGUID return unexpected value");
      return da_result::kGeneralFailure;
  }
}

// ------------------------------------------------------------- deployment state

bool CDA::loadDeplState(CDeplState& state) {
  return state.init(m_config.getDeplState().getMarkup()) == da_result::kSuccess;
}

void CDA::storeDeplState(const CDeplState& state, const char* scope) {
  m_config.getDeplState().setMarkup(state.getMarkup());
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
}

bool CDA::loadDeplPolicy(CDeplPolicy& policy) {
  return policy.init(m_config.getDeplPolicy().getMarkup()) == da_result::kSuccess;
}

// A module the product list shows installed: installed now, its deployment
// status 22 published and the finished installation reported.
void CDA::markFoundInstalled(CDeplModule& module, const char* scope) {
  module.setStateToInstalled(now());
  log(scope, LOG_DEBUG, L"Setting deployment status to DA registry: %d", 22);
  writeDeploymentStatusToRegistry(22, module, kNoErrorCode);
  m_telemetry->SendInstallationFinished(module.installMask, module.version, module.scheduledTime,
                                        module.installStartTime, module.installEndTime, module.tryCount, L"N/A");
}

bool CDA::updateDeplStateFromRegistryAddOrUpdate(CDeplState& state) {
  const char* scope = "CDA::updateDeplStateFromRegistryAddOrUpdate";
  std::vector<CDeplModule> products;
  if (getInstalledModulesFromRegistry(products, 0) != da_result::kSuccess) return false;
  bool changed = false;
  for (const CDeplModule& product : products) {
    CDeplModule* module = state.find(product.version, product.installMask, product.getGuidString());
    if (module == nullptr) {
      log(scope, LOG_INFO,
          L"UpdateModulesState: AddNewModule: New module version (and/or combination of torvels) not known by DA, "
          L"found as installed, adding new depl module");
      log(scope, LOG_INFO, L"\tModule version: %s, torvels: %lu, supported torvels: %lu, packageCode: %s, name: %s",
          product.version.c_str(), product.installMask, product.supportedInstallMask, product.packageCode.c_str(),
          product.name.c_str());
      CDeplModule added(product.name, product.version, product.packageCode, L"", product.installMask,
                        product.supportedInstallMask);
      markFoundInstalled(added, scope);
      state.modules.push_back(added);
      changed = true;
      continue;
    }
    if (module->supportedInstallMask == kNoMask) {
      module->setSupportedInstallMask(product.supportedInstallMask);
      changed = true;
    }
    switch (module->state) {
      case CDeplModule::Installing: {
        log(scope, LOG_DEBUG,
            L"UpdateModulesState: Found module in state installing, calling handleSWMgmtModuleStateInstalling");
        handleSWMgmtModuleStateInstalling(*module);
        if (module->state == CDeplModule::Installing) break;
        changed = true;
        m_syncReason |= kReasonDeplStateChanged;
        log(scope, LOG_INFO, L"SyncReason: changed Software deployment state");
        if (module->state == CDeplModule::Scheduled)
          m_syncReason |= module->hasNoError() ? kReasonScheduled : kReasonRetrying;
        else if (module->state == CDeplModule::InstallFailed)
          m_syncReason |= kReasonInstallFailed;
        else if (module->state != CDeplModule::Installed)
          m_syncReason |= kReasonDeplStateChanged;
        break;
      }
      case CDeplModule::Scheduled:
      case CDeplModule::Download:
      case CDeplModule::InstallFailed:
        log(scope, LOG_DEBUG,
            L"UpdateModulesState: UpdateState: Module known by DA as not installed or installing, is now found "
            L"installed in registry:");
        log(scope, LOG_DEBUG,
            L"\tModule version: %s, torvels: %lu, supported torvels: %lu, packageCode: %s, productCode: %s, name: %s",
            module->version.c_str(), module->installMask, module->supportedInstallMask, module->packageCode.c_str(),
            module->productCode.c_str(), module->name.c_str());
        markFoundInstalled(*module, scope);
        m_syncReason |= kReasonDeplStateChanged;
        changed = true;
        break;
      default:
        break;
    }
  }
  return changed;
}

bool CDA::updateDeplStateFromRegistryRemove(CDeplState& state) {
  const char* scope = "CDA::updateDeplStateFromRegistryRemove";
  bool changed = false;
  const std::vector<CDeplModule> copy = state.modules;
  for (const CDeplModule& entry : copy) {
    CDeplModule* module = state.find(entry.version, entry.installMask, entry.getGuidString());
    if (module == nullptr) {
      log(scope, LOG_ERROR, L"Internal error, didn't found depl module");
      continue;
    }
    if (module->state != CDeplModule::Installed) continue;
    bool installed = true;
    // A check that cannot tell keeps the record.
    if (isModuleInstalledAccordingToRegistry(*module, installed) != da_result::kSuccess || installed) continue;
    log(scope, LOG_DEBUG,
        L"UpdateModulesState: RemoveModule: Module with following params earlier known as installed, is no longer "
        L"found as installed, removing entry about");
    log(scope, LOG_DEBUG, L"\tModule version: %s, torvels: %lu, packageCode: %s, productCode: %s, name: %s",
        module->version.c_str(), module->installMask, module->packageCode.c_str(), module->productCode.c_str(),
        module->name.c_str());
    if (!state.remove(entry.version, entry.installMask, entry.getGuidString())) {
      log(scope, LOG_ERROR, L"Failed to remove module");
      continue;
    }
    m_syncReason |= kReasonInstalledModuleGone;
    changed = true;
  }
  return changed;
}

void CDA::updateDeplStateFromRegistry() {
  const char* scope = "CDA::updateDeplStateFromRegistry";
  if (isInstallationRunning()) return;
  CDeplState state;
  if (!loadDeplState(state)) return;
  if (updateDeplStateFromRegistryAddOrUpdate(state)) storeDeplState(state, scope);
  if (updateDeplStateFromRegistryRemove(state)) storeDeplState(state, scope);
}

bool CDA::updateDeplStateFromDeplPolicyRemove(CDeplState& state, CDeplPolicy& policy) {
  const char* scope = "CDA::updateDeplStateFromDeplPolicyRemove";
  bool changed = false;
  const std::vector<CDeplModule> copy = state.modules;
  for (const CDeplModule& entry : copy) {
    CDeplModule* module = state.find(entry.version, entry.installMask, entry.getGuidString());
    if (module == nullptr) {
      log(scope, LOG_ERROR, L"Internal error, didn't found depl module");
      continue;
    }
    bool requested = false;
    for (const CDepl& depl : policy.requests) {
      if (depl.installMask == module->installMask && equalNoCase(depl.productVersion, module->version) &&
          equalNoCase(normalisedPackageCode(depl.packageGuid), module->getGuidString()))
        requested = true;
    }
    if (requested || (module->state != CDeplModule::Scheduled && module->state != CDeplModule::Download &&
                      module->state != CDeplModule::InstallFailed))
      continue;
    log(scope, LOG_DEBUG,
        L"UpdateModulesState: RemoveModule: Module with following params, found in state "
        L"Scheduled/Download/InstallFailed but without corresponding deployment request, removing entry");
    log(scope, LOG_DEBUG, L"\tModule version: %s, installMask: %lu, packageCode: %s, productCode: %s",
        module->version.c_str(), module->installMask, module->packageCode.c_str(), module->productCode.c_str());
    state.remove(entry.version, entry.installMask, entry.getGuidString());
    changed = true;
    // The pending installation is abandoned.
    m_config.setUpgradeNowButtonEnable(false);
    notifyTray();
    log(scope, LOG_DEBUG, L"Reset deployment status in Tray");
    m_config.setCurrentInstallationScheduleTime(0);
    m_proxy->setDeploymentStatus(0);
    handleSWMgmtMasterDepl();
    resetInstallationDialog();
  }
  return changed;
}

bool CDA::updateDeplStateFromDeplPolicyAddOrUpdate(CDeplState& state, CDeplPolicy& policy) {
  const char* scope = "CDA::updateDeplStateFromDeplPolicyAddOrUpdate";
  bool changed = false;
  for (CDepl& depl : policy.requests) {
    const std::wstring packageCode = normalisedPackageCode(depl.packageGuid);
    if (state.find(depl.productVersion, depl.installMask, packageCode) != nullptr) continue;
    if (depl.installMask == 1) {
      bool matched = false;
      for (const CDeplModule& m : state.modules)
        matched = matched || (m.version == depl.productVersion && m.installMask == 1 && m.packageCode.empty());
      if (matched) continue;
    }
    log(scope, LOG_DEBUG, L"Found deployment request in deployment policy needing handling:");
    log(scope, LOG_DEBUG, L"\tDeployment version: %s, requested installMask: %lu, packageCode: %s, productCode: %s",
        depl.productVersion.c_str(), depl.installMask, depl.packageGuid.c_str(), depl.productGuid.c_str());
    if (normalisedPackageCode(depl.productGuid).empty()) {
      log(scope, LOG_ERROR, L"Failed to create GUID from productCode");
      continue;
    }
    const DWORD supported = m_config.getSupportedTorvelsMask();
    if (supported != kNoMask) {
      const DWORD fixed = depl.installMask & supported;
      if (fixed != depl.installMask && state.find(depl.productVersion, fixed, packageCode) != nullptr) {
        log(scope, LOG_DEBUG, L"Deployment requested install mask: %lu(0x%08x)", depl.installMask, depl.installMask);
        log(scope, LOG_DEBUG, L"Supported install mask in config : %lu(0x%08x)", supported, supported);
        log(scope, LOG_DEBUG, L"Fixed install mask:                %lu(0x%08x)", fixed, fixed);
        log(scope, LOG_DEBUG,
            L"UpdateModulesState: ModuleExist: Module with same version and package code as in deployment request "
            L"exists, but with fixed install mask. Not creating a new deplModule");
        depl.setInstallMask(fixed);
        changed = true;
        continue;
      }
    }
    log(scope, LOG_DEBUG, L"Calling needToRunInstaller with: version: %s, installmask: %lu, productCode: %s, packageCode: %s",
        depl.productVersion.c_str(), depl.installMask, depl.productGuid.c_str(), L"Null");
    CDeplModule asked(depl.productName, depl.productVersion, L"", depl.productGuid, depl.installMask, kNoMask);
    asked.packageType = depl.packageType == 1 ? 2 : 1;
    InstallerDecision decision;
    if (needToRunInstaller(asked, decision) != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"needToRunInstaller failed");
      continue;
    }
    log(scope, LOG_DEBUG, L"needToRunInstaller returned with values: isInstallerRunNeeded: %s, useCLIPropsDummy: %s, msiAvail: %s",
        decision.runNeeded ? L"True" : L"False", decision.useCLIPropsDummy ? L"True" : L"False",
        packageStateName(decision.packageState));
    if (!decision.runNeeded) {
      log(scope, LOG_DEBUG,
          L"UpdateModulesState: Ignore: Deployment policy contains deployment request that is unknown to DA, however "
          L"should NOT do SW management:");
      log(scope, LOG_DEBUG, L"\tDeployment version: %s, torvels: %lu, packageCode: %s, productCode: %s, name: %s",
          depl.productVersion.c_str(), depl.installMask, depl.packageGuid.c_str(), depl.productGuid.c_str(),
          depl.productName.c_str());
      continue;
    }
    log(scope, LOG_DEBUG, L"UpdateModulesState: NewDeplRequest: Deployment policy contains deployment request that is unknown to DA:");
    std::wstring name = depl.productName, code = depl.packageGuid;
    DWORD supportedMask = kNoMask;
    CDeplModule master;
    if (decision.packageState == 1) {
      if (depl.installMask == 1) log(scope, LOG_DEBUG, L"Requested deployment is to remove all torvels");
      if (getInstalledMasterDeplModuleFromRegistry(master, 0) == da_result::kSuccess &&
          equalNoCase(master.version, depl.productVersion) && depl.installMask == 1 &&
          !equalNoCase(master.getGuidString(), packageCode)) {
        log(scope, LOG_DEBUG,
            L"Cuurently installed package fits deployment request, but it's package code do not match deployment's "
            L"one:");
        log(scope, LOG_DEBUG, L"\tRequested version: %s, torvels: %lu, packegeCode: %s", depl.productVersion.c_str(),
            depl.installMask, depl.packageGuid.c_str());
        log(scope, LOG_DEBUG, L"\tMaster version: %s, torvels: %lu, packegeCode: %s", master.version.c_str(),
            master.installMask, master.packageCode.c_str());
        log(scope, LOG_DEBUG, L"Changing deployment request package code and path, so that current package will be used");
        depl.setPackageCode(master.packageCode);
        depl.setPackagePath(L"/700/" + master.packageCode + L"/0");
        depl.setModuleName(master.name);
        log(scope, LOG_DEBUG, L"Modified deployment request, version: %s, torvels: %lu, packegeCode: %s, productCode: %s, name: %s",
            depl.productVersion.c_str(), depl.installMask, depl.packageGuid.c_str(), depl.productGuid.c_str(),
            depl.productName.c_str());
        name = master.name;
        code = master.packageCode;
        supportedMask = master.supportedInstallMask;
      }
    }
    log(scope, LOG_INFO, L"UpdateModulesState: AddNewModule: Creating new deplModule, scheduling for installation: ");
    log(scope, LOG_INFO,
        L"\tModule version: %s, installMask: %lu, supportedTorvels: %lu, packageCode: %s, name: %s, properties to MSI %s",
        depl.productVersion.c_str(), depl.installMask, supportedMask, code.c_str(), name.c_str(), L"");
    CDeplModule added(name, depl.productVersion, code, L"", depl.installMask, supportedMask);
    m_config.setRequestedTorvelsMask(depl.installMask);
    if (schedule(added) != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"Scheduling deployment failed");
    } else {
      state.modules.push_back(added);
      m_syncReason |= kReasonScheduled;
    }
    changed = true;
  }
  return changed;
}

void CDA::updateDeplStateFromDeplPolicy() {
  const char* scope = "CDA::updateDeplStateFromDeplPolicy";
  if (isInstallationRunning()) return;
  if (m_config.getDeplPolicyId().empty()) {
    log(scope, LOG_INFO, L"UpdateModulesState: No deployment policy, thus no update can be done, exiting");
    return;
  }
  CDeplState state;
  CDeplPolicy policy;
  if (!loadDeplState(state) || !loadDeplPolicy(policy)) return;
  if (updateDeplStateFromDeplPolicyRemove(state, policy)) storeDeplState(state, scope);
  if (updateDeplStateFromDeplPolicyAddOrUpdate(state, policy)) {
    // A request whose mask was reduced is kept so.
    m_config.getDeplPolicy().setMarkup(policy.getMarkup());
    storeDeplState(state, scope);
  }
}

void CDA::updateDAConfigTorvelsInfo(bool save) {
  const char* scope = "CDA::updateDAConfigTorvelsInfo";
  const DWORD installed = m_config.getInstalledTorvelsMask();
  const DWORD supported = m_config.getSupportedTorvelsMask();
  const DWORD requested = m_config.getRequestedTorvelsMask();
  CDeplState state;
  loadDeplState(state);
  const CDeplModule* inProgress = nullptr;
  for (const CDeplModule& m : state.modules) {
    if (m.state == CDeplModule::Download || m.state == CDeplModule::Installing) {
      inProgress = &m;
      break;
    }
  }
  bool changed = false;
  if (inProgress != nullptr) {
    if (inProgress->requestedInstallMask != requested) {
      m_config.setRequestedTorvelsMask(inProgress->requestedInstallMask);
      changed = true;
    }
    if (inProgress->supportedInstallMask != supported) {
      m_config.setSupportedTorvelsMask(inProgress->supportedInstallMask);
      changed = true;
    }
  }
  CDeplModule master;
  if (!isInstallationRunning() && getInstalledMasterDeplModuleFromRegistry(master, 0) == da_result::kSuccess) {
    m_config.setInstalledTorvelsMask(master.installMask);
    if (inProgress == nullptr) {
      DWORD settled = master.supportedInstallMask;
      CDeplPolicy policy;
      CDepl* request = nullptr;
      const CDeplModule* requestModule = nullptr;
      if (!m_config.getDeplPolicyId().empty() && loadDeplPolicy(policy) && (request = policy.masterRequest()) != nullptr)
        requestModule = state.find(request->productVersion, request->installMask,
                                   normalisedPackageCode(request->packageGuid));
      if (requestModule != nullptr && equalNoCase(requestModule->version, master.version)) {
        if (requestModule->supportedInstallMask != master.supportedInstallMask) {
          log(scope, LOG_WARNING, L"Supported torvels mask mismatch - registry: %lu deployment module: %lu",
              master.supportedInstallMask, requestModule->supportedInstallMask);
          settled = m_config.getSupportedTorvelsMask();
        }
      }
      m_config.setSupportedTorvelsMask(settled);
    }
  }
  if (!save) return;
  if (changed || installed != m_config.getInstalledTorvelsMask() || supported != m_config.getSupportedTorvelsMask() ||
      requested != m_config.getRequestedTorvelsMask()) {
    if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
  }
}

void CDA::updateDeplState() {
  updateDeplStateFromRegistry();
  updateDeplStateFromDeplPolicy();
  updateDAConfigTorvelsInfo(true);
}

int CDA::clearErrorDescriptionInReg(const std::wstring& moduleName) {
  // The name is one subkey: a name with a separator would delete another key.
  if (!isPlainFileName(moduleName)) {
    log("CDA::clearErrorDescriptionInReg", LOG_ERROR, L"Module name is not a plain name, refused: %s",
        moduleName.c_str());
    return da_result::kGeneralFailure;
  }
  const std::wstring key = L"SOFTWARE\\Halvorn\\Guardline\\Device Agent\\Deployment Errors\\" + moduleName;
  const LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return da_result::kSuccess;
  log("CDA::clearErrorDescriptionInReg", LOG_ERROR, L"Failed to remove error description in registry");
  return da_result::kGeneralFailure;
}
