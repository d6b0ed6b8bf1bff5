// The installer's command line: "NAME=value" pairs between blanks, a value
// quoted where it holds blanks, a doubled quote inside quotes for one quote.
#include <cwctype>

#include "platform/msi.h"

namespace hvda::platform {

namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

bool parseMsiCommandLine(std::wstring_view line, std::vector<MsiCommandLineProperty>* properties) {
  std::vector<MsiCommandLineProperty> parsed;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    MsiCommandLineProperty property;
    while (i < line.size() && line[i] != L'=' && !isBlank(line[i]) && line[i] != L'"') property.name += line[i++];
    if (property.name.empty() || i == line.size() || line[i] != L'=') return false;
    ++i;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      const wchar_t c = line[i++];
      if (c != L'"') {
        property.value += c;
      } else if (quoted && i < line.size() && line[i] == L'"') {
        property.value += L'"';
        ++i;
      } else {
        quoted = !quoted;
      }
    }
    if (quoted) return false;
    parsed.push_back(std::move(property));
  }
  if (properties != nullptr) *properties = std::move(parsed);
  return true;
}

std::wstring quoteMsiValue(std::wstring_view value) {
  bool plain = !value.empty();
  for (wchar_t c : value) {
    if (isBlank(c) || c == L'"') plain = false;
  }
  if (plain) return std::wstring(value);
  std::wstring out = L"\"";
  for (wchar_t c : value) {
    out += c;
    if (c == L'"') out += L'"';
  }
  return out + L"\"";
}

}  // namespace hvda::platform
