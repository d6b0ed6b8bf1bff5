// Re-image detection, the update-register decision and the computer SID kept
// in the configuration.
#include "agent/core/da_identity.h"

#include <ctime>
#include <mutex>

#include "agent/core/da.h"
#include "common/agent_helpers.h"
#include "common/agent_utils.h"
#include "common/stelvane_log.h"

namespace da_identity {

namespace {

std::mutex& sourceLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

Source& source() {
  static auto* s = new Source;
  return *s;
}

}  // namespace

void setSource(Source replacement) {
  std::lock_guard<std::mutex> guard(sourceLock());
  source() = std::move(replacement);
}

bool readComputerSid(std::wstring& sid) {
  std::function<bool(std::wstring&)> reader;
  {
    std::lock_guard<std::mutex> guard(sourceLock());
    reader = source().computerSid;
  }
  return reader ? reader(sid) : g_getCompSID(sid);
}

bool readDomainJoined(bool& joined) {
  std::function<bool(bool&)> reader;
  {
    std::lock_guard<std::mutex> guard(sourceLock());
    reader = source().domainJoined;
  }
  return reader ? reader(joined) : isDomainJoined(joined);
}

}  // namespace da_identity

bool CDA::isSendUpdateRegisterDueOsReImage() {
  const char* scope = "CDA::isSendUpdateRegisterDueOsReImage";
  const bool reimage = g_getRegIsReImage();
  const std::wstring previous = g_getRegOldRegistartionSid();
  if (!reimage) {
    log(scope, LOG_DEBUG, L"ReimageOs: ReImage mode is false, doing nothing");
    return false;
  }
  if (previous.empty()) {
    log(scope, LOG_INFO, L"ReimageOs: Old Image computer SID saved is empty, no update register will be sent");
    return false;
  }
  std::wstring current;
  if (!da_identity::readComputerSid(current)) {
    log(scope, LOG_WARNING, L"ReimageOs: Failed to get computer SID, no update register will be sent");
    return false;
  }
  // Re-image mode with a stored previous SID is enough: the SIDs are only logged.
  log(scope, LOG_INFO, L"ReimageOs: Computer Registration SID info:");
  log(scope, LOG_INFO, L"\tOld Registration SID is: %s", previous.c_str());
  log(scope, LOG_INFO, L"\tCur Registration SID is: %s", current.c_str());
  log(scope, LOG_INFO, L"ReimageOs: Update register needs to be sent");
  return true;
}

bool CDA::isUpdateRegisterRequired() {
  const char* scope = "CDA::isUpdateRegisterRequired";
  if (isSendUpdateRegisterDueOsReImage()) {
    log(scope, LOG_INFO, L"ReimageOs: Update register will be sent, reason: OS reImage");
    m_updateRegisterReason = 2;
    return true;
  }
  if (m_config.getDAID().isNull()) {
    log(scope, LOG_INFO, L"UpdateRegister: Client is not registered yet, no update register will be sent");
    return false;
  }
  bool joined = false;
  if (!da_identity::readDomainJoined(joined)) {
    log(scope, LOG_WARNING, L"UpdateRegister: Failed to get join status, no update register will be sent");
    return false;
  }
  if (!joined) {
    log(scope, LOG_INFO, L"UpdateRegister: Computer is not in domain, no update register will be sent");
    return false;
  }
  log(scope, LOG_INFO, L"UpdateRegister: Computer is in domain");
  std::wstring current;
  if (!da_identity::readComputerSid(current)) {
    log(scope, LOG_WARNING, L"UpdateRegister: Failed to get computer SID, no update register will be sent");
    return false;
  }
  const std::wstring& last = m_config.getLastComputerRegistrationSid();
  if (last.empty()) {
    log(scope, LOG_INFO, L"UpdateRegister: Last computer SID saved is empty, no update register will be sent");
    return false;
  }
  if (_wcsicmp(last.c_str(), current.c_str()) != 0) {
    log(scope, LOG_INFO, L"UpdateRegister: Computer Registration SID changed");
    log(scope, LOG_INFO, L"\tPrev Registration SID is: %s", last.c_str());
    log(scope, LOG_INFO, L"\tCurrent Registration SID is: %s", current.c_str());
    log(scope, LOG_INFO, L"UpdateRegister: Update register needs to be sent");
    m_updateRegisterReason = 1;
    return true;
  }
  log(scope, LOG_INFO, L"UpdateRegister: Computer SID did not changed, no update register will be sent");
  return false;
}

void CDA::doComputerSidCheck() {
  const char* scope = "CDA::doComputerSidCheck";
  if (!m_config.getLastComputerSid().empty()) return;
  const DWORD interval = readMachineSidRecalculationIntervalFromReg();
  const INT64 now = static_cast<INT64>(std::time(nullptr));
  if ((now - m_lastSidAttempt) / 60 < static_cast<INT64>(interval)) return;
  m_lastSidAttempt = now;
  log(scope, LOG_DEBUG, L"MachSIDReCalc: Computer Sid in configuartion is empty");
  log(scope, LOG_DEBUG, L"MachSIDReCalc: Recalculation time reached. Going to try and get computer sid");
  std::wstring sid;
  if (da_identity::readComputerSid(sid)) {
    log(scope, LOG_DEBUG, L"MachSIDReCalc: Succeded to get computer sid: %s", sid.c_str());
    // Saved by the next operation that saves the configuration.
    m_config.setLastComputerSid(sid);
  } else {
    log(scope, LOG_WARNING, L"MachSIDReCalc: Failed to get computer sid");
  }
}
