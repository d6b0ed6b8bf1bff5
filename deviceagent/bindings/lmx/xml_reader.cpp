/*
 * Turns an XML document into a stream of element events on top of libxml2's text reader, and
 * drives generated classes through those events. Bytes come from a derived reader's read_source
 * through io_read, which enforces the size limit and refuses DTDs; get_element_event and read_text
 * then advance the parser. The current event, node, selected attribute and open-element frames are
 * shared state, so a start tag's attributes must be used before the next start tag is read.
 * Failures pass through handle_error, where a hook may answer elmx_ok to let reading go on. The
 * helper at the end applies the order: attributes, check, body, end tag.
 */
#include "bindings/lmx/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <mutex>

#include "platform/text.h"

namespace lmx {

namespace {

const char k_xsi_uri[] = "http://www.w3.org/2001/XMLSchema-instance";
const char k_xml_uri[] = "http://www.w3.org/XML/1998/namespace";
const char k_doctype[] = "<!DOCTYPE";

xmlTextReaderPtr X(void* p) { return static_cast<xmlTextReaderPtr>(p); }

// libxml2 gives null for an absent value, such as the namespace of an unprefixed name; it becomes
// an empty string here, which ns_id_of reads as "no namespace".
std::string str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

bool isBlank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

elmx_error reader_handle_error(c_xml_reader& reader, elmx_error error) { return reader.handle_error(error); }

// libxml2 raises some failures (input and encoding errors, and those raised
// before the reader's own handler is set) through its per-thread handlers,
// whose default prints to stderr. While a reader calls into libxml2 those
// handlers are the reader's, so nothing is printed and the message still
// reaches the debug record; the caller's handlers are put back afterwards.
class c_xml_reader::c_error_scope {
 public:
  // The initialisers save the caller's handlers before the body replaces them. Scopes may nest,
  // for instance when a hook uses a second reader, because each one restores what it found.
  explicit c_error_scope(c_xml_reader* reader)
      : m_generic(xmlGenericError),
        m_generic_context(xmlGenericErrorContext),
        m_structured(xmlStructuredError),
        m_structured_context(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &c_error_scope::silent);
    xmlSetStructuredErrorFunc(reader, reinterpret_cast<xmlStructuredErrorFunc>(&c_xml_reader::on_error));
  }
  ~c_error_scope() {
    xmlSetGenericErrorFunc(m_generic_context, m_generic);
    xmlSetStructuredErrorFunc(m_structured_context, m_structured);
  }
  // A copy would restore the saved handlers a second time, possibly over handlers set since.
  c_error_scope(const c_error_scope&) = delete;
  c_error_scope& operator=(const c_error_scope&) = delete;

