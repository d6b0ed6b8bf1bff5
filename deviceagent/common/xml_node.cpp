#include "common/xml_node.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "common/stelvane_log.h"
#include "common/xml_text.h"

// A growing text whose blocks are wiped before they are freed; every document
// text is built here and handed to a node's buffer in one piece, so writing
// stays linear in the size of the document.
class XmlWriter {
 public:
  XmlWriter() = default;
  ~XmlWriter() { release(); }
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  void append(const char* text, size_t length) {
    if (m_failed || length == 0) {
      return;
    }
    if (m_size + length + 1 > m_capacity) {
      size_t capacity = m_capacity == 0 ? 256 : m_capacity * 2;
      while (capacity < m_size + length + 1) {
        capacity *= 2;
      }
      char* grown = new (std::nothrow) char[capacity];
      if (grown == nullptr) {
        m_failed = true;
        return;
      }
      if (m_size != 0) {
        std::memcpy(grown, m_data, m_size);
      }
      release();
      m_data = grown;
      m_capacity = capacity;
    }
    std::memcpy(m_data + m_size, text, length);
    m_size += length;
    m_data[m_size] = '\0';
  }
  void append(const char* text) {
    if (text != nullptr) {
      append(text, std::strlen(text));
    }
  }

  // The text, or null when nothing was written or memory ran out.
  const char* text() const { return m_failed || m_size == 0 ? nullptr : m_data; }
  size_t size() const { return m_size; }

 private:
  void release() {
    if (m_data != nullptr) {
      SecureZeroMemory(m_data, m_capacity);
      delete[] m_data;
      m_data = nullptr;
    }
  }

  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  bool m_failed = false;
};

