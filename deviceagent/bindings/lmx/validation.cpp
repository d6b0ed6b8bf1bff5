/*
 * Builds the check functions that validation rules hold: text checks run on the text before
 * conversion, value checks on the converted value. Each returns elmx_ok or whatever the reader's
 * handle_error answers, so the reader decides whether a failure stops the reading.
 */
#include "bindings/lmx/validation.h"

#include "bindings/lmx/xml_reader.h"

namespace lmx {

c_untyped_validation_spec::text_check_fn integer_text_check(const char* min_text, const char* max_text) {
  // Bounds are compared as texts against big integers, so a value out of range
  // of the member's type is refused before it is converted.
  std::shared_ptr<c_big_int> low = min_text ? std::make_shared<c_big_int>(std::string(min_text)) : nullptr;
  // A null bound leaves that side open. The lambda holds the bounds by shared pointer, so copies
  // of the check share them.
  std::shared_ptr<c_big_int> high = max_text ? std::make_shared<c_big_int>(std::string(max_text)) : nullptr;
  return [low, high](c_xml_reader& reader, const std::string& text) -> elmx_error {
    // This test must come first: c_big_int turns malformed text into 0, which could pass the
    // bounds.
    if (!is_valid_integer(text)) return reader.handle_error(elmx_invalid_value);
    if (low && !(text >= *low)) return reader.handle_error(elmx_value_below_minimum);
    if (high && !(text <= *high)) return reader.handle_error(elmx_value_above_maximum);
    return elmx_ok;
  };
}

c_untyped_validation_spec::text_check_fn pattern_text_check(const c_pattern* pattern) {
  // Only the pointer is captured, so the pattern must outlive the check.
  return [pattern](c_xml_reader& reader, const std::string& text) -> elmx_error {
    return pattern->is_match(text) ? elmx_ok : reader.handle_error(elmx_pattern_mismatch);
  };
}

c_untyped_validation_spec::text_check_fn datetime_text_check() {
  return [](c_xml_reader& reader, const std::string& text) -> elmx_error {
    return c_datetime::is_valid(text) ? elmx_ok : reader.handle_error(elmx_invalid_value);
  };
}

c_untyped_validation_spec::text_check_fn base64_text_check() {
  return [](c_xml_reader& reader, const std::string& text) -> elmx_error {
    return c_binary::is_valid_base64(text) ? elmx_ok : reader.handle_error(elmx_invalid_value);
  };
}

c_validation_spec<std::wstring>::value_check_fn enumeration_value_check(const std::vector<std::wstring>* texts) {
  // The list is read at each call through the captured pointer and must stay alive; an empty list
  // refuses every value.
  return [texts](c_xml_reader& reader, const std::wstring& value) -> elmx_error {
    for (const std::wstring& t : *texts)
      if (t == value) return elmx_ok;
    return reader.handle_error(elmx_not_enumerated);
  };
}

c_validation_spec<std::wstring>::value_check_fn fixed_value_check(const std::wstring* text) {
  // The comparison is exact, including case and spaces, and the fixed text must outlive the check.
  return [text](c_xml_reader& reader, const std::wstring& value) -> elmx_error {
    return value == *text ? elmx_ok : reader.handle_error(elmx_fixed_value_mismatch);
  };
}

}  // namespace lmx
