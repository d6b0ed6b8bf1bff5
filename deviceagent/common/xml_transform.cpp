#include "common/xml_transform.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <climits>
#include <mutex>
#include <string>

#include "common/stelvane_log.h"
#include "platform/text.h"

namespace {

const char kScope[] = "XMLTransform::transform";

// Set while this thread transforms: every load of an outside resource (a DTD,
// an external entity, document(), xsl:import or xsl:include) is refused, since
// module answers and stylesheets are never meant to reach beyond their text.
thread_local bool t_sealed = false;
xmlExternalEntityLoader g_otherLoader = nullptr;

xmlParserInputPtr sealedLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
  if (t_sealed) return nullptr;
  return g_otherLoader != nullptr ? g_otherLoader(url, id, context) : nullptr;
}

// The library's messages would go to the standard error of the service; the
// failures that matter are logged by the transform itself.
void quiet(void*, const char*, ...) {}

void initLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    g_otherLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(sealedLoader);
    xsltSetGenericErrorFunc(nullptr, quiet);
  });
}

class Seal {
 public:
  Seal() {
    t_sealed = true;
    xmlSetGenericErrorFunc(nullptr, quiet);  // per thread
  }
  ~Seal() {
    xmlSetGenericErrorFunc(nullptr, nullptr);
    t_sealed = false;
  }
  Seal(const Seal&) = delete;
  Seal& operator=(const Seal&) = delete;
};

void fail(const wchar_t* text) { log(kScope, LOG_ERROR, L"%s", text); }

// No validation, no DTD loading, no network. Internal entities are replaced
// while parsing, so the parser's limits on entity expansion apply: left as
// references, a small document of nested or repeated entities grows without
// bound only when the transform reads its values. External ones still reach
// nothing, through the sealed loader. The text is already Unicode, so a
// declared encoding is ignored.
const int kParseOptions =
    XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;

enum class Load { ok, noParser, failed };

Load parseText(const wchar_t* text, xmlDocPtr* doc) {
  *doc = nullptr;
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return Load::noParser;
  if (text != nullptr) {
    std::string utf8 = hvda::platform::toUtf8(text);
    if (utf8.size() <= static_cast<size_t>(INT_MAX)) {
      *doc = xmlCtxtReadMemory(parser, utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", kParseOptions);
      if (*doc != nullptr && !parser->wellFormed) {
        xmlFreeDoc(*doc);
        *doc = nullptr;
      }
    }
  }
  xmlFreeParserCtxt(parser);
  return *doc != nullptr ? Load::ok : Load::failed;
}

xsltSecurityPrefsPtr forbidAllAccess() {
  xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
  if (prefs == nullptr) return nullptr;
  for (xsltSecurityOption option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                    XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK}) {
    if (xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid) != 0) {
      xsltFreeSecurityPrefs(prefs);
      return nullptr;
    }
  }
  return prefs;
}

