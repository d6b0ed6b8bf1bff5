#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/stelvane_log.h"
#include "common/xml_transform.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

const std::wstring kDecl = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The transform's result as a wide string; "<null>" when there was none.
std::wstring run(const std::wstring& xml, const wchar_t* xslt) {
  BSTR result = XMLTransform::transform(xml.c_str(), xslt);
  if (result == nullptr) return L"<null>";
  std::wstring text(result, SysStringLen(result));
  SysFreeString(result);
  return text;
}

std::string logText() {
  std::string path = hvda::test::machineRoot() + "/Logs/hvda.log";
  return std::filesystem::exists(path) ? hvda::test::readFile(path) : std::string();
}

// The log writes only once the agent's key exists.
void createAgentKey() {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  RegCloseKey(key);
}

bool logged(const std::string& message) {
  return logText().find("---ERROR--- " + message + " (XMLTransform::transform)") != std::string::npos;
}

std::wstring errors(std::initializer_list<const wchar_t*> messages) {
  if (messages.size() == 0) return kDecl + L"<errors/>\n";
  std::wstring text = kDecl + L"<errors>";
  for (const wchar_t* message : messages) text += std::wstring(L"<error>") + message + L"</error>";
  return text + L"</errors>\n";
}

const wchar_t kNoFiles[] = L"No files node found in enforced policies.";
const wchar_t kNoId[] = L"File without id attribute found.";
const wchar_t kNoType[] = L"File without type attribute found.";
const wchar_t kNoModDate[] = L"File without modDate attribute found.";
const wchar_t kNoPac[] = L"File without pac attribute found.";
const wchar_t kUserNoId[] = L"User without id attribute found.";

struct PolicyCase {
  const char* name;
  std::wstring document;
  std::wstring enforcedCheck;
  std::wstring supportedCheck;
  std::wstring enforcedConvert;
  std::wstring supportedConvert;
};

}  // namespace

