// FormatMessageW over the texts of the system messages the agent logs, and over
// message tables that module stand-ins register for their handles.
#pragma once

#include <cstdarg>
#include <map>
#include <string>

#include "platform/base.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define PRIMARYLANGID(l) (static_cast<WORD>(l) & 0x3ff)
#define SUBLANGID(l) (static_cast<WORD>(l) >> 10)

#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif
#ifndef ERROR_RESOURCE_LANG_NOT_FOUND
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif
#ifndef ERROR_FUNCTION_FAILED
#define ERROR_FUNCTION_FAILED 1627L
#endif
#ifndef RPC_E_RETRY
#define RPC_E_RETRY HR(0x80010109)
#endif
#ifndef CRYPT_E_SELF_SIGNED
#define CRYPT_E_SELF_SIGNED HR(0x80092007)
#endif

// Only English texts exist: a language other than neutral, the defaults or
// English fails with ERROR_RESOURCE_LANG_NOT_FOUND. The supported inserts are
// %1..%99 (with a "!printf format!" after the number, default "!s!"), %0, %n,
// %r, %t, %%, "%." and "%!"; FORMAT_MESSAGE_MAX_WIDTH_MASK joins the text's own
// line breaks into blanks; other line widths are not applied.
extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                                DWORD size, va_list* arguments);

namespace hvda::platform {

// The message table of a module handle (nullptr: the executable). Texts are
// stored as Windows keeps them, each ending with "\r\n". A second registration
// for the same handle replaces the table.
using MessageTable = std::map<DWORD, std::wstring>;
void registerMessageTable(HMODULE module, MessageTable table);
void unregisterMessageTable(HMODULE module);

// The system's text of a message number, or nullptr.
const wchar_t* systemMessageText(DWORD messageId);

}  // namespace hvda::platform
