// A wide string for values that may carry secrets: every block it ever owned is
// overwritten with zeros before it goes back to the heap.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

class CPSWString {
 public:
  CPSWString();
  CPSWString(const wchar_t* text);  // NOLINT: converts like the text it holds
  CPSWString(const CPSWString& other);
  ~CPSWString();

  CPSWString& operator=(const CPSWString& other);
  void assign(const CPSWString& other);

  CPSWString& append(const wchar_t* text);
  CPSWString& append(const wchar_t* text, unsigned count);
  CPSWString& append(const CPSWString& other);
  CPSWString& prepend(const wchar_t* text);
  void erase(unsigned index);
  unsigned replaceChar(wchar_t oldChar, wchar_t newChar);
  void reverse();
  void clear();

  bool isEmpty() const { return m_length == 0; }
  unsigned length() const { return m_length; }
  const wchar_t* getStr() const { return m_buffer; }
  bool isEqual(const CPSWString& other) const;

  void CreateEmptyStr();

 private:
  // A block for `length` characters and the terminator; logs and throws under
  // `scope` when it cannot be had.
  static wchar_t* allocate(uint64_t length, const char* scope);
  static void release(wchar_t* block, unsigned length);

  unsigned m_length;
  wchar_t* m_buffer;
};

CPSWString& operator+=(CPSWString& left, const CPSWString& right);
CPSWString& operator+=(CPSWString& left, const wchar_t* right);
bool operator==(const CPSWString& a, const CPSWString& b);

// Replaces every occurrence of `find` in `text`, continuing after each inserted
// replacement; an empty `find` leaves the text as it is.
std::string replaceAll(std::string text, const std::string& find, const std::string& replacement);

namespace hvda::debug {
// Called with each block just before it is freed (after its wipe); for tests.
using ReleaseHook = void (*)(const void* block, size_t bytes);
void setPswReleaseHook(ReleaseHook hook);
}  // namespace hvda::debug
