// The uninstall-authentication tokens: the registry layout the answers leave,
// the reconciliation of the registry with the configured list, and the ids
// that may not name a registry value.
#include <gtest/gtest.h>

#include <string>

#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"
#include "comm/protocol/uninstall_token.h"
#include "common/xml_node.h"
#include "protocol_fakes.h"

using prototest::logText;

namespace {

using prototest::readString;

// The server's token ids are GUIDs.
std::string token(const std::string& id, const std::string& serial, const std::string& challenge,
                  const std::string& responseBase64) {
  // The response must already be base64. An empty one still gives a well-formed element, which the
  // case without response bytes relies on.
  return "<t:token id=\"" + id + "\" serial=\"" + serial + "\" challenge=\"" + challenge + "\" response=\"" +
         responseBase64 + "\"/>";
}

std::string answer(const std::string& tokens) {
  // The prefix is bound to the namespace constant of the generated binding, so the answer stays in
  // step with the schema the parser expects.
  return std::string("<?xml version=\"1.0\"?><t:GetUninstallAuthInfoResponse xmlns:t=\"") +
         tnsUninstallAuthentication::k_namespace_uri + "\"><t:authenticationMethods><t:tokens>" + tokens +
         "</t:tokens></t:authenticationMethods></t:GetUninstallAuthInfoResponse>";
}

TEST(UninstallTokens, AnswersLeaveTheRegistryLayout) {
  CUninstallToken store;
  ASSERT_EQ(0, store.addTokenIdAndUpdateToMap("{0123ABCD-0123-4567-89AB-0123456789A1}"));
  ASSERT_EQ(0, store.addTokenIdAndUpdateToMap("{0123ABCD-0123-4567-89AB-0123456789A2}"));
  // Adding an id changes the map alone. This call brings the registry into line with it, writing
  // "NA" as the serial of an id it does not find there, and decides whether data must be
  // requested.
  ASSERT_EQ(0, store.compareRegVectorAndTokenMap());
  EXPECT_TRUE(store.isUpdateNeeded());
  EXPECT_EQ(L"NA", readString(kTokenRegistryKey, L"{0123ABCD-0123-4567-89AB-0123456789A1}"));

  // The cases run in order on one store and one registry, and the later ones depend on the first
  // having stored its token. The expected pair is the challenge, an underscore and the response
  // bytes in lower-case hex: c1 with 0x0a 0xff gives c1_0aff.
  struct Case {
    const char* name;
    std::string text;
    int result;
    std::wstring serial, pair;  // of T1 afterwards
  };
  // 0x0a 0xff is "Cv8=".
  const Case cases[] = {
      {"new token", answer(token("{0123ABCD-0123-4567-89AB-0123456789A1}", "SN-1", "c1", "Cv8=")), 0, L"SN-1", L"c1_0aff"},
      {"already stored", answer(token("{0123ABCD-0123-4567-89AB-0123456789A1}", "SN-1", "c1", "Cv8=")), 70001, L"SN-1", L"c1_0aff"},
      {"not asked for", answer(token("{0123ABCD-0123-4567-89AB-0123456789A9}", "SN-9", "c9", "Cv8=")), 70001, L"SN-1", L"c1_0aff"},
      {"no response bytes", answer(token("{0123ABCD-0123-4567-89AB-0123456789A2}", "SN-2", "c2", "")), 70001, L"SN-1", L"c1_0aff"},
      {"malformed", "<t:GetUninstallAuthInfoResponse", 70001, L"SN-1", L"c1_0aff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler for each case, but over the store's own map. The flag cleared by the first
    // case is therefore what makes the second refuse the same token.
    CDAMessageGetTokenChallRespResponse handler(store.getTokenIdAndUpdateMap());
    EXPECT_EQ(c.result, handler.HandleGetTokenChallRespResponse(c.text));
    EXPECT_EQ(c.serial, readString(kTokenRegistryKey, L"{0123ABCD-0123-4567-89AB-0123456789A1}"));
    // The pair is stored under the token id with "_0" appended, in a key separate from the
    // serials. After each refusal it must still hold the first case's value.
    EXPECT_EQ(c.pair, readString(kTokenChallRespKey, L"{0123ABCD-0123-4567-89AB-0123456789A1}_0"));
  }
  // The first token has its data and is no longer asked for. The second stays flagged, because its
  // answer had no response bytes, and so it will be requested again.
  EXPECT_FALSE(store.getTokenIdAndUpdateMap()["{0123ABCD-0123-4567-89AB-0123456789A1}"]);
  EXPECT_TRUE(store.getTokenIdAndUpdateMap()["{0123ABCD-0123-4567-89AB-0123456789A2}"]);
  // The challenge and response never reach the log.
  EXPECT_EQ(std::string::npos, logText().find("c1_0aff"));

  // A changed pair for a token asked for again keeps the stored one.
  store.getTokenIdAndUpdateMap()["{0123ABCD-0123-4567-89AB-0123456789A1}"] = true;
  CDAMessageGetTokenChallRespResponse again(store.getTokenIdAndUpdateMap());
  EXPECT_EQ(70001, again.HandleGetTokenChallRespResponse(answer(token("{0123ABCD-0123-4567-89AB-0123456789A1}", "SN-1", "c2", "Cv8="))));
  EXPECT_EQ(L"c1_0aff", readString(kTokenChallRespKey, L"{0123ABCD-0123-4567-89AB-0123456789A1}_0"));
}

TEST(UninstallTokens, TheRegistryFollowsTheConfiguredList) {
  CUninstallToken store;
  ASSERT_EQ(0, store.addTokenIdAndUpdateToMap("{0123ABCD-0123-4567-89AB-0123456789B1}"));
  ASSERT_EQ(0, store.addTokenIdAndUpdateToMap("{0123ABCD-0123-4567-89AB-0123456789B2}"));
  ASSERT_EQ(0, store.compareRegVectorAndTokenMap());
  // The mode is a value in the same key as the token ids. It is set here so that queryRegTokenID
  // further down has something to leave out.
  ASSERT_EQ(0, store.setRegistryTokenAuthenticationMode());
  CDAMessageGetTokenChallRespResponse handler(store.getTokenIdAndUpdateMap());
  // One answer with two tokens. The response AQ== is the single byte 01, which gives the pair a_01
  // checked below.
  ASSERT_EQ(0, handler.HandleGetTokenChallRespResponse(
                   answer(token("{0123ABCD-0123-4567-89AB-0123456789B1}", "S1", "a", "AQ==") + token("{0123ABCD-0123-4567-89AB-0123456789B2}", "S2", "b", "Ag=="))));

  // A fresh list without GONE: its serial and pair go; KEEP needs nothing.
  CUninstallToken reloaded;
  ASSERT_EQ(0, reloaded.addTokenIdAndUpdateToMap("{0123ABCD-0123-4567-89AB-0123456789B1}"));
  // The same add and compare left an update needed in the test above; here the serial and the pair
  // are already in the registry, so nothing is needed.
  ASSERT_EQ(0, reloaded.compareRegVectorAndTokenMap());
  EXPECT_FALSE(reloaded.isUpdateNeeded());
  EXPECT_EQ(L"<none>", readString(kTokenRegistryKey, L"{0123ABCD-0123-4567-89AB-0123456789B2}"));
  EXPECT_EQ(L"<none>", readString(kTokenChallRespKey, L"{0123ABCD-0123-4567-89AB-0123456789B2}_0"));
  EXPECT_EQ(L"a_01", readString(kTokenChallRespKey, L"{0123ABCD-0123-4567-89AB-0123456789B1}_0"));
  std::vector<std::string> ids;
  ASSERT_EQ(0, reloaded.queryRegTokenID(ids));
  EXPECT_EQ(std::vector<std::string>{"{0123ABCD-0123-4567-89AB-0123456789B1}"}, ids);

  // A serial back to "NA" needs data although the pair is there.
  HKEY key = getTokenRegHKey();
  ASSERT_NE(nullptr, key);
  const std::wstring na = L"NA";
  // The size counts bytes and includes the terminating zero: three characters of two bytes each
  // make 6.
  RegSetValueExW(key, L"{0123ABCD-0123-4567-89AB-0123456789B1}", 0, REG_SZ, reinterpret_cast<const BYTE*>(na.c_str()), 6);
  RegCloseKey(key);
  // The comparison reads the registry afresh, so it notices the change although this store has
  // already compared once.
  ASSERT_EQ(0, reloaded.compareRegVectorAndTokenMap());
  EXPECT_TRUE(reloaded.isUpdateNeeded());

  ASSERT_EQ(0, reloaded.removeRegistryTokenAuthenticationMode());
  EXPECT_EQ(L"<no key>", readString(kTokenRegistryKey, L"{0123ABCD-0123-4567-89AB-0123456789B1}"));
}

TEST(UninstallTokens, IdsThatCannotNameATokenAreRefused) {
  CUninstallToken store;
  const std::string tooLong(256, 'x');
  // The name of the mode value is refused in any case, because registry value names ignore case
  // and such a token would overwrite the mode. The others are not ASCII, empty, contain a
  // backslash or a control character, or are too long at 256 characters.
  for (const char* id : {"UninstallAuthentication", "uninstallAUTHENTICATION", "caf\xc3\xa9", "", "a\\b", "tab\there",
                         "del\x7f", tooLong.c_str()}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(70001, store.addTokenIdAndUpdateToMap(id));
  }
  // A refused id leaves nothing behind in the map, so it cannot reach the registry through a later
  // comparison.
  EXPECT_TRUE(store.getTokenIdAndUpdateMap().empty());

  // An id that reached the map another way (the configuration's own list) is
  // not written over the mode value either.
  ASSERT_EQ(0, store.setRegistryTokenAuthenticationMode());
  store.getTokenIdAndUpdateMap() = {{"uninstallauthentication", false}};
  EXPECT_EQ(70001, store.compareRegVectorAndTokenMap());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokenRegistryKey, 0, KEY_READ, &key));
  // The size is read as well as written by the query, so it has to start as the room available.
  DWORD value = 0, size = sizeof(value), type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, kTokenModeValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
  RegCloseKey(key);
  // A token's serial is stored as REG_SZ, so the type would give away an overwritten mode value
  // even before the number is compared.
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(1u, value);
  ASSERT_EQ(0, store.removeRegistryTokenAuthenticationMode());
}

TEST(UninstallTokens, TheRequestAsksForFlaggedTokensOnly) {
  CUninstallToken::TokenMap tokens{{"A", true}, {"B", false}, {"C", true}};
  CDAMessageGetTokenChallResp request("0a1b2c3d-4e5f-6789-abcd-ef0123456789", L"DOM\\user", tokens);
  CXMLNode node;
  ASSERT_EQ(0, request.getBodyXML(&node));
  const std::string text = node.serializeChildren();
  // The two elements are searched for as one text, which shows that A and C follow each other
  // directly with nothing in place of B.
  EXPECT_NE(std::string::npos, text.find("<method type=\"TOKEN\" id=\"A\"></method><method type=\"TOKEN\" id=\"C\"></method>")) << text;
  EXPECT_EQ(std::string::npos, text.find("id=\"B\"")) << text;
  EXPECT_NE(std::string::npos, text.find("endpointGUID=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\"")) << text;
}

}  // namespace
