#include "platform/maker/wendrake.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>

#include "platform/modules.h"
#include "platform/text.h"

namespace {

struct FeatureEntry {
  std::optional<bool> enabled;
  std::map<std::wstring, std::wstring> parameters;
};

// component -> feature -> entry
using Layer = std::map<std::wstring, std::map<std::wstring, FeatureEntry>>;

struct State {
  std::mutex lock;
  std::string version = BIS_API_VERSION;
  BIS_LOG_FUNC logger = nullptr;
  BIS_EVENT_FUNC eventCallback = nullptr;
  void* eventContext = nullptr;
  std::set<BIS_INSTANCE> instances;
  uintptr_t nextInstance = 0x1000;
  Layer quarnet;
  Layer featurePolicies;
  std::map<std::wstring, Layer> componentPolicies;  // by the component the policy was given for
  Layer defaults;
  std::map<std::wstring, std::wstring> registered;  // "component/feature" -> description
  std::map<std::wstring, std::wstring> status;      // "component/feature" -> "level;state;message"
  std::map<std::wstring, int> refreshResults;       // "component/feature" -> result
  std::vector<hvda::platform::wendrake::QuarnetCall> quarnetCalls;
  int quarnetFailure = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: wrappers may be released at exit
  return *s;
}

std::wstring wide(const char* text) { return text != nullptr ? hvda::platform::fromUtf8(text) : std::wstring(); }
std::wstring wide(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

bool known(State& s, BIS_INSTANCE instance) { return instance != nullptr && s.instances.count(instance) != 0; }

std::wstring attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::wstring text = hvda::platform::fromUtf8(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

bool isElement(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

void collect(xmlNode* node, const std::wstring& defaultComponent, Layer& layer, const std::wstring* onlyFeature) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (isElement(node, "Feature")) {
      std::wstring component = attribute(node, "Component");
      if (component.empty()) component = defaultComponent;
      const std::wstring name = attribute(node, "Name");
      if (name.empty() || (onlyFeature != nullptr && name != *onlyFeature)) continue;
      FeatureEntry& entry = layer[component][name];
      const std::wstring enabled = attribute(node, "Enabled");
      if (!enabled.empty()) entry.enabled = enabled == L"true" || enabled == L"1";
      for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (!isElement(child, "Parameter")) continue;
        const std::wstring parameter = attribute(child, "Name");
        if (parameter.empty()) continue;
        xmlChar* content = xmlNodeGetContent(child);
        entry.parameters[parameter] =
            content != nullptr ? hvda::platform::fromUtf8(reinterpret_cast<const char*>(content)) : L"";
        if (content != nullptr) xmlFree(content);
      }
    } else {
      collect(node->children, defaultComponent, layer, onlyFeature);
    }
  }
}

// Called without the lock held: the logger may call back into the library.
void report(BIS_LOG_FUNC logger, int severity, const char* function, const char* format, const char* detail) {
  if (logger != nullptr) logger(severity, "Wendrake", __FILE__, function, __LINE__, format, detail);
}

int parsePolicy(const std::wstring& policy, const std::wstring& defaultComponent, Layer& layer,
                const std::wstring* onlyFeature, const char* function) {
  const std::string text = hvda::platform::toUtf8(policy);
  xmlDoc* document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) {
    BIS_LOG_FUNC logger;
    {
      std::lock_guard<std::mutex> guard(state().lock);
      logger = state().logger;
    }
    report(logger, BIS_LOG_ERROR, function, "Policy is not XML: %s", text.substr(0, 64).c_str());
    return BIS_E_POLICY;
  }
  collect(xmlDocGetRootElement(document), defaultComponent, layer, onlyFeature);
  xmlFreeDoc(document);
  return BIS_OK;
}

void merge(Layer& into, const Layer& from) {
  for (const auto& [component, features] : from)
    for (const auto& [name, entry] : features) {
      FeatureEntry& target = into[component][name];
      if (entry.enabled) target.enabled = entry.enabled;
      for (const auto& [key, value] : entry.parameters) target.parameters[key] = value;
    }
}

