// Outside input must not make the reader load files, use the network or
// expand entities: a document with a DTD is refused before it is parsed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "bindings/getactions/getactions.h"
#include "bindings/pushopchangecacert/pushopchangecacert.h"
#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"
#include "support/test_env.h"

using namespace tns;

namespace {

std::atomic<int> g_inputRequests{0};

// Counts every URI the parser would open and opens none.
int countMatch(const char*) {
  ++g_inputRequests;
  return 0;
}

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string billionLaughs() {
  std::string dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  dtd += " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    std::string body;
    for (int k = 0; k < 10; ++k) body += prev;
    dtd += " <!ENTITY lol" + std::to_string(i) + " \"" + body + "\">\n";
  }
  dtd += "]>\n<tns:pushOperation xmlns:tns=\"" + std::string(k_namespace_uri) + "\"><tns:id>&lol9;</tns:id>"
         "</tns:pushOperation>";
  return dtd;
}

// ASCII text widened to `width` bytes a character, big-endian when `big`.
std::string widened(const std::string& ascii, int width, bool big) {
  std::string out;
  for (char c : ascii) {
    std::string unit(static_cast<size_t>(width), '\0');
    unit[big ? unit.size() - 1 : 0] = c;
    out += unit;
  }
  return out;
}

}  // namespace

// AddressSanitizer holds freed blocks in quarantine, which shows as growth; an
// expanded entity bomb would still grow memory by far more than either bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthLimitKb = 64 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kGrowthLimitKb = 64 * 1024;
#else
constexpr long kGrowthLimitKb = 8 * 1024;
#endif
#else
constexpr long kGrowthLimitKb = 8 * 1024;
#endif

TEST(ReaderSafety, DtdAndEntitiesAreRefusedUnread) {
  std::string secretPath = hvda::test::makeTempDir("secret") + "/secret.txt";
  hvda::test::writeFile(secretPath, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  ASSERT_GE(xmlRegisterInputCallbacks(countMatch, nullptr, nullptr, nullptr), 0);

  const std::string ns = k_namespace_uri;
  struct Case {
    const char* name;
    std::string text;
    elmx_error expected = lmx::elmx_document_refused;
  };
  const std::string externalEntity = "<!DOCTYPE p [<!ENTITY x SYSTEM \"file://" + secretPath +
                                     "\">]><tns:pushOperation xmlns:tns=\"" + ns +
                                     "\"><tns:id>&x;</tns:id></tns:pushOperation>";
  const Case cases[] = {
      {"external entity", "<?xml version=\"1.0\"?>\n<!DOCTYPE p [<!ENTITY x SYSTEM \"file://" + secretPath +
                              "\">]>\n<tns:pushOperation xmlns:tns=\"" + ns + "\"><tns:id>&x;</tns:id></tns:pushOperation>"},
      {"external DTD", "<!DOCTYPE p SYSTEM \"file://" + secretPath + "\"><tns:pushOperation xmlns:tns=\"" + ns +
                           "\"/>"},
      {"network DTD", "<!DOCTYPE p SYSTEM \"http://127.0.0.1:9/x.dtd\"><tns:pushOperation xmlns:tns=\"" + ns + "\"/>"},
      {"billion laughs", billionLaughs()},
      // The declaration split over the reader's input chunks still shows.
      {"late DTD", std::string(5000, ' ') + "<!DOCTYPE p []><tns:pushOperation xmlns:tns=\"" + ns + "\"/>"},
      // Wide encodings, where the bytes do not spell the declaration: the
      // text is read as UTF-8 all the same and so is not XML.
      {"DTD in UTF-16 with a byte-order mark", "\xff\xfe" + widened(externalEntity, 2, false),
       lmx::elmx_not_well_formed},
      {"DTD in UCS-4", widened(externalEntity, 4, true), lmx::elmx_not_well_formed},
  };
  long before = maxRssKb();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      c_pushOperation op;
      elmx_error e = op.unmarshal(c.text.data(), static_cast<unsigned>(c.text.size()), nullptr);
      ASSERT_EQ(e, c.expected);
      EXPECT_TRUE(op.get_id().empty());
    }
    // Through a file as well.
    std::string path = hvda::test::makeTempDir("doc") + "/doc.xml";
    hvda::test::writeFile(path, c.text);
    c_pushOperation op;
    EXPECT_EQ(op.unmarshal(path.c_str(), nullptr), c.expected);
  }
  EXPECT_EQ(g_inputRequests.load(), 0);
  EXPECT_LT(maxRssKb() - before, kGrowthLimitKb) << "reading grew memory";
}

