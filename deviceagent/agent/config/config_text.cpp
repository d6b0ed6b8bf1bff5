#include "agent/config/config_text.h"

#include <vector>

namespace {

std::string fromWide(const std::wstring& text, UINT codePage) {
  if (text.empty()) {
    return std::string();
  }
  int size = WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return std::string();
  }
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring toWide(const char* text, UINT codePage) {
  if (text == nullptr || *text == '\0') {
    return std::wstring();
  }
  int count = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (count <= 1) {
    return std::wstring();
  }
  std::wstring out(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(codePage, 0, text, -1, out.data(), count);
  out.resize(static_cast<size_t>(count - 1));
  return out;
}

}  // namespace

namespace config_text {

std::string wideToAnsi(const std::wstring& text) { return fromWide(text, CP_ACP); }
std::wstring ansiToWide(const char* text) { return toWide(text, CP_ACP); }
std::string wideToUtf8(const std::wstring& text) { return fromWide(text, CP_UTF8); }
std::wstring utf8ToWide(const char* text) { return toWide(text, CP_UTF8); }

}  // namespace config_text
