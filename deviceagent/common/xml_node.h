// The agent's own XML document model: the narrow dialect the agent itself
// writes (its stored configuration and its messages), parsed into a tree of
// elements, read by element name and written back as UTF-8 text.
//
// It is not a general XML parser: no comments, CDATA sections or processing
// instructions inside the tree, no entity declarations, and an empty element is
// always written as a start and an end tag.
//
// Values and markup: the model holds every text in its markup form, the form it
// is written in. Operations that take a value (addElement, setText,
// addAttribute, the attribute constructors) escape "&", "<", ">" and '"' as it
// enters, so a value can never add markup to a document; operations that return
// a value (getText, getValue, getNestedValue, the typed readers, the attribute
// getValue and getValueW) decode the five predefined references, so a value
// comes back as it went in. Numeric references stay as they are. An XML fragment
// that is meant to become child markup enters through addXmlFragment or
// setXmlFragment, unescaped: whoever builds such a fragment escapes its values.
//
// Every text the model owns is overwritten with zeros before it is freed: the
// configuration store carries secrets through it.
#pragma once

#include <vector>

#include "common/da_results.h"
#include "common/serialized_message.h"

class CXMLNode;
class CXMLValue;
class XmlWriter;

// Result codes of the model.
enum : int {
  XML_OK = 0,
  XML_NO_MEMORY = 2,      // setText: the copy could not be allocated
  XML_NO_INPUT = 7,       // a parser was given no text
  XML_FAILED = da_result::kGeneralFailure,  // malformed or unsupported input, nesting too deep, no memory
};

// How deep elements may nest in a parsed document; deeper input fails with
// XML_FAILED rather than running the parser's recursion off the stack.
constexpr int kMaxXmlDepth = 256;

class CXMLAttribute {
 public:
  // The value is taken as a value and escaped.
  CXMLAttribute(const char* name, const char* value);
  // The wide value converted to UTF-8 and escaped; when the conversion fails
  // (no value, or unconvertible) the failure is logged and the value is "".
  CXMLAttribute(const char* name, const wchar_t* value);
  ~CXMLAttribute();

  CXMLAttribute(const CXMLAttribute&) = delete;
  CXMLAttribute& operator=(const CXMLAttribute&) = delete;

  // An attribute whose value is already in markup form (as read from a tag).
  static CXMLAttribute* fromMarkup(const char* name, size_t nameLength, const char* value, size_t valueLength);

  const char* getName() const { return m_name; }
  // The value, references decoded; valid while the attribute lives.
  const char* getValue();
  // The value as written in a document.
  const char* getMarkupValue() const { return m_value; }
  // The wide value, converted afresh on every call; valid until the next
  // getValueW on this attribute or its destruction.
  const wchar_t* getValueW();

 private:
  CXMLAttribute();

  char* m_name;
  char* m_value;    // markup form
  char* m_decoded;  // made on demand when the markup holds a reference
  wchar_t* m_wide;
};

class CXMLAttributeList {
 public:
  CXMLAttributeList();
  ~CXMLAttributeList();

  CXMLAttributeList(const CXMLAttributeList&) = delete;
  CXMLAttributeList& operator=(const CXMLAttributeList&) = delete;

  // Append an attribute; the value is escaped. 0, or 70001 for a missing name
  // or when memory runs out.
  int addAttribute(const char* name, const char* value);
  int addAttribute(const char* name, int value);  // written with "%d"
  int addAttribute(const char* name, const wchar_t* value);

  int size() const { return static_cast<int>(m_attributes.size()); }
  CXMLAttribute* getAt(int index) const;
  // The value of the first attribute of exactly this name (case counts), or null.
  const char* getValue(const char* name) const;
  const wchar_t* getValueW(const char* name) const;

  // ' name="value"' for each attribute in order; null when there are none.
  const char* toString();
  // Reads name="value" pairs (double quotes only) from a tag's attribute text;
  // 0, or 70001 at a missing quote (the attributes read so far stay).
  int parse(const char* text);
  int parse(const char* text, size_t length);
  void clear();

 private:
  friend class CXMLNode;
  void writeTo(XmlWriter& out) const;

  std::vector<CXMLAttribute*> m_attributes;
  CSerializedMessage m_buffer;
};

// A growable array of owned element pointers (capacity 20, doubling).
class CXMLValueArray {
 public:
  CXMLValueArray();
  ~CXMLValueArray();

  CXMLValueArray(const CXMLValueArray&) = delete;
  CXMLValueArray& operator=(const CXMLValueArray&) = delete;

  // Takes ownership; false (and nothing taken) when the array cannot grow.
  bool append(CXMLValue* value);
  int getCount() const { return m_count; }
  int getCapacity() const { return m_capacity; }
  CXMLValue* getAt(int index) const;
  // Deletes every element and starts again with a zeroed buffer of capacity 20.
  void clear();

 private:
  void release();

  CXMLValue** m_buffer;
  int m_count;
  int m_capacity;
};

class CXMLValue {
 public:
  enum Kind : int { KIND_NEW = 0, KIND_EMPTY = 1, KIND_TEXT = 2, KIND_NODE = 3 };

