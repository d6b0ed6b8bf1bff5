// The owner of the push operations: their list, its locks and its store
// "PushOperations.dat" beside the executable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "pushops/operation.h"

class CStoreReader;

class COperationsManager {
 public:
  // Ordered by the upper-case GUID text; lookups compare the key exactly.
  using OperationList = std::map<std::wstring, COperation>;

  // Load results.
  static constexpr int kLoadOk = 0;
  static constexpr int kLoadFailed = -1;
  static constexpr int kLoadNoPath = -3;

  // The process-wide manager, built on first use and never destroyed, since
  // threads still running at exit may use it.
  static COperationsManager& GetInstance();

  COperationsManager() = default;
  COperationsManager(const COperationsManager&) = delete;
  COperationsManager& operator=(const COperationsManager&) = delete;
  virtual ~COperationsManager() = default;

  // The operations lock (recursive) guards the list; the store lock guards the
  // file and is taken inside the operations lock, never the other way round.
  static CRITICAL_SECTION& OperationsLock();
  static CRITICAL_SECTION& StoreLock();

  // The list itself: the caller holds the operations lock.
  OperationList& Operations() { return m_operations; }
  // A copy taken under the operations lock.
  OperationList CopyOperations();
  // Adds or replaces an operation under its upper-case GUID.
  void AddOperation(const COperation& operation);

  bool SaveOperations();
  int LoadOperations(int& count);
  // The load of a store's bytes (LoadOperations after reading the file).
  int LoadOperationsFrom(const std::string& bytes, const std::wstring& path, int& count);
  static bool ReadStoredStringValue(CStoreReader& stream, std::wstring& text);
  void InitOperationStatusOnLoad();

  // Starts the change of the CA certificate again for an operation of type
  // 105; 0 or 70001. The change-CA work provides it.
  int HandleNewCaCertOperation(const COperation& operation);

  // What the protocol driver asks of the manager; the operations-manager work
  // provides them (tests/fakes/pushops stands in until then).
  // The operations whose status the server must learn, one record each.
  void GetUpdatesForServer(std::vector<OperationStatusRecord>& updates);
  // Adds the new operations of a get-actions answer and saves the store; -1
  // when the answer could not be taken.
  int HandleGetActionsResponse(const std::string& text);
  // The operations whose status was sent: finished ones are marked for
  // deletion, the store saved and their removal signalled.
  void HandleSetActionsStatusResponse(const std::vector<std::wstring>& sentIds);

  // Sending a status update failed; set and read under the operations lock.
  bool m_UpdateSendFailed = false;

  // The store's path: "PushOperations.dat" in the executable's folder. False
  // when the executable's path cannot be had in full.
  static bool GetStorePath(std::wstring& path);

 private:
  OperationList m_operations;
};
