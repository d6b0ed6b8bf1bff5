// The agent object: one per process. It owns the configuration, the shared
// state the tray reads, the tray channel, the events and timers of the main
// loop and the thread that runs it; the handlers of the main loop are its
// members and work on its fields.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <vector>

#include "agent/config/da_config.h"
#include "common/blob.h"
#include "common/guid.h"
#include "common/psw_string.h"
#include "common/serialized_message.h"
#include "common/active_handler.h"
#include "comm/protocol/uninstall_token.h"
#include "common/vdi_manager.h"
#include "modules/policy_handler.h"
#include "platform/win32.h"

class CDAProxy;
class CDAProtocol;
class CDAProtocolServices;
class IPolicyHandler;
class CDSM;
class ConnectedStandByEventSubscriptions;
class ShutdownEventSubscriptions;
class CTrayProxy;
class CTellimo;
class Telemetry;
class FeatureTelemetryDAOImpl;
class ZorqAdaptor;
class CDeplModule;
class CXMLNode;
class CDeplPolicy;
class CDeplState;
struct FeaturesDCEntry;
namespace hvda {
class HealthTelemetryWatcher;
}
namespace Wendrake {
class FeatureApiWrapper;
}

// Agent registry values.
inline constexpr const wchar_t* kServiceRegistryKey = L"SYSTEM\\CurrentControlSet\\services\\HVDA";

bool StopKld();

// The local address the agent used towards its server: IPv4 or IPv6 (family 0 when unknown).
struct CSourceAddress {
  int family = 0;
  BYTE bytes[16] = {};
};
// A DWORD of HKEY_LOCAL_MACHINE; false when missing or of another type.
bool readLocalMachineDword(const wchar_t* path, const wchar_t* name, DWORD& value);
bool createDaFolders();
std::wstring getMSILogFolderPath();
// Whether the disk-encryption product is being removed: 0 or 70001.
int isFDEUninstalling(bool& flag, DWORD& state, bool logging);
// At the main thread's start: restarts the computer a minute later when a
// crash interrupted an upgrade that needs the restart. The orderly stop of the
// main loop marks the run as ended cleanly.
void checkIfCrashDuringUpgrade();
void markOrderlyStop();

class CDA : public CDAConfigObserver, public IPolicyHandler {
 public:
  // Indexes of the fixed wait handles of the main loop; module poll events
  // follow them, then the module sync events.
  enum WaitIndex : DWORD {
    kShutdown = 0,
    kSyncCheck,
    kLocalPoll,
    kRemoteCall,
    kUpdateNow,
    kIpRouteChange,
    kSentOperationsUpdate,
    kNewCaCert,
    kExplicitProximity,
    kRefreshNtlocal,
    kNewPackage,
    kSchemaExists,
    kProviderConfigChange,
    kFixedHandles  // 13
  };

  CDA();
  ~CDA() override;

  CDA(const CDA&) = delete;
  CDA& operator=(const CDA&) = delete;

  // 0, 70011 (no stored configuration: the agent runs without one) or 70001.
  int init();
  // Starts the main thread; 0. A thread that cannot be created leaves the
  // main-thread handle null.
  int start(bool noConfig);
  // Sets the stop flag, stops the tray channel, signals the shutdown event and
  // waits (bounded) for the main thread to end.
  void stop();
  // True while the main thread's stop flag is not set.
  bool running() const;
  // The main thread; null until start created it.
  HANDLE getMainThreadHandle() const;

  // Suspend flags, index 0 power and 1 connected standby; both return 1.
  int setSuspended(int reason);
  int setResumed(int reason);
  ULONGLONG getLastResumeTime() const { return m_lastResumeTime.load(); }
  LONG getSuspendFlag(int reason) const { return m_suspended[reason].load(); }

  // The dialog threads of software deployment and their close events; the
  // service closes them when the agent has ended.
  HANDLE& installDialogThread() { return m_installDialogThread; }
  HANDLE installDialogCloseEvent() const { return m_installDialogCloseEvent; }
  HANDLE& rebootDialogThread() { return m_rebootDialogThread; }
  HANDLE rebootDialogCloseEvent() const { return m_rebootDialogCloseEvent; }
  void setRebootDialogShown(bool shown) { m_rebootDialogShown = shown; }

