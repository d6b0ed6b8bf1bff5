// The agent's XML document model: its dialect's edge cases, escaping of values
// where they enter and decoding where they are read, fragments added as markup,
// typed readers, the nesting cap, and what xmllint reads from what it writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/xml_node.h"
#include "common/xml_text.h"
#include "support/test_env.h"

namespace {

// A compact picture of a tree: name, attributes in markup form, then "/" for an
// empty element, ='markup text' for a text element, {children} for a node.
std::string dump(CXMLNode* node) {
  std::string out;
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* value = node->getValueAt(i);
    if (i != 0) out += " ";
    out += value->getName() != nullptr ? value->getName() : "<null>";
    CXMLAttributeList* attributes = value->getAttributes();
    if (attributes->size() != 0) {
      out += "(";
      for (int a = 0; a < attributes->size(); ++a) {
        if (a != 0) out += ",";
        out += attributes->getAt(a)->getName();
        out += "=";
        out += attributes->getAt(a)->getMarkupValue();
      }
      out += ")";
    }
    switch (value->getType()) {
      case CXMLValue::KIND_EMPTY: out += "/"; break;
      case CXMLValue::KIND_TEXT: out += "='" + std::string(value->getContent()) + "'"; break;
      case CXMLValue::KIND_NODE: out += "{" + dump(value->getChildNode()) + "}"; break;
      default: out += "?"; break;
    }
  }
  return out;
}

