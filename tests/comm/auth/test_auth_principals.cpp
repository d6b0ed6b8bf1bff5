// The principal list's XML: what it reads, what it refuses, and that what it
// writes is well-formed XML (xmllint) that it reads back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "comm/auth/auth_principals.h"
#include "common/xml_node.h"
#include "support/fake_machine.h"
#include "support/test_env.h"

namespace hvda::test {
namespace {

class AuthPrincipalsXml : public MachineTest {
 protected:
  // The child node of the "authPrincipals" element of `xml`.
  int read(CAuthPrincipals& list, const std::string& xml) {
    document.clear();
    if (document.parse(xml.c_str()) != 0) return -1;
    return list.init(document.getChildNode("authPrincipals"));
  }
  CXMLNode document;
};

TEST_F(AuthPrincipalsXml, ReadsRefusesAndRoundTrips) {
  struct Case {
    const char* xml;
    int result;
    const char* logged;
  } cases[] = {
      {"<authPrincipals><authPrincipal realm=\"HVDA.TEST\" name=\"HTTP/a\"></authPrincipal>"
       "<authPrincipal realm=\"CORP\" name=\"HTTP/b\"></authPrincipal></authPrincipals>",
       0, nullptr},
      {"<authPrincipals><principal realm=\"A\" name=\"b\"></principal></authPrincipals>", 70001, "Unexpected element"},
      {"<authPrincipals><authPrincipal name=\"b\"></authPrincipal></authPrincipals>", 70001, "Attr realm missing"},
      {"<authPrincipals><authPrincipal realm=\"A\"></authPrincipal></authPrincipals>", 70001, "Attr name missing"},
      {"<authPrincipals><authPrincipal></authPrincipal></authPrincipals>", 70001,
       "Failure parsing AuthPrincipal element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    CAuthPrincipals list;
    CAuthPrincipal stale;
    stale.realm = L"OLD";
    stale.name = L"old";
    list.add(stale);
    EXPECT_EQ(c.result, read(list, c.xml));
    // Reading clears the list first; a failure leaves it empty.
    EXPECT_EQ(c.result == 0 ? 2u : 0u, list.getPrincipals().size());
    if (c.logged != nullptr) {
      EXPECT_NE(std::string::npos, logText().find(c.logged));
    }
  }

  CAuthPrincipals list;
  for (const auto& [realm, name] : {std::pair{L"EX&AMPLE \"Q\"", L"HTTP/<h>"}, std::pair{L"HVDA.TEST", L"HTTP/a"}}) {
    CAuthPrincipal principal;
    principal.realm = realm;
    principal.name = name;
    list.add(principal);
  }
  CXMLNode out;
  ASSERT_EQ(0, list.getXML(&out));
  const std::string xml = out.toString(true);
  const std::string path = makeTempDir("principals") + "/principals.xml";
  writeFile(path, xml);
  EXPECT_EQ(0, runCommand("xmllint --noout '" + path + "' 2>&1")) << xml;
  CAuthPrincipals back;
  ASSERT_EQ(0, read(back, out.serializeChildren()));
  ASSERT_EQ(2u, back.getPrincipals().size());
  EXPECT_EQ(std::wstring(L"EX&AMPLE \"Q\""), back.getPrincipals()[0].realm.getStr());
  EXPECT_EQ(std::wstring(L"HTTP/<h>"), back.getPrincipals()[0].name.getStr());
  EXPECT_EQ(std::wstring(L"HTTP/a"), back.getPrincipals()[1].name.getStr());
}

}  // namespace
}  // namespace hvda::test
