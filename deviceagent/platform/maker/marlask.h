// The maker's hash library (Marlask.dll), as a stand-in over OpenSSL.
#pragma once

#include "platform/base.h"

// The SHA-256 digest of `length` bytes into `digest` (32 bytes); 0 on success.
extern "C" int hvSHA256(const BYTE* data, DWORD length, BYTE* digest);