std::string written(CXMLNode& node) {
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

std::wstring wide(const wchar_t* text) { return text != nullptr ? text : L"<null>"; }

struct EdgeCase {
  const char* label;
  const char* input;
  bool document;       // parseDocument instead of parse
  int result;
  const char* tree;    // what the node holds afterwards (a failed parse keeps what came before)
  const char* output;  // serializeChildren afterwards
  bool mended;         // the result differs from the dialect as first designed
  int reread = 0;      // parsing the output again
};

// The dialect's edge cases. Rows marked mended: "<b></b>" (the model's own form
// of an empty element, also of an element whose text is empty) used to fail
// with 70001, because the end tag was looked for from the content's second
// character.
const EdgeCase kEdgeCases[] = {
    {"text and short empty element", "<a>1</a><b/>", false, 0, "a='1' b/", "<a>1</a><b></b>", false},
    {"own output of the row above", "<a>1</a><b></b>", false, 0, "a='1' b/", "<a>1</a><b></b>", true},
    {"empty element as written", "<b></b>", false, 0, "b/", "<b></b>", true},
    {"empty elements inside a node", "<a><b></b><c>1</c><d></d></a>", false, 0, "a{b/ c='1' d/}",
     "<a><b></b><c>1</c><d></d></a>", true},
    {"whitespace only is empty", "<a> \t\r\n </a>", false, 0, "a/", "<a></a>", false},
    {"leading whitespace dropped, trailing kept", "<a>  x </a>", false, 0, "a='x '", "<a>x </a>", false},
    {"like-named element right at the start", "<a><a>1</a></a>", false, 70001, "", "", false},
    {"like-named element nested deeper", "<a><x><a>1</a></x></a>", false, 0, "a{x{a='1'}}",
     "<a><x><a>1</a></x></a>", false},
    // Written back, the inner start tag stands right at the start: the row above.
    {"like-named pairs skipped", "<a> <a>1</a><a>2</a></a>", false, 0, "a{a='1' a='2'}",
     "<a><a>1</a><a>2</a></a>", false, 70001},
    {"two attributes and text", "<e k1=\"v1\" k2=\"v2\">v</e>", false, 0, "e(k1=v1,k2=v2)='v'",
     "<e k1=\"v1\" k2=\"v2\">v</e>", false},
    {"two attributes, short empty", "<e k1=\"v1\" k2=\"v2\"/>", false, 0, "e(k1=v1,k2=v2)/",
     "<e k1=\"v1\" k2=\"v2\"></e>", false},
    {"blank before the short close", "<e />", false, 0, "e/", "<e></e>", false},
    {"single quotes are not attributes", "<e k='v'>t</e>", false, 0, "e='t'", "<e>t</e>", false},
    {"reference kept in the markup", "<a>x &amp; y</a>", false, 0, "a='x &amp; y'", "<a>x &amp; y</a>", false},
    {"markup inside text kept", "<a>x<b>1</b></a>", false, 0, "a='x<b>1</b>'", "<a>x<b>1</b></a>", false},
    {"text between elements skipped", "junk<a>1</a> more <b>2</b>tail", false, 0, "a='1' b='2'",
     "<a>1</a><b>2</b>", false},
    {"no element at all", "just text", false, 0, "", "", false},
    {"missing end tag", "<a>1", false, 70001, "", "", false},
    {"stray end tag at top level", "<a>1</a></b>", false, 70001, "a='1'", "<a>1</a>", false},
    {"unclosed tag", "<a", false, 70001, "", "", false},
    {"empty name", "<>x</>", false, 70001, "", "", false},
    {"blank for a name", "< k=\"v\">x</ >", false, 70001, "", "", false},
    // An element name is never empty: "</ x>" and "</>" (a name "/" cut to
    // nothing) used to be taken for an element without a name, written as
    // "<></>", which nothing reads back.
    {"end tag with a blank at top level", "<a>1</a></ x>", false, 70001, "a='1'", "<a>1</a>", true},
    {"end tag without a name", "</>", false, 70001, "", "", false},
    {"end tag with a blank inside", "<r><a>1</a></ x></r>", false, 70001, "", "", true},
    // A name ending in "/" makes an empty element: "<a/ x=\"1\">" is the empty
    // element a with attribute x; the end tag "</a>" after it closes nothing.
    {"slash ending the name before attributes", "<a/ x=\"1\">t</a>", false, 70001, "a(x=1)/",
     "<a x=\"1\"></a>", false},
    {"slash ending the name before attributes, alone", "<a/ x=\"1\">t", false, 0, "a(x=1)/", "<a x=\"1\"></a>",
     false},
    {"CDATA at the start of content", "<a><![CDATA[x]]></a>", false, 70001, "", "", false},
    {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>1</a>", true, 0, "a='1'", "<a>1</a>", false},
    {"BOM and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<a>1</a>", true, 0, "a='1'", "<a>1</a>",
     false},
    {"no declaration", "  <a>1</a>", true, 0, "a='1'", "<a>1</a>", false},
    {"comment before the root", "<?xml version=\"1.0\"?><!-- c --><a>1</a>", true, 0, "a='1'", "<a>1</a>", false},
    {"processing instruction before the root", "<?xml version=\"1.0\"?><?pi x?><a>1</a>", true, 0, "a='1'",
     "<a>1</a>", false},
    {"comment inside the tree", "<?xml version=\"1.0\"?><r><a>1</a><!-- c --><b>2</b></r>", true, 70001, "b='2'",
     "<b>2</b>", false},
    {"comment without declaration", "<!-- c --><a>1</a>", true, 70001, "", "", false},
    {"declaration never closed", "<?xml version=\"1.0\"<a>1</a>", true, 70001, "", "", false},
    {"document without an element", "<?xml version=\"1.0\"?>", true, 70001, "", "", false},
    {"empty document", "", true, 70001, "", "", false},
};

TEST(XmlNodeTest, EdgeCasesParseAndWriteBack) {
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(std::string(c.label) + (c.mended ? " (mended)" : ""));
    CXMLNode node;
    int result = c.document ? node.parseDocument(c.input, false) : node.parse(c.input);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dump(&node), c.tree);
    EXPECT_EQ(written(node), c.output);
    // What the model writes, it reads back as the same tree.
    if (result == 0) {
      CXMLNode again;
      EXPECT_EQ(again.parse(c.output), c.reread);
      if (c.reread == 0) {
        EXPECT_EQ(dump(&again), c.tree);
      }
    }
  }
}