 private:
  static void silent(void*, const char*, ...) {}
  xmlGenericErrorFunc m_generic;
  void* m_generic_context;
  xmlStructuredErrorFunc m_structured;
  void* m_structured_context;
};

c_xml_reader::c_xml_reader() {
  // The flag is shared by all readers, so the library is initialised once even when several
  // threads create their first reader together.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The derived part, with its file or buffer position, is already gone here, so nothing in this
// body may call read_source. The base members still exist, so on_error can still write to them.
c_xml_reader::~c_xml_reader() {
  if (!m_xr) return;
  c_error_scope quiet(this);
  xmlFreeTextReader(X(m_xr));
}

// Called from the derived constructors once their source members are set, because libxml2 may call
// io_read while the reader is being created. On failure m_xr stays null and the first read reports
// it through failure_value.
void c_xml_reader::open(const char* name) {
  // No network, no entity substitution, no DTD loading or default
  // attributes, no huge-document relaxation; the declared encoding is ignored
  // and the input is read as UTF-8, so the DTD guard below sees the real bytes.
  int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOCDATA;
  c_error_scope quiet(this);
  m_xr = xmlReaderForIO(&c_xml_reader::io_read, &c_xml_reader::io_close, this, name, "UTF-8", options);
  if (m_xr) xmlTextReaderSetStructuredErrorHandler(X(m_xr), reinterpret_cast<xmlStructuredErrorFunc>(&c_xml_reader::on_error), this);
}

// Follows libxml2's contract: a byte count, 0 at the end of input, -1 on failure. Since -1 carries
// no reason, the reason is kept in m_source_failure for failure_value to report.
int c_xml_reader::io_read(void* context, char* buffer, int length) {
  auto* self = static_cast<c_xml_reader*>(context);
  // A refusal is final: later calls fail too and take no more bytes from the source.
  if (self->m_source_failure != elmx_ok) return -1;
  int n = self->read_source(buffer, length);
  if (n <= 0) return n;
  self->m_bytes += static_cast<size_t>(n);
  // A document of exactly k_max_document_bytes passes; one byte more fails. The count grows with
  // each block, so the size need not be known beforehand.
  if (self->m_bytes > k_max_document_bytes) {
    self->m_source_failure = elmx_limit_exceeded;
    return -1;
  }
  // A DTD is the only place entities can be declared: refuse the document as
  // soon as its declaration shows, before the parser is handed those bytes.
  std::string window = self->m_tail + std::string(buffer, static_cast<size_t>(n));
  // The match is on raw bytes, so the same characters inside a comment or a CDATA section refuse
  // the document too.
  if (window.find(k_doctype) != std::string::npos) {
    self->m_source_failure = elmx_document_refused;
    return -1;
  }
  // The array size counts the closing NUL, so this is 10 - 2 = 8, one less than the nine
  // characters searched for. A declaration split between two reads, "<!DOC" and then "TYPE", is
  // thus found in the joined window, while the tail alone is too short to match.
  const size_t keep = sizeof(k_doctype) - 2;
  self->m_tail = window.size() > keep ? window.substr(window.size() - keep) : window;
  return n;
}

void c_xml_reader::on_error(void* context, const void* error) {
  auto* self = static_cast<c_xml_reader*>(context);
  auto* e = static_cast<const xmlError*>(error);
  // Warnings are dropped and the first error is kept, since later ones are often consequences of
  // it.
  if (!e || e->level < XML_ERR_ERROR || !self->m_parser_message.empty()) return;
  self->m_parser_message = e->message ? e->message : "";
  while (!self->m_parser_message.empty() && self->m_parser_message.back() == '\n') self->m_parser_message.pop_back();
}

void c_xml_reader::add_namespace_mapping(const std::string& prefix, const std::string& uri) {
  m_added_ns.emplace_back(prefix, uri);
}

// Fills the debug record first, so the hook can read it, then returns the hook's answer. Callers
// must act on that answer and not on the error they passed: elmx_ok means carry on. Without a hook
// the error comes back unchanged.
elmx_error c_xml_reader::handle_error(elmx_error error, int code_line) {
  m_debug.error = error;
  m_debug.description = get_error_description(error);
  if (!m_parser_message.empty() && (error == elmx_not_well_formed)) m_debug.description += ": " + m_parser_message;
  // m_item_name overrides the current element's name for a single error, for cases where the item
  // at fault is an attribute or a child not loaded into m_node. Clearing it keeps the name from
  // sticking to the next error.
  m_debug.item_name = m_item_name.empty() ? m_node.qname : m_item_name;
  m_item_name.clear();
  m_debug.code_file = m_code_file;
  m_debug.code_line = code_line ? code_line : m_code_line;
  if (m_xr) {
    // This is the parser's own position, which can lie beyond the node being handled because the
    // parser reads ahead.
    m_debug.line = xmlTextReaderGetParserLineNumber(X(m_xr));
    m_debug.column = xmlTextReaderGetParserColumnNumber(X(m_xr));
  }
  if (m_hook) return m_hook(*this, error);
  return error;
}

// The two standard namespaces are tested before the map, so a map entry cannot give them another
// id. A URI found nowhere gets k_ns_id_other, which keeps a foreign element apart from one without
// a namespace. The map ends at an entry with a null ns_uri.
int c_xml_reader::ns_id_of(const std::string& uri) const {
  if (uri.empty()) return k_ns_id_none;
  if (uri == k_xsi_uri) return k_ns_id_xsi;
  if (uri == k_xml_uri) return k_ns_id_xml;
  for (const s_ns_map* m = m_ns_map; m && m->ns_uri; ++m)
    if (uri == m->ns_uri) return m->ns_id;
  return k_ns_id_other;
}

elmx_error c_xml_reader::failure_value() {
  // The source's reason comes first: libxml2 saw a plain read failure, so a size limit or a
  // refused DTD would otherwise be reported as bad XML, or as an unopened file if no reader could
  // be created.
  if (m_source_failure != elmx_ok) return m_source_failure;
  if (!m_xr) return elmx_file_not_open;
  return elmx_not_well_formed;
}

// The hook's answer goes to out, while the event is set to EXE_ERROR beforehand and does not
// depend on that answer.
int c_xml_reader::fail(elmx_error error, elmx_error* out) {
  m_event = EXE_ERROR;
  elmx_error e = handle_error(error);
  if (out) *out = e;
  return m_event;
}

// A prefix the text leaves unbound may be one given by add_namespace_mapping.
bool c_xml_reader::resolve(std::string* local, std::string* uri, const std::string& prefix, const std::string& name) {
  // Searching from the back lets the latest mapping win: after adding "p" for "urn:a" and then "p"
  // for "urn:b", the prefix gives "urn:b". The outputs stay untouched when nothing matches.
  for (auto it = m_added_ns.rbegin(); it != m_added_ns.rend(); ++it) {
    if (it->first == prefix) {
      *uri = it->second;
      *local = name;
      return true;
    }
  }
  return false;
}

// Loads the element under the cursor into m_node and opens a frame for its namespace declarations,
// which leave_element later drops. False means that a prefix is bound neither by the document nor
// by an added mapping.
bool c_xml_reader::load_start_tag() {
  xmlTextReaderPtr xr = X(m_xr);
  Node node;
  // Names must be read before the attribute loop, because these calls describe whatever the cursor
  // is on.
  node.qname = str(xmlTextReaderConstName(xr));
  node.local = str(xmlTextReaderConstLocalName(xr));
  node.uri = str(xmlTextReaderConstNamespaceUri(xr));
  Frame frame;
  bool ok = true;
  while (xmlTextReaderMoveToNextAttribute(xr) == 1) {
    Attribute a;
    a.qname = str(xmlTextReaderConstName(xr));
    a.local = str(xmlTextReaderConstLocalName(xr));
    a.uri = str(xmlTextReaderConstNamespaceUri(xr));
    a.value = str(xmlTextReaderConstValue(xr));
    if (xmlTextReaderIsNamespaceDecl(xr) == 1) {
      // "xmlns:" has six characters, so "xmlns:a" is stored as prefix "a" and a plain "xmlns" as
      // the empty prefix. Declarations go to the frame and not to the attribute list, so the
      // attribute callbacks do not meet them.
      frame.declarations.emplace_back(a.qname == "xmlns" ? std::string() : a.qname.substr(6), a.value);
      continue;
    }
    // An unprefixed attribute has no namespace by rule, so an empty URI is a problem only when the
    // name holds a colon.
    size_t colon = a.qname.find(':');
    if (a.uri.empty() && colon != std::string::npos)
      ok = ok && resolve(&a.local, &a.uri, a.qname.substr(0, colon), a.qname.substr(colon + 1));
    node.attributes.push_back(std::move(a));
  }
  // Needed before the empty-element test below, which answers 0 while the cursor is on an
  // attribute; the end of <a x="1"/> would then be missed.
  xmlTextReaderMoveToElement(xr);
  size_t colon = node.qname.find(':');
  if (node.uri.empty() && colon != std::string::npos)
    ok = ok && resolve(&node.local, &node.uri, node.qname.substr(0, colon), node.qname.substr(colon + 1));
  m_node = std::move(node);
  m_frames.push_back(std::move(frame));
  m_attribute = 0;
  // libxml2 reports <a/> as one node with no end tag. The flag records that an end is still owed,
  // so <a/> and <a></a> give callers the same events.
  m_pending_end = xmlTextReaderIsEmptyElement(xr) == 1;
  return ok;
}

void c_xml_reader::leave_element() {
  if (!m_frames.empty()) m_frames.pop_back();
}

// Advances to the next start tag, end tag or end of document. A start is reported as plain
// EXE_START_ELEMENT; the overload with a map turns it into a class's own event.
int c_xml_reader::get_element_event(elmx_error* error) {
  if (error) *error = elmx_ok;
  if (m_pending_end) {
    m_pending_end = false;
    leave_element();
    return m_event = EXE_END_ELEMENT;
  }
  if (!m_xr) return fail(failure_value(), error);
  c_error_scope quiet(this);
  for (;;) {
    // After skip_element the parser still stands on the skipped element's start, and
    // xmlTextReaderNext steps over its whole subtree. The flag is cleared at once, so it serves a
    // single step.
    int rc = m_skip_subtree ? xmlTextReaderNext(X(m_xr)) : xmlTextReaderRead(X(m_xr));
    m_skip_subtree = false;
    if (rc == 0) {
      if (!m_seen_root) return fail(elmx_no_root_element, error);
      return m_event = EXE_END_OF_DOCUMENT;
    }
    if (rc < 0) return fail(failure_value(), error);
    switch (xmlTextReaderNodeType(X(m_xr))) {
      case XML_READER_TYPE_ELEMENT:
        // Depth counts from 0 at the root, so a limit of 3 would admit three nested levels and
        // refuse the fourth. The test comes before load_start_tag, so a refused element opens no
        // frame.
        if (xmlTextReaderDepth(X(m_xr)) >= k_max_element_depth) return fail(elmx_limit_exceeded, error);
        m_seen_root = true;
        if (!load_start_tag()) return fail(elmx_not_well_formed, error);
        return m_event = EXE_START_ELEMENT;
      case XML_READER_TYPE_END_ELEMENT:
        m_node.qname = str(xmlTextReaderConstName(X(m_xr)));
        m_node.local = str(xmlTextReaderConstLocalName(X(m_xr)));
        // Without this the attributes of the last child started would still be selectable after
        // the parent's end tag.
        m_node.attributes.clear();
        leave_element();
        return m_event = EXE_END_ELEMENT;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
        // Indentation between elements is dropped. Other text is an error here, because an element
        // that may hold text is read with read_text; if the hook accepts the error, the text is
        // ignored.
        if (!isBlank(str(xmlTextReaderConstValue(X(m_xr))))) {
          elmx_error e = handle_error(elmx_unexpected_text);
          if (e != elmx_ok) {
            if (error) *error = e;
            return m_event = EXE_ERROR;
          }
        }
        continue;
      case XML_READER_TYPE_DOCUMENT_TYPE:
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
      case XML_READER_TYPE_NOTATION:
        // The parser's view of what io_read looks for in the bytes. Entity references show up as
        // nodes because substitution is off.
        return fail(elmx_document_refused, error);
      default:
        continue;  // whitespace, comments, processing instructions
    }
  }
}

int c_xml_reader::get_element_event(const s_event_map* map, elmx_error* error, std::string* name) {
  int event = get_element_event(error);
  if (event == EXE_START_ELEMENT) {
    event = tokenise(map, true);
    if (name) *name = m_node.qname;
  }
  return event;
}

// Replaces the general event with the one the map gives for the name, and stores it in m_event.
// For an element it acts only on a start event; any other event is returned as it is, so an end
// tag or error passes through.
int c_xml_reader::tokenise(const s_event_map* map, bool element) {
  const std::string* local;
  int id;
  if (element) {
    if (!is_start_event(m_event)) return m_event;
    local = &m_node.local;
    id = ns_id_of(m_node.uri);
  } else {
    if (m_attribute >= m_node.attributes.size()) return m_event = EXE_UNKNOWN_ATTRIBUTE;
    const Attribute& a = m_node.attributes[m_attribute];
    local = &a.local;
    id = ns_id_of(a.uri);
  }
  for (const s_event_map* m = map; m && m->name; ++m) {
    // The lengths are compared before the bytes, so memcmp stays inside both names and "item" does
    // not match "items".
    if (m->ns_id == id && m->length == local->size() && std::memcmp(m->name, local->data(), m->length) == 0)
      return m_event = m->event;
  }
  if (element) return m_event = EXE_UNKNOWN_ELEMENT;
  // Tested after the map, so a class that lists xsi:nil or xsi:type itself gets its own event.
  if (id == k_ns_id_xsi && *local == "nil") return m_event = EXE_XSI_NIL;
  if (id == k_ns_id_xsi && *local == "type") return m_event = EXE_XSI_TYPE;
  return m_event = EXE_UNKNOWN_ATTRIBUTE;
}

// This and the two getters below return an empty string when no attribute is selected. The
// reference points into m_node and lasts until the next start tag replaces it, so keep a copy if
// it is needed longer.
const std::string& c_xml_reader::get_attribute_name() const {
  static const std::string none;
  return m_attribute < m_node.attributes.size() ? m_node.attributes[m_attribute].qname : none;
}
const std::string& c_xml_reader::get_attribute_local_name() const {
  static const std::string none;
  return m_attribute < m_node.attributes.size() ? m_node.attributes[m_attribute].local : none;
}
const std::string& c_xml_reader::get_attribute_namespace() const {
  static const std::string none;
  return m_attribute < m_node.attributes.size() ? m_node.attributes[m_attribute].uri : none;
}

// False means that no attribute is selected; an attribute that is present but empty gives true and
// an empty text.
bool c_xml_reader::get_attribute_value(std::string* text, int whitespace) const {
  if (m_attribute >= m_node.attributes.size()) return false;
  *text = normalise_whitespace(m_node.attributes[m_attribute].value, whitespace);
  return true;
}

// The character data of the current element up to its end tag.
elmx_error c_xml_reader::read_text(std::string* text) {
  text->clear();
  // An empty element has no text, and its owed end is consumed here without touching the parser.
  if (m_pending_end) {
    m_pending_end = false;
    leave_element();
    m_event = EXE_END_ELEMENT;
    return elmx_ok;
  }
  if (!m_xr) return handle_error(failure_value());
  c_error_scope quiet(this);
  for (;;) {
    int rc = m_skip_subtree ? xmlTextReaderNext(X(m_xr)) : xmlTextReaderRead(X(m_xr));
    m_skip_subtree = false;
    if (rc <= 0) {
      m_event = EXE_ERROR;
      // The input ended before the element's end tag.
      return handle_error(rc == 0 ? elmx_not_well_formed : failure_value());
    }
    switch (xmlTextReaderNodeType(X(m_xr))) {
      // Pieces are joined, so "a", a comment and "b" give "ab". Whitespace nodes are kept because
      // only the value's own rule, applied in take_value, decides whether spaces count.
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        *text += str(xmlTextReaderConstValue(X(m_xr)));
        continue;
      case XML_READER_TYPE_ELEMENT: {
        // m_node still describes the parent, so the child's name is passed on for the error
        // record.
        m_item_name = str(xmlTextReaderConstName(X(m_xr)));
        elmx_error e = handle_error(elmx_unexpected_element);
        if (e != elmx_ok) {
          m_event = EXE_ERROR;
          return e;
        }
        m_skip_subtree = true;  // passed over when the handler lets reading go on
        continue;
      }
      case XML_READER_TYPE_END_ELEMENT:
        leave_element();
        m_event = EXE_END_ELEMENT;
        return elmx_ok;
      case XML_READER_TYPE_DOCUMENT_TYPE:
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
      case XML_READER_TYPE_NOTATION:
        m_event = EXE_ERROR;
        return handle_error(elmx_document_refused);
      default:
        continue;
    }
  }
}

// The order matters: the whitespace rule runs first, the default fills an empty result, and the
// check then sees the final text, defaults included. The bridge converts the text only after the
// check has passed.
elmx_error c_xml_reader::take_value(c_untyped_unmarshal_bridge& bridge, const std::string& raw) {
  const c_untyped_validation_spec& spec = bridge.untyped_spec();
  std::string text = normalise_whitespace(raw, spec.whitespace);
  // Emptiness is judged after normalisation, so under k_ws_collapse an element holding just spaces
  // takes the default as well.
  if (text.empty() && spec.default_text) text = spec.default_text;
  if (spec.text_check) {
    elmx_error e = spec.text_check(*this, text);
    if (e != elmx_ok) return e;
  }
  return bridge.take_text(*this, text);
}

elmx_error c_xml_reader::unmarshal_element_value_impl(c_untyped_unmarshal_bridge& bridge) {
  std::string name = m_node.qname;
  std::string raw;
  elmx_error e = read_text(&raw);
  if (e != elmx_ok) return e;
  // Set after read_text, which uses m_item_name for unexpected children. From here an error in the
  // value names this element, and the clearing below lets later errors fall back to the current
  // node.
  m_item_name = name;
  e = take_value(bridge, raw);
  m_item_name.clear();
  return e;
}

elmx_error c_xml_reader::unmarshal_child_element_impl(c_untyped_unmarshal_bridge& bridge, const s_event_map* map) {
  elmx_error e = unmarshal_element_value_impl(bridge);
  if (e != elmx_ok) return e;
  // Moves on to the following sibling's mapped event, or the parent's end tag, so a class body can
  // test the current event straight away.
  get_element_event(map, &e, nullptr);
  return e;
}

elmx_error c_xml_reader::unmarshal_attribute_value_impl(c_untyped_unmarshal_bridge& bridge) {
  std::string raw;
  // Taken unnormalised, because take_value applies the whitespace mode of the value's own rule.
  if (!get_attribute_value(&raw, k_ws_preserve)) return handle_error(elmx_bad_attribute_value);
  m_item_name = get_attribute_name();
  elmx_error e = take_value(bridge, raw);
  m_item_name.clear();
  return e;
}

namespace {

// A namespace name as an attribute value: libxml2 writes namespace
// declarations as they were decoded, so "&lt;" would come back as a bare "<".
// An "&" stays: without entity replacement the parser keeps it as "&#38;".
xmlChar* escapedNamespaceName(const xmlChar* href) {
  std::string out;
  for (const xmlChar* p = href; p && *p; ++p) {
    switch (*p) {
      // Tab, CR and LF become character references below because attribute normalisation would
      // turn the bare characters into spaces when the text is parsed again.
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += static_cast<char>(*p);
    }
  }
  // The copy comes from libxml2's allocator, since the tree later releases it with xmlFree. It is
  // null when memory runs out.
  return xmlStrdup(reinterpret_cast<const xmlChar*>(out.c_str()));
}

// Escapes the namespace names declared in an element of a copied subtree and
// in every element below it, in place.
bool escapeNamespaceDeclarations(xmlNodePtr element) {
  for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
    if (!ns->href || !std::strpbrk(reinterpret_cast<const char*>(ns->href), "<>\"\t\n\r")) continue;
    // The new name is made before the old one is freed, so a failure leaves the tree whole and the
    // caller can still free it.
    xmlChar* escaped = escapedNamespaceName(ns->href);
    if (!escaped) return false;
    xmlFree(const_cast<xmlChar*>(ns->href));
    ns->href = escaped;
  }
  for (xmlNodePtr child = element->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE && !escapeNamespaceDeclarations(child)) return false;
  return true;
}

}  // namespace

// The current element whole, as xmlTextReaderReadOuterXml writes it (a copy
// that declares every namespace it uses), with its namespace names escaped.
bool c_xml_reader::outer_xml(std::string* text) {
  // Expanding reads ahead until the subtree is complete. The nodes belong to the reader, so the
  // escaping below is done on a copy, which this method must free.
  xmlNodePtr node = xmlTextReaderExpand(X(m_xr));
  if (!node || node->type != XML_ELEMENT_NODE) return false;
  xmlNodePtr copy = xmlDocCopyNode(node, node->doc, 1);
  if (!copy) return false;
  bool ok = false;
  // A failed escape leaves the buffer null, so every outcome after the copy passes through the
  // same clean-up.
  xmlBufferPtr buffer = escapeNamespaceDeclarations(copy) ? xmlBufferCreate() : nullptr;
  if (buffer && xmlNodeDump(buffer, node->doc, copy, 0, 0) != -1) {
    text->assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
    ok = true;
  }
  if (buffer) xmlBufferFree(buffer);
  xmlFreeNode(copy);
  return ok;
}

bool c_xml_reader::get_any_element(std::string* name, std::string* text, int, bool) {
  // Needs a start event: after an end tag, the end of the document or an error there is no element
  // to take.
  if (!m_xr || m_event == EXE_END_ELEMENT || m_event == EXE_END_OF_DOCUMENT || m_event == EXE_ERROR) return false;
  // Expanding copies the subtree with every namespace it uses declared in it,
  // so the text stands on its own.
  c_error_scope quiet(this);
  std::string outer;
  if (!outer_xml(&outer)) return false;
  if (name) *name = m_node.qname;
  if (text) *text = std::move(outer);
  // Expanding does not move the reader, so without this the next read would enter the element just
  // captured.
  skip_element();
  return true;
}

// Walks the frames from the root inwards, so an inner declaration replaces an outer one: "a" bound
// to "urn:1" and then to "urn:2" gives the single pair a, urn:2. Call it before get_any_element or
// skip_element if the current element's own declarations are wanted, because both drop its frame.
c_any_info::namespace_context c_xml_reader::extract_namespace_context() const {
  c_any_info::namespace_context context;
  for (const Frame& f : m_frames) {
    for (const auto& d : f.declarations) {
      bool replaced = false;
      for (auto& c : context)
        if (c.first == d.first) c.second = d.second, replaced = true;
      if (!replaced) context.push_back(d);
    }
  }
  return context;
}

// Moves no input itself: it marks the subtree for the next read and reports the element as ended.
// A second call in a row does nothing, since the event is then EXE_END_ELEMENT.
elmx_error c_xml_reader::skip_element() {
  if (m_event == EXE_END_ELEMENT || m_event == EXE_END_OF_DOCUMENT || m_event == EXE_ERROR) return elmx_ok;
  if (m_pending_end) {
    // The owed end counts as delivered; left set, it would be reported again and a second frame
    // dropped.
    m_pending_end = false;
  } else {
    m_skip_subtree = true;
  }
  leave_element();
  m_event = EXE_END_ELEMENT;
  return elmx_ok;
}

// For use after the root has been read: trailing comments and blanks pass, while a further element
// is an error that the hook may turn into a skip.
elmx_error c_xml_reader::read_to_end() {
  for (;;) {
    elmx_error e = elmx_ok;
    int event = get_element_event(&e);
    if (e != elmx_ok) return e;
    if (event == EXE_END_OF_DOCUMENT) return elmx_ok;
    if (event == EXE_START_ELEMENT) {
      elmx_error answer = handle_error(elmx_not_well_formed);
      if (answer != elmx_ok) return answer;
      skip_element();
    }
  }
}

// ---- the readers ----

c_xml_reader_file::c_xml_reader_file(const char* path) { open_file(path ? path : ""); }

c_xml_reader_file::c_xml_reader_file(const wchar_t* path) {
  open_file(path ? hvda::platform::nativePath(path) : std::string());
}

void c_xml_reader_file::open_file(const std::string& path) {
  // The "e" asks for close-on-exec, so child processes do not inherit the file. If opening fails,
  // open is not called and the first read reports elmx_file_not_open.
  m_file = std::fopen(path.c_str(), "rbe");
  if (m_file) open(path.c_str());
}

c_xml_reader_file::~c_xml_reader_file() {
  if (m_file) std::fclose(m_file);
}

int c_xml_reader_file::read_source(char* buffer, int length) {
  size_t n = std::fread(buffer, 1, static_cast<size_t>(length), m_file);
  // Bytes read before an error are delivered first; the failure shows on the next call, when
  // nothing more arrives.
  if (n == 0 && std::ferror(m_file)) return -1;
  return static_cast<int>(n);
}

// The bytes are not copied, so the caller's buffer, or the string given to the constructor below,
// must outlive the reader. A null pointer counts as length 0, whatever length is passed.
c_xml_reader_memory::c_xml_reader_memory(const char* data, size_t length) : m_data(data), m_length(data ? length : 0) {
  open("memory");
}

c_xml_reader_memory::c_xml_reader_memory(const std::string& text) : c_xml_reader_memory(text.data(), text.size()) {}

int c_xml_reader_memory::read_source(char* buffer, int length) {
  // m_offset never passes m_length, so the subtraction cannot wrap; at the end it gives 0, which
  // means end of input.
  size_t n = std::min(static_cast<size_t>(length), m_length - m_offset);
  std::memcpy(buffer, m_data + m_offset, n);
  m_offset += n;
  return static_cast<int>(n);
}

c_xml_reader_stream::c_xml_reader_stream(std::istream& stream) : m_stream(stream) { open("stream"); }

int c_xml_reader_stream::read_source(char* buffer, int length) {
  // A short read sets the eof and fail bits, so the following call ends up here and reports the
  // end of input. Only the bad bit counts as a read failure.
  if (!m_stream.good()) return m_stream.bad() ? -1 : 0;
  m_stream.read(buffer, length);
  if (m_stream.bad()) return -1;
  return static_cast<int>(m_stream.gcount());
}

// ---- the content-model driver ----

elmx_error c_unmarshal_helper::read_attributes() {
  for (size_t i = 0; i < m_reader.get_attribute_count(); ++i) {
    m_reader.select_attribute(i);
    elmx_error e = elmx_ok;
    // Attributes a class does not know (xsi:type, a foreign namespace, a
    // newer server's addition) are let pass.
    if (m_attributes && m_attributes(m_reader, &e) && e != elmx_ok) return e;
  }
  // Runs once after the loop, even for an element without attributes, so it can judge the set as a
  // whole.
  if (m_check) return m_check(m_reader);
  return elmx_ok;
}

// After the body: the reader must stand at the element's end tag; other
// children are unexpected.
elmx_error c_unmarshal_helper::finish_content(int code_line) {
  for (;;) {
    int event = m_reader.get_current_event();
    if (event == EXE_END_ELEMENT) return elmx_ok;
    if (event == EXE_ERROR || event == EXE_END_OF_DOCUMENT) return m_reader.handle_error(elmx_not_well_formed, code_line);
    elmx_error e = m_reader.handle_error(elmx_unexpected_element, code_line);
    if (e != elmx_ok) return e;
    // When the hook accepts an unexpected child, the child is passed over whole and the next event
    // is tested in the same way, until the end tag comes.
    m_reader.skip_element();
    m_reader.get_element_event(&e);
    if (e != elmx_ok) return e;
  }
}

elmx_error c_unmarshal_helper::unmarshal_complex_content(const char* code_file, int code_line) {
  if (code_file) m_reader.set_code_file(code_file);
  // Attributes come first because reading the first child replaces m_node, and with it the
  // attribute list.
  elmx_error e = read_attributes();
  if (e != elmx_ok) return e;
  // Tested after the attributes, whose callback may have set the flag. A nil element has its
  // content skipped, and neither the body nor finish_content runs.
  if (m_nil && *m_nil) return m_reader.skip_element();
  // No map is applied here, so the body finds its first child as plain EXE_START_ELEMENT and has
  // to tokenise it itself.
  m_reader.get_element_event(&e);
  if (e != elmx_ok) return e;
  if (m_body && !m_body(m_reader, &e)) return e;
  return finish_content(code_line);
}

elmx_error c_unmarshal_helper::unmarshal_simple_content(const char* code_file, int) {
  if (code_file) m_reader.set_code_file(code_file);
  elmx_error e = read_attributes();
  if (e != elmx_ok) return e;
  if (m_nil && *m_nil) return m_reader.skip_element();
  // Unlike complex content, the reader is not advanced before the body: get_element_event would
  // treat the element's text as unexpected, whereas the body can still read it with read_text.
  if (m_body && !m_body(m_reader, &e)) return e;
  return elmx_ok;
}

elmx_error c_unmarshal_helper::unmarshal_empty_content(const char* code_file, int code_line) {
  if (code_file) m_reader.set_code_file(code_file);
  elmx_error e = read_attributes();
  if (e != elmx_ok) return e;
  // Stray text is caught by this call and child elements by finish_content, so just blanks,
  // comments and processing instructions pass without an error.
  m_reader.get_element_event(&e);
  if (e != elmx_ok) return e;
  return finish_content(code_line);
}

}  // namespace lmx
