// The stored part of a feature-module record: what the configuration keeps of
// each installed module across restarts ("DSM_CONFIG"), and the module's three
// torvel masks, which other threads read while the agent changes them.
#pragma once

#include <atomic>
#include <string>

#include "common/guid.h"
#include "platform/win32.h"

class CXMLNode;

// Room of a module's path, terminator included.
constexpr size_t kDsmPathCapacity = 260;

class CDSM {
 public:
  CDSM();
  CDSM(const CDSM& other);
  CDSM& operator=(const CDSM& other);

  // Reads one "DSM_CONFIG" child (the element's own name is not looked at);
  // 0 or 70001.
  int parseXML(CXMLNode* node);
  // Appends the record as an element named by its GUID text; 0 or 70001.
  int getXML(CXMLNode* node) const;
  // The record's stored values; false for a path that does not fit.
  bool setParams(const CGUID& guid, const CGUID& clsid, const std::wstring& name, char state, bool notStored,
                 const std::wstring& path);
  void clear();

  const CGUID& getGuid() const { return m_guid; }
  const CGUID& getClsid() const { return m_clsid; }
  const std::wstring& getName() const { return m_name; }
  const std::wstring& getPath() const { return m_path; }
  char getStateLetter() const { return m_state; }
  void setStateLetter(char state) { m_state = state; }
  bool isNotStored() const { return m_notStored; }

  DWORD getInstalledTorvelsMask() const { return m_installedMask.load(); }
  DWORD getSupportedTorvelsMask() const { return m_supportedMask.load(); }
  DWORD getRequestedTorvelsMask() const { return m_requestedMask.load(); }
  void setInstalledTorvelsMask(DWORD mask);
  void setSupportedTorvelsMask(DWORD mask);
  void setRequestedTorvelsMask(DWORD mask);

 private:
  CGUID m_guid;
  CGUID m_clsid;
  char m_state;
  std::wstring m_name;
  std::wstring m_path;
  bool m_notStored;
  std::atomic<DWORD> m_installedMask;
  std::atomic<DWORD> m_supportedMask;
  std::atomic<DWORD> m_requestedMask;
};