TEST(XmlNodeTest, NoInputAndEmptyNodes) {
  CXMLNode node;
  EXPECT_EQ(node.parse(nullptr), 7);
  EXPECT_EQ(node.parseDocument(nullptr, false), 7);
  EXPECT_STREQ(node.toString(true), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_STREQ(node.toString(false), "<?xml version=\"1.0\"?>");
  EXPECT_EQ(node.serializeChildren(), nullptr);

  // An element with an empty child node: nothing between its tags.
  CXMLValue* element = nullptr;
  CXMLNode* child = node.addChildNode("n", &element);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(element->getType(), CXMLValue::KIND_NODE);
  EXPECT_STREQ(node.serializeChildren(), "<n></n>");
  EXPECT_STREQ(element->getContent(), "");
  // A text element whose text is empty is written the same way and reads back
  // as an empty element (mended: it used to fail).
  node.addElement("t", "");
  EXPECT_EQ(node.parse("<n></n><t></t>"), 0);
  EXPECT_EQ(dump(&node), "n/ t/");
  EXPECT_EQ(node.getValue("t"), nullptr);
}

TEST(XmlNodeTest, FailedParseKeepsEarlierElementsAndClearResets) {
  CXMLNode node;
  node.addElement("old", "1");
  EXPECT_EQ(node.parse("<a>1</a><b>2</b><c>3"), 70001);
  EXPECT_EQ(dump(&node), "a='1' b='2'");
  EXPECT_EQ(node.parse("<z>1</z>"), 0);
  EXPECT_EQ(dump(&node), "z='1'");
  node.clear();
  EXPECT_EQ(node.getCount(), 0);
  EXPECT_EQ(node.serializeChildren(), nullptr);
}

TEST(XmlNodeTest, ManyElementsKeepOrderPastTheArrayGrowth) {
  CXMLNode node;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NE(node.addElement(("e" + std::to_string(i)).c_str(), i), nullptr);
    expected += "<e" + std::to_string(i) + ">" + std::to_string(i) + "</e" + std::to_string(i) + ">";
  }
  EXPECT_EQ(written(node), expected);
  CXMLNode parsed;
  ASSERT_EQ(parsed.parse(expected.c_str()), 0);
  ASSERT_EQ(parsed.getCount(), 1000);
  EXPECT_STREQ(parsed.getValueAt(999)->getText(), "999");
  EXPECT_EQ(parsed.getValueAt(1000), nullptr);
  EXPECT_EQ(parsed.getValueAt(-1), nullptr);

  CXMLValueArray array;
  EXPECT_EQ(array.getCapacity(), 20);
  for (int i = 0; i < 21; ++i) array.append(new CXMLValue("x", nullptr, false));
  EXPECT_EQ(array.getCapacity(), 40);
  array.clear();
  EXPECT_EQ(array.getCount(), 0);
  EXPECT_EQ(array.getCapacity(), 20);
}

TEST(XmlNodeTest, AddOperationsWriteTheirForms) {
  CXMLNode node;
  EXPECT_NE(node.addElement("s", "text"), nullptr);
  EXPECT_NE(node.addElement("i", -42), nullptr);
  EXPECT_NE(node.addElement("w", L"gr\u00fc\u00df \u20ac"), nullptr);
  EXPECT_NE(node.addElement("t", true), nullptr);
  EXPECT_NE(node.addElement("f", false), nullptr);
  EXPECT_NE(node.addValue("v", "narrow"), nullptr);
  EXPECT_EQ(node.addElement(nullptr, "x"), nullptr);
  EXPECT_EQ(node.addElement("w2", static_cast<const wchar_t*>(nullptr)), nullptr);
  EXPECT_EQ(node.addChildNode(nullptr), nullptr);
  // An empty name would be written as "<></>", which no reader takes back.
  EXPECT_EQ(node.addElement("", "x"), nullptr);
  EXPECT_EQ(node.addElement("", 1), nullptr);
  EXPECT_EQ(node.addChildNode(""), nullptr);
  CXMLNode* child = node.addChildNode("c");
  ASSERT_NE(child, nullptr);
  child->addElement("in", 7);
  CXMLValue* attributed = node.addElement("a", "");
  attributed->getAttributes()->addAttribute("s", "v");
  attributed->getAttributes()->addAttribute("n", 5);
  attributed->getAttributes()->addAttribute("w", L"\u00e9");
  EXPECT_EQ(attributed->getAttributes()->addAttribute(nullptr, "v"), 70001);
  EXPECT_STREQ(attributed->getAttributes()->toString(), " s=\"v\" n=\"5\" w=\"\xC3\xA9\"");
  EXPECT_EQ(written(node),
            "<s>text</s><i>-42</i><w>gr\xC3\xBC\xC3\x9F \xE2\x82\xAC</w><t>true</t><f>false</f><v>narrow</v>"
            "<c><in>7</in></c><a s=\"v\" n=\"5\" w=\"\xC3\xA9\"></a>");
  EXPECT_EQ(std::string(node.toString(true)).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s>", 0), 0u);

  // A wide attribute value that cannot be converted is logged and left empty.
  CXMLAttribute failed("x", static_cast<const wchar_t*>(nullptr));
  EXPECT_STREQ(failed.getValue(), "");
}

TEST(XmlNodeTest, LookupsByNameAndIndex) {
  CXMLNode node;
  ASSERT_EQ(node.parse("<item k=\"v\">text</item><box><inner>in</inner><leaf/></box><e/>"), 0);
  // Elements are found without regard to case, attributes only by their exact name.
  CXMLValue* item = node.findValue("ITEM");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->getName(), "item");
  EXPECT_STREQ(item->getAttributes()->getValue("k"), "v");
  EXPECT_EQ(item->getAttributes()->getValue("K"), nullptr);
  EXPECT_EQ(wide(item->getAttributes()->getValueW("K")), L"<null>");
  EXPECT_EQ(wide(item->getAttributes()->getValueW("k")), L"v");
  EXPECT_EQ(item->getAttributes()->getAt(1), nullptr);

  EXPECT_STREQ(node.getValue("Item"), "text");
  EXPECT_EQ(node.getValue("box"), nullptr);  // not a text element
  EXPECT_EQ(node.getValue("missing"), nullptr);
  EXPECT_EQ(node.getValue(nullptr), nullptr);
  EXPECT_NE(node.getChildNode("BOX"), nullptr);
  EXPECT_EQ(node.getChildNode("item"), nullptr);
  EXPECT_EQ(node.getChildNodeAt(1), node.getChildNode("box"));
  EXPECT_EQ(node.getChildNodeAt(0), nullptr);
  EXPECT_EQ(node.getChildNodeAt(3), nullptr);
  EXPECT_STREQ(node.getChildNodeText("box"), "<inner>in</inner><leaf></leaf>");
  EXPECT_EQ(node.getChildNodeText("item"), nullptr);
  EXPECT_STREQ(node.getNestedValue("box", "INNER"), "in");
  EXPECT_EQ(node.getNestedValue("box", "leaf"), nullptr);
  EXPECT_EQ(node.getNestedValue("item", "x"), nullptr);
  EXPECT_STREQ(node.findValue("box")->getContent(), "<inner>in</inner><leaf></leaf>");
  EXPECT_STREQ(node.findValue("e")->getContent(), "");
  EXPECT_EQ(node.findValue("e")->getText(), nullptr);
  EXPECT_EQ(node.findValue("item")->getChildNode(), nullptr);
}

