// The re-image and update-register decisions over a table of stored and
// current identities, and when the computer SID is read for the configuration.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>

#include "agent/core/da_identity.h"
#include "agent_test_access.h"
#include "common/agent_keys.h"
#include "common/guid.h"
#include "common/stelvane_log.h"
#include "platform/win32.h"

namespace {

void setProductValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  if (data != nullptr) {
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

void setText(const wchar_t* name, const wchar_t* text) {
  setProductValue(name, REG_SZ, text, text != nullptr ? static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)) : 0);
}

// The computer's identity as the check reads it: nullopt is a failed read.
struct Identity {
  std::optional<std::wstring> sid;
  std::optional<bool> joined;
  int sidReads = 0;
};

void install(Identity& identity) {
  da_identity::setSource({[&identity](std::wstring& sid) {
                            ++identity.sidReads;
                            if (!identity.sid) return false;
                            sid = *identity.sid;
                            return true;
                          },
                          [&identity](bool& joined) {
                            if (!identity.joined) return false;
                            joined = *identity.joined;
                            return true;
                          }});
}

class IdentityChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_test::keepLog();
    agent = std::make_unique<CDA>();
    install(identity);
  }
  void TearDown() override {
    da_identity::setSource({});
    agent.reset();
  }
  std::unique_ptr<CDA> agent;
  Identity identity;
};

constexpr const wchar_t* kCurrent = L"S-1-5-21-100-200-300";

}  // namespace

TEST_F(IdentityChecks, UpdateRegisterDecisionOverStoredAndCurrentIdentities) {
  const DWORD one = 1, zero = 0;
  struct Case {
    const char* name;
    const DWORD* reimage;        // "PrevInstIsReimageMode"; null: absent
    bool reimageAsText;          // the value stored as a text instead of a DWORD
    const wchar_t* previousSid;  // "PrevInstRegSID"; null: absent
    bool registered;
    std::optional<bool> joined;
    std::optional<std::wstring> current;
    const wchar_t* lastRegistrationSid;  // "LAST_COMPUTER_REGISTRATION_SID"
    bool expected;
    DWORD reason;
    const char* line;
  } cases[] = {
      {"re-image with the same SID still updates", &one, false, kCurrent, true, true, kCurrent, kCurrent, true, 2,
       "ReimageOs: Update register will be sent, reason: OS reImage"},
      {"re-image of an unregistered, unjoined computer", &one, false, L"S-1-5-21-1-2-3", false, false, kCurrent, L"",
       true, 2, "ReimageOs: Update register needs to be sent"},
      {"re-image without a stored previous SID", &one, false, L"", true, true, kCurrent, kCurrent, false, 0,
       "ReimageOs: Old Image computer SID saved is empty, no update register will be sent"},
      {"re-image mode but the SID cannot be read", &one, false, L"S-1-5-21-1-2-3", true, true, std::nullopt,
       L"S-1-5-21-9-9-9", false, 0, "UpdateRegister: Failed to get computer SID, no update register will be sent"},
      {"re-image mode 0, the domain SID changed", &zero, false, L"S-1-5-21-1-2-3", true, true, kCurrent,
       L"S-1-5-21-9-9-9", true, 1, "UpdateRegister: Computer Registration SID changed"},
      {"re-image value of the wrong type counts as off", &one, true, L"S-1-5-21-1-2-3", true, true, kCurrent,
       L"S-1-5-21-9-9-9", true, 1, "\tPrev Registration SID is: S-1-5-21-9-9-9"},
      {"SIDs differing only in case are equal", nullptr, false, nullptr, true, true, kCurrent,
       L"s-1-5-21-100-200-300", false, 0, "UpdateRegister: Computer SID did not changed, no update register will be sent"},
      {"not registered yet", nullptr, false, nullptr, false, true, kCurrent, L"S-1-5-21-9-9-9", false, 0,
       "UpdateRegister: Client is not registered yet, no update register will be sent"},
      {"not in a domain: never because of the SID", nullptr, false, nullptr, true, false, kCurrent, L"S-1-5-21-9-9-9",
       false, 0, "UpdateRegister: Computer is not in domain, no update register will be sent"},
      {"join status unreadable", nullptr, false, nullptr, true, std::nullopt, kCurrent, L"S-1-5-21-9-9-9", false, 0,
       "UpdateRegister: Failed to get join status, no update register will be sent"},
      {"no registration SID stored yet", nullptr, false, nullptr, true, true, kCurrent, L"", false, 0,
       "UpdateRegister: Last computer SID saved is empty, no update register will be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reimageAsText) {
      setText(L"PrevInstIsReimageMode", L"1");
    } else {
      setProductValue(L"PrevInstIsReimageMode", REG_DWORD, c.reimage, sizeof(DWORD));
    }
    setText(L"PrevInstRegSID", c.previousSid);
    CGUID id;
    if (c.registered) {
      ASSERT_TRUE(id.set("6f1c2a34-1111-2222-3333-444455556666"));
    }
    agent->getDAConfig()->setDAID(id);
    agent->getDAConfig()->setLastComputerRegistrationSid(c.lastRegistrationSid);
    identity.joined = c.joined;
    identity.sid = c.current;

    const size_t from = agent_test::logSize();
    const bool required = agent->isUpdateRegisterRequired();
    const std::string log = agent_test::logSince(from);
    EXPECT_EQ(c.expected, required);
    if (c.expected) {
      EXPECT_EQ(c.reason, agent->getUpdateRegisterReason());
    }
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
  }
}

TEST_F(IdentityChecks, ComputerSidIsReadOncePerIntervalWhileTheConfigurationLacksIt) {
  struct Case {
    const char* name;
    const DWORD* interval;  // "MachineSIDReCalculationInterval"; null: absent
  };
  const DWORD one = 1, zero = 0, seven = 7;
  const Case cases[] = {{"absent", nullptr}, {"0 becomes 5", &zero}, {"1 becomes 5", &one}, {"7", &seven}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    if (c.interval != nullptr) {
      RegSetValueExW(key, L"MachineSIDReCalculationInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(c.interval),
                     sizeof(DWORD));
    } else {
      RegDeleteValueW(key, L"MachineSIDReCalculationInterval");
    }
    RegCloseKey(key);
    const INT64 minutes = c.interval != nullptr && *c.interval > 5 ? *c.interval : 5;

    CDAConfig& config = *agent->getDAConfig();
    config.setLastComputerSid(L"");
    identity.sid = std::nullopt;
    identity.sidReads = 0;
    CDAStateTestAccess::setLastSidAttempt(*agent, 0);
    // The first remote call after start-up tries at once; a failure waits a whole interval.
    agent->doComputerSidCheck();
    EXPECT_EQ(1, identity.sidReads);
    EXPECT_TRUE(config.getLastComputerSid().empty());
    identity.sid = kCurrent;
    CDAStateTestAccess::setLastSidAttempt(*agent, static_cast<INT64>(std::time(nullptr)) - minutes * 60 + 30);
    agent->doComputerSidCheck();
    EXPECT_EQ(1, identity.sidReads);
    CDAStateTestAccess::setLastSidAttempt(*agent, static_cast<INT64>(std::time(nullptr)) - minutes * 60);
    agent->doComputerSidCheck();
    EXPECT_EQ(2, identity.sidReads);
    EXPECT_EQ(std::wstring(kCurrent), config.getLastComputerSid());
    // Once filled, never read again.
    CDAStateTestAccess::setLastSidAttempt(*agent, 0);
    agent->doComputerSidCheck();
    EXPECT_EQ(2, identity.sidReads);
  }
}