namespace {

char* copyText(const char* text, size_t length) {
  char* copy = new (std::nothrow) char[length + 1];
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

char* copyText(const char* text) { return text == nullptr ? nullptr : copyText(text, std::strlen(text)); }

const char* findBytes(const char* from, const char* end, const char* pattern, size_t length) {
  if (from >= end) {
    return nullptr;
  }
  return static_cast<const char*>(memmem(from, end - from, pattern, length));
}

const char* findChar(const char* from, const char* end, char c) {
  if (from >= end) {
    return nullptr;
  }
  return static_cast<const char*>(std::memchr(from, c, end - from));
}

// The last "<" followed by `mark` ("<?", "<!") at or after `from`, or null.
// It looks for the mark, which is rare in a document, rather than for "<".
const char* lastMarkup(const char* from, const char* end, char mark) {
  const char* last = nullptr;
  for (const char* p = from + 1; (p = findChar(p, end, mark)) != nullptr; ++p) {
    if (p[-1] == '<') {
      last = p - 1;
    }
  }
  return last;
}

// "<name>" or "</name>", on the stack for the usual short names; wiped after use.
class TagPattern {
 public:
  TagPattern(const char* opening, const char* name) {
    size_t openingLength = std::strlen(opening);
    size_t nameLength = std::strlen(name);
    m_size = openingLength + nameLength + 1;
    if (m_size < sizeof(m_local)) {
      std::memcpy(m_local, opening, openingLength);
      std::memcpy(m_local + openingLength, name, nameLength);
      m_local[m_size - 1] = '>';
      m_local[m_size] = '\0';
      m_text = m_local;
    } else {
      m_heap.emplace();
      m_heap->append(opening);
      m_heap->append(name);
      m_heap->append(">");
      m_text = m_heap->text();
    }
  }
  ~TagPattern() {
    if (m_text == m_local) SecureZeroMemory(m_local, m_size);
  }
  TagPattern(const TagPattern&) = delete;
  TagPattern& operator=(const TagPattern&) = delete;

  const char* text() const { return m_text; }
  size_t size() const { return m_size; }

 private:
  char m_local[128];
  std::optional<XmlWriter> m_heap;  // only for a long name: its construction costs
  const char* m_text = nullptr;
  size_t m_size = 0;
};

// Hands a writer's text to a node's buffer; the buffer's text, null when empty.
const char* storeText(CSerializedMessage& buffer, const XmlWriter& writer) {
  buffer.clear();
  if (writer.text() != nullptr) {
    buffer.appendString(writer.text());
  }
  return buffer.getString();
}

}  // namespace

// ---------------------------------------------------------------------------
// CXMLAttribute

CXMLAttribute::CXMLAttribute() : m_name(nullptr), m_value(nullptr), m_decoded(nullptr), m_wide(nullptr) {}

CXMLAttribute::CXMLAttribute(const char* name, const char* value) : CXMLAttribute() {
  m_name = copyText(name);
  m_value = escapeXmlText(value != nullptr ? value : "");
}

CXMLAttribute::CXMLAttribute(const char* name, const wchar_t* value) : CXMLAttribute() {
  m_name = copyText(name);
  char* utf8 = encodeUtf8Text(value);
  if (utf8 == nullptr) {
    log("CXMLAttribute::CXMLAttribute", LOG_ERROR, L"g_WideToUTF8 failed");
    // An empty value keeps the attribute safe to write and destroy.
    m_value = copyText("");
  } else {
    m_value = escapeXmlText(utf8);
    freeXmlText(utf8);
  }
}

CXMLAttribute* CXMLAttribute::fromMarkup(const char* name, size_t nameLength, const char* value, size_t valueLength) {
  CXMLAttribute* attribute = new (std::nothrow) CXMLAttribute();
  if (attribute == nullptr) {
    return nullptr;
  }
  attribute->m_name = copyText(name, nameLength);
  attribute->m_value = copyText(value, valueLength);
  if (attribute->m_name == nullptr || attribute->m_value == nullptr) {
    delete attribute;
    return nullptr;
  }
  return attribute;
}

CXMLAttribute::~CXMLAttribute() {
  freeXmlText(m_name);
  freeXmlText(m_value);
  freeXmlText(m_decoded);
  freeXmlText(m_wide);
}

const char* CXMLAttribute::getValue() {
  if (m_value == nullptr || std::strchr(m_value, '&') == nullptr) {
    return m_value;
  }
  if (m_decoded == nullptr) {
    m_decoded = unescapeXmlText(m_value);
  }
  return m_decoded;
}

const wchar_t* CXMLAttribute::getValueW() {
  freeXmlText(m_wide);
  m_wide = decodeXmlText(m_value);
  return m_wide;
}

// ---------------------------------------------------------------------------
// CXMLAttributeList

CXMLAttributeList::CXMLAttributeList() = default;

CXMLAttributeList::~CXMLAttributeList() { clear(); }

namespace {

// Takes the attribute into the list; false (attribute deleted) when it is
// incomplete or the list cannot grow.
bool appendAttribute(std::vector<CXMLAttribute*>& list, CXMLAttribute* attribute) {
  if (attribute == nullptr) {
    return false;
  }
  if (attribute->getName() == nullptr || attribute->getMarkupValue() == nullptr) {
    delete attribute;
    return false;
  }
  try {
    list.push_back(attribute);
  } catch (const std::bad_alloc&) {
    delete attribute;
    return false;
  }
  return true;
}

}  // namespace

int CXMLAttributeList::addAttribute(const char* name, const char* value) {
  if (name == nullptr) {
    return XML_FAILED;
  }
  return appendAttribute(m_attributes, new (std::nothrow) CXMLAttribute(name, value)) ? XML_OK : XML_FAILED;
}

int CXMLAttributeList::addAttribute(const char* name, int value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return addAttribute(name, text);
}

int CXMLAttributeList::addAttribute(const char* name, const wchar_t* value) {
  if (name == nullptr) {
    return XML_FAILED;
  }
  return appendAttribute(m_attributes, new (std::nothrow) CXMLAttribute(name, value)) ? XML_OK : XML_FAILED;
}

CXMLAttribute* CXMLAttributeList::getAt(int index) const {
  if (index < 0 || index >= size()) {
    return nullptr;
  }
  return m_attributes[index];
}

const char* CXMLAttributeList::getValue(const char* name) const {
  if (name == nullptr) {
    return nullptr;
  }
  for (CXMLAttribute* attribute : m_attributes) {
    if (std::strcmp(attribute->getName(), name) == 0) {
      return attribute->getValue();
    }
  }
  return nullptr;
}

const wchar_t* CXMLAttributeList::getValueW(const char* name) const {
  if (name == nullptr) {
    return nullptr;
  }
  for (CXMLAttribute* attribute : m_attributes) {
    if (std::strcmp(attribute->getName(), name) == 0) {
      return attribute->getValueW();
    }
  }
  return nullptr;
}

void CXMLAttributeList::writeTo(XmlWriter& out) const {
  for (const CXMLAttribute* attribute : m_attributes) {
    out.append(" ", 1);
    out.append(attribute->getName());
    out.append("=\"", 2);
    out.append(attribute->getMarkupValue());
    out.append("\"", 1);
  }
}

const char* CXMLAttributeList::toString() {
  XmlWriter writer;
  writeTo(writer);
  return storeText(m_buffer, writer);
}

int CXMLAttributeList::parse(const char* text) {
  if (text == nullptr) {
    return XML_OK;
  }
  return parse(text, std::strlen(text));
}

int CXMLAttributeList::parse(const char* text, size_t length) {
  const char* p = text;
  const char* end = text + length;
  for (;;) {
    while (p < end && *p == ' ') {
      ++p;
    }
    const char* equals = findChar(p, end, '=');
    if (equals == nullptr) {
      return XML_OK;
    }
    const char* open = findChar(equals + 1, end, '"');
    if (open == nullptr) {
      return XML_FAILED;
    }
    const char* close = findChar(open + 1, end, '"');
    if (close == nullptr) {
      return XML_FAILED;
    }
    if (!appendAttribute(m_attributes, CXMLAttribute::fromMarkup(p, equals - p, open + 1, close - open - 1))) {
      return XML_FAILED;
    }
    p = close + 1;
  }
}

void CXMLAttributeList::clear() {
  for (CXMLAttribute* attribute : m_attributes) {
    delete attribute;
  }
  m_attributes.clear();
  m_buffer.clear();
}

// ---------------------------------------------------------------------------
// CXMLValueArray

namespace {
constexpr int kInitialCapacity = 20;
}

CXMLValueArray::CXMLValueArray() : m_buffer(nullptr), m_count(0), m_capacity(0) {
  m_buffer = new (std::nothrow) CXMLValue*[kInitialCapacity]();
  m_capacity = m_buffer != nullptr ? kInitialCapacity : 0;
}

CXMLValueArray::~CXMLValueArray() { release(); }

void CXMLValueArray::release() {
  for (int i = 0; i < m_count; ++i) {
    delete m_buffer[i];
  }
  delete[] m_buffer;
  m_buffer = nullptr;
  m_count = 0;
  m_capacity = 0;
}

bool CXMLValueArray::append(CXMLValue* value) {
  if (m_count == m_capacity) {
    int capacity = m_capacity == 0 ? kInitialCapacity : m_capacity * 2;
    CXMLValue** grown = new (std::nothrow) CXMLValue*[capacity]();
    if (grown == nullptr) {
      return false;
    }
    if (m_count != 0) {
      std::memcpy(grown, m_buffer, m_count * sizeof(CXMLValue*));
    }
    delete[] m_buffer;
    m_buffer = grown;
    m_capacity = capacity;
  }
  m_buffer[m_count++] = value;
  return true;
}

CXMLValue* CXMLValueArray::getAt(int index) const {
  if (index < 0 || index >= m_count) {
    return nullptr;
  }
  return m_buffer[index];
}

void CXMLValueArray::clear() {
  release();
  m_buffer = new (std::nothrow) CXMLValue*[kInitialCapacity]();
  m_capacity = m_buffer != nullptr ? kInitialCapacity : 0;
}

// ---------------------------------------------------------------------------
// CXMLValue

CXMLValue::CXMLValue()
    : m_kind(KIND_NEW), m_childNode(nullptr), m_name(nullptr), m_text(nullptr), m_decoded(nullptr) {}

CXMLValue::CXMLValue(const char* name, const char* attributeText, bool empty) : CXMLValue() {
  m_name = copyText(name);
  if (attributeText != nullptr) {
    m_attributes.parse(attributeText);
  }
  size_t length = m_name != nullptr ? std::strlen(m_name) : 0;
  if (length != 0 && m_name[length - 1] == '/') {
    m_name[length - 1] = '\0';
    m_kind = KIND_EMPTY;
  } else {
    m_kind = empty ? KIND_EMPTY : KIND_NEW;
  }
}

CXMLValue* CXMLValue::fromTag(const char* name, size_t nameLength, const char* attributes, size_t attributesLength,
                              bool empty) {
  CXMLValue* value = new (std::nothrow) CXMLValue();
  if (value == nullptr) {
    return nullptr;
  }
  value->m_name = copyText(name, nameLength);
  if (value->m_name == nullptr) {
    delete value;
    return nullptr;
  }
  if (attributes != nullptr) {
    value->m_attributes.parse(attributes, attributesLength);
  }
  if (nameLength != 0 && value->m_name[nameLength - 1] == '/') {
    value->m_name[nameLength - 1] = '\0';
    value->m_kind = KIND_EMPTY;
    // "</ x>" or "</>": an end tag, not an element without a name (which
    // would be written as "<></>" and never read back).
    if (nameLength == 1) {
      delete value;
      return nullptr;
    }
  } else {
    value->m_kind = empty ? KIND_EMPTY : KIND_NEW;
  }
  return value;
}

CXMLValue::~CXMLValue() {
  freeXmlText(m_name);
  freeXmlText(m_text);
  freeXmlText(m_decoded);
  delete m_childNode;
  m_name = m_text = m_decoded = nullptr;
  m_childNode = nullptr;
  m_kind = KIND_NEW;
}

const char* CXMLValue::getText() {
  if (m_kind != KIND_TEXT || m_text == nullptr) {
    return nullptr;
  }
  if (std::strchr(m_text, '&') == nullptr) {
    return m_text;
  }
  if (m_decoded == nullptr) {
    m_decoded = unescapeXmlText(m_text);
  }
  return m_decoded;
}

CXMLNode* CXMLValue::getChildNode() { return m_kind == KIND_NODE ? m_childNode : nullptr; }

const char* CXMLValue::getContent() {
  const char* content = nullptr;
  if (m_kind == KIND_TEXT) {
    content = m_text;
  } else if (m_kind == KIND_NODE && m_childNode != nullptr) {
    content = m_childNode->serializeChildren();
  }
  return content != nullptr ? content : "";
}

int CXMLValue::adoptMarkupText(char* markup) {
  freeXmlText(m_text);
  freeXmlText(m_decoded);
  m_decoded = nullptr;
  m_text = markup;
  m_kind = KIND_TEXT;
  return XML_OK;
}

int CXMLValue::setText(const char* text) {
  m_kind = KIND_TEXT;
  if (text == nullptr) {
    return XML_OK;
  }
  char* markup = escapeXmlText(text);
  if (markup == nullptr) {
    return XML_NO_MEMORY;
  }
  return adoptMarkupText(markup);
}

int CXMLValue::setXmlFragment(const char* markup) {
  m_kind = KIND_TEXT;
  if (markup == nullptr) {
    return XML_OK;
  }
  char* copy = copyText(markup);
  if (copy == nullptr) {
    return XML_NO_MEMORY;
  }
  return adoptMarkupText(copy);
}

int CXMLValue::setChildNode(CXMLNode* node) {
  m_kind = KIND_NODE;
  if (node != m_childNode) {
    delete m_childNode;
    m_childNode = node;
  }
  return XML_OK;
}

const char* CXMLValue::parseContent(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  return parseContent(text, text + std::strlen(text), 0);
}

const char* CXMLValue::parseContent(const char* text, const char* end, int depth) {
  if (text == nullptr || text >= end || m_name == nullptr || *m_name == '\0') {
    return nullptr;
  }
  TagPattern startPattern("<", m_name);
  TagPattern endPattern("</", m_name);
  if (startPattern.text() == nullptr || endPattern.text() == nullptr) {
    return nullptr;
  }
  const size_t startLength = startPattern.size();
  const size_t endLength = endPattern.size();

  // The end tag is looked for from the content's first character (so an empty
  // element written as "<b></b>" reads back), a nested start tag from the
  // second (so a like-named element right at the start is not taken for
  // nesting). A like-named element nested further in is skipped pair by pair.
  const char* close = findBytes(text, end, endPattern.text(), endLength);
  const char* startFrom = text + 1;
  for (;;) {
    if (close == nullptr) {
      return nullptr;
    }
    // Only a start tag that begins before the end tag counts.
    const char* limit = close + startLength - 1 < end ? close + startLength - 1 : end;
    if (findBytes(startFrom, limit, startPattern.text(), startLength) == nullptr) {
      break;
    }
    startFrom = close + endLength;
    close = findBytes(close + endLength, end, endPattern.text(), endLength);
  }

  const char* content = text;
  while (content < close && (*content == ' ' || *content == '\t' || *content == '\r' || *content == '\n')) {
    ++content;
  }
  if (content == close) {
    m_kind = KIND_EMPTY;
  } else if (*content == '<') {
    CXMLNode* node = new (std::nothrow) CXMLNode();
    if (node == nullptr) {
      return nullptr;
    }
    if (node->parseRange(content, close, depth + 1) != XML_OK) {
      delete node;
      return nullptr;
    }
    setChildNode(node);
  } else {
    char* markup = copyText(content, close - content);
    if (markup == nullptr) {
      return nullptr;
    }
    adoptMarkupText(markup);
  }
  return close + endLength;
}

// ---------------------------------------------------------------------------
// CXMLNode

CXMLNode::CXMLNode() = default;

CXMLNode::~CXMLNode() = default;

CXMLValue* CXMLNode::appendValue(CXMLValue* value) {
  if (!m_values.append(value)) {
    delete value;
    return nullptr;
  }
  return value;
}

namespace {

// A new element of that name, or null when the name is missing or empty or memory runs out.
CXMLValue* newValue(const char* name) {
  if (name == nullptr || *name == '\0') {
    return nullptr;
  }
  CXMLValue* value = new (std::nothrow) CXMLValue(name, nullptr, false);
  if (value != nullptr && value->getName() == nullptr) {
    delete value;
    value = nullptr;
  }
  return value;
}

}  // namespace

CXMLValue* CXMLNode::addElement(const char* name, const char* text) {
  CXMLValue* value = newValue(name);
  if (value == nullptr) {
    return nullptr;
  }
  if (value->setText(text) != XML_OK) {
    delete value;
    return nullptr;
  }
  return appendValue(value);
}

CXMLValue* CXMLNode::addElement(const char* name, int number) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", number);
  return addElement(name, text);
}

