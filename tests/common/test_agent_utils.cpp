#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/agent_utils.h"
#include "common/stelvane_log.h"
#include "platform/maker/fde_authentication.h"
#include "support/test_env.h"

namespace {

void setValue(const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(key);
}

void setString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& text) {
  setValue(keyPath, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

void setDword(const wchar_t* keyPath, const wchar_t* name, DWORD value) {
  setValue(keyPath, name, REG_DWORD, &value, sizeof(value));
}

std::wstring readString(const wchar_t* keyPath, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  WCHAR buffer[128] = {};
  DWORD size = sizeof(buffer) - sizeof(WCHAR);
  LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"<no value>";
}

}  // namespace

TEST(AgentUtils, UrlEncodingTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b", "a%2Fb"},
      {"with blank", "with blank"},
      {"100%", "100%"},
      {":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"plain-text_1.2~", "plain-text_1.2~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, encodeUrl(c.in)) << c.in;
  EXPECT_EQ("", encodeUrl(nullptr));
  EXPECT_TRUE(isUrlReserved('/'));
  EXPECT_FALSE(isUrlReserved(' '));
  EXPECT_FALSE(isUrlReserved('\0'));
}

TEST(AgentUtils, TimeTextsInZonesEastAndWest) {
  SYSTEMTIME t = {2026, 12, 4, 31, 23, 5, 9, 0};
  struct Case {
    const char* tz;
    const wchar_t* text;
  } cases[] = {
      {"UTC-1", L"2026-12-31 23:05:09 +01:00"},
      {"UTC+5", L"2026-12-31 23:05:09 -05:00"},
      {"UTC-5:30", L"2026-12-31 23:05:09 +05:30"},
      {"UTC0", L"2026-12-31 23:05:09 +00:00"},
      {"UTC+0:30", L"2026-12-31 23:05:09 -00:30"},  // west by less than an hour
      {"UTC-0:45", L"2026-12-31 23:05:09 +00:45"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(c.text, formatSystemTime(t)) << c.tz;
  }
  setenv("TZ", "UTC-1", 1);
  tzset();
  EXPECT_EQ(L"1970-01-01 01:00:00 +01:00", unixTimeToText(0));
  EXPECT_EQ(L"1601-01-01 01:00:00 +01:00", unixTimeToText(-11644473600LL));
  // Counts from outside that no FILETIME holds give "?" (they used to overflow).
  for (INT64 seconds : {INT64{INT64_MAX}, INT64{INT64_MIN}, INT64{-11644473601LL}, INT64{922337203686LL}})
    EXPECT_EQ(L"?", unixTimeToText(seconds)) << seconds;
  FILETIME ft;
  unixTimeToFileTime(1, &ft);
  EXPECT_EQ(116444736010000000ull, (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  EXPECT_EQ(26u, getLocalTimeText().size());
}

TEST(AgentUtils, VersionSplittingAndComparison) {
  DWORD a, b, c, d;
  ASSERT_TRUE(splitVersion(L"10.2.33.4000", a, b, c, d));
  EXPECT_EQ(10u, a);
  EXPECT_EQ(4000u, d);
  for (const wchar_t* bad : {L"", L"1.2.3", L"1.2.3.4.5", L"1..2.3", L"1.2.3.x", L"1.2.3.4.", L"99999999999.1.1.1"}) {
    EXPECT_FALSE(splitVersion(bad, a, b, c, d)) << hvda::platform::toUtf8(bad);
  }
  EXPECT_FALSE(splitVersion(nullptr, a, b, c, d));

  struct Case {
    const wchar_t *first, *second;
    int result;
  } cases[] = {
      {L"1.2.3.4", L"1.2.3.4", 0},    {L"1.2.2.4", L"1.2.3.4", 1},   {L"9.0.0.0", L"10.0.0.0", 1},
      {L"10.0.0.0", L"9.9.9.9", -1},  {L"1.2.10.0", L"1.2.9.0", -1}, {L"2.0.0.1", L"2.0.0.0", -1},
  };
  for (const auto& c : cases) {
    int result = 42;
    ASSERT_TRUE(compareVersions(c.first, c.second, result));
    EXPECT_EQ(c.result, result) << hvda::platform::toUtf8(c.first) << " vs " << hvda::platform::toUtf8(c.second);
  }
  int result = 42;
  EXPECT_FALSE(compareVersions(L"1.2.3", L"1.2.3.0", result));
}

TEST(AgentUtils, TimeoutsFromTheAgentKey) {
  EXPECT_EQ(0u, g_readDAConnectTimeoutFromReg());
  EXPECT_EQ(0u, g_readDATransferTimeoutFromReg());
  EXPECT_EQ(600000u, g_readDATransferTimeoutFromRegMSI());
  setDword(kAgentRegistryKey, L"HvConnectingTimeoutMS", 1500);
  setString(kAgentRegistryKey, L"HvTransferTimeoutMS", L"3000");  // not a DWORD: ignored
  setDword(kAgentRegistryKey, L"HvTransferTimeoutMSMsi", 42);
  EXPECT_EQ(1500u, g_readDAConnectTimeoutFromReg());
  EXPECT_EQ(0u, g_readDATransferTimeoutFromReg());
  EXPECT_EQ(42u, g_readDATransferTimeoutFromRegMSI());
}

TEST(AgentUtils, PatVersionOnlyGrows) {
  EXPECT_EQ(70001, g_storePATVersionInReg(5));  // no agent key yet
  setDword(kAgentRegistryKey, L"Other", 1);
  EXPECT_EQ(0, g_storePATVersionInReg(5000000000ull));
  EXPECT_EQ(L"5000000000", readString(kAgentRegistryKey, L"PATVersion"));
  EXPECT_EQ(0, g_storePATVersionInReg(12));
  EXPECT_EQ(L"5000000000", readString(kAgentRegistryKey, L"PATVersion"));
  EXPECT_EQ(0, g_storePATVersionInReg(5000000001ull));
  EXPECT_EQ(L"5000000001", readString(kAgentRegistryKey, L"PATVersion"));
}

TEST(AgentUtils, PatVersionStoredTextsThatAreNoNumberAreReplaced) {
  // A stored "-5" must not read as 2^64 - 5, which would keep every later version out.
  struct Case {
    const wchar_t* stored;
    const wchar_t* after;
  } cases[] = {
      {L"-5", L"7"},
      {L" -1", L"7"},
      {L"not a number", L"7"},
      {L"18446744073709551616", L"7"},  // beyond 64 bits
      {L"18446744073709551615", L"18446744073709551615"},
      {L"7", L"7"},
      {L"6", L"7"},
  };
  for (const auto& c : cases) {
    setString(kAgentRegistryKey, L"PATVersion", c.stored);
    EXPECT_EQ(0, g_storePATVersionInReg(7)) << hvda::platform::toUtf8(c.stored);
    EXPECT_EQ(c.after, readString(kAgentRegistryKey, L"PATVersion")) << hvda::platform::toUtf8(c.stored);
  }
}

TEST(AgentUtils, PreviousInstallationValues) {
  // No product key: the failure results.
  EXPECT_EQ(L"", g_getRegOldRegistartionSid());
  EXPECT_EQ(L"", g_getRegOldRegistartionEpGuid());
  EXPECT_EQ(L"FAIL", g_getRegOldRegistartionVds());
  EXPECT_FALSE(g_getRegIsReImage());
  bool offline = true;
  EXPECT_FALSE(g_getRegOfflineMode(offline));
  EXPECT_FALSE(offline);

  setString(kProductRegistryKey, L"PrevInstRegSID", L"S-1-5-21-1-2-3");
  setString(kProductRegistryKey, L"PrevInstRegEpGuid", L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  setString(kProductRegistryKey, L"PrevInstRegVds", std::wstring(300, L'v'));  // cut at 260 characters
  setDword(kProductRegistryKey, L"PrevInstIsReimageMode", 1);
  setDword(kProductRegistryKey, L"OfflineMode", 1);
  EXPECT_EQ(L"S-1-5-21-1-2-3", g_getRegOldRegistartionSid());
  EXPECT_EQ(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", g_getRegOldRegistartionEpGuid());
  EXPECT_EQ(L"FAIL", g_getRegOldRegistartionVds());
  setString(kProductRegistryKey, L"PrevInstRegVds", L"vds-info");
  EXPECT_EQ(L"vds-info", g_getRegOldRegistartionVds());
  EXPECT_TRUE(g_getRegIsReImage());
  EXPECT_TRUE(g_getRegOfflineMode(offline));
  EXPECT_TRUE(offline);
  setDword(kProductRegistryKey, L"OfflineMode", 2);
  EXPECT_TRUE(g_getRegOfflineMode(offline));
  EXPECT_FALSE(offline);
  setString(kProductRegistryKey, L"PrevInstIsReimageMode", L"1");  // another type
  EXPECT_FALSE(g_getRegIsReImage());
  EXPECT_EQ(L"REASON_NOT_SET", g_getRestartReasonName(0));
  EXPECT_EQ(L"REASON_DOMAIN_SID_CHANGED", g_getRestartReasonName(1));
  EXPECT_EQ(L"REASON_OS_REIMAGE", g_getRestartReasonName(2));
  EXPECT_EQ(L"REASON_UNDEFINED", g_getRestartReasonName(-1));
}

TEST(AgentUtils, PasswordHashEqualsPythonPbkdf2) {
  const wchar_t* password = L"Pa\u00dfword-1";
  const BYTE salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BYTE* hash = nullptr;
  ASSERT_EQ(0, HashPassword(password, 10, salt, 8, 32, &hash));
  std::string ours;
  for (int i = 0; i < 32; ++i) {
    char b[3];
    snprintf(b, 3, "%02x", hash[i]);
    ours += b;
  }
  ZeroFreeHash(hash, 32);
  std::string python;
  ASSERT_EQ(0, hvda::test::runCommand("python3 -c \"import hashlib; print(hashlib.pbkdf2_hmac('sha256', "
                                      "'Pa\\u00dfword-1'.encode('utf-16-le'), bytes(range(1,9)), 100000, 32).hex())\"",
                                      &python));
  EXPECT_EQ(python.substr(0, 64), ours);

  // Through the library the program folder holds.
  CBlob saltBlob, out;
  saltBlob.assign(salt, 8);
  ASSERT_TRUE(g_createPwdHash(password, saltBlob, out));
  ASSERT_EQ(32u, out.getSize());
  hvda::platform::setStandInAbsent(L"HV.RAVO.Console.FDE.Authentication.dll", true);
  EXPECT_FALSE(g_createPwdHash(password, saltBlob, out));
  hvda::platform::setStandInAbsent(L"HV.RAVO.Console.FDE.Authentication.dll", false);
}

TEST(AgentUtils, UninstallVerificationData) {
  const BYTE hash[4] = {0xde, 0xad, 0xbe, 0xef}, salt[2] = {1, 2};
  EXPECT_EQ(70001, g_storeUninstVerifDataInReg(false, hash, 4, salt, 2));  // no product key
  setDword(kProductRegistryKey, L"Marker", 1);
  EXPECT_EQ(0, g_storeUninstVerifDataInReg(false, hash, 4, salt, 2));
  EXPECT_EQ(0, g_storeUninstVerifDataInReg(true, hash, 4, salt, 2));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ, &key));
  BYTE data[8];
  DWORD size = sizeof(data), type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"UninstPwdHashDA", nullptr, &type, data, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_EQ(4u, size);
  EXPECT_EQ(0, deleteUninstVerifDataDA());
  size = sizeof(data);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, L"UninstPwdSaltDA", nullptr, &type, data, &size));
  size = sizeof(data);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"UninstPwdSalt", nullptr, &type, data, &size));
  RegCloseKey(key);
}

