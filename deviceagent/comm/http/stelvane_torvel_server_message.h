// Byte arrays between buffers and VARIANTs, for messages that cross COM.
#pragma once

#include "platform/win32.h"

// The VARIANT becomes VT_ARRAY|VT_UI1 holding a new one-dimensional byte
// SAFEARRAY (lower bound 0) with a copy of the bytes; 0 or 70001.
int g_bytesToVariant(const BYTE* bytes, DWORD count, VARIANT* variant);

// Follows VT_BYREF to a one-dimensional byte SAFEARRAY, gives its element count
// and its data, locked for access: the caller copies the bytes and then calls
// SafeArrayUnaccessData(*array). 0 or 70001.
int g_safeArrayToBlob(const VARIANT* variant, SAFEARRAY** array, BYTE** data, DWORD* count);