struct TypedCase {
  const char* text;
  bool boolOk;
  bool boolValue;
  bool digitOk;
  int digit;
  int number;
};

TEST(XmlNodeTest, TypedReaders) {
  const TypedCase cases[] = {
      {"true", true, true, false, 0, 0},    {"True", true, true, false, 0, 0},
      {"tRuE", true, true, false, 0, 0},    {"FALSE", true, false, false, 0, 0},
      {"false", true, false, false, 0, 0},  {"yes", false, false, false, 0, 0},
      {"1", false, false, true, 1, 1},      {"falsey", false, false, false, 0, 0},
      {"7abc", false, false, true, 7, 7},   {"42", false, false, true, 4, 42},
      {"-3", false, false, false, 0, -3},   {"x9", false, false, false, 0, 0},
      // Leading blanks and a sign are read; a number past the 32-bit range
      // stops at its bound instead of wrapping into a different value.
      {" +12", false, false, false, 0, 12},
      {"-2147483648", false, false, false, 0, INT_MIN},
      {"2147483647", false, false, true, 2, INT_MAX},
      {"2147483648", false, false, true, 2, INT_MAX},
      {"4294967295", false, false, true, 4, INT_MAX},
      {"99999999999", false, false, true, 9, INT_MAX},
      {"-2147483649", false, false, false, 0, INT_MIN},
      {"-99999999999999999999", false, false, false, 0, INT_MIN},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.text);
    CXMLNode node;
    node.addElement("v", c.text);
    bool flag = !c.boolValue;
    EXPECT_EQ(node.getBoolValue("V", flag), c.boolOk);
    if (c.boolOk) {
      EXPECT_EQ(flag, c.boolValue);
    }
    int digit = -1;
    EXPECT_EQ(node.getSingleDigitValue("v", digit), c.digitOk);
    if (c.digitOk) {
      EXPECT_EQ(digit, c.digit);
    }
    int number = -1;
    EXPECT_TRUE(node.getIntValue("v", number));
    EXPECT_EQ(number, c.number);
  }
  // Missing elements, and elements that hold no text.
  CXMLNode node;
  node.addChildNode("n");
  node.parse("<n><x>1</x></n><e/>");
  bool flag = false;
  int number = 0;
  for (const char* name : {"missing", "n", "e"}) {
    EXPECT_FALSE(node.getBoolValue(name, flag));
    EXPECT_FALSE(node.getIntValue(name, number));
    EXPECT_FALSE(node.getSingleDigitValue(name, number));
  }
  EXPECT_FALSE(node.getIntValue(nullptr, number));
}

