// The agent's persistent configuration: everything it must remember across
// restarts, written out as one document of top-level elements and read back
// from it, plus the run-time state that travels with it (module records, the
// current connection point).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "agent/config/config_text.h"
#include "common/blob.h"
#include "agent/config/dsm.h"
#include "agent/config/server_list.h"
#include "common/guid.h"
#include "platform/win32.h"

class CDAConfig;
class CXMLNode;
class CXMLValue;

class CDAConfigObserver {
 public:
  virtual ~CDAConfigObserver() = default;
  // The current connection point changed; `host` may be empty.
  virtual void CurrentHVChanged(CDAConfig* config, const wchar_t* host) = 0;
};

// A document part whose reader and writer belong to software deployment: kept
// as the element's own markup, so that it is written back exactly as read.
class CStoredElement {
 public:
  // Takes the content of the element (its child markup); null or an element
  // without children leaves it empty.
  void init(CXMLValue* element);
  // Appends an element of that name holding the kept markup (an empty node
  // when there is none); 0 or 70001.
  int getXML(CXMLNode* node, const char* name) const;
  void clear() { m_markup.clear(); }
  const std::string& getMarkup() const { return m_markup; }
  void setMarkup(const std::string& markup) { m_markup = markup; }

 private:
  std::string m_markup;
};

// Element names of the two location lists.
constexpr const char* kOrderLocationsElement = "UPDATE_ORDER_LOCATIONS";
constexpr const char* kOtherLocationsElement = "UPDATE_OTHER_LOCATIONS";

constexpr int kMaxDsmRecords = 10;

// Plain values of the agent's own registry key.
bool ReadRegistryW(const wchar_t* name, std::wstring& value);
bool g_isRegistryFlagEnabled(const wchar_t* name);
bool g_writeRegistryFlag(const wchar_t* name, bool value);

class CDAConfig {
 public:
  explicit CDAConfig(CDAConfigObserver* observer = nullptr);
  virtual ~CDAConfig();
  CDAConfig(const CDAConfig&) = delete;
  CDAConfig& operator=(const CDAConfig&) = delete;

  void reset();

  // The stored configuration: registry value first, "config.bak" second.
  // 0, 70001 (found but unusable) or 70011 (none stored).
  int read();
  // Saves to the registry value and "config.bak"; 0 only when both were stored.
  int write();
  int retrieveReg(CBlob& blob);
  int retrieveFile(CBlob& blob);
  int TryDecriptAndParseConfiguration(const CBlob& blob, CBlob& plain, bool& machineTypeDetected, int method);
  int storeReg(const CBlob& blob);
  int storeFile(const CBlob& blob);
  // The path of "config.bak" in the program folder.
  static std::string backupPath();

  // The server-verification certificate file "caCert.txt", held open with
  // read sharing only while the agent relies on it.
  int createAndLockServerVerifCertFile(bool closeFirst);
  void readAndLockCaCert();
  bool lockCaCertFile();
  bool readNewCacertFile(CBlob& blob);
  void unlockCaCertFile();
  const std::wstring& getVerifCertPath() const { return m_verifCertPath; }

  // Records a push time stamp the server announced.
  void updatePushTimestamp(INT64 timestamp);
  bool setRemindUserPeriodChangedEvent();
  bool setRemindUpdateRebootPeriodChangedEvent();
  HANDLE getRemindUserPeriodChangedEvent() const { return m_remindUserPeriodChangedEvent; }
  HANDLE getRemindUpdateRebootPeriodChangedEvent() const { return m_remindUpdateRebootPeriodChangedEvent; }
  // Stores the uninstall verification data, then the client-settings identity.
  int update(const CBlob& hash, const CBlob& salt, const std::wstring& pac, const std::wstring& id,
             const std::wstring& modDate);

  // Loads every member from a document; with `initialFile` the rules of the
  // initial configuration file apply. 0 or 70001.
  int init(CXMLNode* node, bool initialFile, bool& machineTypeDetected);
  // Appends every member to the node; 0 or 70001.
  int getXML(CXMLNode* node);
  int initPatchLocations(CXMLNode* node);
  int initUpdatesLocationOrder(CXMLNode* node);

