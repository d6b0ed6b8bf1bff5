// Free helpers shared across the agent: AES-256 and SHA-256, the signature check
// of the product's own files, the computer's names, join status and SID, error
// texts, a download, Base64 of a marshalled action, folder removal, random
// numbers and strings, a temporary file name, a waitable-timer helper and a
// character filter.
#pragma once

#include <string>

#include "common/blob.h"
#include "common/serialized_message.h"
#include "comm/http/http_request.h"
#include "platform/win32.h"

// ---- cryptography (0 or 70001) ----------------------------------------------------
int g_aes256_enc(const BYTE* input, DWORD length, CBlob& output, const BYTE* key, const BYTE* iv, bool padding);
int g_aes256_dec(const BYTE* input, DWORD length, CBlob& output, const BYTE* key, const BYTE* iv, bool padding);
int g_sha256(const BYTE* data, DWORD length, CBlob& output);

// ---- file signature: 1 when the file is signed by the maker, else 0 ------------------
int g_checkSignature(const wchar_t* path);

// ---- computer identity --------------------------------------------------------------
bool g_getDNSHostName(std::wstring& name);
// The computer account form: the DNS host name, with "$" when joined to a domain.
bool g_getDNSHostName(std::wstring& name, bool accountForm);
bool g_getDNSDomainName(std::wstring& name);
bool g_getCompFQDNWithWorkgroup(std::wstring& name);
bool g_getJoinInfo(std::wstring& name, DWORD& status);
bool isDomainJoined(bool& joined);
bool getJoinDomainName(std::wstring& name);
bool getWorkgroupName(std::wstring& name);
bool getNetBiosName(std::wstring& name);
bool g_getNetBiosCompAccountName(std::wstring& name);
bool g_getCompSIDBySpecificName(const std::wstring& account, std::wstring& sid);
bool g_getCompSID(std::wstring& sid);

// ---- error texts -----------------------------------------------------------------
void g_getErrorMessage(DWORD code, CSerializedMessage& message);
// The system's text of a code in the user's language, released with LocalFree; null when none.
wchar_t* getSystemMessage(DWORD code);

// ---- transfer and encoding --------------------------------------------------------
bool g_downloadFile(HttpRequest& request);
std::string g_encodeBase64(const std::string& marshalledAction);
std::string g_decodeBase64(const std::string& text);
std::wstring filterSafeCharacters(const std::wstring& text);

// ---- files, folders, time and chance ----------------------------------------------
HRESULT removeFolder(const wchar_t* folder);
bool getTempFileName(std::string& path);
bool setTimerSeconds(HANDLE timer, DWORD dueSeconds, DWORD periodSeconds);
unsigned getRandomBelow(unsigned n);
void getRandom32(DWORD& value);
void generateRandomString(unsigned count, bool letters, bool digits, bool symbols, std::wstring& text);
void g_assert(bool flag);

// The organisation a signer of the product's files must name in its certificate.
extern const char* const kMakerOrganization;