// Escaping where values enter, decoding where they are read (mended: the model
// used to write values byte for byte, so a value could add elements).
TEST(XmlNodeTest, ValuesCannotAddMarkup) {
  const char* attack = "</v><admin>true</admin><v k=\"x\">";
  CXMLNode node;
  CXMLValue* value = node.addElement("v", attack);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value->getText(), attack);
  value->getAttributes()->addAttribute("k", "\"><admin>true</admin><x y=\"");
  EXPECT_STREQ(node.serializeChildren(),
               "<v k=\"&quot;&gt;&lt;admin&gt;true&lt;/admin&gt;&lt;x y=&quot;\">"
               "&lt;/v&gt;&lt;admin&gt;true&lt;/admin&gt;&lt;v k=&quot;x&quot;&gt;</v>");

  CXMLNode parsed;
  ASSERT_EQ(parsed.parse(node.serializeChildren()), 0);
  EXPECT_EQ(parsed.getCount(), 1);
  EXPECT_EQ(parsed.findValue("admin"), nullptr);
  EXPECT_STREQ(parsed.getValue("v"), attack);
  EXPECT_STREQ(parsed.findValue("v")->getAttributes()->getValue("k"), "\"><admin>true</admin><x y=\"");
}

TEST(XmlNodeTest, ReadersDecodeExactlyThePredefinedReferences) {
  CXMLNode node;
  ASSERT_EQ(node.parse("<a k=\"&lt;&amp;&gt;&quot;&apos;&#60;&nbsp;\">x &amp; y &lt;&gt;&quot;&apos; &#60; "
                       "&#x3C; &nbsp; &amp;lt; &unknown</a>"),
            0);
  CXMLValue* a = node.findValue("a");
  // The markup stays as read; the readers give the value.
  EXPECT_STREQ(a->getContent(), "x &amp; y &lt;&gt;&quot;&apos; &#60; &#x3C; &nbsp; &amp;lt; &unknown");
  EXPECT_STREQ(a->getText(), "x & y <>\"' &#60; &#x3C; &nbsp; &lt; &unknown");
  EXPECT_STREQ(node.getValue("a"), "x & y <>\"' &#60; &#x3C; &nbsp; &lt; &unknown");
  EXPECT_STREQ(a->getAttributes()->getValue("k"), "<&>\"'&#60;&nbsp;");
  // The wide form: less-than as before, and now also the ampersand, quote and
  // apostrophe (they used to become "?").
  EXPECT_EQ(wide(a->getAttributes()->getValueW("k")), L"<&>\"'&#60;&nbsp;");
  EXPECT_STREQ(a->getAttributes()->getAt(0)->getMarkupValue(), "&lt;&amp;&gt;&quot;&apos;&#60;&nbsp;");
  // Written back unchanged.
  EXPECT_STREQ(node.serializeChildren(),
               "<a k=\"&lt;&amp;&gt;&quot;&apos;&#60;&nbsp;\">x &amp; y &lt;&gt;&quot;&apos; &#60; "
               "&#x3C; &nbsp; &amp;lt; &unknown</a>");
}

struct DecodeCase {
  const char* input;
  const wchar_t* output;
  bool mended;
};

TEST(XmlTextTest, DecodeXmlText) {
  // Rows marked mended: the five predefined references now give their own
  // characters (ampersand, quote and apostrophe used to become "?"), and other
  // references stay as written (they used to become "?", or, when their ";" lay
  // more than ten characters on, lose everything up to it).
  const DecodeCase cases[] = {
      {"a&lt;b&gt;c", L"a<b>c", false},
      {"&amp;", L"&", true},
      {"&quot;&apos;", L"\"'", true},
      {"&amp;lt;", L"&lt;", true},
      {"&#60;&#x3C;", L"&#60;&#x3C;", true},
      {"&nbsp;", L"&nbsp;", true},
      {"Tom & Jerry; Co", L"Tom & Jerry; Co", true},
      {"&averyverylongname; x", L"&averyverylongname; x", true},
      {"a & b", L"a & b", false},
      {"&lt", L"&lt", false},
      {"", L"", false},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", L"gr\u00fc\u00df \u20ac \xD83D\xDE00", false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.mended ? " (mended)" : ""));
    wchar_t* decoded = decodeXmlText(c.input);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::wstring(decoded), c.output);
    delete[] decoded;
  }
  EXPECT_EQ(decodeXmlText(nullptr), nullptr);
}