TEST(ReaderSafety, DepthAndSizeAreBounded) {
  std::string deep = "<tns:pushOperation xmlns:tns=\"" + std::string(k_namespace_uri) + "\">";
  std::string any;
  for (int i = 0; i < 300; ++i) any += "<a>";
  for (int i = 0; i < 300; ++i) any += "</a>";
  deep += "<tns:id>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9</tns:id><tns:torvel_mask>1</tns:torvel_mask><tns:op_type>1"
          "</tns:op_type><tns:torvel_xml_blob><tns:mergeAction>MERGE</tns:mergeAction><tns:progressReportInterval>1"
          "</tns:progressReportInterval>" + any + "</tns:torvel_xml_blob></tns:pushOperation>";
  c_pushOperation op;
  elmx_error e = op.unmarshal(deep, nullptr);
  EXPECT_TRUE(e == lmx::elmx_not_well_formed || e == lmx::elmx_bad_any_element || e == lmx::elmx_limit_exceeded) << e;

  std::string big(lmx::k_max_document_bytes + 10, ' ');
  big.replace(big.size() - 4, 4, "<a/>");  // the root only after the bound
  EXPECT_EQ(op.unmarshal(big, nullptr), lmx::elmx_limit_exceeded);
}

TEST(ReaderSafety, DeclaredEncodingIsIgnored) {
  // Bytes are read as UTF-8 whatever the declaration says, so a guard on the
  // bytes sees what the parser sees.
  std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tns:pushOperation xmlns:tns=\"" +
                     std::string(k_namespace_uri) + "\"><tns:id>\xc3\xa9</tns:id></tns:pushOperation>";
  c_pushOperation op;
  EXPECT_EQ(op.unmarshal(text, nullptr), lmx::elmx_pattern_mismatch);
}

namespace {

// What `run` writes to stderr (file descriptor 2).
std::string capturedStderr(const std::function<void()>& run) {
  std::string path = hvda::test::makeTempDir("stderr") + "/stderr.txt";
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  run();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return hvda::test::readFile(path);
}

int g_callerMessages = 0;
void countCallerMessage(void*, const char*, ...) { ++g_callerMessages; }

}  // namespace

// Input the parser cannot decode makes libxml2 report through its per-thread
// handlers as well as the reader's; none of it may reach stderr, and the
// caller's own handlers are in force again afterwards.
TEST(ReaderSafety, ParserMessagesStayOffStderr) {
  const std::string ucs4 = std::string("<\0\0\0a\0\0\0\xff\xff\xff\xff", 12);  // UCS-4 by its first bytes
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"undecodable UCS-4", ucs4},
      {"UCS-4 after a UTF-16 mark", std::string("\xff\xfe", 2) + ucs4},
      {"bad UTF-8", "<a>\xc3\x28</a>"},
      {"bad UTF-8 in a name", "<a\xff/>"},
      {"NUL", std::string("<a>\0</a>", 8)},
      {"unfinished start tag", "<a b="},
  };
  std::string out = capturedStderr([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      lmx::s_debug_error debug;
      tns::c_tns getActions;
      EXPECT_EQ(getActions.unmarshal(c.text.data(), static_cast<unsigned>(c.text.size()), &debug),
                lmx::elmx_not_well_formed);
      EXPECT_EQ(debug.error, lmx::elmx_not_well_formed);
      tnsUninstallAuthentication::c_tns uninstall;
      EXPECT_EQ(uninstall.unmarshal(c.text, nullptr), lmx::elmx_not_well_formed);
      pushOpChangeCa::torvelXmlBlobType changeCa;
      EXPECT_EQ(changeCa.Unmarshal(c.text, nullptr), lmx::elmx_not_well_formed);
      std::string path = hvda::test::makeTempDir("doc") + "/doc.xml";
      hvda::test::writeFile(path, c.text);
      EXPECT_EQ(getActions.unmarshal(path.c_str(), nullptr), lmx::elmx_not_well_formed);
    }
  });
  EXPECT_EQ(out, "");

  // The caller's handler is back once the reader is done.
  xmlSetGenericErrorFunc(nullptr, &countCallerMessage);
  g_callerMessages = 0;
  {
    tns::c_tns doc;
    EXPECT_EQ(doc.unmarshal(ucs4.data(), static_cast<unsigned>(ucs4.size()), nullptr), lmx::elmx_not_well_formed);
  }
  EXPECT_EQ(g_callerMessages, 0);
  xmlDocPtr bad = xmlReadMemory("<a>", 3, "caller", nullptr, 0);
  EXPECT_EQ(bad, nullptr);
  EXPECT_GT(g_callerMessages, 0);
  xmlSetGenericErrorFunc(nullptr, nullptr);
}