CXMLValue* CXMLNode::addElement(const char* name, const wchar_t* text) {
  if (name == nullptr || text == nullptr) {
    return nullptr;
  }
  char* utf8 = encodeUtf8Text(text);
  if (utf8 == nullptr) {
    return nullptr;
  }
  CXMLValue* value = addElement(name, utf8);
  freeXmlText(utf8);
  return value;
}

CXMLValue* CXMLNode::addElement(const char* name, bool flag) { return addElement(name, flag ? "true" : "false"); }

CXMLValue* CXMLNode::addXmlFragment(const char* name, const char* markup) {
  CXMLValue* value = newValue(name);
  if (value == nullptr) {
    return nullptr;
  }
  if (value->setXmlFragment(markup) != XML_OK) {
    delete value;
    return nullptr;
  }
  return appendValue(value);
}

CXMLNode* CXMLNode::addChildNode(const char* name, CXMLValue** element) {
  CXMLValue* value = newValue(name);
  if (value == nullptr) {
    return nullptr;
  }
  CXMLNode* node = new (std::nothrow) CXMLNode();
  if (node == nullptr) {
    delete value;
    return nullptr;
  }
  value->setChildNode(node);
  if (appendValue(value) == nullptr) {
    return nullptr;
  }
  if (element != nullptr) {
    *element = value;
  }
  return node;
}