TEST(XmlTextTest, EncodeAndEscape) {
  char* utf8 = encodeUtf8Text(L"\u00e9\u20ac\xD83D\xDE00");
  ASSERT_NE(utf8, nullptr);
  EXPECT_STREQ(utf8, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  delete[] utf8;
  EXPECT_EQ(encodeUtf8Text(nullptr), nullptr);

  char* escaped = escapeXmlText("a&b<c>d\"e'f");
  EXPECT_STREQ(escaped, "a&amp;b&lt;c&gt;d&quot;e'f");
  char* back = unescapeXmlText(escaped);
  EXPECT_STREQ(back, "a&b<c>d\"e'f");
  freeXmlText(escaped);
  freeXmlText(back);
  EXPECT_EQ(escapeXmlText(nullptr), nullptr);
  EXPECT_EQ(unescapeXmlText(nullptr), nullptr);
}

TEST(XmlNodeTest, FragmentAddedAsMarkupBecomesChildElements) {
  // A fragment built with the model, so its own values are escaped.
  CXMLNode identity;
  CXMLValue* user = identity.addElement("user", "");
  user->getAttributes()->addAttribute("id", "dom\\a&b");
  user->getAttributes()->addAttribute("password", "p<\"w\">d");
  identity.addElement("gateway", "g&1");

  CXMLNode request;
  CXMLNode* body = request.addChildNode("EDE_SYNC_REQ");
  ASSERT_NE(body->addXmlFragment("identity", identity.serializeChildren()), nullptr);
  ASSERT_NE(body->addXmlFragment("providers", "<p id=\"1\"/><p id=\"2\"/>"), nullptr);
  EXPECT_EQ(body->addXmlFragment(nullptr, "<x/>"), nullptr);

  CXMLNode parsed;
  ASSERT_EQ(parsed.parseDocument(request.toString(true), false), 0);
  CXMLNode* readBody = parsed.getChildNode("EDE_SYNC_REQ");
  ASSERT_NE(readBody, nullptr);
  CXMLNode* readIdentity = readBody->getChildNode("identity");
  ASSERT_NE(readIdentity, nullptr);
  EXPECT_EQ(dump(readIdentity),
            "user(id=dom\\a&amp;b,password=p&lt;&quot;w&quot;&gt;d)/ gateway='g&amp;1'");
  EXPECT_STREQ(readIdentity->findValue("user")->getAttributes()->getValue("password"), "p<\"w\">d");
  EXPECT_STREQ(readIdentity->getValue("gateway"), "g&1");
  EXPECT_EQ(dump(readBody->getChildNode("providers")), "p(id=1)/ p(id=2)/");

  // The same text through addElement stays a value.
  CXMLNode plain;
  plain.addElement("identity", "<user/>");
  EXPECT_STREQ(plain.serializeChildren(), "<identity>&lt;user/&gt;</identity>");
}

// Values holding every character that needs escaping, and others that are
// awkward for a parser; none begins with whitespace, which the dialect drops.
const char* const kAwkwardValues[] = {
    "plain",
    "a&b",
    "<tag>",
    "x > y < z",
    "say \"hi\"",
    "it's",
    "&amp; already escaped",
    "&#60; numeric",
    "</CONFIG>",
    "<!-- not a comment -->",
    "<?pi not an instruction?>",
    "]]> <![CDATA[",
    "C:\\Program Files\\x=1;y=\"2\"",
    "line\nbreak and tab\t end ",
    "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
    "/>",
    "&",
};

void buildConfiguration(CXMLNode& root) {
  CXMLNode* config = root.addChildNode("CONFIG");
  config->addElement("DAID", "{8E3A6B1C-0D2F-4E5A-9B7C-1D2E3F405162}");
  config->addElement("PORT", 443);
  config->addElement("OFFLINE", false);
  CXMLNode* values = config->addChildNode("VALUES");
  int i = 0;
  for (const char* value : kAwkwardValues) {
    std::string name = "v" + std::to_string(i++);
    CXMLValue* element = values->addElement(name.c_str(), value);
    element->getAttributes()->addAttribute("raw", value);
    element->getAttributes()->addAttribute("n", i);
  }
  CXMLNode* servers = config->addChildNode("SERVERS");
  for (int s = 0; s < 3; ++s) {
    CXMLValue* element = nullptr;
    CXMLNode* server = servers->addChildNode("SERVER", &element);
    element->getAttributes()->addAttribute("name", L"srv\u00e9<&>\"");
    server->addElement("HOST", L"h\u00f6st&co.example");
    server->addElement("PORT", 8443 + s);
  }
}

TEST(XmlNodeTest, ConfigurationRoundTripKeepsValuesAndStructure) {
  CXMLNode root;
  buildConfiguration(root);
  std::string text = root.toString(true);

  CXMLNode parsed;
  ASSERT_EQ(parsed.parseDocument(text.c_str(), false), 0);
  EXPECT_EQ(dump(&parsed), dump(&root));
  EXPECT_EQ(std::string(parsed.toString(true)), text);

  CXMLNode* config = parsed.getChildNode("CONFIG");
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->getValue("DAID"), "{8E3A6B1C-0D2F-4E5A-9B7C-1D2E3F405162}");
  int port = 0;
  EXPECT_TRUE(config->getIntValue("PORT", port));
  EXPECT_EQ(port, 443);
  bool offline = true;
  EXPECT_TRUE(config->getBoolValue("OFFLINE", offline));
  EXPECT_FALSE(offline);
  CXMLNode* values = config->getChildNode("VALUES");
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->getCount(), static_cast<int>(std::size(kAwkwardValues)));
  for (int i = 0; i < values->getCount(); ++i) {
    SCOPED_TRACE(kAwkwardValues[i]);
    CXMLValue* element = values->getValueAt(i);
    EXPECT_EQ(element->getType(), CXMLValue::KIND_TEXT);
    EXPECT_STREQ(element->getText(), kAwkwardValues[i]);
    EXPECT_STREQ(element->getAttributes()->getValue("raw"), kAwkwardValues[i]);
    wchar_t* expected = decodeXmlText(element->getAttributes()->getAt(0)->getMarkupValue());
    EXPECT_EQ(wide(element->getAttributes()->getValueW("raw")), wide(expected));
    delete[] expected;
  }
  CXMLNode* servers = config->getChildNode("SERVERS");
  ASSERT_EQ(servers->getCount(), 3);
  for (int s = 0; s < 3; ++s) {
    CXMLNode* server = servers->getChildNodeAt(s);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(wide(servers->getValueAt(s)->getAttributes()->getValueW("name")), L"srv\u00e9<&>\"");
    wchar_t* host = decodeXmlText(server->getValue("HOST"));
    EXPECT_EQ(wide(host), L"h\u00f6st&co.example");
    delete[] host;
    EXPECT_TRUE(server->getIntValue("port", port));
    EXPECT_EQ(port, 8443 + s);
  }
}

