// The writer under the generated classes: writes UTF-8 XML onto a stream,
// one element at a time, escaping every value it is handed.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bindings/lmx/error.h"
#include "bindings/lmx/validation.h"

namespace lmx {

struct s_writer_options {
  bool xml_declaration;  // <?xml version="1.0" encoding="UTF-8"?> first
  const char* indent;    // per level before a start tag
  const char* line_end;  // between tags
};

class c_xml_writer {
 public:
  // The four texts replace the options' indent and line end for elements and
  // for attributes; null keeps the options' own (attributes stay on one line).
  c_xml_writer(std::ostream& os, const s_writer_options& options = get_convenience_options(),
               const char* indent = nullptr, const char* line_end = nullptr, const char* attribute_indent = nullptr,
               const char* attribute_line_end = nullptr);
  c_xml_writer(const c_xml_writer&) = delete;
  c_xml_writer& operator=(const c_xml_writer&) = delete;

  // An XML declaration, two-space indentation and "\n" line ends.
  static const s_writer_options& get_convenience_options();

  void start_element(const char* qname);
  void end_element();
  // Closes an open start tag, so text can follow.
  void prepare_for_simple_body_data();

  // Namespaces: the first element that asks declares the selected map's
  // prefixes; elements below it do not repeat them.
  void conditionally_select_ns_map(const s_ns_map* map);
  bool is_ns_map_selected() const { return m_ns_map != nullptr; }
  void conditionally_write_ns_attrs(bool);

  // One attribute of the open start tag, when the bridge says it is present.
  elmx_error marshal_attribute_impl(const char* name, const c_untyped_marshal_bridge& bridge);
  // A whole element with its text (`map`, when given, is selected and declared).
  elmx_error marshal_element_impl(const char* qname, const c_untyped_marshal_bridge& bridge, const s_ns_map* map);
  // The text of the open element.
  elmx_error marshal_element_body_impl(const char* qname, const c_untyped_marshal_bridge& bridge);
  // xsi:nil="true" on the open start tag; the xsi prefix is declared there
  // unless an enclosing element already declares it.
  void write_xsi_nil();
  // XML text as given (an xs:any entry) in element content, on a line of its own.
  void write_any(const std::string& xml);

  // Every raised value passes here; the answer (by default the value) is what
  // the caller returns.
  using error_hook = std::function<elmx_error(c_xml_writer&, elmx_error)>;
  void set_error_hook(error_hook hook) { m_hook = std::move(hook); }
  elmx_error handle_error(elmx_error error, const char* item, const char* code_file, int code_line);
  const s_debug_error& get_debug_error() const { return m_debug; }
  // The first failure of a value written so far, or of the stream.
  elmx_error get_error() const;
  std::ostream& get_stream() { return m_os; }

 private:
  struct Open {
    std::string qname;
    bool has_children = false;
    bool has_text = false;
  };
  void close_start_tag();
  void new_line(size_t depth);

  std::ostream& m_os;
  s_writer_options m_options;
  const char* m_indent;
  const char* m_line_end;
  std::vector<Open> m_open;
  bool m_start_open = false;
  bool m_any_output = false;
  bool m_at_line_start = false;
  const s_ns_map* m_ns_map = nullptr;
  bool m_ns_written = false;
  bool m_xsi_declared = false;
  elmx_error m_error = elmx_ok;
  error_hook m_hook;
  s_debug_error m_debug;

  friend class c_xml_writer_local;
};

// Scopes one element: the namespace state is put back when it is done, so a
// declaration holds only inside the element that carries it.
class c_xml_writer_local : c_restore_scope<const s_ns_map*, bool, bool> {
 public:
  explicit c_xml_writer_local(c_xml_writer& writer)
      : c_restore_scope(writer.m_ns_map, writer.m_ns_written, writer.m_xsi_declared) {}
};

}  // namespace lmx