  // Torvel masks: the stored mask and every module record's own.
  void setInstalledTorvelsMask(DWORD mask);
  void setSupportedTorvelsMask(DWORD mask);
  void setRequestedTorvelsMask(DWORD mask);
  DWORD getInstalledTorvelsMask() const { return m_installedTorvelsMask; }
  DWORD getSupportedTorvelsMask() const { return m_supportedTorvelsMask; }
  DWORD getRequestedTorvelsMask() const { return m_requestedTorvelsMask; }

  // Module records.
  int getDSMCount() const { return m_dsmCount; }
  CDSM* getDSM(int index);
  CDSM* findDSM(const CGUID& guid);
  CDSM* findDSMByName(const std::wstring& name);
  // The new record, or null when all slots are taken or the values are refused.
  CDSM* addDSM(const CGUID& guid, const CGUID& clsid, const std::wstring& name, char state, bool notStored,
               const std::wstring& path);
  void removeDSM(const CGUID& guid);
  bool removeDSMByName(const std::wstring& name);

  // The current connection point.
  void useFirstHVAsCurrent();
  const wchar_t* getCurrentHV();
  void setNextHVAsCurrent();

  CServerList& getServerList() { return m_serverList; }
  void setServerList(const CServerList& list, const std::wstring& pac, const std::wstring& id,
                     const std::wstring& modDate);

  // Extra header lines for server requests, built from "HEADER".
  const std::vector<std::wstring>& getExtraHeaders() const { return m_extraHeaders; }
  // A header line with CR or LF is refused (it would add lines of its own).
  bool setHeader(const char* header);
  const std::string& getHeader() const { return m_header; }

  // The package locations object of software deployment; null while it does
  // not exist.
  void setDeplPkgLocations(std::vector<std::wstring>* locations) { m_deplPkgLocations = locations; }

  bool hasAllInformation() const { return m_allInformation; }