// The string result of an xmllint XPath query, without the line end it adds.
std::string xpath(const std::string& path, const std::string& expression) {
  std::string out;
  EXPECT_EQ(hvda::test::runCommand("xmllint --xpath 'string(" + expression + ")' '" + path + "'", &out), 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An independent reader: xmllint must find the document well formed and read
// the same values from it.
TEST(XmlNodeTest, XmllintReadsTheSameValues) {
  CXMLNode root;
  buildConfiguration(root);
  std::string dir = hvda::test::makeTempDir("xml");
  std::string path = dir + "/config.xml";
  hvda::test::writeFile(path, root.toString(true));

  std::string out;
  ASSERT_EQ(hvda::test::runCommand("xmllint --noout '" + path + "' 2>&1", &out), 0) << out;
  for (size_t i = 0; i < std::size(kAwkwardValues); ++i) {
    SCOPED_TRACE(kAwkwardValues[i]);
    std::string element = "/CONFIG/VALUES/v" + std::to_string(i);
    EXPECT_EQ(xpath(path, element), kAwkwardValues[i]);
    // Attribute-value normalisation turns a line break or tab into a blank.
    std::string expected = kAwkwardValues[i];
    for (char& c : expected) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    EXPECT_EQ(xpath(path, element + "/@raw"), expected);
  }
  EXPECT_EQ(xpath(path, "/CONFIG/SERVERS/SERVER[2]/@name"), "srv\xC3\xA9<&>\"");
  EXPECT_EQ(xpath(path, "/CONFIG/SERVERS/SERVER[3]/HOST"), "h\xC3\xB6st&co.example");
}

// Distinct names: the dialect nests like-named elements only one level apart.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += "<n" + std::to_string(i) + "> ";
  }
  text += "x";
  for (int i = depth - 1; i >= 0; --i) {
    text += "</n" + std::to_string(i) + ">";
  }
  return text;
}

