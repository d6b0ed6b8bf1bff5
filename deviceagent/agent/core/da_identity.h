// Where the agent's identity checks read the computer's SID and its domain
// membership: the common library's readers, replaceable in tests.
#pragma once

#include <functional>
#include <string>

namespace da_identity {

struct Source {
  std::function<bool(std::wstring& sid)> computerSid;  // g_getCompSID
  std::function<bool(bool& joined)> domainJoined;      // isDomainJoined
};

// A function left empty uses the common library's reader.
void setSource(Source source);

bool readComputerSid(std::wstring& sid);
bool readDomainJoined(bool& joined);

}  // namespace da_identity
