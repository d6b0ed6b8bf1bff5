// The uninstall-authentication binding: the value each valid or invalid
// document gives, documents written (checked with xmllint) and read back, the
// bounded lists, the root choice and the file entry points.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"
#include "bindings_test_util.h"

using namespace tnsUninstallAuthentication;
using c_request = c_GetUninstallAuthInfoRequest;
using c_response = c_GetUninstallAuthInfoResponse;
using c_token = c_response::c_GetUninstallAuthInfoResponse_authenticationMethods::c_tokens::c_token;
using c_method = c_request::c_authenticationMethods::c_method;

namespace {

const std::string kGuid = "0123abcd-0123-4567-89ab-0123456789ab";

std::string token(const std::string& attributes) { return "<t:token " + attributes + "/>"; }

std::string goodToken(int i = 0) {
  return token("id=\"{" + kGuid + "}\" serial=\"SN-" + std::to_string(i) +
               "\" challenge=\" c h \" response=\"AAECAw==\"");
}

std::string tokens(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += goodToken(i);
  return s;
}

// A response under the prefix "t"; BODY is what tns:authenticationMethods holds.
std::string response(const std::string& body, const std::string& rootAttributes = "") {
  return std::string("<?xml version=\"1.0\"?>\n<t:GetUninstallAuthInfoResponse xmlns:t=\"") + k_namespace_uri + "\"" +
         rootAttributes + "><t:authenticationMethods>" + body +
         "</t:authenticationMethods></t:GetUninstallAuthInfoResponse>";
}

std::string responseWith(const std::string& tokenText) { return response("<t:tokens>" + tokenText + "</t:tokens>"); }

std::string method(const std::string& type = "TOKEN", const std::string& id = kGuid) {
  return "<method type=\"" + type + "\" id=\"" + id + "\"/>";
}

// A request in the form server communication writes it: the schema's
// namespace as the default namespace.
std::string request(const std::string& rootAttributes, const std::string& identification, const std::string& methods) {
  std::string doc =
      std::string("<GetUninstallAuthInfoRequest xmlns=\"") + k_namespace_uri + "\"" + rootAttributes + ">";
  if (!identification.empty()) doc += identification;
  if (methods != "-") doc += "<authenticationMethods>" + methods + "</authenticationMethods>";
  return doc + "</GetUninstallAuthInfoRequest>";
}

const std::string kIdentification = "<identification endpointGUID=\"" + kGuid + "\" userIdentifier=\"DOM\\u\"/>";

c_response sampleResponse() {
  c_response r;
  r.set_version(3);
  auto& list = r.get_authenticationMethods().get_tokens();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list.append_token(), lmx::elmx_ok);
    c_token& t = list.back_token();
    t.set_id(L"{0123ABCD-0123-4567-89AB-0123456789AB}");
    t.set_serial(L"serial <" + std::to_wstring(i) + L"> & \"q\"");
    t.set_challenge(L"  tab\there\nline \u00e9\u4e2d ");
    t.set_response(lmx::c_binary({0, 0xff, static_cast<unsigned char>(i), 'x'}));
  }
  return r;
}

c_request sampleRequest() {
  c_request q;
  q.set_provider(L"Guardline & co");
  q.set_version(65535);
  q.get_identification().set_endpointGUID(L"{" + lmx::vtostring(kGuid) + L"}");
  q.get_identification().set_userIdentifier(L"DOMAIN\\\u00fcser \"x\"");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(q.get_authenticationMethods().append_method(), lmx::elmx_ok);
    q.get_authenticationMethods().back_method().setenum_type(e_TOKEN);
    q.get_authenticationMethods().back_method().set_id(lmx::vtostring(kGuid));
  }
  return q;
}

template <class T>
std::string written(const T& o) {
  std::string text;
  EXPECT_EQ(o.marshal(&text, nullptr), lmx::elmx_ok);
  return text;
}

}  // namespace

