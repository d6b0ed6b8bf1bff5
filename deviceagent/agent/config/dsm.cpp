#include "agent/config/dsm.h"

#include "agent/config/config_text.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"

using da_result::kGeneralFailure;
using da_result::kSuccess;

CDSM::CDSM() : m_state('a'), m_notStored(false), m_installedMask(0), m_supportedMask(0), m_requestedMask(0) {}

CDSM::CDSM(const CDSM& other)
    : m_guid(other.m_guid),
      m_clsid(other.m_clsid),
      m_state(other.m_state),
      m_name(other.m_name),
      m_path(other.m_path),
      m_notStored(other.m_notStored),
      m_installedMask(other.m_installedMask.load()),
      m_supportedMask(other.m_supportedMask.load()),
      m_requestedMask(other.m_requestedMask.load()) {}

CDSM& CDSM::operator=(const CDSM& other) {
  if (this != &other) {
    m_guid = other.m_guid;
    m_clsid = other.m_clsid;
    m_state = other.m_state;
    m_name = other.m_name;
    m_path = other.m_path;
    m_notStored = other.m_notStored;
    m_installedMask = other.m_installedMask.load();
    m_supportedMask = other.m_supportedMask.load();
    m_requestedMask = other.m_requestedMask.load();
  }
  return *this;
}

void CDSM::clear() { *this = CDSM(); }

bool CDSM::setParams(const CGUID& guid, const CGUID& clsid, const std::wstring& name, char state, bool notStored,
                     const std::wstring& path) {
  if (path.size() >= kDsmPathCapacity) {
    log("CDSM::setParams", LOG_ERROR, L"Module path longer than %d characters", static_cast<int>(kDsmPathCapacity - 1));
    return false;
  }
  m_guid = guid;
  m_clsid = clsid;
  m_name = name;
  m_state = state;
  m_notStored = notStored;
  m_path = path;
  return true;
}

int CDSM::parseXML(CXMLNode* node) {
  static const char* kScope = "CDSM::parseXML";
  m_notStored = false;
  if (node == nullptr) {
    return kGeneralFailure;
  }
  // The required values, each with its own message when missing.
  const char* values[4] = {};
  static const char* const kNames[4] = {"GUID", "CLSID", "STATE", "NAME"};
  static const wchar_t* const kMissing[4] = {L"Missing guid in DSM config.", L"Missing CLSID in DSM config.",
                                             L"Missing state in DSM config.", L"Missing name in DSM config."};
  for (int i = 0; i < 4; ++i) {
    values[i] = node->getValue(kNames[i]);
    if (values[i] == nullptr) {
      log(kScope, LOG_ERROR, kMissing[i]);
      return kGeneralFailure;
    }
  }
  const char* guid = values[0];
  const char* clsid = values[1];
  const char* state = values[2];
  const char* name = values[3];
  std::wstring path = config_text::utf8ToWide(node->getValue("SBPATH"));
  // A path that does not fit the record is refused rather than cut, which
  // would name another file.
  if (path.size() >= kDsmPathCapacity) {
    log(kScope, LOG_ERROR, L"SBPATH in DSM config longer than %d characters", static_cast<int>(kDsmPathCapacity - 1));
    return kGeneralFailure;
  }
  m_guid.set(guid);
  m_clsid.set(clsid);
  m_state = state[0];
  m_name = config_text::ansiToWide(name);
  m_path = path;
  return kSuccess;
}

int CDSM::getXML(CXMLNode* node) const {
  const char* guid = m_guid.getString(false);
  CXMLNode* record = node != nullptr && guid != nullptr ? node->addChildNode(guid) : nullptr;
  const char* clsid = m_clsid.getString(false);
  const char state[2] = {m_state, '\0'};
  if (record == nullptr || record->addElement("GUID", guid) == nullptr ||
      record->addElement("CLSID", clsid != nullptr ? clsid : "") == nullptr || record->addElement("STATE", state) == nullptr ||
      record->addElement("NAME", config_text::wideToAnsi(m_name).c_str()) == nullptr ||
      record->addElement("SBPATH", m_path.c_str()) == nullptr) {
    log("CDSM::getXML", LOG_ERROR, L"addValue failed");
    return kGeneralFailure;
  }
  return kSuccess;
}

namespace {

void setMask(std::atomic<DWORD>& slot, DWORD mask, const std::wstring& name, const char* scope, const wchar_t* kind) {
  if (slot.load() != mask) {
    log(scope, LOG_DEBUG, L"DSM: %s, setting %s torvels mask to=%lu(0x%08x)", name.c_str(), kind, mask, mask);
    slot.store(mask);
  }
}

}  // namespace

void CDSM::setInstalledTorvelsMask(DWORD mask) {
  setMask(m_installedMask, mask, m_name, "CDSM::setInstalledTorvelsMask", L"installed");
}
void CDSM::setSupportedTorvelsMask(DWORD mask) {
  setMask(m_supportedMask, mask, m_name, "CDSM::setSupportedTorvelsMask", L"supported");
}
void CDSM::setRequestedTorvelsMask(DWORD mask) {
  setMask(m_requestedMask, mask, m_name, "CDSM::setRequestedTorvelsMask", L"requested");
}
