// Answers are logged only with their key material masked.
#pragma once

#include <string>

// Replaces the value of every "ese", "publicKey", "clientKey",
// "signingPublicKey" and "key" attribute by "Not_Empty" (empty values stay
// empty), in double or single quotes; a value without its closing quote (a cut
// answer) is masked to the end of the text.
void maskSecretAttributes(std::wstring& text);

// The same for an 8-bit (UTF-8 or ANSI) text, widened for the log.
std::wstring maskedForLog(const char* text, size_t length);