CXMLValue* CXMLNode::getValueAt(int index) const { return m_values.getAt(index); }

CXMLValue* CXMLNode::findValue(const char* name) const {
  if (name == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < m_values.getCount(); ++i) {
    CXMLValue* value = m_values.getAt(i);
    if (value->getName() != nullptr && _stricmp(value->getName(), name) == 0) {
      return value;
    }
  }
  return nullptr;
}

CXMLValue* CXMLNode::findText(const char* name) const {
  CXMLValue* value = findValue(name);
  if (value == nullptr || value->getType() != CXMLValue::KIND_TEXT || value->getText() == nullptr) {
    return nullptr;
  }
  return value;
}

const char* CXMLNode::getValue(const char* name) const {
  CXMLValue* value = findValue(name);
  return value != nullptr ? value->getText() : nullptr;
}

CXMLNode* CXMLNode::getChildNode(const char* name) const {
  CXMLValue* value = findValue(name);
  return value != nullptr ? value->getChildNode() : nullptr;
}

CXMLNode* CXMLNode::getChildNodeAt(int index) const {
  CXMLValue* value = getValueAt(index);
  return value != nullptr ? value->getChildNode() : nullptr;
}

const char* CXMLNode::getChildNodeText(const char* name) const {
  CXMLNode* node = getChildNode(name);
  return node != nullptr ? node->serializeChildren() : nullptr;
}