  // Plain values.
  const std::wstring& getFirstStartTime() const { return m_firstStartTime; }
  void setFirstStartTime(const std::wstring& v) { m_firstStartTime = v; }
  bool isOfflineMode() const { return m_offlineMode; }
  void setOfflineMode(bool v) { m_offlineMode = v; }
  const std::string& getCaCert() const { return m_caCert; }
  void setCaCert(const std::string& v) { m_caCert = v; }
  CStoredElement& getDeplState() { return m_deplState; }
  CStoredElement& getDeplPolicy() { return m_deplPolicy; }
  int getLastDeplInstallMask() const { return m_lastDeplInstallMask; }
  void setLastDeplInstallMask(int v) { m_lastDeplInstallMask = v; }
  const std::wstring& getLastDeplInstallVersion() const { return m_lastDeplInstallVersion; }
  void setLastDeplInstallVersion(const std::wstring& v) { m_lastDeplInstallVersion = v; }
  const CPSWString& getLastDeplInstallPassword() const { return m_lastDeplInstallPassword; }
  void setLastDeplInstallPassword(const CPSWString& v) { m_lastDeplInstallPassword = v; }
  const std::wstring& getServerListPac() const { return m_serverListPac; }
  const std::wstring& getServerListId() const { return m_serverListId; }
  const std::wstring& getServerListModDate() const { return m_serverListModDate; }
  const std::wstring& getDeplPolicyPac() const { return m_deplPolicyPac; }
  const std::wstring& getDeplPolicyId() const { return m_deplPolicyId; }
  const std::wstring& getDeplPolicyModDate() const { return m_deplPolicyModDate; }
  void setDeplPolicy(const std::string& markup, const std::wstring& pac, const std::wstring& id,
                     const std::wstring& modDate);
  const std::wstring& getClientSettingsPac() const { return m_clientSettingsPac; }
  const std::wstring& getClientSettingsId() const { return m_clientSettingsId; }
  const std::wstring& getClientSettingsModDate() const { return m_clientSettingsModDate; }
  void setClientSettingsIdentity(const std::wstring& pac, const std::wstring& id, const std::wstring& modDate);
  const std::string& getLocationAwarenessRules() const { return m_laRules; }
  const std::string& getLocationAwarenessEnabled() const { return m_laEnabled; }
  const std::string& getLocationAwarenessSetting() const { return m_laSetting; }
  const std::wstring& getLocationAwarenessPac() const { return m_laPac; }
  const std::wstring& getLocationAwarenessId() const { return m_laId; }
  const std::wstring& getLocationAwarenessModDate() const { return m_laModDate; }
  void setLocationAwareness(const std::string& rules, const std::string& enabled, const std::string& setting,
                            const std::wstring& pac, const std::wstring& id, const std::wstring& modDate);
  long getLocalPoll() const { return m_localPoll; }
  void setLocalPoll(long v) { m_localPoll = v; }
  const CGUID& getDAID() const { return m_daid; }
  void setDAID(const CGUID& v) { m_daid = v; }
  bool getAllowInvalidCertDate() const { return m_allowInvalidCertDate; }
  void setAllowInvalidCertDate(bool v) { m_allowInvalidCertDate = v; }
  bool getAllowInvalidSiteName() const { return m_allowInvalidSiteName; }
  void setAllowInvalidSiteName(bool v) { m_allowInvalidSiteName = v; }
  bool getAllowNonTrustedCa() const { return m_allowNonTrustedCa; }
  void setAllowNonTrustedCa(bool v) { m_allowNonTrustedCa = v; }
  bool getCheckForRevocation() const { return m_checkForRevocation; }
  void setCheckForRevocation(bool v) { m_checkForRevocation = v; }
  const std::wstring& getVdsLocation() const { return m_vdsLocation; }
  void setVdsLocation(const std::wstring& v) { m_vdsLocation = v; }
  INT64 getPatVersion() const { return m_patVersion; }
  void setPatVersion(INT64 v) { m_patVersion = v; }
  bool getCompRestartNeeded() const { return m_compRestartNeeded; }
  void setCompRestartNeeded(bool v) { m_compRestartNeeded = v; }
  bool getInstallDialogShown() const { return m_installDialogShown; }
  void setInstallDialogShown(bool v) { m_installDialogShown = v; }
  bool getInstallStartDialogShown() const { return m_installStartDialogShown; }
  void setInstallStartDialogShown(bool v) { m_installStartDialogShown = v; }
  INT64 getCurrentInstallationForceTime() const { return m_currentInstallationForceTime; }
  void setCurrentInstallationForceTime(INT64 v) { m_currentInstallationForceTime = v; }
  INT64 getCurrentInstallationScheduleTime() const { return m_currentInstallationScheduleTime; }
  void setCurrentInstallationScheduleTime(INT64 v) { m_currentInstallationScheduleTime = v; }
  LONG getCurrentInstallationIsUpgrade() const { return m_currentInstallationIsUpgrade.load(); }
  void setCurrentInstallationIsUpgrade(LONG v) { m_currentInstallationIsUpgrade.store(v); }
  bool getUpgradeNowButtonEnable() const { return m_upgradeNowButtonEnable; }
  void setUpgradeNowButtonEnable(bool v) { m_upgradeNowButtonEnable = v; }
  const std::wstring& getLastFqdn() const { return m_lastFqdn; }
  void setLastFqdn(const std::wstring& v) { m_lastFqdn = v; }
  bool getLastJoinedStatus() const { return m_lastJoinedStatus; }
  void setLastJoinedStatus(bool v) { m_lastJoinedStatus = v; }
  const std::wstring& getLastComputerSid() const { return m_lastComputerSid; }
  void setLastComputerSid(const std::wstring& v) { m_lastComputerSid = v; }
  const std::wstring& getLastComputerRegistrationSid() const { return m_lastComputerRegistrationSid; }
  void setLastComputerRegistrationSid(const std::wstring& v) { m_lastComputerRegistrationSid = v; }
  int getMachineType() const { return m_machineType; }
  void setMachineType(int v) { m_machineType = v; }
  int getLegacyProductInstalled() const { return m_legacyProductInstalled; }
  void setLegacyProductInstalled(int v) { m_legacyProductInstalled = v; }
  int getRestartReason() const { return m_restartReason; }
  void setRestartReason(int v) { m_restartReason = v; }
  bool getForceRestart() const { return m_forceRestart; }
  void setForceRestart(bool v) { m_forceRestart = v; }
  DWORD getForceInstallationTimeout() const { return m_forceInstallationTimeout; }
  void setForceInstallationTimeout(DWORD v) { m_forceInstallationTimeout = v; }
  DWORD getRemindUserPeriod() const { return m_remindUserPeriod.load(); }
  void setRemindUserPeriod(DWORD v) { m_remindUserPeriod.store(v); }
  bool getShowTray() const { return m_showTray; }
  void setShowTray(bool v) { m_showTray = v; }
  bool getEnableNpShutdown() const { return m_enableNpShutdown; }
  void setEnableNpShutdown(bool v) { m_enableNpShutdown = v; }
  const CSecretText& getLegacyUninstallPassword() const { return m_legacyUninstallPassword; }
  void setLegacyUninstallPassword(const char* v) { m_legacyUninstallPassword.assign(v); }
  const CSecretText& getLegacyFdeUninstallPassword() const { return m_legacyFdeUninstallPassword; }
  void setLegacyFdeUninstallPassword(const char* v) { m_legacyFdeUninstallPassword.assign(v); }
  long getSecurityReportInterval() const { return m_securityReportInterval; }
  void setSecurityReportInterval(long v) { m_securityReportInterval = v; }
  long getPushServerUpdateIntervalSec() const { return m_pushServerUpdateIntervalSec; }
  void setPushServerUpdateIntervalSec(long v) { m_pushServerUpdateIntervalSec = v; }
  INT64 getPushTimestamp() const { return m_pushTimestamp; }
  void setPushTimestamp(INT64 v) { m_pushTimestamp = v; }
  INT64 getPendingPushTimestamp() const { return m_pendingPushTimestamp; }
  bool isTokenAuthenticationEnabled() const { return m_tokenAuthenticationEnabled; }
  void setTokenAuthenticationEnabled(bool v) { m_tokenAuthenticationEnabled = v; }
  // Token identifiers and their update flags, ordered byte-wise.
  std::map<std::string, bool>& getUninstallTokens() { return m_uninstallTokens; }
  const std::wstring& getActiveCaCertId() const { return m_activeCaCertId; }
  void setActiveCaCertId(const std::wstring& v) { m_activeCaCertId = v; }
  const std::wstring& getStandbyCaCertId() const { return m_standbyCaCertId; }
  void setStandbyCaCertId(const std::wstring& v) { m_standbyCaCertId = v; }
  const std::wstring& getCaCertAppliedOn() const { return m_caCertAppliedOn; }
  void setCaCertAppliedOn(const std::wstring& v) { m_caCertAppliedOn = v; }
  bool getInstallationEndedTellimo() const { return m_installationEndedTellimo; }
  void setInstallationEndedTellimo(bool v) { m_installationEndedTellimo = v; }
  bool getAskRestartTellimo() const { return m_askRestartTellimo; }
  void setAskRestartTellimo(bool v) { m_askRestartTellimo = v; }
  DWORD getSchemaVersionOnServer() const { return m_schemaVersionOnServer; }
  void setSchemaVersionOnServer(DWORD v) { m_schemaVersionOnServer = v; }
  bool getEnablePatchInstallation() const { return m_enablePatchInstallation; }
  void setEnablePatchInstallation(bool v) { m_enablePatchInstallation = v; }
  bool getUpdateEnablePostponeRestart() const { return m_updateEnablePostponeRestart; }
  void setUpdateEnablePostponeRestart(bool v) { m_updateEnablePostponeRestart = v; }
  DWORD getPatchCheckIntervalMs() const { return m_patchCheckIntervalMs.load(); }
  void setPatchCheckIntervalMs(DWORD v) { m_patchCheckIntervalMs.store(v); }
  const std::wstring& getUpdateLocalServerPath() const { return m_updateLocalServerPath; }
  void setUpdateLocalServerPath(const std::wstring& v) { m_updateLocalServerPath = v; }
  std::vector<int>& getUpdateOrderLocations() { return m_updateOrderLocations; }
  std::vector<std::wstring>& getPatchLocations() { return m_patchLocations; }
  bool getEnableServerDeployment() const { return m_enableServerDeployment; }
  void setEnableServerDeployment(bool v) { m_enableServerDeployment = v; }

