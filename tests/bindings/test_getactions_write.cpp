// Writing the get-actions documents: every document is well-formed namespaced
// XML (xmllint) and reads back into an object that writes the same text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>

#include "bindings/getactions/getactions.h"
#include "bindings_test_util.h"
#include "support/test_env.h"

using namespace tns;

namespace {

// Fills get-actions objects with two contrasting sets of values, writes them as XML and checks
// both the text and what a fresh object reads from it. Variant 0 of the fill helpers gives mostly
// real values, variant 1 nil elements. The table from writeCases pairs a writer with a reader that
// writes again, and the first test runs its rows through xmllint and a text comparison. That
// comparison can't show a value the first write dropped, so later tests look at getters, default
// documents, attributes, refused text, files and error codes.
const wchar_t kGuid1[] = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
// Bare and in lower case, where kGuid1 has braces and capitals. Cases below read both back with
// elmx_ok, so the reader's pattern has to take either form.
const wchar_t kGuid2[] = L"deadbeef-0000-1111-2222-333344445555";

void fillOperation(c_pushOperationType& op, int variant) {
  op.set_id(variant ? kGuid2 : kGuid1);
  op.set_torvel_mask(c_big_int("123456789012345678901234567890"));  // wider than 64 bits
  op.set_op_type(c_big_int(105 + variant));
  if (variant == 0) {
    op.get_scheduling().set_scheduling(c_datetime("2026-03-04T05:06:07.125+01:00"));
    // Holds markup characters, quotes and two non-ASCII letters, so a slip in escaping or in the
    // UTF-8 conversion changes the value that ReadBackKeepsValues compares.
    op.get_tellimo().get_inform_message().set_inform_message(L"Restart soon <now> & \"later\" \u00e9\u20ac");
    // Nil on the inner element leaves the surrounding tellimo set. Variant 1 makes tellimo itself
    // nil instead, so both levels are covered.
    op.get_tellimo().get_postpone_cancel_message().setnil_postpone_cancel_message();
  } else {
    op.get_scheduling().setnil_scheduling();
    op.get_tellimo().setnil_tellimo();
  }
  c_torvelXmlBlobType& blob = op.get_torvel_xml_blob();
  blob.setenum_mergeAction(variant ? e_START_OVER : e_MERGE);
  blob.set_progressReportInterval(c_big_int(30));
  // Raw XML, appended as text. This fragment has no prefix and must stay in no namespace; the next
  // one declares its own. Neither may declare the tns prefix, because the first test allows a
  // single xmlns:tns in the whole document.
  blob.append_any("<epPushCert><certificateGuid>{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}</certificateGuid>"
                  "<pollIntervalSeconds>600</pollIntervalSeconds></epPushCert>");
  blob.append_any("<x:extra xmlns:x=\"urn:example:extra\" x:flag=\"1\" plain=\"a&amp;b\"><x:inner>t\u00e9xt</x:inner></x:extra>");
}

void fillAction(c_actionType& a, int variant) {
  // The GUIDs are crossed: variant 0 gives the action kGuid2 and its operation kGuid1, so the two
  // ids in one action differ.
  a.set_actionId(variant ? kGuid1 : kGuid2);
  fillOperation(a.get_actionData().get_pushOperation(), variant);
}

struct WriteCase {
  const char* name;
  std::function<elmx_error(std::string*)> write;             // fills and writes an object
  std::function<elmx_error(const std::string&, std::string*)> readAndWrite;  // reads, writes again
  const char* mustContain;
  elmx_error readResult = lmx::elmx_ok;  // a default request has no GUID: the reader refuses it
};

// E appears in no parameter, so callers must name it, as in rewrite<c_action>(). The lambda reads
// into a new E, so the second text can hold only what came through the first.
template <class E>
std::function<elmx_error(const std::string&, std::string*)> rewrite() {
  return [](const std::string& text, std::string* out) {
    E back;
    elmx_error e = back.unmarshal(text.data(), static_cast<unsigned>(text.size()), nullptr);
    // On a refused document the output string is left as it was; the caller then skips the text
    // comparison.
    if (e != lmx::elmx_ok) return e;
    return back.marshal(out, nullptr);
  };
}

std::vector<WriteCase> writeCases() {
  return {
      {"request",
       [](std::string* out) {
         c_getActionsRequest r;
         r.get_header().set_product();
         r.get_header().set_version(3);
         r.set_EPGUID(kGuid1);
         // The carriage return needs a character reference: an XML parser turns a raw CR LF into
         // LF, and the second text would then differ from the first. The last character lies
         // outside the 16-bit range.
         r.set_clientRelease(L"7.2 <beta> & \"q\"\ttab\r\nline \U0001F600");
         // Written as a subtraction because 2147483648 is not an int, so negating it would not
         // give an int expression. The long long minimum in the next setter is formed the same
         // way.
         r.set_installMask(-2147483647 - 1);
         r.set_lastPushTimestamp(-9223372036854775807LL - 1);
         return r.marshal(out, nullptr);
       },
       rewrite<c_getActionsRequest>(), "<tns:header product=\"PushOperations\" version=\"3\"/>"},
      {"default request", [](std::string* out) { return c_getActionsRequest().marshal(out, nullptr); },
       rewrite<c_getActionsRequest>(), "<tns:installMask>0</tns:installMask>", lmx::elmx_pattern_mismatch},
      {"response",
       [](std::string* out) {
         c_getActionsResponse r;
         r.get_header().set_version(65535);
         r.set_lastPushTimestampFromServer(9223372036854775807LL);
         // The append call returns the new item by reference, so the action is filled in place
         // inside the list. The second append puts the nil variant in the same document.
         fillAction(r.get_actions().append_inner_actions().get_action(), 0);
         fillAction(r.get_actions().append_inner_actions().get_action(), 1);
         return r.marshal(out, nullptr);
       },
       rewrite<c_getActionsResponse>(), "xsi:nil=\"true\""},
      {"default response", [](std::string* out) { return c_getActionsResponse().marshal(out, nullptr); },
       rewrite<c_getActionsResponse>(), "<tns:actions/>"},
      {"push operation",
       [](std::string* out) {
         c_pushOperation op;
         fillOperation(op, 0);
         return op.marshal(out, nullptr);
       },
       rewrite<c_pushOperation>(), "<tns:mergeAction>MERGE</tns:mergeAction>"},
      {"nil push operation",
       [](std::string* out) {
         // The expected fragment has xmlns:xsi on the nil element itself, so moving that
         // declaration to the root would fail this case even though the XML would mean the same.
         c_pushOperation op;
         fillOperation(op, 1);
         return op.marshal(out, nullptr);
       },
       rewrite<c_pushOperation>(), "<tns:tellimo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"},
      {"action",
       [](std::string* out) {
         c_action a;
         fillAction(a, 0);
         return a.marshal(out, nullptr);
       },
       rewrite<c_action>(), "<tns:actionData>"},
      {"choice of an action",
       [](std::string* out) {
         // Getting the member through the non-const getter is what chooses it. A c_tns on which
         // nothing was fetched fails to marshal with elmx_choice_not_set.
         c_tns t;
         fillAction(t.get_action(), 1);
         return t.marshal(out, nullptr);
       },
       rewrite<c_tns>(), "<tns:action xmlns:tns="},
      {"choice of a request",
       [](std::string* out) {
         c_tns t;
         // The GUID alone makes this request readable. The other required elements are written
         // with their defaults, which the reader accepts, while the default request above fails on
         // its empty GUID.
         t.get_getActionsRequest().set_EPGUID(kGuid2);
         return t.marshal(out, nullptr);
       },
       rewrite<c_tns>(), "<tns:getActionsRequest xmlns:tns="},
  };
}

}  // namespace