// The layers from the highest down.
std::vector<const Layer*> layers(State& s) {
  std::vector<const Layer*> all{&s.quarnet, &s.featurePolicies};
  for (const auto& [component, layer] : s.componentPolicies) all.push_back(&layer);
  all.push_back(&s.defaults);
  return all;
}

const FeatureEntry* entryOf(const Layer& layer, const std::wstring& component, const std::wstring& feature) {
  auto c = layer.find(component);
  if (c == layer.end()) return nullptr;
  auto f = c->second.find(feature);
  return f == c->second.end() ? nullptr : &f->second;
}

bool enabled(State& s, const std::wstring& component, const std::wstring& feature) {
  for (const Layer* layer : layers(s))
    if (const FeatureEntry* e = entryOf(*layer, component, feature); e != nullptr && e->enabled) return *e->enabled;
  return false;
}

std::map<std::wstring, std::wstring> parameters(State& s, const std::wstring& component, const std::wstring& feature) {
  std::map<std::wstring, std::wstring> result;
  auto all = layers(s);
  for (auto layer = all.rbegin(); layer != all.rend(); ++layer)
    if (const FeatureEntry* e = entryOf(**layer, component, feature); e != nullptr)
      for (const auto& [key, value] : e->parameters) result[key] = value;
  return result;
}

std::optional<std::wstring> parameter(State& s, const std::wstring& component, const std::wstring& feature,
                                      const std::wstring& name) {
  auto all = parameters(s, component, feature);
  auto found = all.find(name);
  if (found == all.end()) return std::nullopt;
  return found->second;
}

std::wstring allParameters(State& s, const std::wstring& component, const std::wstring& feature) {
  std::wstring text;
  for (const auto& [key, value] : parameters(s, component, feature)) text += key + L"=" + value + L"\n";
  return text;
}

std::wstring stateText(State& s, const std::wstring& component, const std::wstring& feature) {
  return enabled(s, component, feature) ? L"Enabled" : L"Disabled";
}

// Text lengths and copies in the caller's character width.
int lengthOf(const std::wstring& text, char) { return static_cast<int>(hvda::platform::toUtf8(text).size()); }
int lengthOf(const std::wstring& text, wchar_t) { return static_cast<int>(text.size()); }
int copyOut(const std::wstring& text, char* buffer, int size) {
  const std::string narrow = hvda::platform::toUtf8(text);
  if (buffer == nullptr || size <= 0 || static_cast<size_t>(size) <= narrow.size()) return BIS_E_BUFFER;
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  return BIS_OK;
}
int copyOut(const std::wstring& text, wchar_t* buffer, int size) {
  if (buffer == nullptr || size <= 0 || static_cast<size_t>(size) <= text.size()) return BIS_E_BUFFER;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return BIS_OK;
}

std::wstring key(const std::wstring& component, const std::wstring& feature) { return component + L"/" + feature; }

template <typename C>
int registerFeature(BIS_INSTANCE instance, const C* component, const C* feature, const C* description) {
  if (component == nullptr || feature == nullptr) return BIS_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(state().lock);
  if (!known(state(), instance)) return BIS_E_INSTANCE;
  state().registered[key(wide(component), wide(feature))] = wide(description);
  return BIS_OK;
}

template <typename C>
int isEnabled(BIS_INSTANCE instance, const C* component, const C* feature) {
  if (component == nullptr || feature == nullptr) return 0;
  std::lock_guard<std::mutex> guard(state().lock);
  return known(state(), instance) && enabled(state(), wide(component), wide(feature)) ? 1 : 0;
}

template <typename C>
int update(BIS_INSTANCE instance, const C* component, const C* feature) {
  if (component == nullptr || feature == nullptr) return BIS_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(state().lock);
  if (!known(state(), instance)) return BIS_E_INSTANCE;
  auto result = state().refreshResults.find(key(wide(component), wide(feature)));
  return result != state().refreshResults.end() ? result->second : BIS_OK;
}

