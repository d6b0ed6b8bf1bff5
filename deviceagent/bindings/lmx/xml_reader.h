// The reader under the generated classes: a pull reader over libxml2's
// namespace-aware text reader that hands the classes one element event at a
// time. Input is outside data, so the reader is strict: UTF-8 only (an
// encoding declaration is ignored), no network, no DTD at all (a document that
// declares one is refused before the parser sees the declaration, so no entity
// is ever defined, loaded or expanded), and bounded in size and depth.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/lmx/error.h"
#include "bindings/lmx/validation.h"
#include "bindings/lmx/values.h"

namespace lmx {

// Bounds of what a reader accepts.
constexpr size_t k_max_document_bytes = 32u * 1024 * 1024;
constexpr int k_max_element_depth = 128;

class c_xml_reader {
 public:
  virtual ~c_xml_reader();
  c_xml_reader(const c_xml_reader&) = delete;
  c_xml_reader& operator=(const c_xml_reader&) = delete;

  // Setup by the generated code.
  void set_ns_map(const s_ns_map* map) { m_ns_map = map; }
  const s_ns_map* get_ns_map() const { return m_ns_map; }
  void set_code_file(const char* file) { m_code_file = file ? file : ""; }
  const char* get_code_file() const { return m_code_file; }
  void set_code_line(int line) { m_code_line = line; }
  // A prefix for text whose declarations stand outside it (a captured xs:any
  // element read on its own).
  void add_namespace_mapping(const std::string& prefix, const std::string& uri);

  // Every raised value passes here: it is recorded in the debug record and
  // the answer (by default the value itself) says whether to stop.
  using error_hook = std::function<elmx_error(c_xml_reader&, elmx_error)>;
  void set_error_hook(error_hook hook) { m_hook = std::move(hook); }
  elmx_error handle_error(elmx_error error, int code_line = 0);
  const s_debug_error& get_debug_error() const { return m_debug; }
  void set_item_name(const std::string& name) { m_item_name = name; }

  // Moves to the next start or end tag (7 for a start tag, 2 for an end tag,
  // 3 at the end of the document, 5 after an error, which is in *error).
  int get_element_event(elmx_error* error);
  // The same, then tokenises a start tag with `map`; *name gets its qualified name.
  int get_element_event(const s_event_map* map, elmx_error* error, std::string* name);
  // Sets the current event from `map`: the current start tag (element) or the
  // selected attribute (not element). Unmatched: 1 for an element, 4 (or 9 for
  // xsi:nil) for an attribute. Only a start tag is tokenised as an element.
  int tokenise(const s_event_map* map, bool element);
  int get_current_event() const { return m_event; }
  void set_current_event(int event) { m_event = event; }

  // The current element.
  const std::string& get_local_name() const { return m_node.local; }
  const std::string& get_namespace() const { return m_node.uri; }
  const std::string& get_full_name() const { return m_node.qname; }
  int get_element_ns_id() const { return ns_id_of(m_node.uri); }
  int get_ns_id(const std::string& uri) const { return ns_id_of(uri); }

  // Attributes of the current start tag (namespace declarations excluded).
  size_t get_attribute_count() const { return m_node.attributes.size(); }
  void select_attribute(size_t index) { m_attribute = index; }
  const std::string& get_attribute_name() const;        // qualified, as written
  const std::string& get_attribute_local_name() const;
  const std::string& get_attribute_namespace() const;
  bool get_attribute_value(std::string* text, int whitespace) const;

  // Reading values: the text of the current element (child elements are
  // refused), normalised, checked and stored through the bridge.
  // The child form then moves on to the next tag and tokenises it with `map`.
  elmx_error unmarshal_child_element_impl(c_untyped_unmarshal_bridge& bridge, const s_event_map* map);
  // The value form stays at the element's end tag.
  elmx_error unmarshal_element_value_impl(c_untyped_unmarshal_bridge& bridge);
  elmx_error unmarshal_attribute_value_impl(c_untyped_unmarshal_bridge& bridge);

  // Captures the current element whole as XML text (its namespaces declared
  // in it) and leaves the reader at its end; false when it cannot.
  bool get_any_element(std::string* name, std::string* text, int whitespace, bool);
  // The prefixes in force at the current element, outermost first.
  c_any_info::namespace_context extract_namespace_context() const;
  // Passes over the rest of the current element, to its end tag.
  elmx_error skip_element();
  // After the root element: reads the rest of the document, which may hold
  // no further element (0, or why it fails).
  elmx_error read_to_end();

 protected:
  c_xml_reader();
  // Opens the parser; the subclass's source is read through read_source.
  void open(const char* name);
  // Up to `length` bytes of input; 0 at the end, -1 on a failure.
  virtual int read_source(char* buffer, int length) = 0;

