// The line layout of "PushOperations.dat", written and read byte by byte.
//
// Every value is a line ending in CR LF (LF alone is read as well). A number
// is its decimal text. A string is two lines: its length in UTF-16 units,
// then its text in UTF-8, where a line feed inside the text is written CR LF
// as well. An ASCII string is thus one byte per character, as the store has
// always been; bytes that are not UTF-8 read as one character each (U+0080 to
// U+00FF), as an older store with such characters has them.
#pragma once

#include <string>

#include "platform/win32.h"

class CStoreWriter {
 public:
  void PutNumber(INT64 value);
  void PutString(const std::wstring& text);
  // An ASCII text (the Base64 fields): its length in bytes, then its bytes.
  void PutAscii(const std::string& text);

  const std::string& Bytes() const { return m_bytes; }
  void Append(const CStoreWriter& other) { m_bytes += other.m_bytes; }

 private:
  void EndLine() { m_bytes += "\r\n"; }
  std::string m_bytes;
};

class CStoreReader {
 public:
  CStoreReader(const char* data, size_t size) : m_data(data), m_end(data + size), m_pos(data) {}

  // Each read fails the stream on a missing or malformed value, and every
  // later read then fails too, as a stream's fail state does.
  bool ReadNumber(INT64& value, INT64 min, INT64 max);
  // The length line of a string (a decimal count, then the rest of its line).
  bool ReadLength(INT64& length);
  // Exactly `units` UTF-16 units of text.
  bool ReadText(INT64 units, std::wstring& text);
  // Exactly `bytes` bytes of an ASCII text.
  bool ReadAscii(INT64 bytes, std::string& text);

  bool Failed() const { return m_failed; }
  void SetFailed() { m_failed = true; }

 private:
  bool Fail() {
    m_failed = true;
    return false;
  }
  // One character of the text: CR LF and LF are one line feed.
  bool NextUnit(std::wstring& text);

  const char* m_data;
  const char* m_end;
  const char* m_pos;
  bool m_failed = false;
};
