// Reading get-actions documents: valid and invalid texts and the value each gives.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "bindings/getactions/getactions.h"

using namespace tns;

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// A push operation under the prefix "p", with placeholders for the parts a case changes.
const char kOperation[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<p:pushOperation xmlns:p=\"NS\">\n"
    "  ID<p:torvel_mask>MASK</p:torvel_mask>\n"
    "  <p:op_type>1</p:op_type>\n"
    "  EXTRA<p:torvel_xml_blob>\n"
    "    <p:mergeAction>MERGE_ACTION</p:mergeAction>\n"
    "    <p:progressReportInterval>30</p:progressReportInterval>ANY\n"
    "  </p:torvel_xml_blob>TAIL\n"
    "</p:pushOperation>\n";

struct Part {
  const char* key;
  std::string value;
};

std::string operation(std::vector<Part> parts = {}) {
  std::vector<Part> all = {{"ID", "<p:id>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9</p:id>"},
                           {"MASK", "7"},
                           {"EXTRA", ""},
                           {"MERGE_ACTION", "DEFAULT"},
                           {"ANY", ""},
                           {"TAIL", ""}};
  for (const Part& p : parts)
    for (Part& a : all)
      if (std::string(a.key) == p.key) a.value = p.value;
  std::string doc = kOperation;
  for (const Part& a : all) doc = replaceAll(doc, a.key, a.value);
  return replaceAll(doc, "\"NS\"", std::string("\"") + k_namespace_uri + "\"");
}

std::string id(const std::string& text) { return "<p:id>" + text + "</p:id>"; }

const char kRequest[] =
    "<tns:getActionsRequest xmlns:tns=\"NS\"><tns:header HEADER/><tns:EPGUID>{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"
    "</tns:EPGUID><tns:clientRelease> 7.2 </tns:clientRelease><tns:installMask>MASK</tns:installMask>"
    "<tns:lastPushTimestamp>STAMP</tns:lastPushTimestamp></tns:getActionsRequest>";

std::string request(const std::string& header, const std::string& mask, const std::string& stamp) {
  std::string doc = replaceAll(replaceAll(replaceAll(kRequest, "HEADER", header), "MASK", mask), "STAMP", stamp);
  return replaceAll(doc, "\"NS\"", std::string("\"") + k_namespace_uri + "\"");
}

struct ReadCase {
  const char* name;
  std::string text;
  int root;  // 0 push operation, 1 request, 2 response
  elmx_error expected;
  std::function<void(const c_pushOperation&)> checkOperation = nullptr;
};

std::string response(const std::string& actions) {
  return replaceAll("<r:getActionsResponse xmlns:r=\"NS\"><r:header/><r:lastPushTimestampFromServer>5"
                    "</r:lastPushTimestampFromServer>" + actions + "</r:getActionsResponse>",
                    "\"NS\"", std::string("\"") + k_namespace_uri + "\"");
}

std::vector<ReadCase> readCases() {
  const std::string guid36 = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  return {
      {"valid", operation(), 0, lmx::elmx_ok,
       [](const c_pushOperation& op) {
         EXPECT_EQ(op.get_id(), L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
         EXPECT_EQ(op.get_torvel_mask(), c_big_int(7));
         EXPECT_FALSE(op.isset_scheduling());
         EXPECT_EQ(op.get_torvel_xml_blob().getenum_mergeAction(), e_DEFAULT);
       }},
      // GUID pattern: braces each optional on their own.
      {"braced GUID", operation({{"ID", id("{" + guid36 + "}")}}), 0, lmx::elmx_ok},
      {"opening brace only", operation({{"ID", id("{" + guid36)}}), 0, lmx::elmx_ok},
      {"closing brace only", operation({{"ID", id(guid36 + "}")}}), 0, lmx::elmx_ok},
      {"GUID without hyphens", operation({{"ID", id("0A1B2C3D4E5F60718293A4B5C6D7E8F9")}}), 0,
       lmx::elmx_pattern_mismatch},
      {"GUID last group short", operation({{"ID", id(guid36.substr(0, 35))}}), 0, lmx::elmx_pattern_mismatch},
      {"GUID with a space", operation({{"ID", id(" " + guid36)}}), 0, lmx::elmx_pattern_mismatch},
      // Positive integers: at least 1, no upper bound, whitespace collapsed.
      {"mask zero", operation({{"MASK", "0"}}), 0, lmx::elmx_value_below_minimum},
      {"mask negative", operation({{"MASK", "-5"}}), 0, lmx::elmx_value_below_minimum},
      {"mask not a number", operation({{"MASK", "ten"}}), 0, lmx::elmx_invalid_value},
      {"mask empty", operation({{"MASK", ""}}), 0, lmx::elmx_invalid_value},
      {"mask of 40 digits", operation({{"MASK", " 1234567890123456789012345678901234567890\n"}}), 0, lmx::elmx_ok,
       [](const c_pushOperation& op) {
         EXPECT_EQ(op.get_torvel_mask().to_string(), "1234567890123456789012345678901234567890");
       }},
      // Enumeration: exact and case-sensitive.
      {"mergeAction lower case", operation({{"MERGE_ACTION", "merge"}}), 0, lmx::elmx_not_enumerated},
      {"mergeAction START_OVER", operation({{"MERGE_ACTION", "START_OVER"}}), 0, lmx::elmx_ok,
       [](const c_pushOperation& op) { EXPECT_EQ(op.get_torvel_xml_blob().getenum_mergeAction(), e_START_OVER); }},
      // dateTime and nil.
      {"scheduling valid", operation({{"EXTRA", "<p:scheduling>2024-02-29T23:59:59Z</p:scheduling>"}}), 0,
       lmx::elmx_ok,
       [](const c_pushOperation& op) {
         ASSERT_TRUE(op.isset_scheduling());
         EXPECT_TRUE(op.get_scheduling().isset_scheduling());
         EXPECT_EQ(op.get_scheduling().get_scheduling().get_day(), 29);
       }},
      {"scheduling month 13", operation({{"EXTRA", "<p:scheduling>2026-13-01T00:00:00</p:scheduling>"}}), 0,
       lmx::elmx_invalid_value},
      {"scheduling 29 February of a common year",
       operation({{"EXTRA", "<p:scheduling>2026-02-29T00:00:00</p:scheduling>"}}), 0, lmx::elmx_invalid_value},
      {"scheduling not a date", operation({{"EXTRA", "<p:scheduling>tomorrow</p:scheduling>"}}), 0,
       lmx::elmx_invalid_value},
      {"scheduling nil",
       operation({{"EXTRA", "<p:scheduling xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:nil=\"true\"/>"}}),
       0, lmx::elmx_ok,
       [](const c_pushOperation& op) {
         ASSERT_TRUE(op.isset_scheduling());
         EXPECT_TRUE(op.get_scheduling().isnil_scheduling());
         EXPECT_FALSE(op.get_scheduling().isset_scheduling());
       }},
      {"scheduling nil 1 and tellimo nil false",
       operation({{"EXTRA",
                   "<p:scheduling xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\" 1 \"></p:scheduling>"
                   "<p:tellimo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"false\">"
                   "<p:inform_message> hi </p:inform_message></p:tellimo>"}}),
       0, lmx::elmx_ok,
       [](const c_pushOperation& op) {
         EXPECT_TRUE(op.get_scheduling().isnil_scheduling());
         ASSERT_TRUE(op.isset_tellimo());
         EXPECT_FALSE(op.get_tellimo().isnil_tellimo());
         EXPECT_EQ(op.get_tellimo().get_inform_message().get_inform_message(), L" hi ");
         EXPECT_FALSE(op.get_tellimo().isset_postpone_cancel_message());
       }},
      // Content model.
      {"id missing", operation({{"ID", ""}}), 0, lmx::elmx_element_missing},
      {"unknown element before the blob", operation({{"EXTRA", "<p:unknown/>"}}), 0, lmx::elmx_element_missing},
      {"unknown element after the blob", operation({{"TAIL", "<p:unknown>x</p:unknown>"}}), 0,
       lmx::elmx_unexpected_element},
      {"text in element content", operation({{"TAIL", "stray"}}), 0, lmx::elmx_unexpected_text},
      {"element inside a value", operation({{"MASK", "7<b/>"}}), 0, lmx::elmx_unexpected_element},
      {"any children kept",
       operation({{"ANY", "<epPushCert><certificateGuid>x</certificateGuid></epPushCert>"
                          "<q:other xmlns:q=\"urn:q\" q:a=\"1\"><p:mergeAction>MERGE</p:mergeAction></q:other>"}}),
       0, lmx::elmx_ok,
       [](const c_pushOperation& op) {
         const c_torvelXmlBlobType& blob = op.get_torvel_xml_blob();
         ASSERT_EQ(blob.size_any(), 2u);
         std::string ns, name, xml;
         blob.get_any(0, &ns, &name, &xml);
         EXPECT_EQ(name, "epPushCert");
         EXPECT_EQ(ns, "");
         EXPECT_EQ(xml, "<epPushCert><certificateGuid>x</certificateGuid></epPushCert>");
         blob.get_any(1, &ns, &name, &xml);
         EXPECT_EQ(ns, "urn:q");
         EXPECT_EQ(name, "q:other");
         // The captured text declares what it uses, so it stands on its own.
         EXPECT_NE(xml.find("xmlns:q=\"urn:q\""), std::string::npos) << xml;
         EXPECT_NE(xml.find("xmlns:p="), std::string::npos) << xml;
         EXPECT_EQ(blob.get_any(1).get_namespace_context().size(), 2u);
       }},
      // Roots.
      {"root in another namespace", replaceAll(operation(), k_namespace_uri, "urn:other"), 0,
       lmx::elmx_unexpected_root},
      {"root in no namespace", "<pushOperation/>", 0, lmx::elmx_unexpected_root},
      {"root of another element", replaceAll(operation(), "pushOperation", "action"), 0, lmx::elmx_unexpected_root},
      {"not well-formed", operation().substr(0, 200), 0, lmx::elmx_not_well_formed},
      {"empty text", "", 0, lmx::elmx_not_well_formed},
      {"second root element", operation() + "<p:x xmlns:p=\"urn:x\"/>", 0, lmx::elmx_not_well_formed},
      {"unbound prefix", replaceAll(operation(), "<p:op_type>1</p:op_type>", "<p:op_type>1</p:op_type><z:q/>"), 0,
       lmx::elmx_not_well_formed},
      // Integer ranges of the request.
      {"request valid", request("product=\"PushOperations\" version=\" 65535 \"", "-2147483648",
                                "-9223372036854775808"),
       1, lmx::elmx_ok},
      {"installMask above int", request("", "2147483648", "0"), 1, lmx::elmx_value_above_maximum},
      {"installMask below int", request("", "-2147483649", "0"), 1, lmx::elmx_value_below_minimum},
      {"installMask far above int", request("", "99999999999999999999999", "0"), 1, lmx::elmx_value_above_maximum},
      {"installMask not an integer", request("", "1.5", "0"), 1, lmx::elmx_invalid_value},
      {"timestamp above long", request("", "0", "9223372036854775808"), 1, lmx::elmx_value_above_maximum},
      {"timestamp below long", request("", "0", "-9223372036854775809"), 1, lmx::elmx_value_below_minimum},
      {"product another text", request("product=\"Other\"", "0", "0"), 1, lmx::elmx_fixed_value_mismatch},
      {"version above", request("version=\"65536\"", "0", "0"), 1, lmx::elmx_value_above_maximum},
      {"version below", request("version=\"-1\"", "0", "0"), 1, lmx::elmx_value_below_minimum},
      {"version not a number", request("version=\"v2\"", "0", "0"), 1, lmx::elmx_invalid_value},
      {"foreign attribute let pass", request("other=\"x\"", "0", "0"), 1, lmx::elmx_ok},
      {"header with a child", replaceAll(request("", "0", "0"), "<tns:header />", "<tns:header><tns:x/></tns:header>"),
       1, lmx::elmx_unexpected_element},
      // The response's list.
      {"response empty actions", response("<r:actions/>"), 2, lmx::elmx_ok},
      {"response without actions", response(""), 2, lmx::elmx_element_missing},
      {"response action without actionId",
       response("<r:actions><r:action><r:actionData/></r:action></r:actions>"), 2, lmx::elmx_element_missing},
      {"response element other than action", response("<r:actions><r:actionData/></r:actions>"), 2,
       lmx::elmx_unexpected_element},
  };
}

}  // namespace

TEST(GetActionsRead, TableOfDocuments) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    lmx::s_debug_error debug;
    elmx_error e = lmx::elmx_reading_not_ended;
    if (c.root == 0) {
      c_pushOperation op(c.text.data(), static_cast<unsigned>(c.text.size()), &e, &debug);
      if (c.checkOperation && e == lmx::elmx_ok) c.checkOperation(op);
    } else if (c.root == 1) {
      c_getActionsRequest r(c.text, &e, &debug);
    } else {
      c_getActionsResponse r;
      e = r.unmarshal(c.text.data(), static_cast<unsigned>(c.text.size()), &debug);
    }
    EXPECT_EQ(e, c.expected) << c.text << "\n" << debug.description << " at " << debug.item_name;
    EXPECT_EQ(debug.error, c.expected == lmx::elmx_ok ? debug.error : c.expected);
  }
}

