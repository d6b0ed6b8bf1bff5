#include "common/psw_string.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/stelvane_log.h"

namespace {

std::atomic<hvda::debug::ReleaseHook> g_releaseHook{nullptr};

}  // namespace

namespace hvda::debug {
void setPswReleaseHook(ReleaseHook hook) { g_releaseHook = hook; }
}  // namespace hvda::debug

wchar_t* CPSWString::allocate(uint64_t length, const char* scope) {
  uint64_t bytes = (length + 1) * sizeof(WCHAR);
  void* block = nullptr;
  // A size that does not fit in 32 bits fails rather than wraps.
  if (length < 0xFFFFFFFFull && bytes <= 0xFFFFFFFFull) block = std::malloc(static_cast<size_t>(bytes));
  if (block == nullptr) {
    log(scope, LOG_ERROR, L"Memory alloc failed");
    throw "Memory alloc failed";
  }
  return static_cast<wchar_t*>(block);
}

void CPSWString::release(wchar_t* block, unsigned length) {
  if (block == nullptr) return;
  SecureZeroMemory(block, static_cast<size_t>(length) * sizeof(WCHAR));
  if (auto hook = g_releaseHook.load()) hook(block, static_cast<size_t>(length + 1) * sizeof(WCHAR));
  std::free(block);
}

CPSWString::CPSWString() : m_length(0), m_buffer(nullptr) { CreateEmptyStr(); }

CPSWString::CPSWString(const wchar_t* text) : m_length(0), m_buffer(nullptr) {
  CreateEmptyStr();
  if (text != nullptr) append(text);
}

CPSWString::CPSWString(const CPSWString& other) : m_length(0), m_buffer(nullptr) {
  CreateEmptyStr();
  append(other.m_buffer, other.m_length);
}

CPSWString::~CPSWString() {
  release(m_buffer, m_length);
  m_buffer = nullptr;
  m_length = 0;
}

void CPSWString::CreateEmptyStr() {
  release(m_buffer, m_length);
  m_buffer = nullptr;
  m_length = 0;
  m_buffer = allocate(0, "CPSWString::CreateEmptyStr");
  m_buffer[0] = L'\0';
}

CPSWString& CPSWString::operator=(const CPSWString& other) {
  if (this == &other) return *this;
  CreateEmptyStr();
  append(other.m_buffer, other.m_length);
  return *this;
}

void CPSWString::assign(const CPSWString& other) { *this = other; }

CPSWString& CPSWString::append(const wchar_t* text) {
  if (text == nullptr) return *this;
  return append(text, static_cast<unsigned>(std::wcslen(text)));
}

CPSWString& CPSWString::append(const wchar_t* text, unsigned count) {
  if (text == nullptr) return *this;
  // The count never reaches past the text's own end.
  unsigned n = 0;
  while (n < count && text[n] != L'\0') ++n;
  uint64_t newLength = static_cast<uint64_t>(m_length) + n;
  wchar_t* block = allocate(newLength, "CPSWString::append");
  std::memcpy(block, m_buffer, static_cast<size_t>(m_length) * sizeof(WCHAR));
  std::memcpy(block + m_length, text, static_cast<size_t>(n) * sizeof(WCHAR));
  block[newLength] = L'\0';
  release(m_buffer, m_length);
  m_buffer = block;
  m_length = static_cast<unsigned>(newLength);
  return *this;
}

CPSWString& CPSWString::append(const CPSWString& other) {
  if (&other == this) {
    CPSWString copy(other);
    return append(copy.m_buffer, copy.m_length);
  }
  return append(other.m_buffer, other.m_length);
}

CPSWString& CPSWString::prepend(const wchar_t* text) {
  if (text == nullptr) return *this;
  size_t n = std::wcslen(text);
  uint64_t newLength = static_cast<uint64_t>(m_length) + n;
  wchar_t* block = allocate(newLength, "CPSWString::prepend");
  std::memcpy(block, text, n * sizeof(WCHAR));
  std::memcpy(block + n, m_buffer, static_cast<size_t>(m_length) * sizeof(WCHAR));
  block[newLength] = L'\0';
  release(m_buffer, m_length);
  m_buffer = block;
  m_length = static_cast<unsigned>(newLength);
  return *this;
}

void CPSWString::erase(unsigned index) {
  if (index >= m_length) return;
  CPSWString before, after;
  before.append(m_buffer, index);
  after.append(m_buffer + index + 1);
  clear();
  append(before);
  append(after);
}

unsigned CPSWString::replaceChar(wchar_t oldChar, wchar_t newChar) {
  unsigned count = 0;
  for (unsigned i = 0; i < m_length; ++i) {
    if (m_buffer[i] == oldChar) {
      m_buffer[i] = newChar;
      ++count;
    }
  }
  return count;
}

void CPSWString::reverse() {
  if (m_length < 2) return;
  wchar_t* block = allocate(m_length, "CPSWString::reverse");
  for (unsigned i = 0; i < m_length; ++i) block[i] = m_buffer[m_length - 1 - i];
  block[m_length] = L'\0';
  release(m_buffer, m_length);
  m_buffer = block;
}

void CPSWString::clear() { CreateEmptyStr(); }

bool CPSWString::isEqual(const CPSWString& other) const {
  if (this == &other) return true;
  if (m_length != other.m_length) return false;
  return std::wmemcmp(m_buffer, other.m_buffer, m_length) == 0;
}

CPSWString& operator+=(CPSWString& left, const CPSWString& right) { return left.append(right); }
CPSWString& operator+=(CPSWString& left, const wchar_t* right) { return left.append(right); }

bool operator==(const CPSWString& a, const CPSWString& b) {
  if (a.isEmpty()) return b.isEmpty();
  if (b.isEmpty()) return false;
  return std::wcscmp(a.getStr(), b.getStr()) == 0;
}

std::string replaceAll(std::string text, const std::string& find, const std::string& replacement) {
  if (find.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(find, pos)) != std::string::npos) {
    text.replace(pos, find.size(), replacement);
    pos += replacement.size();
  }
  return text;
}
