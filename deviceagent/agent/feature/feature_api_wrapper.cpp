#include "agent/feature/feature_api_wrapper.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/win32.h"

namespace {

// The entry points, in the order the wrapper resolves them.
enum Entry : size_t {
  SetLogger,
  SetLogEvent,
  GetInstance,
  ReleaseInstance,
  RegisterFeature,
  RegisterFeatureW,
  IsFeatureEnabled,
  IsFeatureEnabledW,
  GetFeatureState,
  GetFeatureStateW,
  GetFeatureStateLength,
  GetFeatureStateLengthW,
  UpdateFeatureParameters,
  UpdateFeatureParametersW,
  SetAllFeaturesPolicy,
  SetAllFeaturesPolicyW,
  SetFeaturePolicy,
  SetFeaturePolicyW,
  GetFeatureParamsLength,
  GetFeatureParamsValue,
  GetFeatureParamsLengthW,
  GetFeatureParamsValueW,
  GetFeatureParameterLength,
  GetFeatureParameterValue,
  GetFeatureParameterLengthW,
  GetFeatureParameterValueW,
  SetFeatureStatus,
  SetFeatureStatusW,
  GetFeatureStatus,
  GetFeatureStatusLength,
  GetFeatureStatusW,
  GetFeatureStatusLengthW,
  AddFeatureEventW,
  AddFeatureEvent,
  SetQuarnetPolicy,
  SetQuarnetPolicyW,
  GetAPIVersion,
  SetDefaultPolicy,
  SetDefaultPolicyW,
  SetProvider,
  kEntryCount
};

const char* const kEntryNames[kEntryCount] = {
    "bisSetLogger",
    "bisSetLogEvent",
    "bisGetInstance",
    "bisReleaseInstance",
    "bisRegisterFeature_v2",
    "bisRegisterFeatureW_v2",
    "bisIsFeatureEnabled_v2",
    "bisIsFeatureEnabledW_v2",
    "bisGetFeatureState_v2",
    "bisGetFeatureStateW_v2",
    "bisGetFeatureStateLength_v2",
    "bisGetFeatureStateLengthW_v2",
    "bisUpdateFeatureParameters_v2",
    "bisUpdateFeatureParametersW_v2",
    "bisSetAllFeaturesPolicy_v2",
    "bisSetAllFeaturesPolicyW_v2",
    "bisSetFeaturePolicy_v2",
    "bisSetFeaturePolicyW_v2",
    "bisGetFeatureParamsLength_v2",
    "bisGetFeatureParamsValue_v2",
    "bisGetFeatureParamsLengthW_v2",
    "bisGetFeatureParamsValueW_v2",
    "bisGetFeatureParameterLength_v2",
    "bisGetFeatureParameterValue_v2",
    "bisGetFeatureParameterLengthW_v2",
    "bisGetFeatureParameterValueW_v2",
    "bisSetFeatureStatus_v2",
    "bisSetFeatureStatusW_v2",
    "bisGetFeatureStatus_v2",
    "bisGetFeatureStatusLength_v2",
    "bisGetFeatureStatusW_v2",
    "bisGetFeatureStatusLengthW_v2",
    "bisAddFeatureEventW",
    "bisAddFeatureEvent",
    "bisSetQuarnetPolicy_v2",
    "bisSetQuarnetPolicyW_v2",
    "bisGetAPIVersion",
    "bisSetDefaultPolicy_v2",
    "bisSetDefaultPolicyW_v2",
    "bisSetProvider",
};

typedef void* Instance;
typedef int (*SetLoggerFn)(Wendrake::LogCallback);
typedef int (*SetLogEventFn)(void*, Wendrake::EventCallback);
typedef Instance (*GetInstanceFn)();
typedef void (*ReleaseInstanceFn)(Instance);
typedef int (*RegisterFeatureWFn)(Instance, const wchar_t*, const wchar_t*, const wchar_t*, int);
typedef int (*FeatureWFn)(Instance, const wchar_t*, const wchar_t*);
typedef int (*ParamsLengthWFn)(Instance, const wchar_t*, const wchar_t*);
typedef int (*ParameterLengthWFn)(Instance, const wchar_t*, const wchar_t*, const wchar_t*);
typedef int (*ParameterValueWFn)(Instance, const wchar_t*, const wchar_t*, const wchar_t*, wchar_t*, int);
typedef int (*ParameterLengthFn)(Instance, const char*, const char*, const char*);
typedef int (*ParameterValueFn)(Instance, const char*, const char*, const char*, char*, int);
typedef int (*AddFeatureEventWFn)(const wchar_t*, const wchar_t*, int, const wchar_t*, const wchar_t*);
typedef int (*SetComponentPolicyFn)(Instance, const char*, const char*);
typedef int (*SetQuarnetPolicyFn)(Instance, const char*, const char*);
typedef int (*SetDefaultPolicyFn)(Instance, const char*);
typedef const char* (*GetAPIVersionFn)();

const wchar_t* const kComponent = L"DA";
const char* const kComponentA = "DA";
const int kEventLevel = 3;

// The part of a version text before its first "."; false without a ".".
bool majorOf(const std::string& version, std::string& major) {
  const size_t dot = version.find('.');
  if (dot == std::string::npos) return false;
  major = version.substr(0, dot);
  return true;
}

}  // namespace