TEST(GetActionsRead, ResponseActionsAndRootChecks) {
  std::string text;
  ASSERT_EQ(c_getActionsResponse().marshal(&text, nullptr), lmx::elmx_ok);
  c_getActionsResponse r;
  EXPECT_EQ(r.unmarshal(text.data(), static_cast<unsigned>(text.size()), nullptr), lmx::elmx_ok);
  EXPECT_EQ(r.get_actions().size_inner_actions(), 0u);
  c_getActionsRequest q;
  EXPECT_EQ(q.unmarshal(text.data(), static_cast<unsigned>(text.size()), nullptr), lmx::elmx_unexpected_root);

  // A handler that answers 0 lets an unexpected root be read all the same.
  std::string other = replaceAll(text, "getActionsResponse", "somethingElse");
  lmx::c_xml_reader_memory reader(other);
  reader.set_error_hook([](lmx::c_xml_reader&, elmx_error e) {
    return e == lmx::elmx_unexpected_root ? lmx::elmx_ok : e;
  });
  c_getActionsResponse tolerant;
  EXPECT_EQ(tolerant.unmarshal(reader), lmx::elmx_ok);
}

TEST(GetActionsRead, ChoiceReadsTheAlternative) {
  c_action a;
  a.set_actionId(L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  a.get_actionData().get_pushOperation().set_id(L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  a.get_actionData().get_pushOperation().set_torvel_mask(c_big_int(1));
  a.get_actionData().get_pushOperation().set_op_type(c_big_int(1));
  a.get_actionData().get_pushOperation().get_torvel_xml_blob().set_mergeAction(L"DEFAULT");
  a.get_actionData().get_pushOperation().get_torvel_xml_blob().set_progressReportInterval(c_big_int(1));
  std::string text;
  ASSERT_EQ(a.marshal(&text, nullptr), lmx::elmx_ok);

  c_tns t;
  EXPECT_EQ(t.unmarshal(text, nullptr), lmx::elmx_ok);
  EXPECT_EQ(t.getchosen(), c_tns::choice_action);
  EXPECT_TRUE(t.check(nullptr, "root"));

  std::string actions = replaceAll(text, "tns:action>", "tns:actions>");
  actions = replaceAll(actions, "<tns:action ", "<tns:actions ");
  c_tns none;
  EXPECT_EQ(none.unmarshal(actions, nullptr), lmx::elmx_no_such_alternative);
  EXPECT_EQ(none.getchosen(), c_tns::choice_none);

  // Reading an xs:any entry captured from another document.
  c_pushOperation op;
  op.get_torvel_xml_blob().append_any("<tns:action xmlns:tns=\"" + std::string(k_namespace_uri) + "\"/>");
  c_action fromAny;
  EXPECT_EQ(fromAny.unmarshal(op.get_torvel_xml_blob().get_any(0), nullptr), lmx::elmx_element_missing);
}

TEST(GetActionsRead, AnyEntryWithOutsidePrefix) {
  // Captured text whose prefix was declared outside it reads through the
  // entry's namespace context.
  lmx::c_any_info entry(k_namespace_uri, "tns:action", "<tns:action><tns:actionId>x</tns:actionId></tns:action>",
                        {{"tns", k_namespace_uri}});
  c_action a;
  EXPECT_EQ(a.unmarshal(entry, nullptr), lmx::elmx_pattern_mismatch);  // reached the GUID check
  lmx::c_any_info bare("", "", "<tns:action/>", {});
  EXPECT_EQ(a.unmarshal(bare, nullptr), lmx::elmx_not_well_formed);
}

TEST(GetActionsRead, ReadingAppendsToAUsedObject) {
  std::string text = operation({{"ANY", "<a/><b/>"}});
  c_pushOperation op;
  ASSERT_EQ(op.unmarshal(text, nullptr), lmx::elmx_ok);
  ASSERT_EQ(op.unmarshal(text, nullptr), lmx::elmx_ok);
  EXPECT_EQ(op.get_torvel_xml_blob().size_any(), 4u);
  op.reset();
  EXPECT_EQ(op.get_torvel_xml_blob().size_any(), 0u);
}

TEST(GetActionsRead, StreamReader) {
  std::istringstream in(operation());
  lmx::c_xml_reader_stream reader(in);
  c_pushOperation op;
  EXPECT_EQ(op.unmarshal(reader), lmx::elmx_ok);
  EXPECT_EQ(reader.read_to_end(), lmx::elmx_ok);
  EXPECT_EQ(op.get_torvel_mask(), c_big_int(7));
}
