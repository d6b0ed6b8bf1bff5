#include "deployment/depl_model.h"

#include <cwctype>
#include <memory>

#include "common/blob.h"
#include "common/guid.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/text.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = 70001;

std::wstring attrW(CXMLValue* element, const char* name, bool* present = nullptr) {
  const wchar_t* value = element->getAttributes()->getValueW(name);
  if (present != nullptr) *present = value != nullptr;
  return value != nullptr ? value : L"";
}

bool attrNumber(CXMLValue* element, const char* name, long long& value) {
  const char* text = element->getAttributes()->getValue(name);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  if (end == nullptr || *end != '\0') return false;
  value = parsed;
  return true;
}

bool attrMask(CXMLValue* element, const char* name, DWORD& mask) {
  long long value = 0;
  if (!attrNumber(element, name, value)) return false;
  mask = static_cast<DWORD>(value);
  return true;
}

int addAttr(CXMLValue* element, const char* name, const std::wstring& value) {
  return element->getAttributes()->addAttribute(name, value.c_str()) == 0 ? kOk : kFail;
}

int addNumber(CXMLValue* element, const char* name, long long value) {
  return element->getAttributes()->addAttribute(name, std::to_string(value).c_str()) == 0 ? kOk : kFail;
}

std::string serialise(CXMLNode& node) {
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

// The elements of stored markup; null on malformed markup.
std::unique_ptr<CXMLNode> parseMarkup(const std::string& markup, const char* scope) {
  auto node = std::make_unique<CXMLNode>();
  if (markup.empty()) return node;
  if (node->parse(markup.c_str()) != kOk) {
    log(scope, LOG_ERROR, L"Failure parsing stored markup");
    return nullptr;
  }
  return node;
}

}  // namespace

bool equalNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

std::wstring normalisedPackageCode(const std::wstring& code) {
  if (code.empty()) return std::wstring();
  CGUID guid;
  if (!guid.set(hvda::platform::toUtf8(code).c_str()) || guid.isNull()) return std::wstring();
  const std::wstring text = hvda::platform::fromUtf8(guid.getString(false));
  return text == L"00000000-0000-0000-0000-000000000000" ? std::wstring() : text;
}

// ---------------------------------------------------------------- CDepl

int CDepl::init(CXMLValue* element) {
  const char* scope = "CDepl::init";
  *this = CDepl();
  bool present = false;
  productName = attrW(element, "productName", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr productName missing");
    return kFail;
  }
  productVersion = attrW(element, "productVersion", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr productVersion missing");
    return kFail;
  }
  packagePath = attrW(element, "packagePath", &present);
  if (!present) packagePath = L"upgradAblity";
  supportedPlatform = attrW(element, "supportedPlatform");
  packageGuid = attrW(element, "packageGuid", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr packageGuid missing");
    return kFail;
  }
  productGuid = attrW(element, "productGuid", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr productGuid missing");
    return kFail;
  }
  const std::wstring type = attrW(element, "type", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr type missing");
    return kFail;
  }
  if (type == L"master") {
    packageType = 0;
  } else if (type == L"HF") {
    packageType = 1;
  } else {
    log(scope, LOG_ERROR, L"Invalid type value");
    return kFail;
  }
  attrMask(element, "installMask", installMask);
  if (!attrMask(element, "requestedInstallMask", requestedInstallMask)) requestedInstallMask = installMask;
  propertiesToMSI = attrW(element, "propertiesToMSI");
  return kOk;
}

int CDepl::getXML(CXMLNode* node) const {
  CXMLValue* element = node->addElement("depl", "");
  if (element == nullptr) return kFail;
  int rc = addAttr(element, "productName", productName) | addAttr(element, "productVersion", productVersion) |
           addAttr(element, "packagePath", packagePath) | addAttr(element, "packageGuid", packageGuid) |
           addAttr(element, "productGuid", productGuid) |
           addNumber(element, "installMask", static_cast<long long>(installMask)) |
           addNumber(element, "requestedInstallMask", static_cast<long long>(requestedInstallMask)) |
           addAttr(element, "supportedPlatform", supportedPlatform);
  if (!propertiesToMSI.empty()) rc |= addAttr(element, "propertiesToMSI", propertiesToMSI);
  rc |= addAttr(element, "type", packageType == 0 ? L"master" : L"HF");
  return rc == kOk ? kOk : kFail;
}

