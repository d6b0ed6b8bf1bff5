#pragma once
// The agent-wide numeric result codes, one name each. Every directory uses
// these instead of spelling the numbers; subsystems with codes of their own
// (client authentication 80001-80013, the transport's 81002-81022, the
// download manager 0-15, QMDOC's negative codes) keep them beside their code.

namespace da_result {

constexpr int kSuccess = 0;
constexpr int kGeneralFailure = 70001;
constexpr int kInitConfigMissing = 70002;
constexpr int kInitConfigInvalid = 70003;
constexpr int kModuleBroughtUp = 70007;
constexpr int kModuleTakenDown = 70008;
constexpr int kModuleInstallRolledBack = 70010;
constexpr int kNoStoredConfig = 70011;
constexpr int kHeartbeatAsksSync = 70014;
constexpr int kSyncNewPolicies = 70015;
constexpr int kSyncNothingNew = 70016;
constexpr int kServerHoldsOlderAssignment = 70017;
constexpr int kServerUnreachable = 70019;
constexpr int kCurrentServerRemoved = 70020;
constexpr int kNotImplementedByModule = 70021;
constexpr int kHttpClientError = 70023;
constexpr int kHttpRedirection = 70024;
constexpr int kKeldraDown = 70025;
constexpr int kHttpServerError = 70027;
constexpr int kLogSchemaNotOnServer = 70028;

}  // namespace da_result