TEST(AgentUtils, QmdocEncryptAndDecrypt) {
  QMDocKeyRecord key{};
  key.size = QMDOC_KEY_RECORD_SIZE;
  key.keyLength = 16;
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<unsigned char>(i + 1);
  struct Case {
    DWORD length;
    bool keyed;
  } cases[] = {{0, false}, {10, true}, {4096, false}, {4097, false}, {4097, true}, {100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.keyed ? " keyed" : ""));
    std::string content(c.length, 'q');
    BYTE* doc = nullptr;
    DWORD docLength = 0;
    ASSERT_EQ(0, g_qmdocEncrypt(reinterpret_cast<const BYTE*>(content.data()), c.length, c.keyed ? &key : nullptr,
                                &doc, &docLength));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(0, std::memcmp(doc, "QMDOCBIN", 8));
    // Above 4096 bytes the content is compressed: repeated text shrinks.
    if (c.length > 4096) {
      EXPECT_LT(docLength, c.length);
    } else {
      EXPECT_GE(docLength, c.length);
    }
    BYTE* out = nullptr;
    DWORD outLength = 0;
    ASSERT_EQ(0, g_qmdocDecrypt(doc, docLength, c.keyed ? key.key : nullptr, c.keyed ? 16 : 0, nullptr, 0, &out,
                                &outLength));
    EXPECT_EQ(content, std::string(reinterpret_cast<char*>(out), outLength));
    QMDocUtils_FreeMem(out);
    if (c.keyed) {
      BYTE wrong[16] = {};
      EXPECT_EQ(70001, g_qmdocDecrypt(doc, docLength, wrong, 16, nullptr, 0, &out, &outLength));
    }
    EXPECT_EQ(70001, g_qmdocDecrypt(doc, docLength / 2, c.keyed ? key.key : nullptr, c.keyed ? 16 : 0, nullptr, 0,
                                    &out, &outLength));
    QMDocUtils_FreeMem(doc);
  }
}

