#include "common/guid.h"

#include <cstdio>
#include <cstring>

#include "common/stelvane_log.h"

namespace {

const size_t kBareLength = 36;
const size_t kBracedLength = 38;
const size_t kCompareLimit = 50;

char* copyText(const char* text, size_t length) {
  char* block = new char[length + 1];
  std::memcpy(block, text, length);
  block[length] = '\0';
  return block;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  }
  return *a == *b;
}

bool toAnsiText(const wchar_t* text, std::string* out) {
  if (text == nullptr) return false;
  int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  std::string buffer(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.data(), needed, nullptr, nullptr) <= 0) return false;
  buffer.resize(static_cast<size_t>(needed - 1));
  *out = std::move(buffer);
  return true;
}

}  // namespace

CGUID::CGUID() : m_null(true), m_bare(nullptr), m_braced(nullptr) {}

CGUID::CGUID(const char* text) : CGUID() { set(text); }

CGUID::CGUID(const CGUID& other) : CGUID() { copyFrom(other); }

CGUID& CGUID::operator=(const CGUID& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

CGUID::~CGUID() { releaseTexts(); }

void CGUID::releaseTexts() {
  delete[] m_bare;
  delete[] m_braced;
  m_bare = nullptr;
  m_braced = nullptr;
}

void CGUID::clear() {
  releaseTexts();
  m_null = true;
}

bool CGUID::set(const char* text) {
  if (text == nullptr) {
    log("CGUID::set", LOG_ERROR, L"GUID is NULL");
    return false;
  }
  size_t length = std::strlen(text);
  if (length == kBareLength) {
    char* bare = copyText(text, kBareLength);
    char* braced = new char[kBracedLength + 1];
    braced[0] = '{';
    std::memcpy(braced + 1, text, kBareLength);
    braced[kBracedLength - 1] = '}';
    braced[kBracedLength] = '\0';
    releaseTexts();
    m_bare = bare;
    m_braced = braced;
    m_null = false;
    return true;
  }
  if (length == kBracedLength) {
    char* bare = copyText(text + 1, kBareLength);
    char* braced = copyText(text, kBracedLength);
    releaseTexts();
    m_bare = bare;
    m_braced = braced;
    m_null = false;
    return true;
  }
  if (length == 0) {
    log("CGUID::set", LOG_ERROR, L"GUID length is 0. Handled...");
    // Without its texts the GUID is null; a non-null GUID always holds both.
    clear();
  }
  log("CGUID::set", LOG_ERROR, L"Invalid GUID length");
  return false;
}

const char* CGUID::getString(bool braces) const {
  if (m_null) return nullptr;
  return braces ? m_braced : m_bare;
}

void CGUID::copyFrom(const CGUID& other) {
  if (this == &other) return;
  clear();
  if (!other.m_null) set(other.m_bare);
}

bool CGUID::isEqual(const CGUID& other) const {
  if (m_null || other.m_null) return false;
  if (std::strlen(m_bare) >= kCompareLimit || std::strlen(other.m_bare) >= kCompareLimit) return false;
  return equalIgnoringCase(m_bare, other.m_bare);
}

bool CGUID::isEqualText(const wchar_t* first, const wchar_t* second) {
  std::string a;
  std::string b;
  if (!toAnsiText(first, &a) || !toAnsiText(second, &b)) return false;
  CGUID left;
  CGUID right;
  if (!left.set(a.c_str()) || !right.set(b.c_str())) return false;
  return left.isEqual(right);
}

GUID CGUID::getGUID() const {
  GUID result{};
  if (m_null) return result;
  std::wstring braced = L"{";
  for (size_t i = 0; i < kCompareLimit && m_bare[i] != '\0'; ++i) braced += static_cast<wchar_t>(static_cast<unsigned char>(m_bare[i]));
  braced += L"}";
  if (FAILED(CLSIDFromString(braced.c_str(), &result))) {
    log("CGUID::getGUID", LOG_ERROR, L"CLSIDFromString failed");
    return GUID{};
  }
  return result;
}

std::string CGUID::format() const {
  GUID value = getGUID();
  char text[33];
  std::snprintf(text, sizeof(text), "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(value.Data1),
                value.Data2, value.Data3, value.Data4[0], value.Data4[1], value.Data4[2], value.Data4[3],
                value.Data4[4], value.Data4[5], value.Data4[6], value.Data4[7]);
  return text;
}

bool CGUID::toNetworkOrder(GUID* record) const {
  if (m_null || record == nullptr) return false;
  GUID value = getGUID();
  BYTE* out = reinterpret_cast<BYTE*>(record);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value.Data1 >> (8 * (3 - i)));
  out[4] = static_cast<BYTE>(value.Data2 >> 8);
  out[5] = static_cast<BYTE>(value.Data2);
  out[6] = static_cast<BYTE>(value.Data3 >> 8);
  out[7] = static_cast<BYTE>(value.Data3);
  std::memcpy(out + 8, value.Data4, 8);
  return true;
}