 private:
  CStoredElement* readStoredPart(CXMLNode* node, const char* name);
  int readLocationAwareness(CXMLNode* node);
  int readDsmRecords(CXMLNode* node);
  void readMachineType(CXMLNode* node, bool& machineTypeDetected);
  void readClientSettings(CXMLNode* node);
  void readLocationLists(CXMLNode* node);
  void readTokens(CXMLNode* node);
  void readHeader(CXMLNode* node);
  int writeDocument(CXMLNode* node);
  void setCurrentHV(const CPSWString& host);
  void removeDSMAt(int index);

  CDAConfigObserver* m_observer;

  // Stored members, in document order.
  std::wstring m_firstStartTime;
  bool m_offlineMode;
  std::string m_caCert;
  CStoredElement m_deplState;
  int m_lastDeplInstallMask;
  std::wstring m_lastDeplInstallVersion;
  CPSWString m_lastDeplInstallPassword;
  CServerList m_serverList;
  std::wstring m_serverListPac, m_serverListId, m_serverListModDate;
  CStoredElement m_deplPolicy;
  std::wstring m_deplPolicyPac, m_deplPolicyId, m_deplPolicyModDate;
  std::wstring m_clientSettingsPac, m_clientSettingsId, m_clientSettingsModDate;
  std::string m_laRules, m_laEnabled, m_laSetting;
  std::wstring m_laPac, m_laId, m_laModDate;
  long m_localPoll;
  CGUID m_daid;
  CDSM m_dsm[kMaxDsmRecords];
  int m_dsmCount;
  bool m_allowInvalidCertDate, m_allowInvalidSiteName, m_allowNonTrustedCa, m_checkForRevocation;
  std::wstring m_vdsLocation;
  INT64 m_patVersion;
  bool m_compRestartNeeded, m_installDialogShown, m_installStartDialogShown;
  INT64 m_currentInstallationForceTime, m_currentInstallationScheduleTime;
  std::atomic<LONG> m_currentInstallationIsUpgrade;
  bool m_upgradeNowButtonEnable;
  std::wstring m_lastFqdn;
  bool m_lastJoinedStatus;
  std::wstring m_lastComputerSid, m_lastComputerRegistrationSid;
  int m_machineType;
  int m_legacyProductInstalled;
  int m_restartReason;
  DWORD m_installedTorvelsMask, m_supportedTorvelsMask, m_requestedTorvelsMask;
  bool m_forceRestart;
  DWORD m_forceInstallationTimeout;
  std::atomic<DWORD> m_remindUserPeriod;
  bool m_showTray, m_enableNpShutdown;
  CSecretText m_legacyUninstallPassword, m_legacyFdeUninstallPassword;
  long m_securityReportInterval, m_pushServerUpdateIntervalSec;
  INT64 m_pushTimestamp;
  bool m_tokenAuthenticationEnabled;
  std::map<std::string, bool> m_uninstallTokens;
  std::wstring m_activeCaCertId, m_standbyCaCertId, m_caCertAppliedOn;
  bool m_installationEndedTellimo, m_askRestartTellimo;
  DWORD m_schemaVersionOnServer;
  bool m_enablePatchInstallation, m_updateEnablePostponeRestart;
  std::atomic<DWORD> m_patchCheckIntervalMs;
  std::wstring m_updateLocalServerPath;
  std::vector<int> m_updateOrderLocations;
  std::vector<std::wstring> m_patchLocations;
  bool m_enableServerDeployment;
  std::vector<std::wstring>* m_deplPkgLocations;
  std::string m_header;

  // Run-time members.
  CRITICAL_SECTION m_configLock;
  std::wstring m_verifCertPath;
  HANDLE m_verifCertHandle;
  HANDLE m_remindUserPeriodChangedEvent;
  HANDLE m_remindUpdateRebootPeriodChangedEvent;
  std::vector<std::wstring> m_extraHeaders;
  CPSWString m_currentHV;
  bool m_allInformation;
  INT64 m_pendingPushTimestamp;
  int m_restartCountdown;
};
