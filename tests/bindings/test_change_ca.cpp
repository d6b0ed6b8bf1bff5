// The change-CA-certificate payload binding: the value each valid or invalid
// payload gives, payloads written (checked with xmllint) and read back, and a
// blob written by the get-actions binding read with these classes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "bindings/getactions/getactions.h"
#include "bindings/pushopchangecacert/pushopchangecacert.h"
#include "bindings_test_util.h"

using namespace pushOpChangeCa;

namespace {

const std::string kGuid = "0123abcd-0123-4567-89ab-0123456789ab";

struct Payload {
  std::string merge = "DEFAULT";
  std::string progress = "30";
  std::string certElement = "epPushCert";
  std::string guid = "{" + kGuid + "}";
  std::string poll = "600";
  std::string rest;   // after pollIntervalSeconds
  std::string after;  // after epPushCert
};

std::string payload(const Payload& p) {
  return std::string("<?xml version=\"1.0\"?>\n<tns:torvelXmlBlobType xmlns:tns=\"") + k_namespace_uri +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n  <tns:mergeAction>" + p.merge +
         "</tns:mergeAction>\n  <tns:progressReportInterval>" + p.progress + "</tns:progressReportInterval>\n  <" +
         p.certElement + "><certificateGuid>" + p.guid + "</certificateGuid><pollIntervalSeconds>" + p.poll +
         "</pollIntervalSeconds>" + p.rest + "</" + p.certElement + ">" + p.after + "\n</tns:torvelXmlBlobType>\n";
}

template <class F>
Payload with(F change) {
  Payload p;
  change(p);
  return p;
}

std::string written(torvelXmlBlobType& o) {
  std::string text;
  EXPECT_EQ(o.Marshal(&text), lmx::elmx_ok);
  return text;
}

}  // namespace