TEST(UninstallAuthRead, ResponseDocuments) {
  struct Case {
    const char* name;
    std::string text;
    lmx::elmx_error expected;
    unsigned tokens;
    const char* item;  // the debug record's item name, when it matters
  } cases[] = {
      {"three tokens", responseWith(tokens(3)), lmx::elmx_ok, 3, nullptr},
      {"empty tokens", responseWith(""), lmx::elmx_ok, 0, nullptr},
      {"self-closed tokens", response("<t:tokens/>"), lmx::elmx_ok, 0, nullptr},
      {"ten tokens", responseWith(tokens(10)), lmx::elmx_ok, 10, nullptr},
      {"eleven tokens: the eleventh is not allowed", responseWith(tokens(11)), lmx::elmx_unexpected_element, 10,
       nullptr},
      {"no tokens element", response(""), lmx::elmx_element_missing, 0, nullptr},
      {"no authenticationMethods", std::string("<t:GetUninstallAuthInfoResponse xmlns:t=\"") + k_namespace_uri + "\"/>",
       lmx::elmx_element_missing, 0, nullptr},
      {"token without challenge", responseWith(token("id=\"" + kGuid + "\" serial=\"s\" response=\"AAAA\"")),
       lmx::elmx_attribute_missing, 1, "token"},
      {"token without response", responseWith(token("id=\"" + kGuid + "\" serial=\"s\" challenge=\"c\"")),
       lmx::elmx_attribute_missing, 1, "token"},
      {"token without id", responseWith(token("serial=\"s\" challenge=\"c\" response=\"\"")),
       lmx::elmx_attribute_missing, 1, "token"},
      {"bad base64", responseWith(token("id=\"" + kGuid + "\" serial=\"s\" challenge=\"c\" response=\"AAE\"")),
       lmx::elmx_invalid_value, 1, nullptr},
      {"base64 with a stray character",
       responseWith(token("id=\"" + kGuid + "\" serial=\"s\" challenge=\"c\" response=\"AA*A\"")),
       lmx::elmx_invalid_value, 1, nullptr},
      {"id one group short",
       responseWith(token("id=\"0123abcd-0123-4567-89ab-0123456789a\" serial=\"s\" challenge=\"c\" response=\"\"")),
       lmx::elmx_pattern_mismatch, 1, nullptr},
      {"version 65535", responseWith(""), lmx::elmx_ok, 0, nullptr},
      {"version 65536", response("<t:tokens/>", " version=\"65536\""), lmx::elmx_value_above_maximum, 0, nullptr},
      {"version -1", response("<t:tokens/>", " version=\"-1\""), lmx::elmx_value_below_minimum, 0, nullptr},
      {"version 1.5", response("<t:tokens/>", " version=\"1.5\""), lmx::elmx_invalid_value, 0, nullptr},
      {"version with spaces is collapsed", response("<t:tokens/>", " version=\" 7 \""), lmx::elmx_ok, 0, nullptr},
      {"the request's root", request("", kIdentification, method()), lmx::elmx_unexpected_root, 0, nullptr},
      {"right name, other namespace",
       "<GetUninstallAuthInfoResponse xmlns=\"urn:other\"><authenticationMethods><tokens/></authenticationMethods>"
       "</GetUninstallAuthInfoResponse>",
       lmx::elmx_unexpected_root, 0, nullptr},
      {"not well-formed", responseWith("<t:token"), lmx::elmx_not_well_formed, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lmx::elmx_error e = lmx::elmx_reading_not_ended;
    lmx::s_debug_error debug;
    c_response r(c.text.data(), static_cast<unsigned>(c.text.size()), &e, &debug);
    EXPECT_EQ(e, c.expected) << debug.description << " at " << debug.item_name;
    EXPECT_EQ(r.get_authenticationMethods().get_tokens().size_token(), c.tokens);
    if (c.item) {
      EXPECT_EQ(debug.item_name, c.item);
    }
  }
}

TEST(UninstallAuthRead, GuidForms) {
  struct Case {
    std::string id;
    lmx::elmx_error expected;
  } cases[] = {
      {"0123ABCD-0123-4567-89AB-0123456789AB", lmx::elmx_ok},
      {"0123abcd-0123-4567-89ab-0123456789ab", lmx::elmx_ok},
      {"0123AbCd-0123-4567-89aB-0123456789Ab", lmx::elmx_ok},
      {"{0123abcd-0123-4567-89ab-0123456789ab}", lmx::elmx_ok},
      {"{0123abcd-0123-4567-89ab-0123456789ab", lmx::elmx_ok},
      {"0123abcd-0123-4567-89ab-0123456789ab}", lmx::elmx_ok},
      {"0123abc-0123-4567-89ab-0123456789ab", lmx::elmx_pattern_mismatch},
      {"0123abcd-0123-4567-89ab-0123456789abc", lmx::elmx_pattern_mismatch},
      {"0123abcg-0123-4567-89ab-0123456789ab", lmx::elmx_pattern_mismatch},
      {"{{0123abcd-0123-4567-89ab-0123456789ab}", lmx::elmx_pattern_mismatch},
      {" 0123abcd-0123-4567-89ab-0123456789ab", lmx::elmx_pattern_mismatch},  // kept whitespace fails
      {"", lmx::elmx_pattern_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    lmx::elmx_error e;
    c_response r(responseWith(token("id=\"" + c.id + "\" serial=\"s\" challenge=\"c\" response=\"\"")), &e);
    EXPECT_EQ(e, c.expected);
    // The same forms hold for the request's endpointGUID.
    c_request q(
        request(" provider=\"p\"", "<identification endpointGUID=\"" + c.id + "\" userIdentifier=\"u\"/>", method()),
        &e);
    EXPECT_EQ(e, c.expected);
  }
}

TEST(UninstallAuthRead, RequestDocuments) {
  struct Case {
    const char* name;
    std::string text;
    lmx::elmx_error expected;
    unsigned methods;
    const char* item;
  } cases[] = {
      {"one method", request(" provider=\"p\"", kIdentification, method()), lmx::elmx_ok, 1, nullptr},
      {"ten methods",
       request(" provider=\"p\" version=\"4\"", kIdentification,
               [] {
                 std::string m;
                 for (int i = 0; i < 10; ++i) m += method();
                 return m;
               }()),
       lmx::elmx_ok, 10, nullptr},
      {"eleven methods",
       request(" provider=\"p\"", kIdentification,
               [] {
                 std::string m;
                 for (int i = 0; i < 11; ++i) m += method();
                 return m;
               }()),
       lmx::elmx_unexpected_element, 10, nullptr},
      {"provider missing", request(" version=\"1\"", kIdentification, method()), lmx::elmx_attribute_missing, 0,
       "GetUninstallAuthInfoRequest"},
      {"userIdentifier missing",
       request(" provider=\"p\"", "<identification endpointGUID=\"" + kGuid + "\"/>", method()),
       lmx::elmx_attribute_missing, 0, "identification"},
      {"method id missing", request(" provider=\"p\"", kIdentification, "<method type=\"TOKEN\"/>"),
       lmx::elmx_attribute_missing, 1, "method"},
      {"type in lower case", request(" provider=\"p\"", kIdentification, method("token")), lmx::elmx_not_enumerated, 1,
       nullptr},
      {"type with a tab is replaced, not trimmed", request(" provider=\"p\"", kIdentification, method("TOKEN&#9;")),
       lmx::elmx_not_enumerated, 1, nullptr},
      {"no method", request(" provider=\"p\"", kIdentification, ""), lmx::elmx_element_missing, 0, nullptr},
      {"no identification", request(" provider=\"p\"", "", method()), lmx::elmx_element_missing, 0, nullptr},
      {"no authenticationMethods", request(" provider=\"p\"", kIdentification, "-"), lmx::elmx_element_missing, 0,
       nullptr},
      {"children out of order",
       std::string("<GetUninstallAuthInfoRequest xmlns=\"") + k_namespace_uri +
           "\" provider=\"p\"><authenticationMethods>" + method() + "</authenticationMethods>" + kIdentification +
           "</GetUninstallAuthInfoRequest>",
       lmx::elmx_element_missing, 0, nullptr},
      {"the response's root", responseWith(""), lmx::elmx_unexpected_root, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lmx::elmx_error e;
    lmx::s_debug_error debug;
    c_request q(c.text, &e, &debug);
    EXPECT_EQ(e, c.expected) << debug.description << " at " << debug.item_name;
    EXPECT_EQ(q.get_authenticationMethods().size_method(), c.methods);
    if (c.item) {
      EXPECT_EQ(debug.item_name, c.item);
    }
  }
}

TEST(UninstallAuthRead, WalkingTheTokensAsServerCommunicationDoes) {
  const std::string text =
      responseWith(token("id=\"{0123ABCD-0123-4567-89AB-0123456789AB}\" serial=\"1234 \" challenge=\" a&amp;b\" "
                         "response=\"SGVs\nbG8=\"") +
                   token("id=\"" + kGuid + "\" serial=\"\" challenge=\"\" response=\"\""));
  lmx::elmx_error e = lmx::elmx_reading_not_ended;
  c_response r(text.data(), static_cast<unsigned>(text.size()), &e, nullptr);
  ASSERT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(r.get_version(), 1);
  EXPECT_FALSE(r.isset_version());
  const auto& list = r.get_authenticationMethods().get_tokens();
  ASSERT_EQ(list.size_token(), 2u);
  c_token first(list.get_token(0));
  EXPECT_EQ(first.get_id(), L"{0123ABCD-0123-4567-89AB-0123456789AB}");
  EXPECT_EQ(first.get_serial(), L"1234 ");
  EXPECT_EQ(first.get_challenge(), L" a&b");
  const std::vector<unsigned char> hello = {'H', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(first.get_response().get(), hello);
  EXPECT_TRUE(list.get_token(1).get_response().empty());
  EXPECT_THROW(list.get_token(2), std::out_of_range);
  EXPECT_TRUE(r.check(nullptr, "tns:GetUninstallAuthInfoResponse"));
  // Writing it again omits the version that was not given.
  EXPECT_EQ(written(r).find(" version=", written(r).find("?>")), std::string::npos);
}

TEST(UninstallAuthRead, HandlerThatGoesOnKeepsTheIncompleteToken) {
  const std::string text = responseWith(token("id=\"" + kGuid + "\" serial=\"s\" response=\"AAAA\"") + goodToken());
  lmx::c_xml_reader_memory reader(text);
  std::vector<lmx::elmx_error> seen;
  reader.set_error_hook([&](lmx::c_xml_reader&, lmx::elmx_error e) {
    seen.push_back(e);
    return e == lmx::elmx_attribute_missing ? lmx::elmx_ok : e;
  });
  c_response r;
  EXPECT_EQ(r.unmarshal(reader), lmx::elmx_ok);
  EXPECT_EQ(seen, std::vector<lmx::elmx_error>{lmx::elmx_attribute_missing});
  const auto& list = r.get_authenticationMethods().get_tokens();
  ASSERT_EQ(list.size_token(), 2u);
  EXPECT_EQ(list.get_token(0).get_challenge(), L"");
  EXPECT_EQ(list.get_token(0).get_serial(), L"s");
  EXPECT_FALSE(r.check(nullptr, "tns:GetUninstallAuthInfoResponse"));
  EXPECT_EQ(lmx::global_check_exception::get_path(),
            "/tns:GetUninstallAuthInfoResponse/tns:authenticationMethods/tns:tokens/tns:token/challenge");

  // A request whose method list is empty: the first 21 answered with 0 meets the second.
  const std::string noMethods = request(" provider=\"p\"", kIdentification, "");
  lmx::c_xml_reader_memory reader2(noMethods);
  seen.clear();
  reader2.set_error_hook([&](lmx::c_xml_reader&, lmx::elmx_error e) {
    seen.push_back(e);
    return e == lmx::elmx_element_missing ? lmx::elmx_ok : e;
  });
  c_request q;
  EXPECT_EQ(q.unmarshal(reader2), lmx::elmx_ok);
  EXPECT_EQ(seen, (std::vector<lmx::elmx_error>{lmx::elmx_element_missing, lmx::elmx_element_missing}));
  EXPECT_TRUE(q.check(nullptr, "r"));  // the checks accept an empty list
}

TEST(UninstallAuthWrite, DocumentsPassXmllintAndReadBackEqual) {
  const c_response r = sampleResponse();
  const c_request q = sampleRequest();
  for (const std::string& text : {written(r), written(q)}) {
    std::string lint;
    EXPECT_EQ(hvda::test::xmllintNoout(text, &lint), 0) << lint << text;
  }

  c_response r2;
  ASSERT_EQ(r2.unmarshal(written(r), nullptr), lmx::elmx_ok) << written(r);
  EXPECT_EQ(written(r2), written(r));
  EXPECT_EQ(r2.get_version(), 3);
  const auto& tokens2 = r2.get_authenticationMethods().get_tokens();
  ASSERT_EQ(tokens2.size_token(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    const c_token& a = r.get_authenticationMethods().get_tokens().get_token(i);
    const c_token& b = tokens2.get_token(i);
    EXPECT_EQ(a.get_id(), b.get_id());
    EXPECT_EQ(a.get_serial(), b.get_serial());
    EXPECT_EQ(a.get_challenge(), b.get_challenge());
    EXPECT_EQ(a.get_response(), b.get_response());
  }

  c_request q2;
  ASSERT_EQ(q2.unmarshal(written(q), nullptr), lmx::elmx_ok) << written(q);
  EXPECT_EQ(written(q2), written(q));
  EXPECT_EQ(q2.get_provider(), q.get_provider());
  EXPECT_EQ(q2.get_version(), 65535);
  EXPECT_EQ(q2.get_identification().get_userIdentifier(), q.get_identification().get_userIdentifier());
  ASSERT_EQ(q2.get_authenticationMethods().size_method(), 2u);
  EXPECT_EQ(q2.get_authenticationMethods().get_method(1).getenum_type(), e_TOKEN);

  // The root element carries the one declaration of the prefix.
  const std::string text = written(r);
  EXPECT_NE(text.find(std::string("<tns:GetUninstallAuthInfoResponse xmlns:tns=\"") + k_namespace_uri + "\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("xmlns", text.find("xmlns") + 1), std::string::npos) << text;
}

TEST(UninstallAuthWrite, ResponseBytesAreBase64AsPythonDecodesThem) {
  c_response r;
  auto& list = r.get_authenticationMethods().get_tokens();
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<unsigned char>(i * 37 + 11));
  list.append_token();
  list.back_token().set_response(lmx::c_binary(bytes));
  const std::string text = written(r);
  const size_t at = text.find("response=\"") + 10;
  const std::string encoded = text.substr(at, text.find('"', at) - at);
  std::string out;
  ASSERT_EQ(hvda::test::runCommand("python3 -c 'import base64,sys; sys.stdout.write(\",\".join(str(b) for b in "
                                   "base64.b64decode(sys.argv[1], validate=True)))' '" +
                                       encoded + "'",
                                   &out),
            0);
  std::string expected;
  for (size_t i = 0; i < bytes.size(); ++i) expected += (i ? "," : "") + std::to_string(bytes[i]);
  EXPECT_EQ(out, expected);
}

TEST(UninstallAuthWrite, DefaultObjects) {
  c_request q;
  std::string text = written(q);
  EXPECT_EQ(hvda::test::xmllintNoout(text), 0) << text;
  EXPECT_NE(text.find("provider=\"\""), std::string::npos) << text;
  EXPECT_EQ(text.find(" version=", text.find("?>")), std::string::npos) << text;
  EXPECT_NE(text.find("<tns:identification endpointGUID=\"\" userIdentifier=\"\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<tns:authenticationMethods/>"), std::string::npos) << text;
  EXPECT_FALSE(q.check(nullptr, "tns:GetUninstallAuthInfoRequest"));
  EXPECT_EQ(lmx::global_check_exception::get_path(), "/tns:GetUninstallAuthInfoRequest/provider");

  q.set_provider(L"p");
  EXPECT_FALSE(q.check(nullptr, "tns:GetUninstallAuthInfoRequest"));
  EXPECT_EQ(lmx::global_check_exception::get_path(),
            "/tns:GetUninstallAuthInfoRequest/tns:identification/endpointGUID");

  c_response r;
  text = written(r);
  EXPECT_EQ(hvda::test::xmllintNoout(text), 0) << text;
  EXPECT_NE(text.find("<tns:tokens/>"), std::string::npos) << text;
  EXPECT_TRUE(r.check(nullptr, "tns:GetUninstallAuthInfoResponse"));

  // Released required members are reported and refused.
  delete r.assign_authenticationMethods(nullptr);
  EXPECT_FALSE(r.check(nullptr, "tns:GetUninstallAuthInfoResponse"));
  EXPECT_EQ(lmx::global_check_exception::get_path(), "/tns:GetUninstallAuthInfoResponse/tns:authenticationMethods");
  std::string untouched = "before";
  EXPECT_EQ(r.marshal(&untouched, nullptr), lmx::elmx_element_missing);
  EXPECT_EQ(untouched, "before");
}

TEST(UninstallAuthLists, TheBoundOfTen) {
  c_request::c_authenticationMethods methods;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(methods.append_method(), lmx::elmx_ok);
  EXPECT_EQ(methods.append_method(), lmx::elmx_too_many_items);
  EXPECT_EQ(methods.append_method(new c_method), lmx::elmx_too_many_items);  // deleted, not leaked
  EXPECT_EQ(methods.insert_method(0), lmx::elmx_too_many_items);
  EXPECT_EQ(methods.insert_method(3, new c_method), lmx::elmx_too_many_items);
  EXPECT_EQ(methods.size_method(), 10u);
  methods.delete_method(9);
  auto* p = new c_method;
  p->set_id(L"first");
  EXPECT_EQ(methods.insert_method(0, p), lmx::elmx_ok);
  EXPECT_EQ(methods.get_method(0).get_id(), L"first");
  EXPECT_EQ(methods.size_method(), 10u);

  // Growing past the bound is possible, but the check then fails and writing writes them all.
  c_response r;
  auto& tokens = r.get_authenticationMethods().get_tokens();
  tokens.get_token(12);
  EXPECT_EQ(tokens.size_token(), 13u);
  EXPECT_FALSE(r.check(nullptr, "tns:GetUninstallAuthInfoResponse"));
  EXPECT_EQ(lmx::global_check_exception::get_path(),
            "/tns:GetUninstallAuthInfoResponse/tns:authenticationMethods/tns:tokens/tns:token");
  const std::string text = written(r);
  size_t count = 0;
  for (size_t at = text.find("<tns:token "); at != std::string::npos; at = text.find("<tns:token ", at + 1)) ++count;
  EXPECT_EQ(count, 13u);

  // A released slot is reported and cannot be written.
  tokens.clear_token();
  tokens.append_token();
  delete tokens.assign_token(0, static_cast<c_token*>(nullptr));
  EXPECT_FALSE(tokens.check(nullptr, "tns:tokens"));
  EXPECT_EQ(r.marshal(static_cast<std::string*>(nullptr), nullptr), lmx::elmx_element_missing);
}

TEST(UninstallAuthShape, EnumerationCopiesAndReset) {
  c_method m;
  EXPECT_FALSE(m.setenum_type(e_none));
  EXPECT_FALSE(m.setenum_type(static_cast<elmx_enums>(2)));
  EXPECT_TRUE(m.get_type().empty());
  EXPECT_TRUE(m.setenum_type(e_TOKEN));
  EXPECT_EQ(m.get_type(), L"TOKEN");
  m.set_type(L"token");
  EXPECT_EQ(m.getenum_type(), e_none);

  c_request q = sampleRequest();
  c_request copy(q);
  q.get_authenticationMethods().back_method().set_id(L"changed");
  EXPECT_EQ(copy.get_authenticationMethods().back_method().get_id(), lmx::vtostring(kGuid));
  std::unique_ptr<c_request> cloned(copy.clone());
  EXPECT_EQ(written(*cloned), written(copy));
  copy.reset();
  EXPECT_EQ(written(copy), written(c_request()));
  copy.unset_version();
  EXPECT_EQ(q.get_version(), 65535);
  q.unset_version();
  EXPECT_EQ(q.get_version(), 1);
  EXPECT_FALSE(q.isset_version());
}

TEST(UninstallAuthChoice, ReadsEitherDocumentAndWritesTheChosenOne) {
  c_tns doc;
  EXPECT_EQ(doc.unmarshal(request(" provider=\"p\"", kIdentification, method()), nullptr), lmx::elmx_ok);
  EXPECT_EQ(doc.getchosen(), c_tns::choice_GetUninstallAuthInfoRequest);
  EXPECT_EQ(doc.get_GetUninstallAuthInfoRequest().get_provider(), L"p");

  lmx::elmx_error e;
  c_tns other(responseWith(tokens(2)), &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  ASSERT_EQ(other.getchosen(), c_tns::choice_GetUninstallAuthInfoResponse);
  const c_tns& view = other;
  EXPECT_EQ(view.get_GetUninstallAuthInfoResponse().get_authenticationMethods().get_tokens().size_token(), 2u);
  EXPECT_TRUE(other.check(nullptr, "root"));

  // Writing the choice gives the chosen element's own document.
  std::string text;
  ASSERT_EQ(other.marshal(&text, nullptr), lmx::elmx_ok);
  EXPECT_EQ(text, written(view.get_GetUninstallAuthInfoResponse()));
  EXPECT_EQ(hvda::test::xmllintNoout(text), 0);

  for (const std::string& bad : {std::string("<GetUninstallAuthInfoResponse/>"),
                                 std::string("<x:GetUninstallAuthInfoRequest xmlns:x=\"urn:y\"/>"),
                                 std::string("<tns:other xmlns:tns=\"") + k_namespace_uri + "\"/>"}) {
    c_tns none(bad, &e);
    EXPECT_EQ(e, lmx::elmx_no_such_alternative) << bad;
    EXPECT_EQ(none.getchosen(), c_tns::choice_none);
  }

  c_tns empty;
  std::string untouched = "x";
  EXPECT_EQ(empty.marshal(&untouched, nullptr), lmx::elmx_choice_not_set);
  EXPECT_EQ(untouched, "x");
  EXPECT_FALSE(empty.is_occurs_ok(nullptr));
  EXPECT_EQ(lmx::global_check_exception::get_path(), "/<choice not set>");

  // Choosing the other alternative replaces the held one; copies are deep.
  c_tns copy(other);
  copy.select_GetUninstallAuthInfoRequest();
  EXPECT_EQ(copy.getchosen(), c_tns::choice_GetUninstallAuthInfoRequest);
  EXPECT_EQ(other.getchosen(), c_tns::choice_GetUninstallAuthInfoResponse);
  c_response* released = copy.assign_GetUninstallAuthInfoResponse(new c_response(sampleResponse()));
  EXPECT_NE(released, nullptr);
  EXPECT_EQ(copy.get_GetUninstallAuthInfoResponse().get_version(), 3);
}

TEST(UninstallAuthEntryPoints, FilesStringsAndAnyEntries) {
  const std::string dir = hvda::test::makeTempDir("uninstall-auth");
  c_response r = sampleResponse();

  const std::string path = dir + "/response.xml";
  ASSERT_EQ(marshal(r, path.c_str()), lmx::elmx_ok);
  EXPECT_EQ(hvda::test::readFile(path), written(r));
  lmx::elmx_error e;
  c_response fromFile(path.c_str(), &e);
  EXPECT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(written(fromFile), written(r));
  const std::wstring wide = lmx::vtostring(dir + "/wide.xml");
  ASSERT_EQ(r.marshal(wide.c_str()), lmx::elmx_ok);
  c_response fromWide(wide.c_str(), &e);
  EXPECT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(written(fromWide), written(r));

  // A folder that does not exist: 1, and nothing created.
  const std::string missing = dir + "/no/such/folder/r.xml";
  EXPECT_EQ(r.marshal(missing.c_str()), lmx::elmx_file_not_open);
  struct stat st;
  EXPECT_NE(stat((dir + "/no").c_str(), &st), 0);
  lmx::s_debug_error debug;
  debug.item_name = "kept";
  c_response none(missing.c_str(), &e, &debug);
  EXPECT_EQ(e, lmx::elmx_file_not_open);
  EXPECT_EQ(debug.item_name, "kept");

  // A failed write deletes its file.
  c_tns unchosen;
  const std::string failed = dir + "/failed.xml";
  EXPECT_EQ(unchosen.marshal(failed.c_str()), lmx::elmx_choice_not_set);
  EXPECT_NE(stat(failed.c_str(), &st), 0);

  // Empty text: an error, and a default response with no tokens.
  c_response empty("", 0, &e, nullptr);
  EXPECT_NE(e, lmx::elmx_ok);
  EXPECT_EQ(empty.get_authenticationMethods().get_tokens().size_token(), 0u);

  // A captured element read with its namespace pairs.
  lmx::c_any_info entry(k_namespace_uri, "p:GetUninstallAuthInfoResponse",
                        "<p:GetUninstallAuthInfoResponse><p:authenticationMethods><p:tokens>" + tokens(1) +
                            "</p:tokens></p:authenticationMethods></p:GetUninstallAuthInfoResponse>",
                        {{"p", k_namespace_uri}, {"t", k_namespace_uri}});
  c_response fromAny(entry, &e);
  EXPECT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(fromAny.get_authenticationMethods().get_tokens().size_token(), 1u);
  c_request wrongAny;
  EXPECT_EQ(unmarshal(wrongAny, entry), lmx::elmx_unexpected_root);

  std::ostringstream os;
  EXPECT_EQ(marshal(static_cast<const c_response&>(r), os), lmx::elmx_ok);
  EXPECT_EQ(os.str(), written(r));
}
