// The uninstall password's hashing library (HV.RAVO.Console.FDE.Authentication.dll):
// PBKDF2-HMAC-SHA256 over the UTF-16LE password and the salt, 100,000 iterations.
#pragma once

#include "platform/base.h"

// Hashes `password` with `salt` into a new buffer of `hashLength` bytes, released
// with ZeroFreeHash. `version` names the hash scheme (10: the one above). 0 on success.
extern "C" int HashPassword(const wchar_t* password, int version, const BYTE* salt, DWORD saltLength,
                            DWORD hashLength, BYTE** hash);
// Wipes and frees a hash of `length` bytes made by HashPassword.
extern "C" void ZeroFreeHash(BYTE* hash, DWORD length);