TEST(GetActionsWrite, DocumentsAreWellFormedAndReadBackEqual) {
  for (const WriteCase& c : writeCases()) {
    SCOPED_TRACE(c.name);
    std::string text;
    // ASSERT leaves the test function, so a failed write here also skips the remaining rows; the
    // EXPECT checks let the loop go on.
    ASSERT_EQ(c.write(&text), lmx::elmx_ok);
    EXPECT_NE(text.find(c.mustContain), std::string::npos) << text;
    // Exactly one namespace declaration of the prefix, on the root.
    size_t first = text.find("xmlns:tns=");
    EXPECT_NE(first, std::string::npos);
    // If the first search found nothing, first + 1 wraps to 0 and this search covers the text
    // again, with the same result.
    EXPECT_EQ(text.find("xmlns:tns=", first + 1), std::string::npos) << text;
    std::string lint;
    EXPECT_EQ(hvda::test::xmllintNoout(text, &lint), 0) << lint << "\n" << text;
    std::string again;
    ASSERT_EQ(c.readAndWrite(text, &again), c.readResult) << text;
    if (c.readResult == lmx::elmx_ok) {
      EXPECT_EQ(again, text);
    }
  }
}

TEST(GetActionsWrite, ReadBackKeepsValues) {
  c_getActionsResponse r;
  r.set_lastPushTimestampFromServer(42);
  fillAction(r.get_actions().append_inner_actions().get_action(), 0);
  fillAction(r.get_actions().append_inner_actions().get_action(), 1);
  std::string text;
  ASSERT_EQ(r.marshal(&text, nullptr), lmx::elmx_ok);

  c_getActionsResponse back(text.data(), static_cast<unsigned>(text.size()), nullptr, nullptr);
  // Starts as an error value, so the elmx_ok checked below proves that the constructor stored its
  // result.
  elmx_error e = lmx::elmx_reading_not_ended;
  c_getActionsResponse back2(text, &e, nullptr);
  EXPECT_EQ(e, lmx::elmx_ok);
  // Has to stop the test on a mismatch, since items 0 and 1 are fetched by index below.
  ASSERT_EQ(back2.get_actions().size_inner_actions(), 2u);
  EXPECT_EQ(back2.get_lastPushTimestampFromServer(), 42);
  const c_pushOperationType& op0 = back2.get_actions().get_inner_actions(0).get_action().get_actionData().get_pushOperation();
  EXPECT_EQ(op0.get_id(), kGuid1);
  EXPECT_EQ(op0.get_torvel_mask(), c_big_int("123456789012345678901234567890"));
  // The text comes back as written, not converted to UTC, which would read 04:06:07.125Z. The
  // offset +01:00 is reported as 60 minutes.
  EXPECT_EQ(op0.get_scheduling().get_scheduling().get_text(), "2026-03-04T05:06:07.125+01:00");
  EXPECT_EQ(op0.get_scheduling().get_scheduling().get_timezone_minutes(), 60);
  EXPECT_EQ(op0.get_tellimo().get_inform_message().get_inform_message(),
            L"Restart soon <now> & \"later\" \u00e9\u20ac");
  EXPECT_TRUE(op0.get_tellimo().get_postpone_cancel_message().isnil_postpone_cancel_message());
  EXPECT_EQ(op0.get_torvel_xml_blob().getenum_mergeAction(), e_MERGE);
  ASSERT_EQ(op0.get_torvel_xml_blob().size_any(), 2u);
  const c_any_info& extra = op0.get_torvel_xml_blob().get_any(1);
  EXPECT_EQ(extra.get_namespace(), "urn:example:extra");
  // The name keeps its prefix, while get_namespace gives the URI the prefix was bound to.
  EXPECT_EQ(extra.get_name(), "x:extra");
  EXPECT_EQ(op0.get_torvel_xml_blob().get_any(0).get_namespace(), "");

  const c_pushOperationType& op1 = back2.get_actions().get_inner_actions(1).get_action().get_actionData().get_pushOperation();
  EXPECT_TRUE(op1.get_scheduling().isnil_scheduling());
  // Nil and set are separate states: a nil element was present in the document but holds no value.
  EXPECT_FALSE(op1.get_scheduling().isset_scheduling());
  EXPECT_TRUE(op1.get_tellimo().isnil_tellimo());
  EXPECT_FALSE(op1.get_tellimo().isset_inform_message());
}