 private:
  struct Attribute {
    std::string qname, local, uri, value;
  };
  struct Node {
    std::string local, qname, uri;
    std::vector<Attribute> attributes;
  };
  struct Frame {
    std::vector<std::pair<std::string, std::string>> declarations;
  };

  class c_error_scope;

  static int io_read(void* context, char* buffer, int length);
  static int io_close(void*) { return 0; }
  static void on_error(void* context, const void* error);
  int ns_id_of(const std::string& uri) const;
  bool resolve(std::string* qname_local, std::string* uri, const std::string& prefix, const std::string& name);
  elmx_error failure_value();
  int fail(elmx_error error, elmx_error* out);
  bool load_start_tag();
  bool outer_xml(std::string* text);
  elmx_error read_text(std::string* text);
  elmx_error take_value(c_untyped_unmarshal_bridge& bridge, const std::string& raw);
  void leave_element();

  void* m_xr = nullptr;  // xmlTextReaderPtr
  const s_ns_map* m_ns_map = nullptr;
  std::vector<std::pair<std::string, std::string>> m_added_ns;
  const char* m_code_file = "";
  int m_code_line = 0;
  error_hook m_hook;
  s_debug_error m_debug;
  std::string m_item_name;
  std::string m_parser_message;

  int m_event = 0;
  Node m_node;
  size_t m_attribute = 0;
  std::vector<Frame> m_frames;
  bool m_pending_end = false;  // the current start tag was an empty element
  bool m_skip_subtree = false; // the next move passes over the current element
  bool m_seen_root = false;

  // Input accounting and the DTD guard.
  size_t m_bytes = 0;
  std::string m_tail;
  elmx_error m_source_failure = elmx_ok;

  friend class c_xml_reader_local;
};

// Reads a file (narrow UTF-8 path, or a wide agent path).
class c_xml_reader_file : public c_xml_reader {
 public:
  explicit c_xml_reader_file(const char* path);
  explicit c_xml_reader_file(const wchar_t* path);
  ~c_xml_reader_file() override;
  bool is_open() const { return m_file != nullptr; }

 protected:
  int read_source(char* buffer, int length) override;

 private:
  void open_file(const std::string& path);
  std::FILE* m_file = nullptr;
};

// Reads text in memory (not copied: it must outlive the reader).
class c_xml_reader_memory : public c_xml_reader {
 public:
  c_xml_reader_memory(const char* data, size_t length);
  explicit c_xml_reader_memory(const std::string& text);

 protected:
  int read_source(char* buffer, int length) override;

 private:
  const char* m_data;
  size_t m_length;
  size_t m_offset = 0;
};

// Reads a stream to its end.
class c_xml_reader_stream : public c_xml_reader {
 public:
  explicit c_xml_reader_stream(std::istream& stream);

 protected:
  int read_source(char* buffer, int length) override;

 private:
  std::istream& m_stream;
};

// Scopes one document read: the namespace map and source-file name given to
// the reader are put back when the scope ends.
class c_xml_reader_local : c_restore_scope<const s_ns_map*, const char*> {
 public:
  explicit c_xml_reader_local(c_xml_reader& reader) : c_restore_scope(reader.m_ns_map, reader.m_code_file) {}
};

// Runs the content model of one class over its steps: attributes, the check of
// required attributes, the body, and (for a nillable wrapper) the nil flag.
class c_unmarshal_helper {
 public:
  using attribute_step = std::function<bool(c_xml_reader&, elmx_error*)>;
  using check_step = std::function<elmx_error(c_xml_reader&)>;
  using body_step = std::function<bool(c_xml_reader&, elmx_error*)>;

  explicit c_unmarshal_helper(c_xml_reader& reader) : m_reader(reader) {}
  void set_steps(attribute_step attributes, check_step check, body_step body, const bool* nil_flag = nullptr) {
    m_attributes = std::move(attributes);
    m_check = std::move(check);
    m_body = std::move(body);
    m_nil = nil_flag;
  }
  void set_body_can_be_empty() { m_body_can_be_empty = true; }

  // Element content: the body reads the children; anything left over is an
  // unexpected element (17).
  elmx_error unmarshal_complex_content(const char* code_file, int code_line);
  // Text content of a wrapper: the body reads the element's value.
  elmx_error unmarshal_simple_content(const char* code_file, int code_line);
  // Attributes only: any child element is unexpected (17).
  elmx_error unmarshal_empty_content(const char* code_file, int code_line);

 private:
  elmx_error read_attributes();
  elmx_error finish_content(int code_line);

  c_xml_reader& m_reader;
  attribute_step m_attributes;
  check_step m_check;
  body_step m_body;
  const bool* m_nil = nullptr;
  bool m_body_can_be_empty = false;
};

}  // namespace lmx