const char* CXMLNode::getNestedValue(const char* name, const char* innerName) const {
  CXMLNode* node = getChildNode(name);
  return node != nullptr ? node->getValue(innerName) : nullptr;
}

bool CXMLNode::getBoolValue(const char* name, bool& flag) const {
  CXMLValue* value = findText(name);
  if (value == nullptr) {
    return false;
  }
  const char* text = value->getText();
  size_t length = std::strlen(text);
  if (length > 5) {
    log("CXMLNode::getBoolValue", LOG_ERROR, L"Failed to get element value - value too long");
    return false;
  }
  char upper[6] = {};
  for (size_t i = 0; i < length; ++i) {
    upper[i] = (text[i] >= 'a' && text[i] <= 'z') ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
  }
  if (std::strcmp(upper, "TRUE") == 0) {
    flag = true;
  } else if (std::strcmp(upper, "FALSE") == 0) {
    flag = false;
  } else {
    log("CXMLNode::getBoolValue", LOG_ERROR, L"Element value not valid for TRUE or FALSE");
    SecureZeroMemory(upper, sizeof(upper));
    return false;
  }
  SecureZeroMemory(upper, sizeof(upper));
  return true;
}

bool CXMLNode::getIntValue(const char* name, int& number) const {
  if (name == nullptr) {
    return false;
  }
  CXMLValue* value = findText(name);
  if (value == nullptr) {
    log("CXMLNode::getIntValue", LOG_DEBUG, L"Element: %S, not found", name);
    return false;
  }
  // As the agent's C runtime has atoi: a number past the 32-bit range stops at
  // its bound (glibc's atoi would cut it to its low 32 bits, another number).
  long long wide = std::strtoll(value->getText(), nullptr, 10);
  number = wide < INT_MIN ? INT_MIN : (wide > INT_MAX ? INT_MAX : static_cast<int>(wide));
  return true;
}