void CDepl::setInstallMask(DWORD mask) {
  log("CDepl::setInstallMask", LOG_DEBUG, L"Setting install mask to=%lu(0x%08x)", mask, mask);
  installMask = mask;
}

void CDepl::setPackageCode(const std::wstring& code) {
  log("CDepl::setPackageCode", LOG_DEBUG, L"Current packageCode: %s, setting packegeCode to: %s", packageGuid.c_str(),
      code.c_str());
  packageGuid = code;
}

void CDepl::setPackagePath(const std::wstring& path) {
  log("CDepl::setPackagePath", LOG_DEBUG, L"Current packagePath: %s, setting packegePath to: %s", packagePath.c_str(),
      path.c_str());
  packagePath = path;
}

void CDepl::setModuleName(const std::wstring& name) {
  log("CDepl::setModuleName", LOG_DEBUG, L"Current moduleName: %s, setting moduleName to: %s", productName.c_str(),
      name.c_str());
  productName = name;
}

// ---------------------------------------------------------------- CDeplPolicy

int CDeplPolicy::init(const std::string& markup) {
  requests.clear();
  auto node = parseMarkup(markup, "CDeplPolicy::init");
  if (node == nullptr) return kFail;
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* child = node->getValueAt(i);
    if (child == nullptr || std::string(child->getName()) != "depl") continue;
    CDepl depl;
    if (depl.init(child) != kOk) {
      log("CDeplPolicy::init", LOG_ERROR, L"Failure parsing depl element");
      return kFail;
    }
    requests.push_back(depl);
  }
  return kOk;
}

std::string CDeplPolicy::getMarkup() const {
  CXMLNode node;
  for (const CDepl& depl : requests) depl.getXML(&node);
  return serialise(node);
}

CDepl* CDeplPolicy::masterRequest() {
  for (CDepl& depl : requests) {
    if (depl.packageType == 0) return &depl;
  }
  return nullptr;
}

// ---------------------------------------------------------------- CDeplModule

CDeplModule::CDeplModule(const std::wstring& name_, const std::wstring& version_, const std::wstring& packageCode_,
                         const std::wstring& productCode_, DWORD installMask_, DWORD supportedMask)
    : name(name_),
      version(version_),
      packageCode(packageCode_),
      productCode(productCode_),
      installMask(installMask_),
      requestedInstallMask(installMask_),
      supportedInstallMask(supportedMask) {}

int CDeplModule::init(CXMLValue* element) {
  const char* scope = "CDeplModule::init";
  *this = CDeplModule();
  bool present = false;
  name = attrW(element, "name", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr name missing");
    return kFail;
  }
  version = attrW(element, "version", &present);
  if (!present) {
    log(scope, LOG_ERROR, L"Attr version missing");
    return kFail;
  }
  long long number = 0;
  if (!attrNumber(element, "state", number)) {
    log(scope, LOG_ERROR, L"Attr state missing");
    return kFail;
  }
  state = static_cast<int>(number);
  if (const char* encoded = element->getAttributes()->getValue("errorDescr"); encoded != nullptr && *encoded != '\0') {
    CBlob decoded;
    if (decoded.fromBase64(encoded) == kOk)
      errorDescription = hvda::platform::fromUtf8(
          std::string_view(reinterpret_cast<const char*>(decoded.getData()), decoded.getSize()));
    else
      log(scope, LOG_ERROR, L"Failed to base64 decode error description, using empty");
  }
  if (attrNumber(element, "errorCode", number)) errorCode = static_cast<DWORD>(number);
  packageCode = attrW(element, "packageGuid");
  productCode = attrW(element, "productCode");
  if (attrNumber(element, "scheduledTime", number)) scheduledTime = number;
  if (attrNumber(element, "downloadStartTime", number)) downloadStartTime = number;
  if (attrNumber(element, "installStartTime", number)) installStartTime = number;
  if (attrNumber(element, "installEndTime", number)) installEndTime = number;
  attrMask(element, "installMask", installMask);
  attrMask(element, "requestedInstallMask", requestedInstallMask);
  attrMask(element, "supportedInstallMask", supportedInstallMask);
  return kOk;
}

