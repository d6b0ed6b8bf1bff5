// Shared pieces of the installer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/msi.h"
#include "support/msi_fixtures.h"
#include "support/test_env.h"

namespace hvda::test {

// Closes an installer handle at the end of a scope.
class PMSIHandle {
 public:
  PMSIHandle() = default;
  explicit PMSIHandle(MSIHANDLE handle) : handle_(handle) {}
  ~PMSIHandle() { MsiCloseHandle(handle_); }
  PMSIHandle(const PMSIHandle&) = delete;
  PMSIHandle& operator=(const PMSIHandle&) = delete;
  MSIHANDLE* operator&() { return &handle_; }
  operator MSIHANDLE() const { return handle_; }

 private:
  MSIHANDLE handle_ = 0;
};

// A string answer read the installer's way: the size first with an empty
// buffer (which must answer ERROR_MORE_DATA unless the value is empty), then
// a buffer of that size plus one.
template <class Call>
UINT readTwice(Call call, std::wstring* value) {
  WCHAR empty[1] = {L'\0'};
  DWORD size = 0;
  UINT result = call(empty, &size);
  if (result == ERROR_SUCCESS) {
    value->clear();
    return size == 0 ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
  }
  if (result != ERROR_MORE_DATA) return result;
  std::wstring buffer(size + 1, L'\0');
  DWORD length = size + 1;
  result = call(buffer.data(), &length);
  if (result != ERROR_SUCCESS) return result;
  if (length != size) return ERROR_FUNCTION_FAILED;
  buffer.resize(length);
  *value = buffer;
  return ERROR_SUCCESS;
}

// Rows of `msiinfo export FILE TABLE`, the three header lines dropped.
inline std::vector<std::vector<std::string>> msiinfoRows(const std::string& file, const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  const std::string out = commandOutput("msiinfo export " + shellQuote(file) + " " + table);
  size_t start = 0;
  int line = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string text = out.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    start = end + 1;
    if (line++ < 3) continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      size_t tab = text.find('\t', from);
      fields.push_back(text.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

inline std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace hvda::test
