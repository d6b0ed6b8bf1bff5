// Text helpers of the agent's XML dialect: the wide form of a value read from a
// document, the UTF-8 form of a wide value, and the escaping that keeps a value
// from turning into markup.
#pragma once

#include "platform/win32.h"

// The wide form of an 8-bit UTF-8 value taken from a document: the five
// predefined references "&amp;", "&lt;", "&gt;", "&quot;" and "&apos;" become
// their characters; everything else (numeric references included) is kept as
// it stands. Result from new[] (the caller delete[]s it, wiping it first when it
// may be secret); null for a null input or a failed conversion.
wchar_t* decodeXmlText(const char* text);

// The UTF-8 form of a wide text; result from new[] (the caller delete[]s it);
// null for a null input or a failed conversion.
char* encodeUtf8Text(const wchar_t* text);

// The markup form of a value: "&", "<", ">" and '"' written as references, so
// the value can stand as element text or inside a double-quoted attribute.
// Result from new[]; null for a null input or when memory runs out.
char* escapeXmlText(const char* text);

// The value of a markup text: the five predefined references decoded, nothing
// else changed (the inverse of escapeXmlText). Result from new[]; null for a
// null input or when memory runs out.
char* unescapeXmlText(const char* text);

// Overwrites a NUL-terminated block with zeros and delete[]s it (null is fine).
void freeXmlText(char* text);
void freeXmlText(wchar_t* text);
