// Value types of the generated classes and the text conversions between XML
// text (UTF-8) and member values.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lmx {

// Whitespace modes of XML Schema, as the validation rules pass them.
enum { k_ws_preserve = 0, k_ws_replace = 1, k_ws_collapse = 2 };
std::string normalise_whitespace(const std::string& text, int mode);

// An integer of any size (XML Schema xs:integer), kept as sign and digits.
class c_big_int {
 public:
  c_big_int() = default;  // zero
  c_big_int(long long value);
  explicit c_big_int(const std::string& text);  // a text that is no integer gives zero
  c_big_int& operator=(const std::string& text);
  void swap(c_big_int& other) noexcept;

  // Converts to a fixed-width integer; false (and `out` untouched) when the
  // value does not fit, so an out-of-range value is never wrapped.
  bool get(int& out) const;
  bool get(long long& out) const;
  bool get(unsigned short& out) const;
  bool get(unsigned int& out) const;
  std::string to_string() const;

  friend bool operator==(const c_big_int& a, const c_big_int& b) {
    return a.m_negative == b.m_negative && a.m_digits == b.m_digits;
  }
  friend int compare(const c_big_int& a, const c_big_int& b);

 private:
  bool m_negative = false;
  std::string m_digits = "0";  // no leading zeros
};
std::ostream& operator<<(std::ostream& os, const c_big_int& value);
// A text compared with a bound (the text must be an integer: is_valid_integer).
bool operator>=(const std::string& text, const c_big_int& bound);
bool operator<=(const std::string& text, const c_big_int& bound);

// XML Schema integer lexical form: optional sign, one or more digits.
bool is_valid_integer(const std::string& text);

// An xs:dateTime: its text as read or set, and the fields parsed from it.
class c_datetime {
 public:
  c_datetime();  // 0001-01-01T00:00:00
  explicit c_datetime(const std::string& text);
  c_datetime& operator=(const std::string& text);
  static bool is_valid(const std::string& text);
  bool is_valid() const { return m_valid; }
  const std::string& get_text() const { return m_text; }

  int get_year() const { return m_year; }
  int get_month() const { return m_month; }
  int get_day() const { return m_day; }
  int get_hours() const { return m_hours; }
  int get_minutes() const { return m_minutes; }
  int get_seconds() const { return m_seconds; }
  const std::string& get_fraction() const { return m_fraction; }  // digits after "."
  bool has_timezone() const { return m_has_tz; }
  int get_timezone_minutes() const { return m_tz_minutes; }  // offset east of UTC

  friend bool operator==(const c_datetime& a, const c_datetime& b) { return a.m_text == b.m_text; }

 private:
  std::string m_text;
  bool m_valid = false;
  int m_year = 1, m_month = 1, m_day = 1, m_hours = 0, m_minutes = 0, m_seconds = 0;
  std::string m_fraction;
  bool m_has_tz = false;
  int m_tz_minutes = 0;
};
std::ostream& operator<<(std::ostream& os, const c_datetime& value);

// xs:base64Binary: the decoded bytes.
class c_binary {
 public:
  c_binary() = default;
  explicit c_binary(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
  static bool is_valid_base64(const std::string& text);  // whitespace between characters allowed
  bool from_base64(const std::string& text);              // false (and unchanged) when invalid
  const std::vector<unsigned char>& get() const { return m_bytes; }
  std::vector<unsigned char>& get() { return m_bytes; }
  size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  void swap(c_binary& other) noexcept { m_bytes.swap(other.m_bytes); }
  friend bool operator==(const c_binary& a, const c_binary& b) { return a.m_bytes == b.m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};
void output_convert_to_base64(std::ostream& os, const c_binary& value);

// An XML Schema pattern facet. The whole text must match (patterns are
// anchored); "^" and "$" are plain characters, as XML Schema has them.
class c_pattern {
 public:
  explicit c_pattern(const char* expression);
  bool is_match(const std::wstring& text) const;
  bool is_match(const std::string& utf8) const;

 private:
  std::shared_ptr<const void> m_regex;  // the compiled expression (kept out of this header)
};

// One element captured by xs:any, or XML text appended by the program.
class c_any_info {
 public:
  using namespace_context = std::vector<std::pair<std::string, std::string>>;  // prefix, URI

  c_any_info() = default;
  explicit c_any_info(std::string xml) : m_value(std::move(xml)) {}
  c_any_info(std::string ns, std::string name, std::string xml, namespace_context context)
      : m_namespace(std::move(ns)), m_name(std::move(name)), m_value(std::move(xml)), m_context(std::move(context)) {}

  const std::string& get_namespace() const { return m_namespace; }
  const std::string& get_name() const { return m_name; }
  const std::string& get_value() const { return m_value; }
  const namespace_context& get_namespace_context() const { return m_context; }
  c_any_info* clone() const { return new c_any_info(*this); }

  friend bool operator==(const c_any_info& a, const c_any_info& b) {
    return a.m_namespace == b.m_namespace && a.m_name == b.m_name && a.m_value == b.m_value;
  }

 private:
  std::string m_namespace, m_name, m_value;
  namespace_context m_context;
};

// UTF-8 to wide text (UTF-16 units).
void vtostring(std::wstring& out, const std::string& utf8);
std::wstring vtostring(const std::string& utf8);
// Wide text as escaped UTF-8 element text; false when the text holds a
// character XML 1.0 cannot carry (a control character or a lone surrogate).
bool output_convert_to_xml(std::ostream& os, const std::wstring& text);
// The same for an attribute value (also escapes '"' and keeps tab, CR and LF
// through character references, so they survive attribute normalisation).
bool output_convert_to_xml_attribute(std::ostream& os, const std::wstring& text);
// Escaped UTF-8 as it is, for names and texts already in UTF-8.
bool output_convert_to_xml(std::ostream& os, const std::string& utf8, bool attribute);

// Conversions of the validation rules: text (after whitespace normalisation) to value,
// false when the text is no value of the type; value to text, false when the
// value cannot be written.
bool from_text(std::wstring& out, const std::string& text);
bool from_text(int& out, const std::string& text);
bool from_text(long long& out, const std::string& text);
bool from_text(unsigned short& out, const std::string& text);
bool from_text(c_big_int& out, const std::string& text);
bool from_text(c_datetime& out, const std::string& text);
bool from_text(c_binary& out, const std::string& text);
bool to_text(std::ostream& os, const std::wstring& value, bool attribute);
bool to_text(std::ostream& os, int value, bool attribute);
bool to_text(std::ostream& os, long long value, bool attribute);
bool to_text(std::ostream& os, unsigned short value, bool attribute);
bool to_text(std::ostream& os, const c_big_int& value, bool attribute);
bool to_text(std::ostream& os, const c_datetime& value, bool attribute);
bool to_text(std::ostream& os, const c_binary& value, bool attribute);

}  // namespace lmx