// A text of the feature: its length (0 when absent or on a bad call) or its copy.
template <typename C, typename Text>
int textLength(BIS_INSTANCE instance, const C* component, const C* feature, Text text) {
  if (component == nullptr || feature == nullptr) return 0;
  std::lock_guard<std::mutex> guard(state().lock);
  if (!known(state(), instance)) return 0;
  std::optional<std::wstring> value = text(state(), wide(component), wide(feature));
  return value ? lengthOf(*value, C{}) : 0;
}
template <typename C, typename Text>
int textValue(BIS_INSTANCE instance, const C* component, const C* feature, C* buffer, int size, Text text) {
  if (component == nullptr || feature == nullptr) return BIS_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(state().lock);
  if (!known(state(), instance)) return BIS_E_INSTANCE;
  std::optional<std::wstring> value = text(state(), wide(component), wide(feature));
  if (!value) return BIS_E_NOT_FOUND;
  return copyOut(*value, buffer, size);
}

auto stateOf = [](State& s, const std::wstring& c, const std::wstring& f) -> std::optional<std::wstring> {
  return stateText(s, c, f);
};
auto paramsOf = [](State& s, const std::wstring& c, const std::wstring& f) -> std::optional<std::wstring> {
  std::wstring text = allParameters(s, c, f);
  if (text.empty()) return std::nullopt;
  return text;
};
auto statusOf = [](State& s, const std::wstring& c, const std::wstring& f) -> std::optional<std::wstring> {
  auto found = s.status.find(key(c, f));
  if (found == s.status.end()) return std::nullopt;
  return found->second;
};
auto parameterOf(const std::wstring& name) {
  return [name](State& s, const std::wstring& c, const std::wstring& f) { return parameter(s, c, f, name); };
}

enum class Target { Component, Feature, Quarnet, Default };

template <typename C>
int setPolicy(BIS_INSTANCE instance, Target target, const C* component, const C* feature, const C* policy,
              const C* mode, const char* function) {
  if (policy == nullptr) return BIS_E_ARGUMENT;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    if (!known(state(), instance)) return BIS_E_INSTANCE;
    if (target == Target::Quarnet) {
      state().quarnetCalls.push_back({hvda::platform::toUtf8(wide(policy)), hvda::platform::toUtf8(wide(mode))});
      if (state().quarnetFailure != 0) return state().quarnetFailure;
    }
  }
  const std::wstring forComponent = component != nullptr ? wide(component) : std::wstring(L"DA");
  const std::wstring onlyFeature = wide(feature);
  Layer parsed;
  int result = parsePolicy(wide(policy), forComponent, parsed, target == Target::Feature ? &onlyFeature : nullptr,
                           function);
  if (result != BIS_OK) return result;
  std::lock_guard<std::mutex> guard(state().lock);
  State& s = state();
  switch (target) {
    case Target::Component:
      s.componentPolicies[forComponent] = std::move(parsed);
      break;
    case Target::Feature:
      s.featurePolicies[forComponent].erase(onlyFeature);
      merge(s.featurePolicies, parsed);
      break;
    case Target::Quarnet: {
      const std::wstring m = wide(mode);
      if (m == L"clean") {
        s.quarnet = std::move(parsed);
      } else if (m == L"append") {
        merge(s.quarnet, parsed);
      } else {
        return BIS_E_ARGUMENT;
      }
      break;
    }
    case Target::Default:
      s.defaults = std::move(parsed);
      break;
  }
  return BIS_OK;
}

template <typename C>
int setStatus(BIS_INSTANCE instance, const C* component, const C* feature, int level, const C* stateText,
              const C* message) {
  if (component == nullptr || feature == nullptr) return BIS_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(state().lock);
  if (!known(state(), instance)) return BIS_E_INSTANCE;
  state().status[key(wide(component), wide(feature))] =
      std::to_wstring(level) + L";" + wide(stateText) + L";" + wide(message);
  return BIS_OK;
}

template <typename C>
int addEvent(const C* component, const C* feature, int level, const C* name, const C* text) {
  if (component == nullptr || feature == nullptr) return BIS_E_ARGUMENT;
  BIS_EVENT_FUNC callback;
  void* context;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    callback = state().eventCallback;
    context = state().eventContext;
  }
  if (callback == nullptr) return BIS_E_NOT_FOUND;
  const std::wstring c = wide(component), f = wide(feature), n = wide(name), t = wide(text);
  callback(context, c.c_str(), f.c_str(), level, n.c_str(), t.c_str());
  return BIS_OK;
}

}  // namespace

