// Elements a binding captures whole (xs:any) and writes back: every text they
// carry is escaped again, namespace declarations included, so what a binding
// writes is well-formed and reads back to the same text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bindings/getactions/getactions.h"
#include "bindings/pushopchangecacert/pushopchangecacert.h"
#include "bindings_test_util.h"

namespace {

// A push operation whose payload ends with `any`.
std::string operation(const std::string& any, const std::string& rootDeclarations) {
  return std::string("<p:pushOperation xmlns:p=\"") + tns::k_namespace_uri + "\"" + rootDeclarations +
         "><p:id>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9</p:id><p:torvel_mask>7</p:torvel_mask><p:op_type>1</p:op_type>"
         "<p:torvel_xml_blob><p:mergeAction>DEFAULT</p:mergeAction><p:progressReportInterval>30"
         "</p:progressReportInterval>" +
         any + "</p:torvel_xml_blob></p:pushOperation>";
}

// A change-CA payload whose certificate ends with `any`.
std::string payload(const std::string& any, const std::string& rootDeclarations) {
  return std::string("<tns:torvelXmlBlobType xmlns:tns=\"") + pushOpChangeCa::k_namespace_uri + "\"" +
         rootDeclarations +
         "><tns:mergeAction>DEFAULT</tns:mergeAction><tns:progressReportInterval>30</tns:progressReportInterval>"
         "<epPushCert><certificateGuid>{0123abcd-0123-4567-89ab-0123456789ab}</certificateGuid>"
         "<pollIntervalSeconds>600</pollIntervalSeconds><failTimeoutDate>2027-02-03T04:05:06</failTimeoutDate>" +
         any + "</epPushCert></tns:torvelXmlBlobType>";
}

// Reads the text and writes it again; the written text, or "" when either failed.
std::string viaGetActions(const std::string& text) {
  tns::c_pushOperation doc;
  lmx::s_debug_error debug;
  const lmx::elmx_error e = doc.unmarshal(text, &debug);
  EXPECT_EQ(lmx::elmx_ok, e) << debug.description << " at " << debug.item_name << "\n" << text;
  std::string out;
  return e == lmx::elmx_ok && doc.marshal(&out) == lmx::elmx_ok ? out : "";
}

std::string viaChangeCa(const std::string& text) {
  pushOpChangeCa::torvelXmlBlobType doc;
  lmx::s_debug_error debug;
  const lmx::elmx_error e = doc.Unmarshal(text, &debug);
  EXPECT_EQ(lmx::elmx_ok, e) << debug.description << " at " << debug.item_name << "\n" << text;
  std::string out;
  return e == lmx::elmx_ok && doc.Marshal(&out) == lmx::elmx_ok ? out : "";
}

}  // namespace

TEST(AnyWriteBack, NamespaceValuesAreEscapedAgain) {
  struct Case {
    const char* label;
    std::string any;               // the captured element as read
    std::string rootDeclarations;  // declarations above it
    std::string expected;          // how it must stand in the written text
  } cases[] = {
      {"less-than", "<t xmlns:x=\"&lt;\"/>", "", "<t xmlns:x=\"&lt;\"/>"},
      {"every special character", "<x:t xmlns:x=\"a&amp;b&lt;c&gt;d&quot;e&apos;f\"/>", "",
       "<x:t xmlns:x=\"a&#38;b&lt;c&gt;d&quot;e'f\"/>"},
      {"default namespace", "<t xmlns=\"urn:&lt;&amp;\"><u>1</u></t>", "", "<t xmlns=\"urn:&lt;&#38;\"><u>1</u></t>"},
      {"line breaks and tabs", "<x:t xmlns:x=\"a&#10;b&#9;c&#13;\"/>", "", "<x:t xmlns:x=\"a&#10;b&#9;c&#13;\"/>"},
      {"declared above, used inside", "<q:t q:a=\"1\"/>", " xmlns:q=\"urn:q&lt;\"",
       "<q:t xmlns:q=\"urn:q&lt;\" q:a=\"1\"/>"},
      {"plain values stay as they were", "<x:t xmlns:x=\"urn:example:extra\">v</x:t>", "",
       "<x:t xmlns:x=\"urn:example:extra\">v</x:t>"},
  };
  const struct Binding {
    const char* name;
    std::function<std::string(const std::string&, const std::string&)> document;
    std::function<std::string(const std::string&)> readAndWrite;
  } bindings[] = {{"getactions", operation, viaGetActions}, {"pushopchangecacert", payload, viaChangeCa}};
  for (const Binding& b : bindings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.label);
      const std::string once = b.readAndWrite(b.document(c.any, c.rootDeclarations));
      ASSERT_FALSE(once.empty());
      EXPECT_NE(std::string::npos, once.find(c.expected)) << once;
      std::string lint;
      EXPECT_EQ(0, hvda::test::xmllintNoout(once, &lint)) << lint << once;
      EXPECT_EQ(once, b.readAndWrite(once));
    }
  }
}