TEST(ChangeCaRead, Payloads) {
  struct Case {
    const char* name;
    std::string text;
    lmx::elmx_error expected;
  } cases[] = {
      {"braced GUID, no time limit", payload({}), lmx::elmx_ok},
      {"36 characters without braces", payload(with([](Payload& p) { p.guid = kGuid; })), lmx::elmx_ok},
      {"opening brace only", payload(with([](Payload& p) { p.guid = "{" + kGuid; })), lmx::elmx_ok},
      {"closing brace only", payload(with([](Payload& p) { p.guid = kGuid + "}"; })), lmx::elmx_ok},
      {"last group of 11 digits", payload(with([](Payload& p) { p.guid = "0123abcd-0123-4567-89ab-0123456789a"; })),
       lmx::elmx_pattern_mismatch},
      {"poll interval 0", payload(with([](Payload& p) { p.poll = "0"; })), lmx::elmx_value_below_minimum},
      {"poll interval -5", payload(with([](Payload& p) { p.poll = "-5"; })), lmx::elmx_value_below_minimum},
      {"poll interval ten", payload(with([](Payload& p) { p.poll = "ten"; })), lmx::elmx_invalid_value},
      {"poll interval of 40 digits", payload(with([](Payload& p) { p.poll = std::string(40, '9'); })), lmx::elmx_ok},
      {"progress interval 0", payload(with([](Payload& p) { p.progress = "0"; })), lmx::elmx_value_below_minimum},
      {"progress interval 1.5", payload(with([](Payload& p) { p.progress = "1.5"; })), lmx::elmx_invalid_value},
      {"progress interval with spaces", payload(with([](Payload& p) { p.progress = "\n 45 \t"; })), lmx::elmx_ok},
      {"mergeAction merge", payload(with([](Payload& p) { p.merge = "merge"; })), lmx::elmx_not_enumerated},
      {"mergeAction with a space", payload(with([](Payload& p) { p.merge = "MERGE "; })), lmx::elmx_not_enumerated},
      {"mergeAction START_OVER", payload(with([](Payload& p) { p.merge = "START_OVER"; })), lmx::elmx_ok},
      {"mergeAction missing",
       std::string("<tns:torvelXmlBlobType xmlns:tns=\"") + k_namespace_uri +
           "\"><tns:progressReportInterval>3</tns:progressReportInterval><epPushCert><certificateGuid>" + kGuid +
           "</certificateGuid><pollIntervalSeconds>1</pollIntervalSeconds></epPushCert></tns:torvelXmlBlobType>",
       lmx::elmx_element_missing},
      {"epPushCert in the target namespace", payload(with([](Payload& p) { p.certElement = "tns:epPushCert"; })),
       lmx::elmx_element_missing},
      {"epPushCert missing",
       std::string("<tns:torvelXmlBlobType xmlns:tns=\"") + k_namespace_uri +
           "\"><tns:mergeAction>MERGE</tns:mergeAction><tns:progressReportInterval>3</tns:progressReportInterval>"
           "</tns:torvelXmlBlobType>",
       lmx::elmx_element_missing},
      {"pollIntervalSeconds missing",
       std::string("<tns:torvelXmlBlobType xmlns:tns=\"") + k_namespace_uri +
           "\"><tns:mergeAction>MERGE</tns:mergeAction><tns:progressReportInterval>3</tns:progressReportInterval>"
           "<epPushCert><certificateGuid>" +
           kGuid + "</certificateGuid></epPushCert></tns:torvelXmlBlobType>",
       lmx::elmx_element_missing},
      {"time limit",
       payload(with([](Payload& p) { p.rest = "<failTimeoutDate>2027-02-03T04:05:06Z</failTimeoutDate>"; })),
       lmx::elmx_ok},
      {"bad time limit",
       payload(with([](Payload& p) { p.rest = "<failTimeoutDate>2027-13-03T04:05:06</failTimeoutDate>"; })),
       lmx::elmx_invalid_value},
      {"nil time limit", payload(with([](Payload& p) { p.rest = "<failTimeoutDate xsi:nil=\"true\"/>"; })),
       lmx::elmx_ok},
      {"element after epPushCert", payload(with([](Payload& p) { p.after = "<extra/>"; })),
       lmx::elmx_unexpected_element},
      {"text inside epPushCert", payload(with([](Payload& p) { p.rest = "stray"; })), lmx::elmx_unexpected_text},
      {"other root", std::string("<tns:torvelXmlBlob xmlns:tns=\"") + k_namespace_uri + "\"/>",
       lmx::elmx_unexpected_root},
      {"root in no namespace", "<torvelXmlBlobType/>", lmx::elmx_unexpected_root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lmx::elmx_error e = lmx::elmx_reading_not_ended;
    lmx::s_debug_error debug;
    torvelXmlBlobType blob(c.text, &e, &debug);
    EXPECT_EQ(e, c.expected) << debug.description << " at " << debug.item_name << "\n" << c.text;
  }
}

TEST(ChangeCaRead, WhatTheChangeCaOperationTakes) {
  lmx::elmx_error e;
  torvelXmlBlobType blob(payload({}), &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(blob.GetenummergeAction(), e_DEFAULT);
  int poll = 0;
  ASSERT_TRUE(blob.GetepPushCert().GetpollIntervalSeconds().get(poll));
  EXPECT_EQ(poll, 600);
  EXPECT_EQ(blob.GetepPushCert().GetcertificateGuid(), L"{" + lmx::vtostring(kGuid) + L"}");
  EXPECT_FALSE(blob.GetepPushCert().IssetfailTimeoutDate());
  EXPECT_TRUE(blob.Check(nullptr, "tns:torvelXmlBlobType"));

  torvelXmlBlobType dated(payload(with([](Payload& p) {
                            p.merge = "MERGE";
                            p.rest = "<failTimeoutDate> 2027-02-03T04:05:06Z </failTimeoutDate>";
                          })),
                          &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(dated.GetenummergeAction(), e_MERGE);
  const epPushCert& cert = dated.GetepPushCert();
  ASSERT_TRUE(cert.IssetfailTimeoutDate());
  const failTimeoutDate& limit = cert.GetfailTimeoutDate();
  EXPECT_TRUE(limit.IssetfailTimeoutDate());
  EXPECT_FALSE(limit.IsnilfailTimeoutDate());
  const c_datetime& d = limit.GetfailTimeoutDate();
  EXPECT_EQ(d.get_year(), 2027);
  EXPECT_EQ(d.get_month(), 2);
  EXPECT_EQ(d.get_day(), 3);
  EXPECT_EQ(d.get_hours(), 4);
  EXPECT_EQ(d.get_minutes(), 5);
  EXPECT_EQ(d.get_seconds(), 6);

  for (const char* nil : {"true", "1"}) {
    torvelXmlBlobType none(payload(with([&](Payload& p) {
                             p.rest = std::string("<failTimeoutDate xsi:nil=\"") + nil + "\"></failTimeoutDate>";
                           })),
                           &e);
    ASSERT_EQ(e, lmx::elmx_ok);
    ASSERT_TRUE(none.GetepPushCert().IssetfailTimeoutDate());
    EXPECT_TRUE(none.GetepPushCert().GetfailTimeoutDate().IsnilfailTimeoutDate());
    EXPECT_FALSE(none.GetepPushCert().GetfailTimeoutDate().IssetfailTimeoutDate());
  }
  torvelXmlBlobType notNil(payload(with([](Payload& p) {
                             p.rest = "<failTimeoutDate xsi:nil=\"false\">2027-02-03T04:05:06</failTimeoutDate>";
                           })),
                           &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  EXPECT_FALSE(notNil.GetepPushCert().GetfailTimeoutDate().IsnilfailTimeoutDate());
}

TEST(ChangeCaRead, ElementsAfterTheTimeLimitAreKeptInOrder) {
  const std::string extra1 = "<second a=\"1\">x<y/></second>";
  const std::string extra2 = "<failTimeoutDate>2030-01-01T00:00:00</failTimeoutDate>";  // a second one is open content
  lmx::elmx_error e;
  torvelXmlBlobType blob(payload(with([&](Payload& p) {
                           p.rest = "<failTimeoutDate>2027-02-03T04:05:06</failTimeoutDate>" + extra1 + extra2;
                         })),
                         &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  const epPushCert& cert = blob.GetepPushCert();
  ASSERT_EQ(cert.Sizeany(), 2u);
  std::string ns, name, xml;
  cert.Getany(0, &ns, &name, &xml);
  EXPECT_EQ(name, "second");
  EXPECT_EQ(ns, "");
  EXPECT_EQ(xml, extra1);
  EXPECT_EQ(cert.Getany(1).get_value(), extra2);
  EXPECT_THROW(cert.Getany(2), std::out_of_range);
  EXPECT_EQ(cert.GetfailTimeoutDate().GetfailTimeoutDate().get_year(), 2027);

  const std::string text = written(blob);
  EXPECT_EQ(hvda::test::xmllintNoout(text), 0) << text;
  const size_t date = text.find("<failTimeoutDate>2027");
  const size_t first = text.find(extra1);
  const size_t second = text.find(extra2);
  ASSERT_NE(date, std::string::npos) << text;
  EXPECT_LT(date, first);
  EXPECT_LT(first, second);
  EXPECT_NE(second, std::string::npos) << text;

  // Reading into a used object appends to the entries it holds.
  EXPECT_EQ(blob.Unmarshal(text), lmx::elmx_ok);
  EXPECT_EQ(blob.GetepPushCert().Sizeany(), 4u);
}

TEST(ChangeCaWrite, PayloadsPassXmllintAndReadBackEqual) {
  torvelXmlBlobType blob;
  EXPECT_TRUE(blob.SetenummergeAction(e_SEQUENTIAL));
  blob.SetprogressReportInterval(c_big_int(std::string(30, '7')));
  epPushCert& cert = blob.GetepPushCert();
  cert.SetcertificateGuid(L"{0123ABCD-0123-4567-89AB-0123456789AB}");
  cert.SetpollIntervalSeconds(c_big_int(86400));
  cert.GetfailTimeoutDate().SetfailTimeoutDate(c_datetime("2027-12-31T23:59:59+01:00"));
  EXPECT_EQ(cert.Appendany("<note xmlns=\"urn:n\">&lt;kept&gt;</note>"), lmx::elmx_ok);
  EXPECT_EQ(cert.Insertany(0, "<first/>"), lmx::elmx_ok);

  const std::string text = written(blob);
  std::string lint;
  EXPECT_EQ(hvda::test::xmllintNoout(text, &lint), 0) << lint << text;
  EXPECT_NE(text.find("<epPushCert>"), std::string::npos) << text;
  EXPECT_NE(text.find("<certificateGuid>{0123ABCD"), std::string::npos) << text;

  lmx::elmx_error e;
  torvelXmlBlobType back(text, &e);
  ASSERT_EQ(e, lmx::elmx_ok) << text;
  EXPECT_EQ(written(back), text);
  EXPECT_EQ(back.GetmergeAction(), L"SEQUENTIAL");
  EXPECT_EQ(back.GetprogressReportInterval(), blob.GetprogressReportInterval());
  EXPECT_EQ(back.GetepPushCert().GetcertificateGuid(), cert.GetcertificateGuid());
  EXPECT_EQ(back.GetepPushCert().GetpollIntervalSeconds(), c_big_int(86400));
  EXPECT_EQ(back.GetepPushCert().GetfailTimeoutDate().GetfailTimeoutDate(), c_datetime("2027-12-31T23:59:59+01:00"));
  ASSERT_EQ(back.GetepPushCert().Sizeany(), 2u);
  EXPECT_EQ(back.GetepPushCert().Getany(0).get_value(), "<first/>");

  // A nil time limit writes xsi:nil and no content, and reads back nil.
  cert.GetfailTimeoutDate().SetnilfailTimeoutDate();
  EXPECT_TRUE(cert.GetfailTimeoutDate().IssetfailTimeoutDate());  // the value is left as it is
  const std::string nilText = written(blob);
  EXPECT_EQ(hvda::test::xmllintNoout(nilText), 0) << nilText;
  EXPECT_NE(nilText.find("<failTimeoutDate xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"),
            std::string::npos)
      << nilText;
  torvelXmlBlobType nilBack(nilText, &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  EXPECT_TRUE(nilBack.GetepPushCert().GetfailTimeoutDate().IsnilfailTimeoutDate());
  EXPECT_EQ(written(nilBack), nilText);
  // Setting a value clears the nil flag.
  cert.GetfailTimeoutDate().SetfailTimeoutDate(c_datetime("2028-01-01T00:00:00"));
  EXPECT_FALSE(cert.GetfailTimeoutDate().IsnilfailTimeoutDate());
}

TEST(ChangeCaWrite, DefaultObjectAndPresenceChecks) {
  torvelXmlBlobType blob;
  const std::string text = written(blob);
  EXPECT_EQ(hvda::test::xmllintNoout(text), 0) << text;
  for (const char* part : {"<tns:mergeAction/>", "<tns:progressReportInterval>0</tns:progressReportInterval>",
                           "<epPushCert>", "<certificateGuid/>", "<pollIntervalSeconds>0</pollIntervalSeconds>"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(text.find("failTimeoutDate"), std::string::npos) << text;

  struct Step {
    std::function<void(torvelXmlBlobType&)> change;
    const char* path;  // the failure reported after the change, or null for none
  } steps[] = {
      {[](torvelXmlBlobType&) {}, "/tns:torvelXmlBlobType/tns:mergeAction"},
      {[](torvelXmlBlobType& b) { b.SetmergeAction(L"not checked here"); },
       "/tns:torvelXmlBlobType/tns:progressReportInterval"},
      {[](torvelXmlBlobType& b) { b.SetprogressReportInterval(c_big_int(-3)); },
       "/tns:torvelXmlBlobType/epPushCert/certificateGuid"},
      {[](torvelXmlBlobType& b) { b.GetepPushCert().SetcertificateGuid(L"x"); },
       "/tns:torvelXmlBlobType/epPushCert/pollIntervalSeconds"},
      {[](torvelXmlBlobType& b) { b.GetepPushCert().SetpollIntervalSeconds(c_big_int(0)); }, nullptr},
  };
  for (const Step& s : steps) {
    s.change(blob);
    SCOPED_TRACE(s.path ? s.path : "passes");
    EXPECT_EQ(blob.Check(nullptr, "tns:torvelXmlBlobType"), s.path == nullptr);
    if (s.path) {
      EXPECT_EQ(lmx::global_check_exception::get_path(), s.path);
    }
  }
  EXPECT_TRUE(blob.IsOccursOk(nullptr));

  EXPECT_EQ(blob.GetenummergeAction(), e_none);
  EXPECT_FALSE(blob.SetenummergeAction(static_cast<elmx_enums>(6)));
  EXPECT_EQ(blob.GetmergeAction(), L"not checked here");

  // A released epPushCert: the check reports it and writing refuses it.
  std::unique_ptr<epPushCert> old(blob.AssignepPushCert(nullptr));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->GetcertificateGuid(), L"x");
  EXPECT_FALSE(blob.IsOccursOk(nullptr));
  EXPECT_EQ(lmx::global_check_exception::get_path(), "/epPushCert");
  std::string untouched = "before";
  EXPECT_EQ(blob.Marshal(&untouched), lmx::elmx_element_missing);
  EXPECT_EQ(untouched, "before");
  blob.AssignepPushCert(*old);
  EXPECT_TRUE(blob.IsOccursOk(nullptr));

  // Copies are deep; reset gives a default object.
  blob.GetepPushCert().Appendany("<a/>");
  torvelXmlBlobType copy(blob);
  blob.GetepPushCert().Clearany();
  blob.GetepPushCert().UnsetfailTimeoutDate();
  EXPECT_EQ(copy.GetepPushCert().Sizeany(), 1u);
  std::unique_ptr<torvelXmlBlobType> cloned(copy.clone());
  EXPECT_EQ(written(*cloned), written(copy));
  copy.reset();
  torvelXmlBlobType fresh;
  EXPECT_EQ(written(copy), written(fresh));
}

// Push operations keep the blob as a get-actions c_torvelXmlBlobType, in
// which epPushCert is open content, write it with the get-actions binding as
// a document whose root is "tns:torvelXmlBlobType", and read that text here.
TEST(ChangeCaCrossBinding, BlobWrittenByTheGetActionsBindingReads) {
  // As received: an action of a get-actions response read with the get-actions binding.
  const std::string action =
      std::string("<a:action xmlns:a=\"") + tns::k_namespace_uri + "\"><a:actionId>" + kGuid +
      "</a:actionId><a:actionData><a:pushOperation><a:id>" + kGuid +
      "</a:id><a:torvel_mask>1</a:torvel_mask><a:op_type>105</a:op_type><a:torvel_xml_blob>"
      "<a:mergeAction>DUPLICATE</a:mergeAction><a:progressReportInterval>15</a:progressReportInterval>"
      "<epPushCert><certificateGuid>{" +
      kGuid +
      "}</certificateGuid><pollIntervalSeconds>120</pollIntervalSeconds>"
      "<failTimeoutDate>2027-06-30T12:00:00</failTimeoutDate><later>kept &amp; escaped</later></epPushCert>"
      "</a:torvel_xml_blob></a:pushOperation></a:actionData></a:action>";
  lmx::elmx_error e;
  tns::c_action received(action, &e);
  ASSERT_EQ(e, lmx::elmx_ok);
  const tns::c_torvelXmlBlobType& gaBlob = received.get_actionData().get_pushOperation().get_torvel_xml_blob();
  ASSERT_EQ(gaBlob.size_any(), 1u);

  // Built by the program: the same blob with epPushCert appended as XML text.
  tns::c_torvelXmlBlobType built;
  built.setenum_mergeAction(tns::e_DUPLICATE);
  built.set_progressReportInterval(c_big_int(15));
  built.append_any("<epPushCert><certificateGuid>{" + kGuid +
                   "}</certificateGuid><pollIntervalSeconds>120</pollIntervalSeconds>"
                   "<failTimeoutDate>2027-06-30T12:00:00</failTimeoutDate><later>kept &amp; escaped</later>"
                   "</epPushCert>");

  for (const tns::c_torvelXmlBlobType* source : {&gaBlob, static_cast<const tns::c_torvelXmlBlobType*>(&built)}) {
    std::ostringstream os;
    lmx::c_xml_writer w(os, lmx::c_xml_writer::get_convenience_options());
    w.conditionally_select_ns_map(tns::ns_map_writer_1);
    ASSERT_EQ(source->marshal(w, "tns:torvelXmlBlobType"), lmx::elmx_ok);
    const std::string text = os.str();
    EXPECT_EQ(hvda::test::xmllintNoout(text), 0) << text;

    torvelXmlBlobType blob(text, &e);
    ASSERT_EQ(e, lmx::elmx_ok) << text;
    EXPECT_EQ(blob.GetenummergeAction(), e_DUPLICATE);
    int interval = 0;
    EXPECT_TRUE(blob.GetprogressReportInterval().get(interval));
    EXPECT_EQ(interval, 15);
    epPushCert& cert = blob.GetepPushCert();
    EXPECT_EQ(cert.GetcertificateGuid(), L"{" + lmx::vtostring(kGuid) + L"}");
    int poll = 0;
    EXPECT_TRUE(cert.GetpollIntervalSeconds().get(poll));
    EXPECT_EQ(poll, 120);
    ASSERT_TRUE(cert.IssetfailTimeoutDate());
    EXPECT_EQ(cert.GetfailTimeoutDate().GetfailTimeoutDate().get_month(), 6);
    ASSERT_EQ(cert.Sizeany(), 1u);
    EXPECT_EQ(cert.Getany(0).get_value(), "<later>kept &amp; escaped</later>");
  }
}

TEST(ChangeCaEntryPoints, FilesAndAnyEntries) {
  const std::string dir = hvda::test::makeTempDir("change-ca");
  lmx::elmx_error e;
  torvelXmlBlobType blob(payload({}), &e);
  ASSERT_EQ(e, lmx::elmx_ok);

  const std::string path = dir + "/blob.xml";
  ASSERT_EQ(Marshal(blob, path.c_str()), lmx::elmx_ok);
  torvelXmlBlobType fromFile(path.c_str(), &e);
  EXPECT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(written(fromFile), written(blob));
  const std::wstring wide = lmx::vtostring(dir + "/wide.xml");
  ASSERT_EQ(Marshal(blob, wide.c_str()), lmx::elmx_ok);
  torvelXmlBlobType fromWide;
  EXPECT_EQ(Unmarshal(fromWide, wide.c_str()), lmx::elmx_ok);
  EXPECT_EQ(written(fromWide), written(blob));

  const std::string missing = dir + "/none/blob.xml";
  EXPECT_EQ(blob.Marshal(missing.c_str()), lmx::elmx_file_not_open);
  struct stat st;
  EXPECT_NE(stat((dir + "/none").c_str(), &st), 0);
  torvelXmlBlobType none(missing.c_str(), &e);
  EXPECT_EQ(e, lmx::elmx_file_not_open);

  // A write that fails leaves no file behind.
  torvelXmlBlobType broken;
  delete broken.AssignepPushCert(static_cast<epPushCert*>(nullptr));
  const std::string failed = dir + "/failed.xml";
  EXPECT_EQ(Marshal(broken, failed.c_str()), lmx::elmx_element_missing);
  EXPECT_NE(stat(failed.c_str(), &st), 0);

  // The payload captured as an xs:any entry reads with its namespace pairs.
  const std::string inner = std::string("<p:torvelXmlBlobType><p:mergeAction>MERGE</p:mergeAction>") +
                            "<p:progressReportInterval>2</p:progressReportInterval><epPushCert><certificateGuid>" +
                            kGuid + "</certificateGuid><pollIntervalSeconds>3</pollIntervalSeconds></epPushCert>" +
                            "</p:torvelXmlBlobType>";
  lmx::c_any_info entry(k_namespace_uri, "p:torvelXmlBlobType", inner, {{"p", k_namespace_uri}});
  torvelXmlBlobType fromAny(entry, &e);
  EXPECT_EQ(e, lmx::elmx_ok);
  EXPECT_EQ(fromAny.GetenummergeAction(), e_MERGE);
  torvelXmlBlobType viaFree;
  EXPECT_EQ(Unmarshal(viaFree, inner.data(), static_cast<unsigned>(inner.size())), lmx::elmx_not_well_formed);
  EXPECT_EQ(Unmarshal(viaFree, entry), lmx::elmx_ok);

  std::ostringstream os;
  EXPECT_EQ(Marshal(blob, os), lmx::elmx_ok);
  EXPECT_EQ(os.str(), written(blob));
}
