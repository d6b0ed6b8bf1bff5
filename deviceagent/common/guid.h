// A GUID held as text, the form in which the agent keeps and sends endpoint,
// module, policy and operation identifiers; converted to the binary GUID where an
// interface needs one. The texts are taken as given (not checked for hex digits).
#pragma once

#include <string>

#include "platform/win32.h"

class CGUID {
 public:
  CGUID();
  explicit CGUID(const char* text);
  CGUID(const CGUID& other);
  CGUID& operator=(const CGUID& other);
  virtual ~CGUID();

  void clear();
  // A 36-character text, or 38 characters in braces (the first and last are
  // dropped whatever they are). An empty text leaves the GUID null; any other
  // length leaves it as it was. False for anything but 36 or 38 characters.
  bool set(const char* text);
  // The braced (38) or bare (36) text; null while the GUID is null.
  const char* getString(bool braces) const;
  bool isNull() const { return m_null; }
  void copyFrom(const CGUID& other);
  // Case-insensitive comparison of the texts; false when either is null.
  bool isEqual(const CGUID& other) const;
  static bool isEqualText(const wchar_t* first, const wchar_t* second);

  // The binary GUID; the zero GUID while null or when the text does not parse.
  GUID getGUID() const;
  // The 32 upper-case hex digits of the binary GUID, without hyphens or braces.
  std::string format() const;
  // The binary GUID with Data1, Data2 and Data3 big-endian; false while null.
  bool toNetworkOrder(GUID* record) const;

 private:
  void releaseTexts();

  bool m_null;
  char* m_bare;
  char* m_braced;
};