  // Applies an initial configuration file before any agent object exists (agent
  // null) or to the running agent's configuration: 0, 70001, 70002 (missing) or
  // 70003 (invalid).
  static int saveConfigDatConfiguration(const char* path, VdiManager::CVdiManager* vdiManager, CDA* agent);
  CDAConfig* getDAConfig() { return &m_config; }
  CDAProxy* getDAProxy() { return m_proxy.get(); }
  CTrayProxy* getTrayProxy() { return m_trayProxy.get(); }

  // Stops the agent's own service from a thread of its own (after an update).
  void exitAfterUpdate();
  void setUrgentRestartFlag(DWORD value);

  // Registry readers: seconds, seconds, minutes.
  static DWORD readSystemStartUpGracePeriodFromReg();
  static DWORD readSystemClientUIDownReportGracePeriodFromReg();
  static DWORD readMachineSidRecalculationIntervalFromReg();
  // A DWORD under the agent's key; false (and `value` untouched) when missing or not a DWORD.
  static bool readDARegister(const wchar_t* name, DWORD& value);
  bool setActiveCacertIdReg();
  int connectToInitServer();

  // Event signals: whether the event was signalled.
  bool setUpdateNowEvent();
  bool SetNewCaCertEvent();
  bool SetCalculateProximityEvent();
  bool SignalSendOpUpdateToServer();
  bool notifyTray();
  void setShowUpgradeNow(bool show);
  bool getShowUpgradeNow() const { return m_showUpgradeNow.load(); }

  // Readers and setters of the small shared fields.
  bool isActiveHVAvailable() const { return m_activeHVAvailable.load(); }
  std::wstring getCurrentHVName();
  INT64 getEpClientStartTime() const { return m_clientStartTime.load(); }
  DWORD getRestrictedStatus() const { return m_restrictedStatus.load(); }
  void setRestrictedStatus(DWORD status) { m_restrictedStatus.store(status); }
  std::wstring getLastUsedUserId() const;
  std::wstring getLastUsedExtUserId() const;
  void setLastUsedUserIds(const std::wstring& userId, const std::wstring& extUserId);
  INT64 getDeploymentScheduleTime() const { return m_deploymentScheduleTime.load(); }
  INT64 getDeploymentLatestTime() const { return m_deploymentLatestTime.load(); }
  DWORD getRunningTorvelsMask();
  DWORD getUpdatingTorvelsMask();
  bool isInstallationRunning();
  void setNtlocalSyncSent() { m_ntlocalSyncSent = true; }
  void setNtlocalPoliciesRefreshed() { m_ntlocalPoliciesRefreshed = true; }
  static const wchar_t* nullToText(const wchar_t* text) { return text != nullptr ? text : L"NULL"; }
  bool UserLoggedOn();
  int sendPushOpsUpdates();
  int upgradeNowButtonPressed();

  // The current server changed.
  void CurrentHVChanged(CDAConfig* config, const wchar_t* host) override;

  // Connection state and server exchanges.
  void setActiveHVAvailability(bool available);
  void informDSMs_ClientConnectionState(int state);
  int getConnectionState() const { return m_connectionState.load(); }
  int downloadServerCertificate(const std::wstring& server, std::string& certificate);
  int setServerCertificate(const std::string& certificate);
  int connectToNewServer(const std::wstring& server);
  int downloadServerList(const std::wstring& server);
  int setServerList(const CBlob& list);
  int registerEndpoint();
  // A TLS request failed on the server's certificate (told through the
  // transport's observer list).
  void updateSslErrorOccured(int requestType);
  // The protocol driver of the server exchanges.
  CDAProtocol* getProtocol() { return m_protocol; }
  // The agent's own policy holder in the synchronisation (not owned; null: none).
  void setAgentPolicyHandler(IPolicyHandler* handler);

  // Network changes. `storeConnectSourceAddress` keeps the address in use
  // towards the current server; the connection state calls it whenever it
  // enters a connected state (1, 2 or 3).
  DWORD getSourceIPAddress();
  bool getSourceAddress(CSourceAddress& source);
  void storeConnectSourceAddress();
  CSourceAddress getConnectSourceAddress() const;
  PMIB_IPADDRTABLE getIPAddressTable();
  void printIPTable(PMIB_IPADDRTABLE table);
  void signalProviderConfigChange();