  // Copies the name; an attribute text (markup, as in a start tag) is parsed into
  // the attribute list. A name ending in "/" loses it and makes an empty element;
  // otherwise the element is empty when the flag is set, else of kind 0.
  CXMLValue(const char* name, const char* attributeText, bool empty);
  virtual ~CXMLValue();

  CXMLValue(const CXMLValue&) = delete;
  CXMLValue& operator=(const CXMLValue&) = delete;

  const char* getName() const { return m_name; }
  int getType() const { return m_kind; }
  CXMLAttributeList* getAttributes() { return &m_attributes; }
  // Kind 2: the text, references decoded; otherwise null.
  const char* getText();
  // Kind 3: the child node; otherwise null.
  CXMLNode* getChildNode();
  // The element's content as written: kind 2 the markup text, kind 3 the
  // child node's serialised elements, otherwise "".
  const char* getContent();

  // Makes a text element holding the value (escaped). No value: the kind is set
  // and an earlier text stays. 0, or 2 when memory runs out.
  int setText(const char* text);
  // Makes a text element whose content is the fragment exactly as given: it is
  // written unescaped and so reads back as child markup. 0, or 2.
  int setXmlFragment(const char* markup);
  // Makes a node element owning the node (the previous one is deleted). 0.
  int setChildNode(CXMLNode* node);

  // Reads the content that follows this element's start tag, up to its end tag,
  // from the NUL-terminated text; where the scan goes on, or null on failure.
  const char* parseContent(const char* text);

 private:
  friend class CXMLNode;
  CXMLValue();
  static CXMLValue* fromTag(const char* name, size_t nameLength, const char* attributes, size_t attributesLength,
                            bool empty);
  const char* parseContent(const char* text, const char* end, int depth);
  int adoptMarkupText(char* markup);

  int m_kind;
  CXMLNode* m_childNode;
  char* m_name;
  char* m_text;     // markup form
  char* m_decoded;  // made on demand when the markup holds a reference
  CXMLAttributeList m_attributes;
};

class CXMLNode {
 public:
  CXMLNode();
  virtual ~CXMLNode();

  CXMLNode(const CXMLNode&) = delete;
  CXMLNode& operator=(const CXMLNode&) = delete;

  // Append a text element holding the value (escaped); the element, or null for
  // a missing or empty name or when memory runs out.
  CXMLValue* addElement(const char* name, const char* text);
  CXMLValue* addElement(const char* name, int value);             // "%d"
  CXMLValue* addElement(const char* name, const wchar_t* text);   // null text: no element
  CXMLValue* addElement(const char* name, bool value);            // "true" / "false"
  // The name other components use for the 8-bit text form.
  CXMLValue* addValue(const char* name, const char* text) { return addElement(name, text); }
  // Append an element whose content is the XML fragment as given, unescaped, so
  // that it is written (and reads back) as the element's child markup. Only for
  // fragments built as markup on purpose, with their own values escaped.
  CXMLValue* addXmlFragment(const char* name, const char* markup);
  // Append an element holding a new empty child node; the child node (and the
  // element through `element`), or null.
  CXMLNode* addChildNode(const char* name, CXMLValue** element = nullptr);

  int getCount() const { return m_values.getCount(); }
  CXMLValue* getValueAt(int index) const;
  // The first element whose name equals `name` without regard to case.
  CXMLValue* findValue(const char* name) const;
  // The (decoded) text of the first element of that name when it is a text element.
  const char* getValue(const char* name) const;
  CXMLNode* getChildNode(const char* name) const;
  CXMLNode* getChildNodeAt(int index) const;
  const char* getChildNodeText(const char* name) const;
  const char* getNestedValue(const char* name, const char* innerName) const;

  bool getBoolValue(const char* name, bool& value) const;
  bool getIntValue(const char* name, int& value) const;
  bool getSingleDigitValue(const char* name, int& value) const;

  // The document text, with the declaration ("<?xml version="1.0"
  // encoding="UTF-8"?>" when asked, else "<?xml version="1.0"?>"); valid until
  // the node's next serialisation, clear or destruction.
  const char* toString(bool declaration);
  // The elements without declaration; null for a node without elements.
  const char* serializeChildren();

  // A sequence of elements: 0, 7 for no text, 70001 for malformed input. The
  // node is cleared first; on failure it keeps what was appended before.
  // An element name is never empty: a tag whose name is empty, or only "/"
  // ("</ x>", "</>"), is malformed. A name ending in "/" makes an empty
  // element, so "<a/ x="1">t</a>" holds the empty element a (attribute x)
  // followed by an end tag that closes nothing: 70001, with a kept.
  int parse(const char* text);
  // A whole document: optional BOM, declaration, processing instructions and
  // comments before the root. With `convert` and a UTF-8 declaration the text is
  // turned into the ANSI code page before it is parsed.
  int parseDocument(const char* text, bool convert);
  void clear();

 private:
  friend class CXMLValue;
  int parseRange(const char* text, const char* end, int depth);
  CXMLValue* appendValue(CXMLValue* value);
  CXMLValue* findText(const char* name) const;
  void writeTo(XmlWriter& out) const;

  CXMLValueArray m_values;
  CSerializedMessage m_buffer;
};