int CDeplModule::getXML(CXMLNode* node) const {
  CXMLValue* element = node->addElement("deployModule", "");
  if (element == nullptr) return kFail;
  std::string encoded;
  if (!errorDescription.empty()) {
    const std::string utf8 = hvda::platform::toUtf8(errorDescription);
    CBlob blob;
    blob.assign(reinterpret_cast<const BYTE*>(utf8.data()), static_cast<DWORD>(utf8.size()));
    if (char* buffer = blob.allocBase64Buffer(); buffer != nullptr) {
      if (blob.toBase64(buffer) == kOk) encoded = buffer;
      delete[] buffer;
    }
  }
  int rc = addAttr(element, "name", name) | addAttr(element, "version", version) | addNumber(element, "state", state) |
           (element->getAttributes()->addAttribute("errorDescr", encoded.c_str()) == 0 ? kOk : kFail) |
           addNumber(element, "errorCode", static_cast<long long>(errorCode)) |
           addAttr(element, "packageGuid", packageCode) | addAttr(element, "productCode", productCode) |
           addNumber(element, "scheduledTime", scheduledTime) |
           addNumber(element, "downloadStartTime", downloadStartTime) |
           addNumber(element, "installStartTime", installStartTime) | addNumber(element, "installEndTime", installEndTime);
  if (installMask != kNoMask) rc |= addNumber(element, "installMask", installMask);
  if (requestedInstallMask != kNoMask) rc |= addNumber(element, "requestedInstallMask", requestedInstallMask);
  if (supportedInstallMask != kNoMask) rc |= addNumber(element, "supportedInstallMask", supportedInstallMask);
  return rc == kOk ? kOk : kFail;
}

std::wstring CDeplModule::getGuidString() const { return normalisedPackageCode(packageCode); }

void CDeplModule::setStateToInstalled(INT64 time) {
  state = Installed;
  errorDescription.clear();
  errorCode = kErrorCodeSuccess;
  scheduledTime = 0;
  installEndTime = time;
  tryCount = 0;
}

void CDeplModule::setStateToScheduled(INT64 time, bool count) {
  if (state != Scheduled && count) ++tryCount;
  state = Scheduled;
  scheduledTime = time;
  downloadStartTime = installStartTime = installEndTime = 0;
}

void CDeplModule::setSupportedInstallMask(DWORD mask) {
  log("CDeplModule::setSupportedInstallMask", LOG_DEBUG, L"Setting supported install mask to=%lu(0x%08x)", mask, mask);
  supportedInstallMask = mask;
}

const wchar_t* CDeplModule::stateName(int state) {
  switch (state) {
    case Init: return L"Init";
    case Scheduled: return L"Scheduled";
    case Download: return L"Download";
    case Installing: return L"Installing/Uninstalling";
    case InstallFailed: return L"Install/uninstall failed";
    case Installed: return L"Installed";
    default: return L"???";
  }
}

// ---------------------------------------------------------------- CDeplState

int CDeplState::init(const std::string& markup) {
  modules.clear();
  auto node = parseMarkup(markup, "CDeplState::init");
  if (node == nullptr) return kFail;
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* child = node->getValueAt(i);
    if (child == nullptr || std::string(child->getName()) != "deployModule") continue;
    CDeplModule module;
    if (module.init(child) != kOk) {
      log("CDeplState::init", LOG_ERROR, L"Failure parsing deployModule");
      return kFail;
    }
    modules.push_back(module);
  }
  return kOk;
}

std::string CDeplState::getMarkup() const {
  CXMLNode node;
  for (const CDeplModule& module : modules) module.getXML(&node);
  return serialise(node);
}

CDeplModule* CDeplState::find(const std::wstring& version, DWORD installMask, const std::wstring& packageCode) {
  const std::wstring wanted = normalisedPackageCode(packageCode);
  for (CDeplModule& module : modules) {
    if (module.version != version || module.installMask != installMask) continue;
    if (!packageCode.empty() && !equalNoCase(module.getGuidString(), wanted)) continue;
    return &module;
  }
  return nullptr;
}

bool CDeplState::remove(const std::wstring& version, DWORD installMask, const std::wstring& packageCode) {
  const std::wstring wanted = normalisedPackageCode(packageCode);
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (it->installMask == installMask && equalNoCase(it->version, version) &&
        equalNoCase(it->getGuidString(), wanted)) {
      modules.erase(it);
      return true;
    }
  }
  return false;
}
