/*
 * Turns error values into fixed texts and keeps one record of the last failed presence check for
 * the whole process. A tracker builds its path through its chain of parents, and a report hands
 * that path to the record with the code position. Writing and reading the record take the same
 * lock, so threads can report and query at once, and a later failure replaces an earlier one.
 */
#include "bindings/lmx/error.h"

#include <mutex>

namespace lmx {

// The switch has no default, so a number outside the enumeration, such as 9, falls out of it and
// still gets a text.
const char* get_error_description(elmx_error error) {
  switch (error) {
    case elmx_ok: return "no error";
    case elmx_file_not_open: return "file could not be opened";
    case elmx_not_well_formed: return "document is not well-formed XML";
    case elmx_document_refused: return "document declares a DTD or entities, which are not accepted";
    case elmx_limit_exceeded: return "document exceeds the size or depth limit";
    case elmx_write_failed: return "output could not be written";
    case elmx_unwritable_text: return "value holds a character that XML cannot carry";
    case elmx_choice_not_set: return "no alternative of a choice is set";
    case elmx_no_root_element: return "document holds no element";
    case elmx_unexpected_root: return "unexpected root element";
    case elmx_unexpected_element: return "unexpected element";
    case elmx_unexpected_text: return "unexpected character data";
    case elmx_element_missing: return "required element missing";
    case elmx_pattern_mismatch: return "value does not match its pattern";
    case elmx_attribute_missing: return "required attribute missing";
    case elmx_too_many_items: return "too many items in a list";
    case elmx_bad_attribute_value: return "attribute value could not be read";
    case elmx_bad_any_element: return "element could not be captured";
    case elmx_no_such_alternative: return "element is none of the alternatives of a choice";
    case elmx_invalid_value: return "invalid value";
    case elmx_value_above_maximum: return "value above its maximum";
    case elmx_value_below_minimum: return "value below its minimum";
    case elmx_not_enumerated: return "value is not one of its enumerated values";
    case elmx_reading_not_ended: return "reading has not ended";
    case elmx_fixed_value_mismatch: return "value differs from its fixed value";
  }
  return "unknown error";
}

// Recurses to the outermost level first, so a tracker "b" whose parent is "a" gives "/a/b".
// Parents are held by plain pointer and must outlive their children.
std::string c_check_tracker::path() const {
  std::string prefix = m_parent ? m_parent->path() : std::string();
  return prefix + "/" + m_name;
}

// A null item leaves a path that ends in "/", which points at the level itself.
void c_check_tracker::report(const char* item, const char* code_file, int code_line) const {
  global_check_exception::record(path() + "/" + (item ? item : ""), code_file, code_line);
}

namespace {
struct CheckRecord {
  std::mutex lock;
  std::string path, file;
  int line = 0;
};
// Never destroyed: a check may run on a thread still going at exit.
CheckRecord& checkRecord() {
  // The static pointer is initialised once, even when several threads make the first call
  // together.
  static CheckRecord* record = new CheckRecord;
  return *record;
}
}  // namespace

void global_check_exception::record(const std::string& path, const char* code_file, int code_line) {
  CheckRecord& r = checkRecord();
  // One lock covers the three fields, so path, file and line come from the same failure.
  std::lock_guard<std::mutex> hold(r.lock);
  r.path = path;
  r.file = code_file ? code_file : "";
  r.line = code_line;
}

std::string global_check_exception::get_path() {
  CheckRecord& r = checkRecord();
  std::lock_guard<std::mutex> hold(r.lock);
  // Returns a copy, made before the lock is released.
  return r.path;
}

std::string global_check_exception::get_code_file() {
  CheckRecord& r = checkRecord();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.file;
}

int global_check_exception::get_code_line() {
  CheckRecord& r = checkRecord();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.line;
}

}  // namespace lmx
