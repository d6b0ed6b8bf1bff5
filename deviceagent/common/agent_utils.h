// Helpers of the agent over its registry values, COM arrays, URLs, its own
// version, the uninstall password's hash, the QMDOC container, times and versions.
#pragma once

#include <string>
#include <vector>

#include "common/blob.h"
#include "comm/qmdoc/qmdoc.h"
#include "platform/win32.h"

#include "common/agent_keys.h"  // kProductRegistryKey

// ---- time-outs (milliseconds) ------------------------------------------------------
DWORD g_readDAConnectTimeoutFromReg();
DWORD g_readDATransferTimeoutFromReg();
DWORD g_readDATransferTimeoutFromRegMSI();

// The server's response time through one probe request.
bool g_getRespTime(const std::wstring& host, int port, const std::wstring& path, int& responseTime,
                   bool& caCertError, const std::wstring& expectedServerName,
                   const std::vector<std::wstring>* headerLines, bool checkWithCaFile, bool newCaCert);

// ---- COM arrays ---------------------------------------------------------------------
bool g_createSAFromBA(const BYTE* bytes, DWORD length, SAFEARRAY** array);
bool g_createSAOfBSTRFromStrVector(const std::vector<std::wstring>& texts, SAFEARRAY** array);

// ---- texts ---------------------------------------------------------------------------
void maskTagValues(int count, const wchar_t* const* tags, const wchar_t* endText, std::wstring& text);
std::string encodeUrl(const char* text);
bool isUrlReserved(char c);
std::wstring unixTimeToText(INT64 seconds);
void unixTimeToFileTime(INT64 seconds, FILETIME* fileTime);
std::wstring formatSystemTime(const SYSTEMTIME& time);
std::wstring getLocalTimeText();
bool waitForReadableFile(const wchar_t* path);
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
std::wstring g_getRestartReasonName(int reason);
int g_digestToHex(const BYTE* digest, char* text);

// ---- versions ------------------------------------------------------------------------
bool splitVersion(const wchar_t* version, DWORD& a, DWORD& b, DWORD& c, DWORD& d);
bool compareVersions(const wchar_t* first, const wchar_t* second, int& result);
bool getMyVersionFromResource(WORD& a, WORD& b, WORD& c, WORD& d, std::wstring& text);
bool getMyWLTBuildNumber(DWORD& number);
bool g_getDAVersion(std::wstring& version);
void g_logVersionInfo();

// ---- stored values ---------------------------------------------------------------------
int g_storePATVersionInReg(UINT64 version);
bool g_createPwdHash(const wchar_t* password, const CBlob& salt, CBlob& hash);
int g_storeUninstVerifDataInReg(bool agentVariant, const BYTE* hash, DWORD hashLength, const BYTE* salt,
                                DWORD saltLength);
int deleteUninstVerifDataDA();
bool g_getRegIsReImage();
std::wstring g_getRegOldRegistartionSid();
std::wstring g_getRegOldRegistartionEpGuid();
std::wstring g_getRegOldRegistartionVds();
bool g_getRegOfflineMode(bool& offline);

// ---- the QMDOC container (0 or 70001) ------------------------------------------------------
// Encodes with a binary header, salt of 4, sha1, arcfour when a key record is
// given, deflate above 4096 bytes; the buffer is released with QMDocUtils_FreeMem.
int g_qmdocEncrypt(const BYTE* data, DWORD length, const QMDocKeyRecord* key, BYTE** output, DWORD* outputLength);
int g_qmdocDecrypt(const BYTE* data, DWORD length, const BYTE* key, DWORD keyLength, const BYTE* publicKey,
                   DWORD publicKeyLength, BYTE** output, DWORD* outputLength);