  // Identity checks: the update-register decision at start-up and the
  // computer SID kept in the configuration.
  bool isUpdateRegisterRequired();
  bool isSendUpdateRegisterDueOsReImage();
  DWORD getUpdateRegisterReason() const { return m_updateRegisterReason; }
  void doComputerSidCheck();

  // The logged-on user; always 0. Quiet: no log lines, and only the found,
  // domain-user and identifier outputs.
  int getLoggedInUserData(bool quiet, bool& found, bool& domainUser, std::wstring& userId, std::wstring& name,
                          std::wstring& displayName, std::wstring& principalName, std::wstring& sid,
                          std::wstring* domain = nullptr);
  // "user_SID", or "ntlocal" when nobody is logged on; the user's data are read
  // unless all three are given.
  std::wstring getLoggedInUserUniqueName(const std::wstring* user = nullptr, const std::wstring* sid = nullptr,
                                         const bool* loggedIn = nullptr);
  // 0, 70025 or 70001 (or a module's failure), with the identifier found.
  int getExtUserId(std::wstring& externalId);

  // The channel to Keldra: 0 no such module, 1 Keldra answers, 2 it does not.
  int validateKLD_DSM(const wchar_t* name);
  void setKldCommunicationDown(bool down);
  void resumeKldCommunication();
  bool isKldCommunicationDown() const { return m_kldCommunicationDown.load(); }

  // Running and updating torvels; each "Update" answers whether something changed.
  bool UpdateRunningTorvelsStatus();
  bool updateRunningTorvelsMask(DWORD installed, DWORD& running);
  DWORD getNotRunningTorvelsMask(DWORD installed, DWORD running);
  bool needToLieRunningTorvelsMask();
  bool UpdateUpdatingTorvelsStatus();
  bool updateUpdatingTorvelsMask(DWORD& mask);
  bool UpdateGraceMaskInKld();
  // Software deployment's: an installation has just finished.
  bool isInstallationFinished();
  // The configuration's word that the masks are still lied about after an installation.
  void setMaskLieAfterInstallation(bool lie) { m_maskLieAfterInstallation = lie; }

  // The main loop's wake-up reasons for a wait result, as the loop sets them.
  void setHitEventFlags(DWORD waitResult, DWORD moduleCount);

  // Feature modules the agent installs and removes itself, and the records of
  // the modules registered under the "DSM" key (da_modules.cpp). The module
  // library's signature ("<file>.p7s") goes beside it: without a valid one the
  // library is never loaded.
  int installModule(const CBlob& file, const CBlob* signature, const CGUID& moduleGuid, const CGUID& clsid,
                    const std::wstring& name, CSerializedMessage& error);
  int installModuleRollback(const CGUID& moduleGuid, const std::wstring& folder, const std::wstring& dllPath);
  static int registerCOMServer(const char* dllPath);
  static int unregisterCOMServer(const char* dllPath);
  int uninstallSoftware(const CGUID& moduleGuid, const CBlob& uninstallData, CSerializedMessage& error);
  int removeModule(const CGUID& moduleGuid);
  int removeDSM(const CGUID& moduleGuid, const char* folder, const char* dllPath);
  int checkForInstalledDSMs(bool& changed);
  int checkForUninstalledDSMs(bool& changed);
  bool checkDSMs();
  int resetDSMSyncEvents();
  // Local software management from "SW_mgmt\SW_mgmt_action.xml" (da_local_software.cpp).
  int doLocalSWMgmt();
  // Module polling, payload relay and the module group's calls (da_module_calls.cpp).
  void execOutstandingDSMMgmt();
  int deliverPayloadToDSM(const std::wstring& name, const CBlob& payload, const wchar_t* sender);
  int calcCompliance(bool& changed, bool& compliant);
  int clearNotifications();
  // Restricts or frees the endpoint through the first module that accepts it.
  bool setRestrictedStatus(bool restricted);
  bool setRestricted();
  bool setUnrestricted();

