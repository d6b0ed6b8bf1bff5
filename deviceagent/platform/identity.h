// The identity a thread acts as: the process's own user unless impersonation set
// another. HKCU and the thread's file-system user follow it.
#pragma once

#include <sys/types.h>

#include <string>

namespace hvda::platform {

// "S-1-5-21-a-b-c": a, b, c are the first three little-endian 32-bit words of
// /etc/machine-id (or of a random id kept as "machine-id" in the machine root).
const std::wstring& machineSid();

// The SID text of a uid: "S-1-5-18" for root, the machine SID followed by the uid otherwise.
std::wstring sidForUid(uid_t uid);
// The uid of a SID text made by sidForUid; false when the text is not one.
bool uidForSid(const std::wstring& sid, uid_t* uid);

// The uid the calling thread acts as (its impersonated user, else the process's).
uid_t threadUid();
std::wstring threadSid();

// Sets or clears the calling thread's impersonated uid (the registry's HKCU
// follows it). Impersonation calls of the machine-facts area sit on these.
void setThreadUid(uid_t uid);
void clearThreadUid();
bool threadIsImpersonating();

}  // namespace hvda::platform