TEST(XMLTransform, BuiltInStylesheetsOverPolicyDocuments) {
  createAgentKey();
  const PolicyCase cases[] = {
      {"empty files", L"<files/>", errors({}), errors({}), kDecl + L"<enforcedPolicies/>\n",
       kDecl + L"<supportedPolicies/>\n"},
      {"complete files with users",
       L"<?xml version=\"1.0\"?>\n<files>\n"
       L"  <file id=\"11\" type=\"fw\" modDate=\"2024-01-02\" pac=\"p1\">\n"
       L"    <users><user id=\"S-1-5-21-1\"/><user id=\"S-1-5-21-2\"/></users>\n"
       L"  </file>\n"
       L"  <file id=\"12\" type=\"av\" modDate=\"2024-03-04\" pac=\"p2\"/>\n"
       L"</files>\n",
       errors({}), errors({}),
       kDecl +
           L"<enforcedPolicies><fileVersion id=\"11\" type=\"fw\" modDate=\"2024-01-02\" pac=\"p1\"><users>"
           L"<user id=\"S-1-5-21-1\"/><user id=\"S-1-5-21-2\"/></users></fileVersion>"
           L"<fileVersion id=\"12\" type=\"av\" modDate=\"2024-03-04\" pac=\"p2\"/></enforcedPolicies>\n",
       kDecl + L"<supportedPolicies><fileType type=\"fw\"/><fileType type=\"av\"/></supportedPolicies>\n"},
      {"root is not files", L"<policies><file id=\"1\" type=\"t\" modDate=\"m\" pac=\"p\"/></policies>",
       errors({kNoFiles}), errors({kNoFiles}), L"", L""},
      {"root is not files, with text", L"<policies>stray</policies>", errors({kNoFiles}), errors({kNoFiles}),
       kDecl + L"stray\n", kDecl + L"stray\n"},
      {"file without pac", L"<files><file id=\"1\" type=\"t\" modDate=\"m\"/></files>", errors({kNoPac}),
       errors({}), kDecl + L"<enforcedPolicies><fileVersion id=\"1\" type=\"t\" modDate=\"m\" pac=\"\"/></enforcedPolicies>\n",
       kDecl + L"<supportedPolicies><fileType type=\"t\"/></supportedPolicies>\n"},
      {"file without any attribute", L"<files><file/></files>", errors({kNoId, kNoType, kNoModDate, kNoPac}),
       errors({kNoType}),
       kDecl + L"<enforcedPolicies><fileVersion id=\"\" type=\"\" modDate=\"\" pac=\"\"/></enforcedPolicies>\n",
       kDecl + L"<supportedPolicies><fileType type=\"\"/></supportedPolicies>\n"},
      {"user without id, errors in document order",
       L"<files><file id=\"1\" modDate=\"m\" pac=\"p\"/>"
       L"<file id=\"2\" type=\"t\" modDate=\"m\" pac=\"p\"><users><user id=\"u\"/><user name=\"x\"/></users></file>"
       L"<file type=\"t\" modDate=\"m\" pac=\"p\"/></files>",
       errors({kNoType, kUserNoId, kNoId}), errors({kNoType}),
       kDecl +
           L"<enforcedPolicies><fileVersion id=\"1\" type=\"\" modDate=\"m\" pac=\"p\"/>"
           L"<fileVersion id=\"2\" type=\"t\" modDate=\"m\" pac=\"p\"><users><user id=\"u\"/><user id=\"\"/></users>"
           L"</fileVersion><fileVersion id=\"\" type=\"t\" modDate=\"m\" pac=\"p\"/></enforcedPolicies>\n",
       kDecl +
           L"<supportedPolicies><fileType type=\"\"/><fileType type=\"t\"/><fileType type=\"t\"/></supportedPolicies>\n"},
      {"empty users element",
       L"<files><file id=\"1\" type=\"t\" modDate=\"m\" pac=\"p\"><users/></file></files>", errors({}), errors({}),
       kDecl + L"<enforcedPolicies><fileVersion id=\"1\" type=\"t\" modDate=\"m\" pac=\"p\"><users/></fileVersion>"
               L"</enforcedPolicies>\n",
       kDecl + L"<supportedPolicies><fileType type=\"t\"/></supportedPolicies>\n"},
      // The text is Unicode already: a declared encoding does not matter, and
      // characters outside the basic plane survive as surrogate pairs.
      {"declared UTF-16, non-ASCII values",
       L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><files><file id=\"\u00e9\u20ac\xd834\xdd1e\" type=\"a&amp;b\" "
       L"modDate=\"&lt;m&gt;\" pac=\"&quot;q&quot;\"/></files>",
       errors({}), errors({}),
       kDecl + L"<enforcedPolicies><fileVersion id=\"\u00e9\u20ac\xd834\xdd1e\" type=\"a&amp;b\" "
               L"modDate=\"&lt;m&gt;\" pac=\"&quot;q&quot;\"/></enforcedPolicies>\n",
       kDecl + L"<supportedPolicies><fileType type=\"a&amp;b\"/></supportedPolicies>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.enforcedCheck, run(c.document, g_xsltEnforcedPoliciesCheck));
    EXPECT_EQ(c.supportedCheck, run(c.document, g_xsltSupportedPoliciesCheck));
    EXPECT_EQ(c.enforcedConvert, run(c.document, g_xsltEnforcedPoliciesConvert));
    EXPECT_EQ(c.supportedConvert, run(c.document, g_xsltSupportedPoliciesConvert));
  }
  EXPECT_EQ(std::string::npos, logText().find("XMLTransform::transform"));
}

TEST(XMLTransform, EveryStylesheetDeclaresXmlAndUtf8Output) {
  for (const wchar_t* xslt : {g_xsltEnforcedPoliciesCheck, g_xsltSupportedPoliciesCheck, g_xsltEnforcedPoliciesConvert,
                              g_xsltSupportedPoliciesConvert}) {
    std::wstring text = xslt;
    EXPECT_EQ(0u, text.find(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_NE(std::wstring::npos, text.find(L"xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""));
    EXPECT_NE(std::wstring::npos, text.find(L"version=\"1.0\" xmlns:xsl"));
    EXPECT_NE(std::wstring::npos, text.find(L"<xsl:output method=\"xml\" encoding=\"UTF-8\"/>"));
  }
}

TEST(XMLTransform, FailuresGiveNoResultAndLogTheirStep) {
  createAgentKey();
  const wchar_t kTerminates[] =
      L"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      L"<xsl:template match=\"/\"><out/><xsl:message terminate=\"yes\">stop</xsl:message></xsl:template>"
      L"</xsl:stylesheet>";
  const wchar_t kNotXslt[] =
      L"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:bogus/>"
      L"</xsl:stylesheet>";
  struct {
    const char* name;
    const wchar_t* xml;
    const wchar_t* xslt;
    const char* message;
  } cases[] = {
      {"malformed XML", L"<files><file></files>", g_xsltEnforcedPoliciesCheck, "Failed to load or parse XML."},
      {"empty XML", L"", g_xsltEnforcedPoliciesCheck, "Failed to load or parse XML."},
      {"null XML", nullptr, g_xsltEnforcedPoliciesCheck, "Failed to load or parse XML."},
      {"malformed XSLT", L"<files/>", L"<xsl:stylesheet", "Failed to load or parse XSLT."},
      {"null XSLT", L"<files/>", nullptr, "Failed to load or parse XSLT."},
      {"not a stylesheet", L"<files/>", kNotXslt, "Failed to load or parse XSLT."},
      {"terminating stylesheet", L"<files/>", kTerminates, "Failed to transform XML."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullptr, XMLTransform::transform(c.xml, c.xslt));
    EXPECT_TRUE(logged(c.message)) << logText();
  }
}

// Entities declared inside the document are expanded once, as the parser
// reads it; a document whose entities multiply its size is refused there,
// quickly, instead of growing to gigabytes when the conversion copies values.
TEST(XMLTransform, InternalEntitiesExpandWithinTheParsersLimits) {
  createAgentKey();
  EXPECT_EQ(kDecl + L"<supportedPolicies><fileType type=\"fw\"/></supportedPolicies>\n",
            run(L"<!DOCTYPE files [<!ENTITY t \"fw\">]><files><file type=\"&t;\"/></files>",
                g_xsltSupportedPoliciesConvert));

  auto repeated = [](const wchar_t* text, size_t count) {
    std::wstring out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
  };
  // Ten levels of ten references each: 10^9 copies of "lol".
  std::wstring laughs = L"<!DOCTYPE files [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += L"<!ENTITY l" + std::to_wstring(i) + L" \"" + repeated((L"&l" + std::to_wstring(i - 1) + L";").c_str(), 10) +
              L"\">";
  }
  laughs += L"]><files><file id=\"&l9;\" type=\"t\" modDate=\"m\" pac=\"p\"/></files>";
  // 4000 references to 4000 characters: 16 MB out of 16 KB.
  const std::wstring wide = L"<!DOCTYPE %s [<!ENTITY a \"" + repeated(L"x", 4000) + L"\">]>";
  auto declaring = [&](const wchar_t* root) {
    std::wstring text = wide;
    return text.replace(text.find(L"%s"), 2, root);
  };
  struct {
    const char* name;
    std::wstring xml;
    const wchar_t* xslt;
  } cases[] = {
      {"nested entities in an attribute", laughs, g_xsltEnforcedPoliciesConvert},
      {"repeated entity in an attribute",
       declaring(L"files") + L"<files><file id=\"" + repeated(L"&a;", 4000) + L"\" type=\"t\" modDate=\"m\" pac=\"p\"/>"
                                                                                L"</files>",
       g_xsltEnforcedPoliciesConvert},
      {"repeated entity in text", declaring(L"policies") + L"<policies>" + repeated(L"&a;", 4000) + L"</policies>",
       g_xsltSupportedPoliciesConvert},
  };
  auto parseFailures = [] {
    std::string log = logText();
    size_t count = 0;
    for (size_t at = log.find("Failed to load or parse XML."); at != std::string::npos;
         at = log.find("Failed to load or parse XML.", at + 1)) {
      ++count;
    }
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = parseFailures();
    BSTR result = XMLTransform::transform(c.xml.c_str(), c.xslt);
    EXPECT_EQ(nullptr, result) << SysStringLen(result);
    SysFreeString(result);
    EXPECT_EQ(before + 1, parseFailures());
  }
}

namespace {

// Watches a folder for any opening or reading of what it holds.
class AccessWatch {
 public:
  explicit AccessWatch(const std::string& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~AccessWatch() { close(fd_); }
  // The names opened or read since the last call.
  std::string drain() {
    std::string names;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof(buffer))) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        names += (event->len > 0 ? std::string(event->name) : std::string(".")) + " ";
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

// A listening loopback socket that tells whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 16);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool connected() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

const wchar_t kCopyAll[] =
    L"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    L"<xsl:template match=\"/\"><xsl:copy-of select=\"/\"/></xsl:template></xsl:stylesheet>";

}  // namespace

TEST(XMLTransform, DocumentsAndStylesheetsReachNothingOutside) {
  std::string folder = hvda::test::makeTempDir("outside");
  hvda::test::writeFile(folder + "/secret.txt", "SECRET-TEXT");
  hvda::test::writeFile(folder + "/secret.xml", "<secret>SECRET-TEXT</secret>");
  hvda::test::writeFile(folder + "/policy.dtd", "<!ATTLIST file pac CDATA \"FROM-DTD\">\n<!ENTITY e \"SECRET-TEXT\">");
  hvda::test::writeFile(folder + "/param.ent", "<!ENTITY e \"SECRET-TEXT\">");
  hvda::test::writeFile(folder + "/import.xsl",
                        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                        "<xsl:template match=\"/\">SECRET-TEXT</xsl:template></xsl:stylesheet>");
  std::wstring url = L"file://" + hvda::platform::fromUtf8(folder);
  Listener listener;
  std::wstring http = L"http://127.0.0.1:" + std::to_wstring(listener.port());

  const std::wstring xslOpen = L"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">";
  struct {
    const char* name;
    std::wstring xml;
    std::wstring xslt;
  } cases[] = {
      {"external entity", L"<!DOCTYPE files [<!ENTITY e SYSTEM \"" + url + L"/secret.txt\">]><files>&e;</files>",
       kCopyAll},
      {"external DTD", L"<!DOCTYPE files SYSTEM \"" + url + L"/policy.dtd\"><files><file id=\"1\"/></files>",
       g_xsltEnforcedPoliciesConvert},
      {"external parameter entity",
       L"<!DOCTYPE files [<!ENTITY % p SYSTEM \"" + url + L"/param.ent\"> %p;]><files>&e;</files>", kCopyAll},
      {"DTD over the network", L"<!DOCTYPE files SYSTEM \"" + http + L"/policy.dtd\"><files/>", kCopyAll},
      {"entity over the network", L"<!DOCTYPE files [<!ENTITY e SYSTEM \"" + http + L"/e\">]><files>&e;</files>",
       kCopyAll},
      {"document() of a file", L"<files/>",
       xslOpen + L"<xsl:template match=\"/\"><xsl:copy-of select=\"document('" + url +
           L"/secret.xml')\"/></xsl:template></xsl:stylesheet>"},
      {"document() of a relative name", L"<files/>",
       xslOpen + L"<xsl:template match=\"/\"><xsl:copy-of select=\"document('secret.xml')\"/></xsl:template>"
                 L"</xsl:stylesheet>"},
      {"document() over the network", L"<files/>",
       xslOpen + L"<xsl:template match=\"/\"><xsl:copy-of select=\"document('" + http +
           L"/x.xml')\"/></xsl:template></xsl:stylesheet>"},
      {"xsl:import", L"<files/>", xslOpen + L"<xsl:import href=\"" + url + L"/import.xsl\"/></xsl:stylesheet>"},
      {"xsl:include", L"<files/>", xslOpen + L"<xsl:include href=\"" + url + L"/import.xsl\"/></xsl:stylesheet>"},
      {"DTD of the stylesheet", L"<files/>",
       L"<!DOCTYPE xsl:stylesheet SYSTEM \"" + url + L"/policy.dtd\">" + std::wstring(kCopyAll)},
      {"xsl:document writes a file", L"<files/>",
       L"<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
       L"<xsl:template match=\"/\"><xsl:document href=\"" +
           hvda::platform::fromUtf8(folder) + L"/written.xml\"><w/></xsl:document></xsl:template></xsl:stylesheet>"},
  };

  AccessWatch watch(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring result = run(c.xml, c.xslt.c_str());
    EXPECT_EQ(std::wstring::npos, result.find(L"SECRET-TEXT")) << hvda::platform::toUtf8(result);
    EXPECT_EQ(std::wstring::npos, result.find(L"FROM-DTD")) << hvda::platform::toUtf8(result);
    EXPECT_EQ("", watch.drain());
    EXPECT_FALSE(listener.connected());
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/written.xml"));

  // The watches do see what they are there for.
  hvda::test::readFile(folder + "/secret.txt");
  EXPECT_NE("", watch.drain());
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listener.port()));
  ASSERT_EQ(0, connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  EXPECT_TRUE(listener.connected());
  close(probe);
}