// The result as wide text. Serialised without an encoder, so the bytes are
// UTF-8 whatever encoding the stylesheet's output declares.
BSTR resultText(xmlDocPtr result, xsltStylesheetPtr style) {
  xmlOutputBufferPtr out = xmlAllocOutputBuffer(nullptr);
  if (out == nullptr) return nullptr;
  if (xsltSaveResultTo(out, result, style) < 0) {
    xmlOutputBufferClose(out);
    return nullptr;
  }
  std::string_view bytes(reinterpret_cast<const char*>(xmlOutputBufferGetContent(out)), xmlOutputBufferGetSize(out));
  std::wstring wide = hvda::platform::fromUtf8(bytes);
  xmlOutputBufferClose(out);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace

BSTR XMLTransform::transform(const wchar_t* xml, const wchar_t* xslt) {
  initLibraries();
  Seal seal;

  xmlDocPtr doc = nullptr;
  Load loaded = parseText(xml, &doc);
  if (loaded != Load::ok) {
    fail(loaded == Load::noParser ? L"Failed to create DOM Document." : L"Failed to load or parse XML.");
    return nullptr;
  }
  xmlDocPtr styleDoc = nullptr;
  loaded = parseText(xslt, &styleDoc);
  if (loaded != Load::ok) {
    fail(loaded == Load::noParser ? L"Failed to create DOM Document." : L"Failed to load or parse XSLT.");
    xmlFreeDoc(doc);
    return nullptr;
  }
  // On success the stylesheet owns its document.
  xsltStylesheetPtr style = xsltParseStylesheetDoc(styleDoc);
  if (style == nullptr) {
    fail(L"Failed to load or parse XSLT.");
    xmlFreeDoc(styleDoc);
    xmlFreeDoc(doc);
    return nullptr;
  }

  BSTR text = nullptr;
  xsltSecurityPrefsPtr prefs = forbidAllAccess();
  xsltTransformContextPtr context = prefs != nullptr ? xsltNewTransformContext(style, doc) : nullptr;
  if (context != nullptr && xsltSetCtxtSecurityPrefs(prefs, context) == 0) {
    xsltSetTransformErrorFunc(context, nullptr, quiet);
    xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, context);
    // An error or xsl:message terminate="yes" leaves a partial result: not one.
    if (result != nullptr && context->state == XSLT_STATE_OK) text = resultText(result, style);
    if (result != nullptr) xmlFreeDoc(result);
  }
  if (text == nullptr) fail(L"Failed to transform XML.");
  if (context != nullptr) xsltFreeTransformContext(context);
  if (prefs != nullptr) xsltFreeSecurityPrefs(prefs);
  xsltFreeStylesheet(style);
  xmlFreeDoc(doc);
  return text;
}

// Built from wide literals, so they exist before the entry function runs and
// need no destruction at exit.
const wchar_t g_xsltEnforcedPoliciesCheck[] = LR"XSLT(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <errors>
      <xsl:if test="count(files) = 0">
        <error>No files node found in enforced policies.</error>
      </xsl:if>
      <xsl:if test="count(files) &gt; 1">
        <error>More than one files node found.</error>
      </xsl:if>
      <xsl:for-each select="files/file">
        <xsl:if test="not(@id)">
          <error>File without id attribute found.</error>
        </xsl:if>
        <xsl:if test="not(@type)">
          <error>File without type attribute found.</error>
        </xsl:if>
        <xsl:if test="not(@modDate)">
          <error>File without modDate attribute found.</error>
        </xsl:if>
        <xsl:if test="not(@pac)">
          <error>File without pac attribute found.</error>
        </xsl:if>
        <xsl:for-each select="users/user">
          <xsl:if test="not(@id)">
            <error>User without id attribute found.</error>
          </xsl:if>
        </xsl:for-each>
      </xsl:for-each>
    </errors>
  </xsl:template>
</xsl:stylesheet>
)XSLT";

const wchar_t g_xsltSupportedPoliciesCheck[] = LR"XSLT(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <errors>
      <xsl:if test="count(files) = 0">
        <error>No files node found in enforced policies.</error>
      </xsl:if>
      <xsl:if test="count(files) &gt; 1">
        <error>More than one files node found.</error>
      </xsl:if>
      <xsl:for-each select="files/file">
        <xsl:if test="not(@type)">
          <error>File without type attribute found.</error>
        </xsl:if>
      </xsl:for-each>
    </errors>
  </xsl:template>
</xsl:stylesheet>
)XSLT";

const wchar_t g_xsltEnforcedPoliciesConvert[] = LR"XSLT(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="files">
    <enforcedPolicies>
      <xsl:for-each select="file">
        <fileVersion id="{@id}" type="{@type}" modDate="{@modDate}" pac="{@pac}">
          <xsl:if test="users">
            <users>
              <xsl:for-each select="users/user">
                <user id="{@id}"/>
              </xsl:for-each>
            </users>
          </xsl:if>
        </fileVersion>
      </xsl:for-each>
    </enforcedPolicies>
  </xsl:template>
</xsl:stylesheet>
)XSLT";

const wchar_t g_xsltSupportedPoliciesConvert[] = LR"XSLT(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="files">
    <supportedPolicies>
      <xsl:for-each select="file">
        <fileType type="{@type}"/>
      </xsl:for-each>
    </supportedPolicies>
  </xsl:template>
</xsl:stylesheet>
)XSLT";