// Mended: the parser recursed once per level without a bound, so a deep enough
// document overflowed the stack.
TEST(XmlNodeTest, NestingIsCapped) {
  CXMLNode node;
  const std::string deep = nested(100000);
  EXPECT_EQ(node.parse(deep.c_str()), 70001);
  EXPECT_EQ(node.getCount(), 0);
  EXPECT_EQ(node.parseDocument(("<?xml version=\"1.0\"?>" + deep).c_str(), false), 70001);

  EXPECT_EQ(node.parse(nested(kMaxXmlDepth).c_str()), 0);
  CXMLNode* level = &node;
  for (int i = 1; i < kMaxXmlDepth; ++i) {
    ASSERT_NE(level->getChildNodeAt(0), nullptr) << i;
    level = level->getChildNodeAt(0);
  }
  EXPECT_STREQ(level->getValueAt(0)->getText(), "x");
  EXPECT_EQ(node.parse(nested(kMaxXmlDepth + 1).c_str()), 70001);
}

TEST(XmlNodeTest, DocumentConversionToTheAnsiCodePage) {
  const char* body = "<a>caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD</a>";
  struct {
    const char* declaration;
    bool convert;
    const char* text;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true, "caf\xE9 \x80 ?"},
      {"<?xml version='1.0' encoding='utf-8'?>", true, "caf\xE9 \x80 ?"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", false, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", true, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"},
      {"<?xml version=\"1.0\" encoding = \"UTF-8\"?>", true, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"},
      {"", true, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    CXMLNode node;
    ASSERT_EQ(node.parseDocument((std::string(c.declaration) + body).c_str(), c.convert), 0);
    EXPECT_STREQ(node.getValue("a"), c.text);
  }
}

TEST(XmlNodeTest, ValueOperations) {
  CXMLValue value("name/", "k=\"v\" j=\"w\"", false);
  EXPECT_STREQ(value.getName(), "name");
  EXPECT_EQ(value.getType(), CXMLValue::KIND_EMPTY);
  EXPECT_EQ(value.getAttributes()->size(), 2);
  CXMLValue fresh("n", nullptr, false);
  EXPECT_EQ(fresh.getType(), CXMLValue::KIND_NEW);
  EXPECT_STREQ(fresh.getContent(), "");
  EXPECT_EQ(fresh.setText("a<b"), 0);
  EXPECT_STREQ(fresh.getText(), "a<b");
  EXPECT_STREQ(fresh.getContent(), "a&lt;b");
  EXPECT_EQ(fresh.setText(nullptr), 0);  // an earlier text stays
  EXPECT_STREQ(fresh.getText(), "a<b");
  EXPECT_EQ(fresh.setXmlFragment("<x>1</x>"), 0);
  EXPECT_STREQ(fresh.getContent(), "<x>1</x>");
  CXMLNode* child = new CXMLNode();
  child->addElement("c", 1);
  EXPECT_EQ(fresh.setChildNode(child), 0);
  EXPECT_EQ(fresh.getChildNode(), child);
  EXPECT_EQ(fresh.getText(), nullptr);
  EXPECT_STREQ(fresh.getContent(), "<c>1</c>");
  EXPECT_EQ(fresh.setChildNode(new CXMLNode()), 0);  // the previous node is deleted

  // parseContent on its own: where the scan goes on.
  CXMLValue element("e", nullptr, false);
  const char* rest = "text</e><next/>";
  EXPECT_EQ(element.parseContent(rest), rest + 8);
  EXPECT_STREQ(element.getText(), "text");
  CXMLValue unnamed("", nullptr, false);
  EXPECT_EQ(unnamed.parseContent("x</>"), nullptr);
  EXPECT_EQ(element.parseContent(""), nullptr);
  EXPECT_EQ(element.parseContent(nullptr), nullptr);

  CXMLAttributeList list;
  EXPECT_EQ(list.toString(), nullptr);
  EXPECT_EQ(list.parse("a=\"1\"  b = \"2\" c=\"3"), 70001);
  ASSERT_EQ(list.size(), 2);
  EXPECT_STREQ(list.getAt(1)->getName(), "b ");  // the name is not trimmed
  EXPECT_STREQ(list.getValue("b "), "2");
  EXPECT_EQ(list.parse("x"), 0);
  list.clear();
  EXPECT_EQ(list.size(), 0);
}

}  // namespace