  // Installed products, the installer decision and the deployment state
  // (da_deployment.cpp).
  struct InstallerDecision {
    bool runNeeded = false;
    int packageState = 0;  // 0 not present, 1 present and installed, 2 only present
    bool useCLIPropsDummy = false;
  };
  int getInstalledModulesFromRegistry(std::vector<CDeplModule>& modules, int flags);
  int getInstalledMasterDeplModuleFromRegistry(CDeplModule& master, int flags);
  int isModuleInstalledAccordingToRegistry(const CDeplModule& module, bool& installed);
  int needToRunInstaller(const CDeplModule& module, InstallerDecision& decision);
  void updateDeplStateFromRegistry();
  bool updateDeplStateFromRegistryAddOrUpdate(CDeplState& state);
  bool updateDeplStateFromRegistryRemove(CDeplState& state);
  void updateDeplStateFromDeplPolicy();
  bool updateDeplStateFromDeplPolicyRemove(CDeplState& state, CDeplPolicy& policy);
  bool updateDeplStateFromDeplPolicyAddOrUpdate(CDeplState& state, CDeplPolicy& policy);
  void updateDAConfigTorvelsInfo(bool save);
  void updateDeplState();
  int clearErrorDescriptionInReg(const std::wstring& moduleName);
  DWORD getSyncReason() const { return m_syncReason; }
  // Software deployment's steps that the deployment state calls.
  void writeDeploymentStatusToRegistry(DWORD status, const CDeplModule& module, DWORD error);
  void handleSWMgmtModuleStateInstalling(CDeplModule& module);
  int schedule(CDeplModule& module);
  void handleSWMgmtMasterDepl();
  void resetInstallationDialog();

  // The agent's provider element of the synchronisation request (da_provider.cpp).
  int getDAProviderElement(CPSWString& output, bool allInformation);
  int addDeplModules(CXMLNode* node, const std::vector<CDeplModule>& modules, CDAProxy* proxy);
  int addDeplModuleProps(CXMLNode* props, const CDeplModule& module);

  // Stores one feature event of the feature library in the feature telemetry.
  void logFeatureEvent(const wchar_t* component, const wchar_t* feature, int level, const wchar_t* name,
                       const wchar_t* text);

  // The agent's own policy types (da_policy.cpp).
  int getSupportedPolicies(std::wstring& text) override;
  int getKnownPolicies(const std::wstring& user, std::wstring& text) override;
  int policyEnforcements(const std::wstring& user, const std::wstring& versions) override;
  int policyDelivery(const std::wstring& user, const std::wstring& file, const BYTE* content, DWORD length) override;
  bool isOperational() override { return false; }
  // Commits a pending server list; always 0.
  int savePolicy(void* handler, bool save);
  void handleShutdownNetworkProtectionChange();
  int resetDeplModulesTryCount();
  // The pending server list's id; empty when none waits.
  std::wstring getPendingServerListId() const { return m_pendingServerListId; }

  // Client settings (da_client_settings.cpp).
  int handleClientSettingsDelivery(CXMLNode* document, const std::wstring& pac, const std::wstring& id,
                                   const std::wstring& modDate);
  static bool GetClientSetting(CXMLNode* node, const char* element, const char* attribute, const char* subNode);
  bool handleUpdatesPath(CXMLNode* updateSettings, const char* kind);
  bool handleUpdateOtherLocations(CXMLNode* node);
  static DWORD getDefaultUpdateCheckInterval();
  CUninstallToken& getUninstallTokenState() { return m_uninstallTokens; }
  bool isTokenAuthenticationReceived() const { return m_tokenAuthenticationReceived; }
  DWORD getRemindUpdateRebootPeriod() const { return m_remindUpdateRebootPeriod.load(); }
  std::vector<std::wstring>& getDeplPkgLocations() { return m_deplPkgLocations; }

  // Secure-uninstall data (da_secure_uninstall.cpp). The sender carries the
  // encrypted secret to the server: 0 once the server accepted it; without one
  // the agent's own protocol driver does.
  using UninstallKeySender = std::function<int(const char* keyGuid, const char* keyData, int responseLength)>;
  void setUninstallKeySender(UninstallKeySender sender) { m_uninstallKeySender = std::move(sender); }
  static bool IsSecuredUninstallDataGenerationNeeded(const char* keyGuid, DWORD responseLength);
  bool GenerateSecuredUninstallData(const char* keyGuid, const char* keyData, DWORD responseLength);
  static bool StoreChallengeResponsePair(const char* challenge, const char* responseHash, const char* seed, int index);
  static bool StoreUninstallationKeyGuid(const char* keyGuid);
  static bool StoreUninstallationResponseLength(DWORD length);

 private:
  friend struct CDATestAccess;
  friend class CDAProtocolServices;
  friend class CDAPayloadServices;
  friend struct CDAStateTestAccess;

