#include "bindings/lmx/xml_writer.h"

#include <sstream>

namespace lmx {

const s_writer_options& c_xml_writer::get_convenience_options() {
  static const s_writer_options options{true, "  ", "\n"};
  return options;
}

c_xml_writer::c_xml_writer(std::ostream& os, const s_writer_options& options, const char* indent, const char* line_end,
                           const char*, const char*)
    : m_os(os),
      m_options(options),
      m_indent(indent ? indent : (options.indent ? options.indent : "")),
      m_line_end(line_end ? line_end : (options.line_end ? options.line_end : "")) {}

void c_xml_writer::close_start_tag() {
  if (m_start_open) {
    m_os << '>';
    m_start_open = false;
  }
}

void c_xml_writer::new_line(size_t depth) {
  if (!m_at_line_start) m_os << m_line_end;
  for (size_t i = 0; i < depth; ++i) m_os << m_indent;
  m_at_line_start = false;
}

void c_xml_writer::start_element(const char* qname) {
  if (!m_any_output) {
    if (m_options.xml_declaration) {
      m_os << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
      new_line(0);
    }
    m_any_output = true;
  } else {
    close_start_tag();
    if (!m_open.empty()) m_open.back().has_children = true;
    new_line(m_open.size());
  }
  m_os << '<' << qname;
  m_open.push_back(Open{qname});
  m_start_open = true;
}

void c_xml_writer::end_element() {
  if (m_open.empty()) return;
  Open top = m_open.back();
  m_open.pop_back();
  if (m_start_open) {
    m_os << "/>";
    m_start_open = false;
    return;
  }
  if (top.has_children && !top.has_text) new_line(m_open.size());
  m_os << "</" << top.qname << '>';
  m_at_line_start = false;
  if (m_open.empty()) m_os << m_line_end;
}

void c_xml_writer::prepare_for_simple_body_data() { close_start_tag(); }

void c_xml_writer::conditionally_select_ns_map(const s_ns_map* map) {
  if (!m_ns_map) m_ns_map = map;
}

void c_xml_writer::conditionally_write_ns_attrs(bool) {
  if (m_ns_written || !m_ns_map || !m_start_open) return;
  for (const s_ns_map* m = m_ns_map; m->ns_uri; ++m) {
    m_os << (m->prefix && *m->prefix ? " xmlns:" : " xmlns") << (m->prefix ? m->prefix : "") << "=\"";
    output_convert_to_xml(m_os, std::string(m->ns_uri), true);
    m_os << '"';
  }
  m_ns_written = true;
}

elmx_error c_xml_writer::marshal_attribute_impl(const char* name, const c_untyped_marshal_bridge& bridge) {
  if (!bridge.is_present()) return elmx_ok;
  m_os << ' ' << name << "=\"";
  if (!bridge.write_text(m_os, true)) {
    elmx_error e = handle_error(elmx_unwritable_text, name, nullptr, 0);
    if (e != elmx_ok && m_error == elmx_ok) m_error = e;
    m_os << '"';
    return e;
  }
  m_os << '"';
  return elmx_ok;
}

elmx_error c_xml_writer::marshal_element_impl(const char* qname, const c_untyped_marshal_bridge& bridge,
                                              const s_ns_map* map) {
  if (!bridge.is_present()) return elmx_ok;
  c_xml_writer_local scope(*this);
  start_element(qname);
  if (map) {
    conditionally_select_ns_map(map);
    conditionally_write_ns_attrs(true);
  }
  elmx_error e = marshal_element_body_impl(qname, bridge);
  if (e != elmx_ok) return e;
  end_element();
  return get_error();
}

elmx_error c_xml_writer::marshal_element_body_impl(const char* qname, const c_untyped_marshal_bridge& bridge) {
  // The value goes to a buffer first so a value that cannot be written leaves
  // no half text behind.
  std::ostringstream text;
  if (!bridge.write_text(text, false)) {
    elmx_error e = handle_error(elmx_unwritable_text, qname, nullptr, 0);
    if (e != elmx_ok) {
      if (m_error == elmx_ok) m_error = e;
      return e;
    }
    return elmx_ok;
  }
  std::string body = text.str();
  if (!body.empty()) {
    close_start_tag();
    m_os << body;
    if (!m_open.empty()) m_open.back().has_text = true;
  }
  return get_error();
}

void c_xml_writer::write_xsi_nil() {
  if (!m_start_open) return;
  if (!m_xsi_declared) {
    m_os << " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    m_xsi_declared = true;
  }
  m_os << " xsi:nil=\"true\"";
}

void c_xml_writer::write_any(const std::string& xml) {
  prepare_for_simple_body_data();
  if (!m_open.empty()) m_open.back().has_children = true;
  new_line(m_open.size());
  m_os << xml << m_line_end;
  m_at_line_start = true;
}

elmx_error c_xml_writer::handle_error(elmx_error error, const char* item, const char* code_file, int code_line) {
  m_debug.error = error;
  m_debug.description = get_error_description(error);
  m_debug.item_name = item ? item : "";
  m_debug.code_file = code_file ? code_file : "";
  m_debug.code_line = code_line;
  if (m_hook) return m_hook(*this, error);
  return error;
}

elmx_error c_xml_writer::get_error() const {
  if (m_error != elmx_ok) return m_error;
  if (!m_os) return elmx_write_failed;
  return elmx_ok;
}

}  // namespace lmx