namespace Wendrake {

struct FeatureApiWrapper::State : ConfigProvider {
  explicit State(FeatureApiWrapper& owner) : wrapper(owner) {}

  // Configuration entries are feature parameters: a section is a feature.
  int query(const wchar_t* component, const wchar_t* key) override {
    auto refresh = entry<FeatureWFn>(UpdateFeatureParametersW);
    return refresh != nullptr ? refresh(instance, component, key) : -1;
  }
  int exists(const wchar_t* component, const wchar_t* key) override {
    auto length = entry<ParamsLengthWFn>(GetFeatureParamsLengthW);
    return length != nullptr && length(instance, component, key) > 0 ? 1 : 0;
  }
  int getString(const wchar_t* component, const wchar_t* section, const wchar_t* key,
                std::wstring& value) override {
    return wrapper.getFeatureParameter(component, section, key, value) == 0 ? 0 : -1;
  }

  template <typename F>
  F entry(Entry which) const {
    return reinterpret_cast<F>(entries[which]);
  }

  FeatureApiWrapper& wrapper;
  HMODULE module = nullptr;
  FARPROC entries[kEntryCount] = {};
  std::string apiVersion;
  bool versionSupported = false;
  Instance instance = nullptr;
  ReleaseInstanceFn release = nullptr;
};

std::wstring FeatureApiWrapper::libraryFolder() {
  PWSTR programFiles = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &programFiles)) && programFiles != nullptr)
    folder = std::wstring(programFiles) + L"\\Halvorn\\Guardline\\Endpoint Common\\bin";
  if (programFiles != nullptr) CoTaskMemFree(programFiles);
  return folder;
}

std::wstring FeatureApiWrapper::libraryPath(bool* folderRead) {
  std::wstring path = libraryFolder();
  if (folderRead != nullptr) *folderRead = !path.empty();
  if (path.empty()) return path;
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path + L"Wendrake.dll";
}

FeatureApiWrapper::FeatureApiWrapper() : m_state(new State(*this)) {
  try {
    m_state->module = LoadLibraryExW(L"Wendrake.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (m_state->module == nullptr) {
      bool folderRead = false;
      const std::wstring path = libraryPath(&folderRead);
      if (!folderRead) throw std::runtime_error("Failed to get path of Wendrake.dll");
      m_state->module = LoadLibraryW(path.c_str());
      if (m_state->module == nullptr) throw std::runtime_error("Failed to load Wendrake.dll");
    }
    for (size_t i = 0; i < kEntryCount; ++i) m_state->entries[i] = GetProcAddress(m_state->module, kEntryNames[i]);

    auto getVersion = m_state->entry<GetAPIVersionFn>(GetAPIVersion);
    if (getVersion == nullptr) throw std::runtime_error("GetAPIVersion not found");
    const char* version = getVersion();
    m_state->apiVersion = version != nullptr ? version : "";
    std::string ours, theirs;
    m_state->versionSupported =
        majorOf(m_state->apiVersion, theirs) && majorOf(kAdapterApiVersion, ours) && ours == theirs;
    if (!m_state->versionSupported) throw std::runtime_error("Non-supported Wendrake.dll version");

    auto getInstance = m_state->entry<GetInstanceFn>(GetInstance);
    auto release = m_state->entry<ReleaseInstanceFn>(ReleaseInstance);
    if (getInstance == nullptr || release == nullptr)
      throw std::runtime_error("bisGetInstance/bisReleaseInstance not found");
    Instance instance = getInstance();
    if (instance == nullptr) throw std::runtime_error("bisGetInstance failed");
    if (m_state->instance != nullptr && m_state->release != nullptr) m_state->release(m_state->instance);
    m_state->instance = instance;
    m_state->release = release;
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    if (m_state->module != nullptr) FreeLibrary(m_state->module);
    delete m_state;
    throw;
  }
}