  // The main thread is a handler of its own, so that the thread base's stop
  // (which ends its caller) stays apart from the agent's stop.
  class MainThread : public CActiveHandler {
   public:
    explicit MainThread(CDA& agent) : m_agent(agent) {}

   protected:
    DWORD threadMethod(DWORD) override;

   private:
    CDA& m_agent;
  };

  struct Hits {
    bool shutdown = false, syncCheck = false, localPoll = false, remoteCall = false, updateNow = false,
         ipRouteChange = false, sentOperationsUpdate = false, newCaCert = false, explicitProximity = false,
         refreshNtlocal = false, newPackage = false, schemaExists = false, providerConfigChange = false,
         modulePoll = false, moduleSync = false, unexpected = false;
  };

  void threadMethod();
  bool startUp();
  void runIteration();
  void shutDown();
  void closeLoopHandles();
  void armTimers(DWORD localPollInterval, DWORD remoteCallInterval);
  DWORD remoteCallInterval();
  void runHandler();
  void postSteps(bool leaving);
  bool signalEvent(HANDLE event);

  // Handlers of the main loop.
  void handleRemoteCallEventOnline();
  void handleRemoteCallEventOffline();
  void handleIsSyncNeededEvent();
  void handlelDSMLocalPollEvent();
  void handleDSMTrigerPollEvent(int module);
  void handleDSMTrigerSyncEvent();
  void handleSendOpUpdatesEvent();
  void handleNewCaCertEvent();
  void handleExplicitCalculateProximityEvent();
  void handleRefreshPoliciesOfNtlocalEvent();
  void handleUpgradeabilityEvent();
  void handleSchemaOnServerExist();
  void handleIPRouteChangeEvent();
  void handleProviderConfigChangeEvent(int startUp);
  void doSyncronizationOnline(bool ntlocal);
  void doSyncronizationOffline();
  void doHeartBeat();
  void updateClientConnectionState();
  // The server exchanges of the remote call (da_connection.cpp).
  void doRegister();
  bool SleepOnServerInternalError();
  void doFetchNewQmdocKey();
  void doSteadyState();
  void doOrdinaryRemoteCall();
  int doSync(bool ntlocal);
  void isSyncNeeded(bool fromSteadyState, bool& needed);
  bool isProtocolReady();
  bool isRegistered();
  bool hasQmdocKey();
  void addSyncReason(int bit);
  void applySyncFailureLimits(const char* scope, bool countServers);
  void clearFailures();
  void doProximityTimeoutEstimate();
  void doComputerResumed();
  void doGetPushOperations();
  void doUninstallTokenAuth();
  void doGetTokenChallengeResponse();
  void reportUpdateStatus(int status);
  int sendGetActions();
  void createProtocol();
  void attachSslErrorObserver(bool attach);
  bool isSteadyState();
  void WaitInUnconfiguredMode();
  CDSM* findKldModule();
  // The install mask of the installed master deployment module; `found` false without one.
  DWORD installedMasterDeplMask(bool& found);
  void checkStateSchemaOnServer();
  void handeAfterUpdateInstalled();
  void FetchAndHandleCCSPolicy();

  // Services of the higher subsystems, run by the main loop.
  bool checkForInstalledDSMs();
  HANDLE getDSMPollEvent(int module);
  HANDLE getDSMSyncEvent(int module);
  void destroyDSMObjects();
  void loadPatchesInfoFromDaRegistry();
  void updateDeplStatePatchRemoveNotSuitingCurrentEpsVerPatches();
  int updateDeplStatePatchFromOs(int flags);
  void updateDeplStatePatchFromPatchStorage();
  void updateDaDeploymentStatusInDaRegistry();
  void updateToOnlineClientMode();

  bool loadDeplState(CDeplState& state);
  void storeDeplState(const CDeplState& state, const char* scope);
  bool loadDeplPolicy(CDeplPolicy& policy);
  void markFoundInstalled(CDeplModule& module, const char* scope);
  void logTime();
  static DWORD readGracePeriod(const wchar_t* name);

  bool registerRouteChange();
  void registerNetworkNotifications();
  void cancelNetworkNotifications();

