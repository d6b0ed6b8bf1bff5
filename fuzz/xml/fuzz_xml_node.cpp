// CXMLNode::parseDocument on arbitrary text: it must parse or refuse, never
// crash, overrun or recurse without bound; whatever it reads must be readable
// and writable; and a value added to a document must read back unchanged.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/xml_node.h"
#include "common/xml_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logs go to a throw-away machine root, never the real one.
  char folder[] = "/tmp/hvda-fuzz-xml-XXXXXX";
  if (mkdtemp(folder) != nullptr) setenv("HVDA_ROOT", folder, 1);
  return 0;
}

namespace {

// Reads every element the way the agent does; depth is bounded by the parser.
void walk(CXMLNode* node) {
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* value = node->getValueAt(i);
    const char* name = value->getName();
    if (node->findValue(name) == nullptr && name != nullptr && *name != '\0') std::abort();
    bool flag;
    int number;
    node->getBoolValue(name, flag);
    node->getIntValue(name, number);
    node->getSingleDigitValue(name, number);
    node->getValue(name);
    value->getText();
    value->getContent();
    CXMLAttributeList* attributes = value->getAttributes();
    for (int a = 0; a < attributes->size(); ++a) {
      attributes->getAt(a)->getValue();
      attributes->getAt(a)->getValueW();
    }
    attributes->toString();
    if (CXMLNode* child = value->getChildNode()) {
      walk(child);
    }
  }
}

void check(const char* text, bool convert) {
  CXMLNode node;
  int result = node.parseDocument(text, convert);
  if (result != 0 && result != 70001) std::abort();
  walk(&node);
  std::string once = node.serializeChildren() != nullptr ? node.serializeChildren() : "";
  std::string twice = node.serializeChildren() != nullptr ? node.serializeChildren() : "";
  if (once != twice) std::abort();
  node.toString(true);
  CXMLNode again;
  again.parse(once.c_str());
  walk(&again);
}

// The text as a value: element text and attribute value come back unchanged
// (the dialect drops leading whitespace of a text and reads an empty text as
// an empty element, so those are left out).
void checkValue(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  if (*text == '\0') return;
  CXMLNode node;
  CXMLNode* child = node.addChildNode("doc");
  CXMLValue* value = child->addElement("v", text);
  if (value == nullptr || value->getAttributes()->addAttribute("k", text) != 0) std::abort();
  child->addElement("w", 1);
  CXMLNode parsed;
  if (parsed.parseDocument(node.toString(true), false) != 0) std::abort();
  CXMLNode* doc = parsed.getChildNode("doc");
  if (doc == nullptr || doc->getCount() != 2) std::abort();
  if (std::strcmp(doc->getValue("v"), text) != 0) std::abort();
  if (std::strcmp(doc->findValue("v")->getAttributes()->getValue("k"), text) != 0) std::abort();
  wchar_t* wide = decodeXmlText(doc->findValue("v")->getContent());
  wchar_t* direct = nullptr;
  int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (count > 0) {
    direct = new wchar_t[count];
    MultiByteToWideChar(CP_UTF8, 0, text, -1, direct, count);
  }
  if ((wide == nullptr) != (direct == nullptr) || (wide != nullptr && std::wcscmp(wide, direct) != 0)) std::abort();
  delete[] wide;
  delete[] direct;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));  // a C string
  check(text.c_str(), false);
  check(text.c_str(), true);
  checkValue(text.c_str());
  return 0;
}