TEST(GetActionsWrite, DefaultDocumentsHaveTheirRequiredElements) {
  std::string text;
  ASSERT_EQ(c_getActionsRequest().marshal(&text, nullptr), lmx::elmx_ok);
  for (const char* part : {"<tns:getActionsRequest xmlns:tns=\"http://www.halvorn.com/pushoperations/getactions/v1/\">",
                           "<tns:header/>", "<tns:EPGUID/>", "<tns:clientRelease/>", "<tns:installMask>0</tns:installMask>",
                           "<tns:lastPushTimestamp>0</tns:lastPushTimestamp>"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  ASSERT_EQ(c_pushOperation().marshal(&text, nullptr), lmx::elmx_ok);
  // The trailing < in the patterns makes 0 the entire value; a number such as 05 would not match.
  size_t id = text.find("<tns:id/>"), mask = text.find("<tns:torvel_mask>0<"), type = text.find("<tns:op_type>0<"),
         blob = text.find("<tns:torvel_xml_blob>");
  // Checks order and presence together. npos is the largest size_t, so a missing id, mask or type
  // makes its own < comparison false; blob, being last, needs the explicit test.
  EXPECT_TRUE(id < mask && mask < type && type < blob && blob != std::string::npos) << text;
  // Optional elements that were not set are left out altogether, neither empty nor nil.
  EXPECT_EQ(text.find("scheduling"), std::string::npos);
  EXPECT_EQ(text.find("tellimo"), std::string::npos);
  EXPECT_NE(text.find("<tns:mergeAction/>"), std::string::npos);
}

TEST(GetActionsWrite, HeaderAttributes) {
  c_header h;
  h.set_product();
  h.set_version(2);
  std::ostringstream os;
  lmx::c_xml_writer w(os);
  ASSERT_EQ(h.marshal(w, "tns:header"), lmx::elmx_ok);
  EXPECT_NE(os.str().find(" product=\"PushOperations\" version=\"2\"/>"), std::string::npos) << os.str();
  // Unsetting drops the attribute from the output, yet the getter still answers with the default
  // 1.
  h.unset_version();
  EXPECT_EQ(h.get_version(), 1);
  std::ostringstream os2;
  lmx::c_xml_writer w2(os2);
  ASSERT_EQ(h.marshal(w2, "tns:header"), lmx::elmx_ok);
  EXPECT_EQ(os2.str().find("version=\"2"), std::string::npos);
  EXPECT_EQ(os2.str().find("version=\"1"), os2.str().find("version=\"1.0\""));
}

TEST(GetActionsWrite, UnwritableTextIsRefusedAndStringUntouched) {
  c_getActionsRequest r;
  // XML 1.0 has no way to write U+0007, not even as a character reference. The setter's result is
  // not looked at; the refusal is expected from marshal.
  r.set_clientRelease(std::wstring(L"bell\x07"));
  std::string text = "unchanged";
  EXPECT_EQ(r.marshal(&text, nullptr), lmx::elmx_unwritable_text);
  EXPECT_EQ(text, "unchanged");
  r.set_clientRelease(std::wstring(1, wchar_t(0xD800)));  // lone surrogate
  EXPECT_EQ(r.marshal(&text, nullptr), lmx::elmx_unwritable_text);
}

TEST(GetActionsWrite, FilesAreWrittenAndRemovedOnFailure) {
  std::string dir = hvda::test::makeTempDir("docs");
  c_pushOperation op;
  fillOperation(op, 0);
  std::string path = dir + "/op.xml";
  // The argument type picks the overload: a const char* is a file path, a std::string* receives
  // the document. Passing the path without c_str() to unmarshal below would parse the path itself
  // as XML.
  ASSERT_EQ(op.marshal(path.c_str(), nullptr), lmx::elmx_ok);
  std::string text;
  op.marshal(&text, nullptr);
  EXPECT_EQ(hvda::test::readFile(path), text);
  c_pushOperation back;
  EXPECT_EQ(back.unmarshal(path.c_str(), nullptr), lmx::elmx_ok);
  std::wstring wide = hvda::platform::widePath(path);
  c_pushOperation backWide;
  EXPECT_EQ(backWide.unmarshal(wide.c_str(), nullptr), lmx::elmx_ok);

  // A folder that does not exist: 1, and a given debug record is left alone.
  lmx::s_debug_error debug;
  // A marker value; finding it unchanged after both failed calls shows that neither wrote to the
  // record.
  debug.item_name = "kept";
  EXPECT_EQ(op.marshal((dir + "/none/op.xml").c_str(), &debug), lmx::elmx_file_not_open);
  EXPECT_EQ(back.unmarshal((dir + "/none.xml").c_str(), &debug), lmx::elmx_file_not_open);
  EXPECT_EQ(debug.item_name, "kept");

  // A choice with nothing chosen: 7 and no file behind.
  std::string choicePath = dir + "/choice.xml";
  EXPECT_EQ(c_tns().marshal(choicePath.c_str(), nullptr), lmx::elmx_choice_not_set);
  EXPECT_NE(access(choicePath.c_str(), F_OK), 0);
}

TEST(GetActionsWrite, WriterNameAndFreeFunctions) {
  c_action a;
  fillAction(a, 0);
  std::ostringstream os;
  lmx::c_xml_writer w(os);
  // This overload takes the element name from the caller, so the type can be written under a name
  // other than its own tns:action.
  ASSERT_EQ(a.marshal(w, "tns:actionType"), lmx::elmx_ok);
  EXPECT_EQ(os.str().find("<tns:actionType xmlns:tns="), 39u) << os.str();

  std::string viaFree, viaMember;
  // The cast selects the free function for the base type. Its text must equal the member's, so the
  // root element is the same by either route.
  ASSERT_EQ(tns::marshal(static_cast<const c_actionType&>(a), &viaFree), lmx::elmx_ok);
  ASSERT_EQ(a.marshal(&viaMember, nullptr), lmx::elmx_ok);
  EXPECT_EQ(viaFree, viaMember);
  c_action back;
  EXPECT_EQ(tns::unmarshal(back, viaFree.data(), static_cast<unsigned>(viaFree.size())), lmx::elmx_ok);
  EXPECT_EQ(back.get_actionId(), a.get_actionId());
}