bool CXMLNode::getSingleDigitValue(const char* name, int& digit) const {
  if (name == nullptr) {
    return false;
  }
  CXMLValue* value = findText(name);
  if (value == nullptr) {
    log("CXMLNode::getSingleDigitValue", LOG_ERROR, L"Element not found");
    return false;
  }
  char first = value->getText()[0];
  if (first < '0' || first > '9') {
    log("CXMLNode::getSingleDigitValue", LOG_ERROR, L"Element value not a valid single digit");
    return false;
  }
  digit = first - '0';
  return true;
}

void CXMLNode::writeTo(XmlWriter& out) const {
  for (int i = 0; i < m_values.getCount(); ++i) {
    CXMLValue* value = m_values.getAt(i);
    out.append("<", 1);
    out.append(value->m_name);
    value->m_attributes.writeTo(out);
    out.append(">", 1);
    if (value->m_kind == CXMLValue::KIND_TEXT) {
      out.append(value->m_text);
    } else if (value->m_kind == CXMLValue::KIND_NODE && value->m_childNode != nullptr) {
      value->m_childNode->writeTo(out);
    }
    out.append("</", 2);
    out.append(value->m_name);
    out.append(">", 1);
  }
}

const char* CXMLNode::toString(bool declaration) {
  XmlWriter writer;
  writer.append(declaration ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" : "<?xml version=\"1.0\"?>");
  writeTo(writer);
  return storeText(m_buffer, writer);
}

const char* CXMLNode::serializeChildren() {
  XmlWriter writer;
  writeTo(writer);
  return storeText(m_buffer, writer);
}

void CXMLNode::clear() {
  m_values.clear();
  m_buffer.clear();
}

int CXMLNode::parse(const char* text) {
  clear();
  if (text == nullptr) {
    return XML_NO_INPUT;
  }
  return parseRange(text, text + std::strlen(text), 0);
}

