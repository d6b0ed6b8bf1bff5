// The maker's feature-module infrastructure library (Wendrake.dll): feature
// switches with their parameters, states and status reports, the policies they
// come from, and feature events. Reached by name through GetProcAddress.
//
// Policies are XML texts; every element named "Feature" in them describes one
// feature of a component:
//     <Feature Component="DA" Name="FeaturesDCThread" Enabled="true">
//       <Parameter Name="Timeout">5</Parameter>
//     </Feature>
// (Component defaults to the component the policy was given for, or "DA").
// Four layers, the higher one winning per switch and per parameter: the
// Quarnet policy, the feature policies, the component policies and the default
// policy. A feature that no layer enables is disabled.
//
// Results: 0 success, BIS_E_* otherwise; length queries give the number of
// characters without the terminating zero (0: absent). Narrow texts are UTF-8.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base.h"

#define BIS_API_VERSION "2.0.0.0"

#define BIS_OK 0
#define BIS_E_ARGUMENT (-1)
#define BIS_E_INSTANCE (-2)
#define BIS_E_POLICY (-3)
#define BIS_E_BUFFER (-4)
#define BIS_E_NOT_FOUND (-5)

// Severities of the log callback.
#define BIS_LOG_TRACE 5000
#define BIS_LOG_DEBUG 10000
#define BIS_LOG_INFO 20000
#define BIS_LOG_WARNING 30000
#define BIS_LOG_ERROR 40000

typedef void* BIS_INSTANCE;
typedef void (*BIS_LOG_FUNC)(int severity, const char* module, const char* file, const char* function, int line,
                             const char* format, ...);
// A feature event (component, feature, level, name, text), with the context given at registration.
typedef void (*BIS_EVENT_FUNC)(void* context, const wchar_t* component, const wchar_t* feature, int level,
                               const wchar_t* name, const wchar_t* text);

extern "C" {
const char* bisGetAPIVersion();
int bisSetLogger(BIS_LOG_FUNC logger);
int bisSetLogEvent(void* context, BIS_EVENT_FUNC callback);
BIS_INSTANCE bisGetInstance();
void bisReleaseInstance(BIS_INSTANCE instance);
int bisSetProvider(BIS_INSTANCE instance, void* provider);

int bisRegisterFeature_v2(BIS_INSTANCE instance, const char* component, const char* feature, const char* description,
                          int flags);
int bisRegisterFeatureW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature,
                           const wchar_t* description, int flags);
// Non-zero when enabled.
int bisIsFeatureEnabled_v2(BIS_INSTANCE instance, const char* component, const char* feature);
int bisIsFeatureEnabledW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature);
// The state text: "Enabled" or "Disabled".
int bisGetFeatureStateLength_v2(BIS_INSTANCE instance, const char* component, const char* feature);
int bisGetFeatureState_v2(BIS_INSTANCE instance, const char* component, const char* feature, char* buffer, int size);
int bisGetFeatureStateLengthW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature);
int bisGetFeatureStateW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature, wchar_t* buffer,
                           int size);
// Parameters are read from the policies as they stand; the refresh only
// checks its arguments.
int bisUpdateFeatureParameters_v2(BIS_INSTANCE instance, const char* component, const char* feature);
int bisUpdateFeatureParametersW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature);

int bisSetAllFeaturesPolicy_v2(BIS_INSTANCE instance, const char* component, const char* policy);
int bisSetAllFeaturesPolicyW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* policy);
int bisSetFeaturePolicy_v2(BIS_INSTANCE instance, const char* component, const char* feature, const char* policy);
int bisSetFeaturePolicyW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature,
                            const wchar_t* policy);
// mode "clean" replaces the Quarnet policy, "append" adds to it.
int bisSetQuarnetPolicy_v2(BIS_INSTANCE instance, const char* policy, const char* mode);
int bisSetQuarnetPolicyW_v2(BIS_INSTANCE instance, const wchar_t* policy, const wchar_t* mode);
int bisSetDefaultPolicy_v2(BIS_INSTANCE instance, const char* policy);
int bisSetDefaultPolicyW_v2(BIS_INSTANCE instance, const wchar_t* policy);

// All parameters of a feature as "name=value" lines.
int bisGetFeatureParamsLength_v2(BIS_INSTANCE instance, const char* component, const char* feature);
int bisGetFeatureParamsValue_v2(BIS_INSTANCE instance, const char* component, const char* feature, char* buffer,
                                int size);
int bisGetFeatureParamsLengthW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature);
int bisGetFeatureParamsValueW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature,
                                 wchar_t* buffer, int size);
int bisGetFeatureParameterLength_v2(BIS_INSTANCE instance, const char* component, const char* feature,
                                    const char* name);
int bisGetFeatureParameterValue_v2(BIS_INSTANCE instance, const char* component, const char* feature,
                                   const char* name, char* buffer, int size);
int bisGetFeatureParameterLengthW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature,
                                     const wchar_t* name);
int bisGetFeatureParameterValueW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature,
                                    const wchar_t* name, wchar_t* buffer, int size);

// The status a feature reports about itself: level, state text and message;
// read back as "level;state;message".
int bisSetFeatureStatus_v2(BIS_INSTANCE instance, const char* component, const char* feature, int level,
                           const char* state, const char* message);
int bisSetFeatureStatusW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature, int level,
                            const wchar_t* state, const wchar_t* message);
int bisGetFeatureStatusLength_v2(BIS_INSTANCE instance, const char* component, const char* feature);
int bisGetFeatureStatus_v2(BIS_INSTANCE instance, const char* component, const char* feature, char* buffer, int size);
int bisGetFeatureStatusLengthW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature);
int bisGetFeatureStatusW_v2(BIS_INSTANCE instance, const wchar_t* component, const wchar_t* feature, wchar_t* buffer,
                            int size);

// Hands the event to the registered event callback.
int bisAddFeatureEvent(const char* component, const char* feature, int level, const char* name, const char* text);
int bisAddFeatureEventW(const wchar_t* component, const wchar_t* feature, int level, const wchar_t* name,
                        const wchar_t* text);
}

// Controls for tests.
namespace hvda::platform::wendrake {

struct QuarnetCall {
  std::string policy;
  std::string mode;
};

// Forgets every policy, registration, status, callback and recorded call; the
// version text becomes "2.0.0.0" again.
void reset();
void setApiVersion(const std::string& version);
// A feature of the default layer, replacing what that layer held for it.
void setFeature(const std::wstring& component, const std::wstring& feature, bool enabled,
                const std::map<std::wstring, std::wstring>& parameters = {});
// What the refresh of a feature's parameters answers (0: success).
void setRefreshResult(const std::wstring& component, const std::wstring& feature, int result);
// Instances handed out and not yet released.
int liveInstances();
// Registered features as "component/feature=description".
std::vector<std::wstring> registeredFeatures();
std::vector<QuarnetCall> quarnetCalls();
// A result the next SetQuarnetPolicy calls give instead of taking the policy (0: none).
void failQuarnetPolicy(int result);

}  // namespace hvda::platform::wendrake
