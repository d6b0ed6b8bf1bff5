// Results of the data-binding runtime: the error values every reading and
// writing operation returns, the debug record of the last error, and the
// process-wide record of the last failed presence check.
#pragma once

#include <exception>
#include <string>
#include <tuple>

namespace lmx {

// Puts the given variables back to their values of the scope's start when
// the scope ends (the reader's and writer's document scopes).
template <class... T>
class c_restore_scope {
 public:
  explicit c_restore_scope(T&... vars) : m_vars(vars...), m_saved(vars...) {}
  ~c_restore_scope() { m_vars = m_saved; }
  c_restore_scope(const c_restore_scope&) = delete;
  c_restore_scope& operator=(const c_restore_scope&) = delete;

 private:
  std::tuple<T&...> m_vars;
  std::tuple<T...> m_saved;
};

// Values raised by the generated classes keep their fixed numbers (callers log
// the number); the runtime's own failures use the free slots below them.
enum elmx_error {
  elmx_ok = 0,
  elmx_file_not_open = 1,
  elmx_not_well_formed = 2,      // the text is not well-formed namespaced XML
  elmx_document_refused = 3,     // a DTD or entity declaration: never read
  elmx_limit_exceeded = 4,       // document size or element depth over the bound
  elmx_write_failed = 5,         // the output stream failed
  elmx_unwritable_text = 6,      // a value holds a character XML cannot carry
  elmx_choice_not_set = 7,
  elmx_no_root_element = 8,      // the document holds no element
  elmx_unexpected_root = 16,
  elmx_unexpected_element = 17,  // an element the content model does not allow
  elmx_unexpected_text = 18,     // character data where only elements may stand
  elmx_element_missing = 21,
  elmx_pattern_mismatch = 22,
  elmx_attribute_missing = 25,
  elmx_too_many_items = 26,
  elmx_bad_attribute_value = 28,
  elmx_bad_any_element = 29,
  elmx_no_such_alternative = 31,
  elmx_invalid_value = 35,
  elmx_value_above_maximum = 36,
  elmx_value_below_minimum = 37,
  elmx_not_enumerated = 38,
  elmx_reading_not_ended = 42,   // held by a reading constructor until it ends
  elmx_fixed_value_mismatch = 43,
};

// A short English text for an error value (never null).
const char* get_error_description(elmx_error error);

// What went wrong last in a reader or writer: the value, its text, the item
// (element or attribute name), where in the input, and where in the code.
struct s_debug_error {
  elmx_error error = elmx_ok;
  std::string description;
  std::string item_name;
  int line = 0;    // input line (1-based), 0 when unknown
  int column = 0;  // input column (1-based), 0 when unknown
  std::string code_file;
  int code_line = 0;

  void clear() { *this = s_debug_error(); }
};

// One level of a presence check: the element name under its parent's.
class c_check_tracker {
 public:
  c_check_tracker(const c_check_tracker* parent, const char* name) : m_parent(parent), m_name(name ? name : "") {}
  // The names from the outermost down, each preceded by "/".
  std::string path() const;
  // Records a failure at `item` below this level in the process-wide record.
  void report(const char* item, const char* code_file, int code_line) const;

 private:
  const c_check_tracker* m_parent;
  std::string m_name;
};

// The process-wide record of the last failed presence check. The record is
// read through the static accessors (a later failure replaces it).
class global_check_exception : public std::exception {
 public:
  const char* what() const noexcept override { return "lmx check exception"; }
  static void record(const std::string& path, const char* code_file, int code_line);
  static std::string get_path();
  static std::string get_code_file();
  static int get_code_line();
};

}  // namespace lmx
