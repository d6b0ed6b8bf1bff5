// Helpers of the agent's own policy handling that stand apart from the agent
// object: the version elements it reports and the copy of a policy that may
// be logged.
#pragma once

#include <string>

// Policy types the agent itself handles.
enum : int {
  kPolicyTypeDeployment = 45,
  kPolicyTypeServerList = 50,
  kPolicyTypeClientSettings = 51,
  kPolicyTypeLocationAwareness = 55,
};

// Appends one "file" element: the type, then pac, id and modDate where not empty.
void appendPolicyFileElement(std::wstring& text, int type, const std::wstring& pac = L"",
                             const std::wstring& id = L"", const std::wstring& modDate = L"");

// The policy text with the value of every attribute whose name holds
// "password" (any case: password, passwordKey, fdePassword, ...) replaced by
// "Not_Empty"; empty values stay empty. Attribute order, the spacing around "="
// and the kind of quote do not matter.
std::string maskPolicyPasswords(const std::string& text);

// Whether a stored deployment policy (the "DeplPolicy" content) holds a "depl"
// request without a platform.
bool deplPolicyMissesPlatform(const std::string& markup);