// Holding a key, the agent refuses a document sent without a cipher; holding
// the server's public key, one without a signature.
TEST(AgentUtils, QmdocDecryptDemandsWhatItsKeysCanCheck) {
  QMDocKeyRecord key{};
  key.size = QMDOC_KEY_RECORD_SIZE;
  key.keyLength = 16;
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<unsigned char>(i + 1);
  const std::string content = "<answer/>";
  BYTE* plain = nullptr;
  BYTE* ciphered = nullptr;
  DWORD plainLength = 0, cipheredLength = 0;
  ASSERT_EQ(0, g_qmdocEncrypt(reinterpret_cast<const BYTE*>(content.data()), 9, nullptr, &plain, &plainLength));
  ASSERT_EQ(0, g_qmdocEncrypt(reinterpret_cast<const BYTE*>(content.data()), 9, &key, &ciphered, &cipheredLength));
  const BYTE publicKey[] = {0x30, 0x03, 0x02, 0x01, 0x00};  // any key: the demand comes before its use
  struct Case {
    const char* name;
    const BYTE* doc;
    DWORD length;
    bool withKey;
    bool withPublicKey;
    int expected;
  } cases[] = {
      {"plain without a key", plain, plainLength, false, false, 0},
      {"plain with a key", plain, plainLength, true, false, 70001},
      {"ciphered with a key", ciphered, cipheredLength, true, false, 0},
      {"unsigned with a public key", ciphered, cipheredLength, true, true, 70001},
      {"plain unsigned with a public key", plain, plainLength, false, true, 70001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BYTE* out = nullptr;
    DWORD outLength = 0;
    EXPECT_EQ(c.expected, g_qmdocDecrypt(c.doc, c.length, c.withKey ? key.key : nullptr, c.withKey ? 16 : 0,
                                         c.withPublicKey ? publicKey : nullptr, c.withPublicKey ? 5 : 0, &out,
                                         &outLength));
    if (out != nullptr) QMDocUtils_FreeMem(out);
  }
  QMDocUtils_FreeMem(plain);
  QMDocUtils_FreeMem(ciphered);
}

TEST(AgentUtils, OwnVersion) {
  // The version resource answers for the files of the program folder.
  hvda::test::writeFile(hvda::test::programDir() + "/" +
                            std::filesystem::path(hvda::platform::programPath()).filename().string(),
                        "x");
  WORD a, b, c, d;
  std::wstring text;
  ASSERT_TRUE(getMyVersionFromResource(a, b, c, d, text));
  const auto& build = hvda::platform::buildVersion();
  EXPECT_EQ(build.major, a);
  EXPECT_EQ(build.build, d);
  DWORD number = 0;
  ASSERT_TRUE(getMyWLTBuildNumber(number));
  EXPECT_EQ(build.buildNumber, number);
  std::wstring version;
  ASSERT_TRUE(g_getDAVersion(version));
  EXPECT_EQ(text, version);
}

TEST(AgentUtils, VersionFailureIsReported) {
  // No file of the program in its folder: no version to read.
  std::wstring version;
  EXPECT_FALSE(g_getDAVersion(version));
  EXPECT_EQ(L"-1.-1.-1.-1", version);
}

TEST(AgentUtils, ComArraysAndMasks) {
  SAFEARRAY* bytes = nullptr;
  const BYTE data[3] = {7, 8, 9};
  ASSERT_TRUE(g_createSAFromBA(data, 3, &bytes));
  LONG upper = -1;
  SafeArrayGetUBound(bytes, 1, &upper);
  EXPECT_EQ(2, upper);
  SafeArrayDestroy(bytes);
  SAFEARRAY* texts = nullptr;
  ASSERT_TRUE(g_createSAOfBSTRFromStrVector({L"one", L"two"}, &texts));
  LONG index = 1;
  BSTR second = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(texts, &index, &second));
  EXPECT_STREQ(L"two", second);
  SysFreeString(second);
  SafeArrayDestroy(texts);

  const wchar_t* tags[] = {L"ese=\"", L"pw=\""};
  std::wstring text = L"<a ese=\"secret\" pw=\"\" other=\"x\"/><b ese=\"again\"/>";
  maskTagValues(2, tags, L"\"", text);
  EXPECT_EQ(L"<a ese=\"Not_Empty\" pw=\"\" other=\"x\"/><b ese=\"Not_Empty\"/>", text);

  BYTE digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<BYTE>(i * 13);
  char hexText[41];
  EXPECT_EQ(40, g_digestToHex(digest, hexText));
  EXPECT_STREQ("000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7", hexText);
  EXPECT_EQ(L"gr\u00fc\u00df", utf8ToWide("gr\xc3\xbc\xc3\x9f"));
  EXPECT_EQ("gr\xc3\xbc\xc3\x9f", wideToUtf8(L"gr\u00fc\u00df"));
  EXPECT_EQ(L"", utf8ToWide("\xff\xfe"));
}

