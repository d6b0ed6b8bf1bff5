// Text conversions of the configuration document and a narrow text that wipes
// what it held (passwords travel through the document as narrow texts).
#pragma once

#include <string>

#include "platform/win32.h"

namespace config_text {

// The thread's ANSI code page both ways; "" for text that does not convert.
std::string wideToAnsi(const std::wstring& text);
std::wstring ansiToWide(const char* text);
std::string wideToUtf8(const std::wstring& text);
std::wstring utf8ToWide(const char* text);

}  // namespace config_text

class CSecretText {
 public:
  CSecretText() = default;
  CSecretText(const CSecretText& other) : m_text(other.m_text) {}
  ~CSecretText() { wipe(); }
  CSecretText& operator=(const CSecretText& other) {
    if (this != &other) {
      assign(other.m_text.c_str());
    }
    return *this;
  }

  void assign(const char* text) {
    wipe();
    m_text.assign(text != nullptr ? text : "");
  }
  void clear() { wipe(); }
  const char* c_str() const { return m_text.c_str(); }
  bool empty() const { return m_text.empty(); }
  bool operator==(const CSecretText& other) const { return m_text == other.m_text; }

 private:
  void wipe() {
    SecureZeroMemory(m_text.data(), m_text.capacity());
    m_text.clear();
  }
  std::string m_text;
};