extern "C" {

const char* bisGetAPIVersion() {
  std::lock_guard<std::mutex> guard(state().lock);
  // Kept per text ever set, so the pointer stays valid for the process.
  static std::set<std::string>* texts = new std::set<std::string>;
  return texts->insert(state().version).first->c_str();
}

int bisSetLogger(BIS_LOG_FUNC logger) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().logger = logger;
  return BIS_OK;
}

int bisSetLogEvent(void* context, BIS_EVENT_FUNC callback) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().eventContext = context;
  state().eventCallback = callback;
  return BIS_OK;
}

BIS_INSTANCE bisGetInstance() {
  std::lock_guard<std::mutex> guard(state().lock);
  auto* instance = reinterpret_cast<BIS_INSTANCE>(state().nextInstance);
  state().nextInstance += 0x10;
  state().instances.insert(instance);
  return instance;
}

void bisReleaseInstance(BIS_INSTANCE instance) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().instances.erase(instance);
}

int bisSetProvider(BIS_INSTANCE instance, void*) {
  std::lock_guard<std::mutex> guard(state().lock);
  return known(state(), instance) ? BIS_OK : BIS_E_INSTANCE;
}

int bisRegisterFeature_v2(BIS_INSTANCE i, const char* c, const char* f, const char* d, int) {
  return registerFeature(i, c, f, d);
}
int bisRegisterFeatureW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, const wchar_t* d, int) {
  return registerFeature(i, c, f, d);
}
int bisIsFeatureEnabled_v2(BIS_INSTANCE i, const char* c, const char* f) { return isEnabled(i, c, f); }
int bisIsFeatureEnabledW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f) { return isEnabled(i, c, f); }
int bisGetFeatureStateLength_v2(BIS_INSTANCE i, const char* c, const char* f) { return textLength(i, c, f, stateOf); }
int bisGetFeatureState_v2(BIS_INSTANCE i, const char* c, const char* f, char* b, int n) {
  return textValue(i, c, f, b, n, stateOf);
}
int bisGetFeatureStateLengthW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f) {
  return textLength(i, c, f, stateOf);
}
int bisGetFeatureStateW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, wchar_t* b, int n) {
  return textValue(i, c, f, b, n, stateOf);
}
int bisUpdateFeatureParameters_v2(BIS_INSTANCE i, const char* c, const char* f) { return update(i, c, f); }
int bisUpdateFeatureParametersW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f) { return update(i, c, f); }

int bisSetAllFeaturesPolicy_v2(BIS_INSTANCE i, const char* c, const char* p) {
  return setPolicy<char>(i, Target::Component, c, nullptr, p, nullptr, "bisSetAllFeaturesPolicy_v2");
}
int bisSetAllFeaturesPolicyW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* p) {
  return setPolicy<wchar_t>(i, Target::Component, c, nullptr, p, nullptr, "bisSetAllFeaturesPolicyW_v2");
}
int bisSetFeaturePolicy_v2(BIS_INSTANCE i, const char* c, const char* f, const char* p) {
  if (f == nullptr) return BIS_E_ARGUMENT;
  return setPolicy<char>(i, Target::Feature, c, f, p, nullptr, "bisSetFeaturePolicy_v2");
}
int bisSetFeaturePolicyW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, const wchar_t* p) {
  if (f == nullptr) return BIS_E_ARGUMENT;
  return setPolicy<wchar_t>(i, Target::Feature, c, f, p, nullptr, "bisSetFeaturePolicyW_v2");
}
int bisSetQuarnetPolicy_v2(BIS_INSTANCE i, const char* p, const char* m) {
  return setPolicy<char>(i, Target::Quarnet, nullptr, nullptr, p, m, "bisSetQuarnetPolicy_v2");
}
int bisSetQuarnetPolicyW_v2(BIS_INSTANCE i, const wchar_t* p, const wchar_t* m) {
  return setPolicy<wchar_t>(i, Target::Quarnet, nullptr, nullptr, p, m, "bisSetQuarnetPolicyW_v2");
}
int bisSetDefaultPolicy_v2(BIS_INSTANCE i, const char* p) {
  return setPolicy<char>(i, Target::Default, nullptr, nullptr, p, nullptr, "bisSetDefaultPolicy_v2");
}
int bisSetDefaultPolicyW_v2(BIS_INSTANCE i, const wchar_t* p) {
  return setPolicy<wchar_t>(i, Target::Default, nullptr, nullptr, p, nullptr, "bisSetDefaultPolicyW_v2");
}

