// The server list: which management servers the agent may talk to and, per
// server, how each kind of message is sent (scheme, port, path, QMDOC mode,
// client-authentication type). The server delivers it as the "HVGRDNetwork"
// element; the configuration stores it in the same form.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "comm/auth/auth_principals.h"
#include "common/psw_string.h"
#include "platform/win32.h"

class CXMLNode;
class CXMLValue;

// One message type's connection settings ("op").
class COp {
 public:
  COp();

  // Reads an "op" element; 0 or 70001.
  int init(CXMLValue* element);
  // Appends an "op" element to the node; 0 or 70001.
  int getXML(CXMLNode* node) const;
  void clear();

  // "http" or "https" for the known protos, else the proto text itself.
  CPSWString getScheme() const;
  // 0 plain, 1 QMDOC without the client key, 2 QMDOC with it.
  int getQMDocMode() const;
  // The value of the first property of exactly this name, or null.
  const wchar_t* getProp(const wchar_t* name) const;

  CPSWString type;
  CPSWString proto;
  int port;
  CPSWString path;
  CPSWString authenticationType;
  std::vector<std::pair<CPSWString, CPSWString>> properties;
};

// A named list of ops ("opGroup").
class COpGroup {
 public:
  int init(CXMLValue* element);
  int getXML(CXMLNode* node) const;
  void clear();
  // The first op whose type equals the message type exactly, or null.
  const COp* findOp(const wchar_t* messageType) const;

  CPSWString name;
  std::vector<COp> ops;
};

// One management server ("server"), or one connection point of it.
class CServer {
 public:
  CServer();

  int init(CXMLValue* element);
  int getXML(CXMLNode* node) const;
  void clear();
  // True when the name is not empty and one of the server's groups.
  bool isInGroup(const wchar_t* group) const;

  CPSWString addr;
  CPSWString addr6;
  CPSWString fqdn;
  CPSWString host;  // the address used to connect; not stored
  CPSWString dn;
  CPSWString opGroup;
  CPSWString type;
  int acceptsClients;
  std::vector<CPSWString> groups;
  int responseTime;  // milliseconds, -1 when not measured
  BYTE caCertError;
};

// The reader/writer lock of a server list: readers share, a writer keeps new
// readers out and waits until the last reader has left. Both sections are
// recursive, so a writer may read its own list; a reader must not write.
class CServerListLock {
 public:
  CServerListLock();
  ~CServerListLock();
  CServerListLock(const CServerListLock&) = delete;
  CServerListLock& operator=(const CServerListLock&) = delete;

  void readLock();
  void readUnlock();
  void writeLock();
  void writeUnlock();
  // Waits until no reader is inside (for the list's destruction).
  void waitForReaders();

 private:
  CRITICAL_SECTION m_entry;
  CRITICAL_SECTION m_counter;
  LONG m_readers;
  HANDLE m_noReaders;  // manual reset, signalled while no reader is inside
};

class CServerList;

// One probe of a proximity evaluation, owned by its thread.
class CServerProximityCalcTask {
 public:
  // Probes the task's server and reports to its list; frees the task.
  static void DoTask(CServerProximityCalcTask* task);

  CServerList* list = nullptr;
  CPSWString host;
  int responseTime = -1;
  BYTE newCertificate = 0;  // probe against the new CA certificate file
  BYTE caCertError = 0;
};

// Orders connection points best first: answered and accepting clients, then
// answered, then silent, then failed on the CA certificate; within a rank by
// response time.
void sortByProximityRank(std::vector<CServer>& servers);

class CServerList {
 public:
  CServerList();
  // Copies every member but the probe header lines, the source read-locked.
  CServerList(const CServerList& other);
  ~CServerList();
  CServerList& operator=(const CServerList&) = delete;

  // Reads the content of an "HVGRDNetwork" element; 0 or 70001.
  int init(CXMLNode* node, bool keepFullText);
  // Writes the list into the (empty) node; 0 or 70001.
  int getXML(CXMLNode* node);
  int clear();
  void assign(const CServerList& source);