  MainThread m_mainThread;
  CDAConfig m_config;
  std::unique_ptr<CDAProxy> m_proxy;
  std::unique_ptr<CTrayProxy> m_trayProxy;
  std::unique_ptr<CTellimo> m_tellimo;
  std::unique_ptr<Telemetry> m_telemetry;
  std::unique_ptr<FeatureTelemetryDAOImpl> m_featureTelemetry;
  std::unique_ptr<hvda::HealthTelemetryWatcher> m_healthWatcher;
  // Deleters of their own, so that users of this header need not see the classes.
  std::unique_ptr<ShutdownEventSubscriptions, void (*)(ShutdownEventSubscriptions*)> m_shutdownSubscription{nullptr,
                                                                                                           nullptr};
  std::unique_ptr<ConnectedStandByEventSubscriptions, void (*)(ConnectedStandByEventSubscriptions*)>
      m_standbySubscription{nullptr, nullptr};
  HANDLE m_healthWatcherThread = nullptr;
  mutable CRITICAL_SECTION m_lock;

  // Events (auto-reset), the refresh timer, the loop timers.
  HANDLE m_shutdownEvent = nullptr;
  HANDLE m_exitNoConfigEvent = nullptr;
  HANDLE m_updateNowEvent = nullptr;
  HANDLE m_installDialogCloseEvent = nullptr;
  HANDLE m_rebootDialogCloseEvent = nullptr;
  HANDLE m_installDialogThread = nullptr;
  HANDLE m_rebootDialogThread = nullptr;
  HANDLE m_sentOperationsUpdateEvent = nullptr;
  HANDLE m_newCaCertEvent = nullptr;
  HANDLE m_explicitProximityEvent = nullptr;
  HANDLE m_hRefreshPoliciesOfNtlocalUser = nullptr;
  HANDLE m_newPackageEvent = nullptr;
  HANDLE m_schemaExistsEvent = nullptr;
  HANDLE m_ipRouteChangeEvent = nullptr;
  HANDLE m_providerConfigChangeEvent = nullptr;
  OVERLAPPED m_routeOverlapped{};
  HANDLE m_ipInterfaceNotification = nullptr;
  HANDLE m_patchSearchStopEvent = nullptr;
  HANDLE m_syncCheckTimer = nullptr;
  HANDLE m_localPollTimer = nullptr;
  HANDLE m_remoteCallTimer = nullptr;

  std::atomic<LONG> m_suspended[2] = {0, 0};
  std::atomic<ULONGLONG> m_lastResumeTime{0};
  DWORD m_startupGracePeriod = 300;
  DWORD m_clientUiDownGracePeriod = 300;
  std::atomic<bool> m_stopFlag{false};
  std::atomic<bool> m_mainThreadActive{false};
  std::atomic<bool> m_noConfig{false};
  bool m_rebootDialogShown = false;

  // Main loop state.
  Hits m_hits;
  int m_moduleIndex = 0;
  bool m_heartbeatRequested = false;
  bool m_syncRequested = false;
  bool m_pollImmediately = false;
  bool m_fastRemoteCall = false;
  bool m_firstRemoteCall = false;
  bool m_payloadRetry = false;
  bool m_rearmRemoteCall = false;
  bool m_ordinaryRemoteCall = false;
  int m_syncRetryCountdown = -1;
  bool m_connected = false;
  std::atomic<bool> m_kldCommunicationDown{false};  // also set from the deployment threads
  std::atomic<bool> m_startupGraceFinished{false};
  std::atomic<bool> m_maskLieAfterInstallation{false};
  bool m_clientUiAvailable = true;
  INT64 m_clientUiDownSince = 0;  // seconds since 1970; 0 while the tray runs
  bool m_updateRegisterNeeded = false;
  DWORD m_updateRegisterReason = 0;
  INT64 m_lastSidAttempt = 0;
  CSourceAddress m_connectSource;  // under m_lock
  bool m_refreshTimerArmed = false;
  bool m_firstRefreshDone = false;
  bool m_refreshIntervalRead = false;
  DWORD m_refreshIntervalSeconds = 0;
  DWORD m_syncReason = 0;
  bool m_runningMaskKnown = false;
  bool m_qmdocKeyHeld = false;
  bool m_schemaOnServer = false;
  bool m_upgradeTestMode = false;
  std::atomic<DWORD> m_runningTorvelsMask{1};
  std::atomic<DWORD> m_updatingTorvelsMask{0};
  std::atomic<int> m_connectionState{4};
  INT64 m_lastHandledTime[2] = {0, 0};