int bisGetFeatureParamsLength_v2(BIS_INSTANCE i, const char* c, const char* f) {
  return textLength(i, c, f, paramsOf);
}
int bisGetFeatureParamsValue_v2(BIS_INSTANCE i, const char* c, const char* f, char* b, int n) {
  return textValue(i, c, f, b, n, paramsOf);
}
int bisGetFeatureParamsLengthW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f) {
  return textLength(i, c, f, paramsOf);
}
int bisGetFeatureParamsValueW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, wchar_t* b, int n) {
  return textValue(i, c, f, b, n, paramsOf);
}
int bisGetFeatureParameterLength_v2(BIS_INSTANCE i, const char* c, const char* f, const char* name) {
  if (name == nullptr) return 0;
  return textLength(i, c, f, parameterOf(wide(name)));
}
int bisGetFeatureParameterValue_v2(BIS_INSTANCE i, const char* c, const char* f, const char* name, char* b, int n) {
  if (name == nullptr) return BIS_E_ARGUMENT;
  return textValue(i, c, f, b, n, parameterOf(wide(name)));
}
int bisGetFeatureParameterLengthW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, const wchar_t* name) {
  if (name == nullptr) return 0;
  return textLength(i, c, f, parameterOf(name));
}
int bisGetFeatureParameterValueW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, const wchar_t* name,
                                    wchar_t* b, int n) {
  if (name == nullptr) return BIS_E_ARGUMENT;
  return textValue(i, c, f, b, n, parameterOf(name));
}

int bisSetFeatureStatus_v2(BIS_INSTANCE i, const char* c, const char* f, int level, const char* s, const char* m) {
  return setStatus(i, c, f, level, s, m);
}
int bisSetFeatureStatusW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, int level, const wchar_t* s,
                            const wchar_t* m) {
  return setStatus(i, c, f, level, s, m);
}
int bisGetFeatureStatusLength_v2(BIS_INSTANCE i, const char* c, const char* f) {
  return textLength(i, c, f, statusOf);
}
int bisGetFeatureStatus_v2(BIS_INSTANCE i, const char* c, const char* f, char* b, int n) {
  return textValue(i, c, f, b, n, statusOf);
}
int bisGetFeatureStatusLengthW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f) {
  return textLength(i, c, f, statusOf);
}
int bisGetFeatureStatusW_v2(BIS_INSTANCE i, const wchar_t* c, const wchar_t* f, wchar_t* b, int n) {
  return textValue(i, c, f, b, n, statusOf);
}

int bisAddFeatureEvent(const char* c, const char* f, int level, const char* n, const char* t) {
  return addEvent(c, f, level, n, t);
}
int bisAddFeatureEventW(const wchar_t* c, const wchar_t* f, int level, const wchar_t* n, const wchar_t* t) {
  return addEvent(c, f, level, n, t);
}

}  // extern "C"

namespace hvda::platform::wendrake {

void reset() {
  std::lock_guard<std::mutex> guard(state().lock);
  State& s = state();
  s.version = BIS_API_VERSION;
  s.logger = nullptr;
  s.eventCallback = nullptr;
  s.eventContext = nullptr;
  s.quarnet.clear();
  s.featurePolicies.clear();
  s.componentPolicies.clear();
  s.defaults.clear();
  s.registered.clear();
  s.status.clear();
  s.refreshResults.clear();
  s.quarnetCalls.clear();
  s.quarnetFailure = 0;
}

void setApiVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().version = version;
}