  bool getServer(int index, CServer& server);
  int getServerCount();
  bool findServer(const wchar_t* host, CServer& server);
  bool getOpGroup(const wchar_t* name, COpGroup& group);
  bool getServerOpGroup(const wchar_t* host, COpGroup& group);
  // 0, 70001 (a scheme other than http or https) or 70002 (no such server,
  // group or op).
  int getConfig(const wchar_t* host, const wchar_t* messageType, CPSWString& dn, bool& https, int& port,
                CPSWString& path, int& qmdocMode, CPSWString& authenticationType);
  // "DSM_SSL_DOWNLOAD", or "DSM_DOWNLOAD" when the former fails.
  int getDownloadConfig(const wchar_t* host, CPSWString& dn, bool& https, int& port, CPSWString& path,
                        int& qmdocMode, CPSWString& authenticationType);
  int getAuthenticationType(const wchar_t* host, const wchar_t* messageType, CPSWString& authenticationType);
  // The caller supplies the defaults; a missing property leaves its output.
  int getHBSettings(const wchar_t* host, int& interval, int& restriction);
  bool isMsgTypeSupported(const wchar_t* messageType);
  bool setServerRespTime(int index, int responseTime);
  void getServerHostNames(std::vector<CPSWString>& hosts);
  bool isAuthenticateEndpoints() const { return m_authenticateEndpoints; }
  void printServerList();

  int getProximityTimeout();
  // Whether the list holds the server's own document text.
  bool hasFullText();

  // Proximity evaluation: probes every connection point on a thread of its
  // own and keeps the list sorted best first. Returns once the first entry has
  // answered (with `full`, once every probe has ended), or after the wait
  // bound at the latest; slower probes go on re-sorting the list.
  void evalAndSortByRespTime(const std::vector<std::wstring>& headerLines, bool full);
  void doProximityEvaluation(bool full);
  bool createServerProximityTasks(bool full);
  void proximityTaskFinished(CServerProximityCalcTask* task);
  bool isEvaluating();
  // Blocks until every probe has reported.
  void waitForProbes();
  // How long an evaluation waits for its probes (agent milliseconds).
  void setProximityWaitMs(DWORD milliseconds) { m_proximityWaitMs = milliseconds; }

  // Proximity bookkeeping.
  int getNumServersCacertSuited();
  void getServerHostNamesWithRespTimeSet(std::vector<CPSWString>& hosts);
  void resetRespTimes();
  INT64 getLastFullEvaluationTime() const { return m_lastFullEvaluationTime; }
  INT64 getLastEvaluationTime() const { return m_lastEvaluationTime; }
  void setLastFullEvaluationTime(INT64 time) { m_lastFullEvaluationTime = time; }
  void setLastEvaluationTime(INT64 time) { m_lastEvaluationTime = time; }

 private:
  friend class CServerProximityCalcTask;

  int clearLocked();
  void copyLocked(const CServerList& source);
  const CServer* findServerLocked(const wchar_t* host) const;
  bool isServerIndexLocked(int index, const char* scope) const;
  const COpGroup* findOpGroupLocked(const wchar_t* name) const;
  int getConfigLocked(const wchar_t* host, const wchar_t* messageType, CPSWString& dn, bool& https, int& port,
                      CPSWString& path, int& qmdocMode, CPSWString& authenticationType) const;

  mutable CServerListLock m_lock;
  std::vector<COpGroup> m_opGroups;
  std::vector<CServer> m_servers;            // connection points
  std::vector<CServer> m_configuredServers;  // one per "server" element
  CAuthPrincipals m_principals;
  bool m_authenticateEndpoints;
  int m_proximityTimeout;
  INT64 m_lastFullEvaluationTime;
  INT64 m_lastEvaluationTime;
  HANDLE m_proximityTaskReadyEvent;
  LONG m_runningProbes;
  std::vector<std::wstring> m_probeHeaderLines;
  DWORD m_proximityWaitMs;
  std::string m_fullText;
};