FeatureApiWrapper::~FeatureApiWrapper() {
  if (m_state->instance != nullptr && m_state->release != nullptr) m_state->release(m_state->instance);
  if (m_state->module != nullptr) FreeLibrary(m_state->module);
  delete m_state;
}

int FeatureApiWrapper::getDiagnostic(std::string& text) const {
  text = "Dll API version: " + m_state->apiVersion + ", Adapter API version: " + kAdapterApiVersion;
  int result = 0;
  for (size_t i = 0; i < kEntryCount; ++i) {
    if (m_state->entries[i] != nullptr) continue;
    text += ", Failed to GetProcAddress of ";
    text += kEntryNames[i];
    result = -3;
  }
  return result;
}

void FeatureApiWrapper::SetLogger(LogCallback logger) {
  if (auto set = m_state->entry<SetLoggerFn>(Entry::SetLogger); set != nullptr) set(logger);
  std::string text;
  const int result = getDiagnostic(text);
  if (logger != nullptr && !text.empty())
    logger(result < 0 ? 40000 : 10000, "FeatureApiWrapper", __FILE__, "Wendrake::FeatureApiWrapper::SetLogger",
           __LINE__, "%s", text.c_str());
}

int FeatureApiWrapper::registerFeature(const wchar_t* feature, const wchar_t* description) {
  auto call = m_state->entry<RegisterFeatureWFn>(RegisterFeatureW);
  return call != nullptr ? call(m_state->instance, kComponent, feature, description, 0) : -1;
}

int FeatureApiWrapper::updateFeatureParameters(const wchar_t* feature) {
  auto call = m_state->entry<FeatureWFn>(UpdateFeatureParametersW);
  return call != nullptr ? call(m_state->instance, kComponent, feature) : -1;
}

int FeatureApiWrapper::isFeatureEnabled(const wchar_t* feature) {
  auto call = m_state->entry<FeatureWFn>(IsFeatureEnabledW);
  return call != nullptr ? call(m_state->instance, kComponent, feature) : 0;
}

int FeatureApiWrapper::getFeatureParameter(const wchar_t* component, const wchar_t* feature, const wchar_t* name,
                                           std::wstring& value) {
  auto length = m_state->entry<ParameterLengthWFn>(GetFeatureParameterLengthW);
  if (length == nullptr) return -1;
  const int size = length(m_state->instance, component, feature, name);
  if (size <= 0) return -1;
  std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1, L'\0');
  auto read = m_state->entry<ParameterValueWFn>(GetFeatureParameterValueW);
  const int result = read != nullptr
                         ? read(m_state->instance, component, feature, name, buffer.data(), size + 1)
                         : -1;
  value = buffer.data();
  return result;
}

int FeatureApiWrapper::getDCThreadParameter(const char* name, std::string& value) {
  auto length = m_state->entry<ParameterLengthFn>(GetFeatureParameterLength);
  if (length == nullptr) return -1;
  const int size = length(m_state->instance, kComponentA, "FeaturesDCThread", name);
  if (size <= 0) return -1;
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  auto read = m_state->entry<ParameterValueFn>(GetFeatureParameterValue);
  const int result =
      read != nullptr ? read(m_state->instance, kComponentA, "FeaturesDCThread", name, buffer.data(), size + 1) : -1;
  value = buffer.data();
  return result;
}

int FeatureApiWrapper::addFeatureEvent(const wchar_t* feature, const wchar_t* name, const wchar_t* text) {
  auto call = m_state->entry<AddFeatureEventWFn>(AddFeatureEventW);
  return call != nullptr ? call(kComponent, feature, kEventLevel, name, text) : -1;
}

int FeatureApiWrapper::setAllFeaturesPolicy(const char* policy) {
  auto call = m_state->entry<SetComponentPolicyFn>(SetAllFeaturesPolicy);
  return call != nullptr ? call(m_state->instance, kComponentA, policy) : -1;
}

int FeatureApiWrapper::setQuarnetPolicy(const char* policy, const char* mode) {
  auto call = m_state->entry<SetQuarnetPolicyFn>(SetQuarnetPolicy);
  return call != nullptr ? call(m_state->instance, policy, mode) : -1;
}

int FeatureApiWrapper::setDefaultPolicy(const char* policy) {
  auto call = m_state->entry<SetDefaultPolicyFn>(SetDefaultPolicy);
  return call != nullptr ? call(m_state->instance, policy) : -1;
}

int FeatureApiWrapper::setLogEvent(void* context, EventCallback callback) {
  auto call = m_state->entry<SetLogEventFn>(SetLogEvent);
  return call != nullptr ? call(context, callback) : -1;
}

ConfigProvider& FeatureApiWrapper::configProvider() { return *m_state; }

}  // namespace Wendrake