void setFeature(const std::wstring& component, const std::wstring& feature, bool on,
                const std::map<std::wstring, std::wstring>& values) {
  std::lock_guard<std::mutex> guard(state().lock);
  FeatureEntry& entry = state().defaults[component][feature];
  entry.enabled = on;
  entry.parameters = values;
}

void setRefreshResult(const std::wstring& component, const std::wstring& feature, int result) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().refreshResults[key(component, feature)] = result;
}

int liveInstances() {
  std::lock_guard<std::mutex> guard(state().lock);
  return static_cast<int>(state().instances.size());
}

std::vector<std::wstring> registeredFeatures() {
  std::lock_guard<std::mutex> guard(state().lock);
  std::vector<std::wstring> names;
  for (const auto& [name, description] : state().registered) names.push_back(name + L"=" + description);
  return names;
}

std::vector<QuarnetCall> quarnetCalls() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().quarnetCalls;
}

void failQuarnetPolicy(int result) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().quarnetFailure = result;
}

}  // namespace hvda::platform::wendrake

#define BIS_EXPORT(name) {#name, HVDA_EXPORT(name)}
static const hvda::platform::StandInRegistration kWendrake(
    L"Wendrake.dll",
    {BIS_EXPORT(bisSetLogger),
     BIS_EXPORT(bisSetLogEvent),
     BIS_EXPORT(bisGetInstance),
     BIS_EXPORT(bisReleaseInstance),
     BIS_EXPORT(bisRegisterFeature_v2),
     BIS_EXPORT(bisRegisterFeatureW_v2),
     BIS_EXPORT(bisIsFeatureEnabled_v2),
     BIS_EXPORT(bisIsFeatureEnabledW_v2),
     BIS_EXPORT(bisGetFeatureState_v2),
     BIS_EXPORT(bisGetFeatureStateW_v2),
     BIS_EXPORT(bisGetFeatureStateLength_v2),
     BIS_EXPORT(bisGetFeatureStateLengthW_v2),
     BIS_EXPORT(bisUpdateFeatureParameters_v2),
     BIS_EXPORT(bisUpdateFeatureParametersW_v2),
     BIS_EXPORT(bisSetAllFeaturesPolicy_v2),
     BIS_EXPORT(bisSetAllFeaturesPolicyW_v2),
     BIS_EXPORT(bisSetFeaturePolicy_v2),
     BIS_EXPORT(bisSetFeaturePolicyW_v2),
     BIS_EXPORT(bisGetFeatureParamsLength_v2),
     BIS_EXPORT(bisGetFeatureParamsValue_v2),
     BIS_EXPORT(bisGetFeatureParamsLengthW_v2),
     BIS_EXPORT(bisGetFeatureParamsValueW_v2),
     BIS_EXPORT(bisGetFeatureParameterLength_v2),
     BIS_EXPORT(bisGetFeatureParameterValue_v2),
     BIS_EXPORT(bisGetFeatureParameterLengthW_v2),
     BIS_EXPORT(bisGetFeatureParameterValueW_v2),
     BIS_EXPORT(bisSetFeatureStatus_v2),
     BIS_EXPORT(bisSetFeatureStatusW_v2),
     BIS_EXPORT(bisGetFeatureStatus_v2),
     BIS_EXPORT(bisGetFeatureStatusLength_v2),
     BIS_EXPORT(bisGetFeatureStatusW_v2),
     BIS_EXPORT(bisGetFeatureStatusLengthW_v2),
     BIS_EXPORT(bisAddFeatureEventW),
     BIS_EXPORT(bisAddFeatureEvent),
     BIS_EXPORT(bisSetQuarnetPolicy_v2),
     BIS_EXPORT(bisSetQuarnetPolicyW_v2),
     BIS_EXPORT(bisGetAPIVersion),
     BIS_EXPORT(bisSetDefaultPolicy_v2),
     BIS_EXPORT(bisSetDefaultPolicyW_v2),
     BIS_EXPORT(bisSetProvider)});
