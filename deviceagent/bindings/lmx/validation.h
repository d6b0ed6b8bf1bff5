// Namespace maps, event maps, validation rules and the bridges that
// carry one member value between a class and the reader or writer.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "bindings/lmx/error.h"
#include "bindings/lmx/values.h"

namespace lmx {

class c_xml_reader;
class c_xml_writer;

// Namespace ids: a schema's own namespaces are numbered from 1000 in its map.
enum {
  k_ns_id_other = 0,  // a namespace no map names
  k_ns_id_none = 1,   // no namespace (unqualified names)
  k_ns_id_xml = 2,
  k_ns_id_xsi = 3,
  k_ns_id_schema = 1000,
};

// One namespace of a schema; a table ends with an entry of zeros.
struct s_ns_map {
  int ns_id;
  const char* prefix;
  const char* ns_uri;
};

// Reader events. Start tags are 1 (an element no map names), 7 (not yet
// tokenised) and the events of the generated maps, which begin above 12.
enum {
  EXE_UNKNOWN_ELEMENT = 1,
  EXE_END_ELEMENT = 2,
  EXE_END_OF_DOCUMENT = 3,
  EXE_UNKNOWN_ATTRIBUTE = 4,
  EXE_ERROR = 5,
  EXE_START_ELEMENT = 7,
  EXE_XSI_NIL = 9,
  EXE_XSI_TYPE = 10,
  EXE_FIRST_GENERATED = 13,
};
inline bool is_start_event(int event) { return event == EXE_UNKNOWN_ELEMENT || event == EXE_START_ELEMENT || event > 12; }

// One element or attribute name of a content model; a table ends with an
// entry whose name is null.
struct s_event_map {
  int ns_id;
  const char* name;
  size_t length;
  int event;
};

// What every set of validation rules has: the whitespace mode, the default text and the check of
// the normalised text (0 to go on, else the answer of handle_error).
struct c_untyped_validation_spec {
  using text_check_fn = std::function<elmx_error(c_xml_reader&, const std::string&)>;
  c_untyped_validation_spec(int ws, const char* default_text_, text_check_fn check)
      : whitespace(ws), default_text(default_text_), text_check(std::move(check)) {}
  int whitespace;
  const char* default_text;  // null: none
  text_check_fn text_check;  // empty: none
};

// The validation rules of one member type; the conversions are the from_text/to_text of V.
template <class V>
struct c_validation_spec : c_untyped_validation_spec {
  using value_check_fn = std::function<elmx_error(c_xml_reader&, const V&)>;
  c_validation_spec(int ws, const char* default_text_, text_check_fn check, value_check_fn value = {})
      : c_untyped_validation_spec(ws, default_text_, std::move(check)), value_check(std::move(value)) {}
  value_check_fn value_check;  // empty: none
};

// Text checks: integers between optional bounds (35, 37, 36 in that order),
// a pattern (22), a dateTime (35), base64 (35).
c_untyped_validation_spec::text_check_fn integer_text_check(const char* min_text, const char* max_text);
c_untyped_validation_spec::text_check_fn pattern_text_check(const c_pattern* pattern);
c_untyped_validation_spec::text_check_fn datetime_text_check();
c_untyped_validation_spec::text_check_fn base64_text_check();
// Value checks of wide texts: one of an enumeration (38), a fixed text (43).
c_validation_spec<std::wstring>::value_check_fn enumeration_value_check(const std::vector<std::wstring>* texts);
c_validation_spec<std::wstring>::value_check_fn fixed_value_check(const std::wstring* text);

// Writes one value: whether it is present, and its text.
class c_untyped_marshal_bridge {
 public:
  virtual ~c_untyped_marshal_bridge() = default;
  virtual bool is_present() const = 0;
  virtual bool write_text(std::ostream& os, bool attribute) const = 0;  // false: not writable
};

template <class V>
class c_atomic_marshal_bridge : public c_untyped_marshal_bridge {
 public:
  c_atomic_marshal_bridge(c_xml_writer& writer, const c_validation_spec<V>& spec, const V& value, bool present)
      : m_writer(writer), m_spec(spec), m_value(value), m_present(present) {}
  bool is_present() const override { return m_present; }
  bool write_text(std::ostream& os, bool attribute) const override { return to_text(os, m_value, attribute); }
  c_xml_writer& writer() const { return m_writer; }
  const c_validation_spec<V>& spec() const { return m_spec; }

 private:
  c_xml_writer& m_writer;
  const c_validation_spec<V>& m_spec;
  const V& m_value;
  bool m_present;
};

// Reads one value: takes the normalised text, converts and checks it, and on
// success stores it with its set flag.
class c_untyped_unmarshal_bridge {
 public:
  virtual ~c_untyped_unmarshal_bridge() = default;
  virtual const c_untyped_validation_spec& untyped_spec() const = 0;
  virtual elmx_error take_text(c_xml_reader& reader, const std::string& text) = 0;
};

template <class V>
class c_atomic_unmarshal_bridge : public c_untyped_unmarshal_bridge {
 public:
  c_atomic_unmarshal_bridge(c_xml_reader& reader, const c_validation_spec<V>& spec, V* value, bool* set_flag)
      : m_reader(reader), m_spec(spec), m_value(value), m_set(set_flag) {}
  const c_untyped_validation_spec& untyped_spec() const override { return m_spec; }
  elmx_error take_text(c_xml_reader& reader, const std::string& text) override;

 private:
  c_xml_reader& m_reader;
  const c_validation_spec<V>& m_spec;
  V* m_value;
  bool* m_set;
};

// The reader's error gate, declared here so the bridge template can use it.
elmx_error reader_handle_error(c_xml_reader& reader, elmx_error error);

template <class V>
elmx_error c_atomic_unmarshal_bridge<V>::take_text(c_xml_reader& reader, const std::string& text) {
  V converted{};
  if (!from_text(converted, text)) return reader_handle_error(reader, elmx_invalid_value);
  if (m_spec.value_check) {
    elmx_error e = m_spec.value_check(reader, converted);
    if (e != elmx_ok) return e;
  }
  *m_value = std::move(converted);
  if (m_set) *m_set = true;
  return elmx_ok;
}

}  // namespace lmx