  // Small shared fields.
  std::atomic<bool> m_activeHVAvailable{false};
  std::atomic<INT64> m_clientStartTime{0};
  std::atomic<DWORD> m_restrictedStatus{0};
  std::atomic<INT64> m_deploymentScheduleTime{0};
  std::atomic<INT64> m_deploymentLatestTime{0};
  std::atomic<bool> m_showUpgradeNow{false};
  std::atomic<bool> m_ntlocalSyncSent{false};
  std::atomic<bool> m_ntlocalPoliciesRefreshed{false};
  std::wstring m_lastUsedUserId;
  std::wstring m_lastUsedExtUserId;
  ULONGLONG m_constructedTick = 0;

  // Connection state and server exchanges (da_connection.cpp).
  // The driver and its services, made and freed by the connection unit only
  // (a deleter of its own, so other units need not know their types).
  struct ProtocolParts;
  std::unique_ptr<ProtocolParts, void (*)(ProtocolParts*)> m_protocolParts{nullptr, nullptr};
  CDAProtocolServices* m_protocolServices = nullptr;
  CDAProtocol* m_protocol = nullptr;
  bool m_firstSyncReasonGiven = false;
  bool m_announceActiveServer = false;
  bool m_complianceCalculated = false;
  DWORD m_heartbeatFailures = 0;
  DWORD m_syncFailures = 0;
  DWORD m_failedServers = 0;
  bool m_heartbeatLimitReached = false;
  bool m_syncLimitReached = false;
  bool m_serverLimitReached = false;
  bool m_disconnectPending = false;
  bool m_routeChanged = false;
  DWORD m_serverErrorBackoffCount = 0;
  INT64 m_lastPushTimestampTried = 0;
  bool m_computerResumed = false;
  bool m_caCertChanged = false;
  int m_legacyUpgradeState = 0;

  // Feature data collection scopes.
  std::map<std::wstring, std::wstring> m_featureScopes;

  // The feature library and feature data collection (agent/feature/).
  void createFeatureObjects();
  void releaseFeatureObjects();
  void initFeatures();
  bool ReadAndUpdateFeatureDefaults();
  void startFeaturesDCThread();
  void stopFeaturesDCThread();
  void FeaturesDCThread();
  // One pass of the thread; `lastEnabled` is -1 before the first. False when
  // the stop event was seen.
  bool FeaturesDCCycle(int& lastEnabled);
  bool CheckUrlInfo(FeaturesDCEntry& entry);
  bool handleDcUrl(FeaturesDCEntry& entry, bool clean, const std::wstring& folder);
  std::shared_ptr<Wendrake::FeatureApiWrapper> m_faw;
  std::shared_ptr<ZorqAdaptor> m_zorqUpgradeability;
  std::shared_ptr<ZorqAdaptor> m_zorqTest;
  HANDLE m_featuresDCThread = nullptr;
  HANDLE m_featuresDCStopEvent = nullptr;
  DWORD m_featuresDCInterval = 600000;

  // The agent's own policies: the server list waiting for its commit, the
  // explicit package locations, the uninstall-token state, the secret's sender.
  std::unique_ptr<CServerList> m_pendingServerList;
  std::wstring m_pendingServerListPac, m_pendingServerListId, m_pendingServerListModDate;
  std::vector<std::wstring> m_deplPkgLocations;
  CUninstallToken m_uninstallTokens;
  bool m_tokenAuthenticationReceived = true;
  std::atomic<DWORD> m_remindUpdateRebootPeriod{0};
  UninstallKeySender m_uninstallKeySender;

  // Log-schema synchronisation (da_log_schema.cpp). The check thread borrows
  // the protocol driver under m_protocolLock, which the main thread holds
  // while it runs its exchanges.
  bool checkCurrentSchemaOnClient(std::wstring& path, DWORD& version);
  bool findHighestSchemaInDir(const std::wstring& folder, std::wstring& name, DWORD& version);
  void startCheckSchemaOnServerThread();
  void stopCheckSchemaOnServerThread();
  void checkSchemaOnServerThread();
  CRITICAL_SECTION m_protocolLock;
  HANDLE m_checkSchemaThread = nullptr;
  HANDLE m_checkSchemaStopEvent = nullptr;
  std::atomic<DWORD> m_pendingSchemaVersion{0};
};