int CXMLNode::parseRange(const char* text, const char* end, int depth) {
  if (depth >= kMaxXmlDepth) {
    log("CXMLNode::parse", LOG_ERROR, L"Elements nested deeper than %d levels", kMaxXmlDepth);
    return XML_FAILED;
  }
  const char* p = text;
  for (;;) {
    const char* open = findChar(p, end, '<');
    if (open == nullptr) {
      return XML_OK;
    }
    const char* close = findChar(open, end, '>');
    if (close == nullptr) {
      return XML_FAILED;
    }
    // "/>" closing the tag makes an empty element; the tag's text ends before it.
    const bool empty = close[-1] == '/';
    const char* tagEnd = empty ? close - 1 : close;
    const char* nameStart = open + 1;
    const char* blank = findChar(nameStart, tagEnd, ' ');
    const char* nameEnd = blank != nullptr ? blank : tagEnd;
    if (nameEnd == nameStart) {
      return XML_FAILED;
    }
    CXMLValue* value = CXMLValue::fromTag(nameStart, nameEnd - nameStart, blank != nullptr ? blank + 1 : nullptr,
                                          blank != nullptr ? tagEnd - blank - 1 : 0, empty);
    if (value == nullptr) {
      return XML_FAILED;
    }
    p = close + 1;
    if (value->getType() != CXMLValue::KIND_EMPTY) {
      const char* next = value->parseContent(p, end, depth);
      if (next == nullptr) {
        delete value;
        return XML_FAILED;
      }
      p = next;
    }
    if (appendValue(value) == nullptr) {
      return XML_FAILED;
    }
  }
}

int CXMLNode::parseDocument(const char* text, bool convert) {
  clear();
  if (text == nullptr) {
    return XML_NO_INPUT;
  }
  const char* p = text;
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF) {
    p += 3;
  }
  const bool declared = std::strncmp(p, "<?XML", 5) == 0 || std::strncmp(p, "<?xml", 5) == 0;
  bool utf8 = false;
  if (declared) {
    const char* declarationEnd = std::strstr(p, "?>");
    if (declarationEnd == nullptr) {
      return XML_FAILED;
    }
    char* declaration = copyText(p, declarationEnd - p);
    if (declaration == nullptr) {
      return XML_FAILED;
    }
    for (char* c = declaration; *c != '\0'; ++c) {
      if (*c >= 'a' && *c <= 'z') {
        *c = static_cast<char>(*c - 'a' + 'A');
      }
    }
    const char* encoding = std::strstr(declaration, "ENCODING=");
    if (encoding != nullptr && encoding[9] != '\0' && std::strncmp(encoding + 10, "UTF-8", 5) == 0) {
      utf8 = true;
    }
    freeXmlText(declaration);
  }

  // Processing instructions and comments before the root: the elements start
  // after the last of them.
  if (*text == '\0') {
    return XML_FAILED;
  }
  const char* const textEnd = text + std::strlen(text);
  const char* start = text;
  if (const char* last = lastMarkup(text + 1, textEnd, '?')) {
    start = last;
  }
  if (const char* last = lastMarkup(start, textEnd, '!')) {
    start = last;
  }
  const char* elements = std::strchr(declared ? start + 1 : start, '<');
  if (elements == nullptr) {
    return XML_FAILED;
  }

  if (!convert || !utf8) {
    return parseRange(elements, elements + std::strlen(elements), 0) == XML_OK ? XML_OK : XML_FAILED;
  }

  int result = XML_FAILED;
  int wideCount = MultiByteToWideChar(CP_UTF8, 0, elements, -1, nullptr, 0);
  wchar_t* wide = wideCount > 0 ? new (std::nothrow) wchar_t[wideCount] : nullptr;
  if (wide != nullptr) {
    if (MultiByteToWideChar(CP_UTF8, 0, elements, -1, wide, wideCount) == wideCount) {
      int ansiSize = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
      char* ansi = ansiSize > 0 ? new (std::nothrow) char[ansiSize] : nullptr;
      if (ansi != nullptr) {
        if (WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, ansiSize, nullptr, nullptr) == ansiSize) {
          result = parseRange(ansi, ansi + std::strlen(ansi), 0) == XML_OK ? XML_OK : XML_FAILED;
        }
        SecureZeroMemory(ansi, ansiSize);
        delete[] ansi;
      }
    }
    SecureZeroMemory(wide, wideCount * sizeof(wchar_t));
    delete[] wide;
  }
  return result;
}
