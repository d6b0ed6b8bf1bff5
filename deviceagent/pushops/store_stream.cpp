/*
 * Lays numbers and strings out as lines of bytes and reads them back with one cursor that moves
 * forward through memory the reader does not own. A string takes two calls in order: ReadLength
 * leaves the cursor on the first byte of the text, then ReadText or ReadAscii takes exactly the
 * count it is given. The line end behind a text stays unread, and the next ReadNumber skips it as
 * white space. The first failure sticks, so a caller may check once after several reads.
 */
#include "pushops/store_stream.h"

#include <cstdio>
#include <cstring>

#include "platform/text.h"

// ---- writing -------------------------------------------------------------------------

void CStoreWriter::PutNumber(INT64 value) {
  char digits[32];
  int n = std::snprintf(digits, sizeof(digits), "%lld", static_cast<long long>(value));
  m_bytes.append(digits, static_cast<size_t>(n));
  EndLine();
}

void CStoreWriter::PutString(const std::wstring& text) {
  PutNumber(static_cast<INT64>(text.size()));
  // The count is that of the unconverted text, so neither UTF-8 growth nor an added CR shows in
  // it: a, LF, b goes out as 3, then four bytes. A CR LF already in the text becomes CR CR LF,
  // which reads back as CR and LF.
  std::string utf8 = hvda::platform::toUtf8(text);
  for (char c : utf8) {
    if (c == '\n') m_bytes += '\r';
    m_bytes += c;
  }
  EndLine();
}

void CStoreWriter::PutAscii(const std::string& text) {
  PutNumber(static_cast<INT64>(text.size()));
  m_bytes += text;
  EndLine();
}

// ---- reading -------------------------------------------------------------------------

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The length of the UTF-8 sequence at p (its code point in *cp), 0 when the
// bytes there are not one.
size_t utf8Sequence(const unsigned char* p, const unsigned char* end, unsigned* cp) {
  unsigned c = p[0];
  size_t n;
  unsigned min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, c &= 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, c &= 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the minimum 0x80), values past U+10FFFF and
  // surrogates. NextUnit then takes the first byte alone as a character.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

}  // namespace

bool CStoreReader::ReadNumber(INT64& value, INT64 min, INT64 max) {
  if (m_failed) return false;
  while (m_pos < m_end && isSpace(*m_pos)) ++m_pos;
  bool negative = false;
  if (m_pos < m_end && (*m_pos == '-' || *m_pos == '+')) negative = *m_pos++ == '-';
  if (m_pos >= m_end || *m_pos < '0' || *m_pos > '9') return Fail();
  // Accumulated as a negative number, which reaches the lowest INT64 too.
  INT64 v = 0;
  const INT64 lowest = INT64_MIN;
  while (m_pos < m_end && *m_pos >= '0' && *m_pos <= '9') {
    int digit = *m_pos++ - '0';
    // Division rounds toward zero, which makes this limit exact: with v at -922337203685477580 a
    // digit 8 still fits and gives INT64_MIN, while a 9 is refused before the multiplication could
    // overflow.
    if (v < (lowest + digit) / 10) return Fail();
    v = v * 10 - digit;
  }
  if (!negative) {
    if (v == lowest) return Fail();
    v = -v;
  }
  if (v < min || v > max) return Fail();
  value = v;
  return true;
}

bool CStoreReader::ReadLength(INT64& length) {
  if (!ReadNumber(length, INT64_MIN, INT64_MAX)) return false;
  while (m_pos < m_end && *m_pos != '\n') ++m_pos;
  // Steps over one line feed and no more, so white space that opens the text is kept.
  if (m_pos < m_end) ++m_pos;
  return true;
}

bool CStoreReader::NextUnit(std::wstring& text) {
  if (m_pos >= m_end) return Fail();
  if (*m_pos == '\r' && m_pos + 1 < m_end && m_pos[1] == '\n') {
    m_pos += 2;
    text += L'\n';
    return true;
  }
  unsigned cp = 0;
  size_t n =
      utf8Sequence(reinterpret_cast<const unsigned char*>(m_pos), reinterpret_cast<const unsigned char*>(m_end), &cp);
  if (n == 0) {
    text += static_cast<wchar_t>(static_cast<unsigned char>(*m_pos));
    ++m_pos;
    return true;
  }
  m_pos += n;
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600 here, which splits into D83D and DE00, so one call can add two units.
    cp -= 0x10000;
    text += static_cast<wchar_t>(0xD800 + (cp >> 10));
    text += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    text += static_cast<wchar_t>(cp);
  }
  return true;
}

bool CStoreReader::ReadText(INT64 units, std::wstring& text) {
  text.clear();
  if (m_failed || units < 0) return Fail();
  // Every unit takes a byte at least: a longer count cannot be in the file,
  // and nothing is reserved for it.
  if (units > m_end - m_pos) return Fail();
  text.reserve(static_cast<size_t>(units));
  while (static_cast<INT64>(text.size()) < units) {
    if (!NextUnit(text)) return false;
  }
  // A pair that crosses the count means the count is not this text's.
  if (static_cast<INT64>(text.size()) != units) return Fail();
  return true;
}

bool CStoreReader::ReadAscii(INT64 bytes, std::string& text) {
  text.clear();
  if (m_failed || bytes < 0 || bytes > m_end - m_pos) return Fail();
  text.reserve(static_cast<size_t>(bytes));
  // The usual Base64 line has no CR inside: taken in one piece.
  if (std::memchr(m_pos, '\r', static_cast<size_t>(bytes)) == nullptr) {
    text.assign(m_pos, static_cast<size_t>(bytes));
    m_pos += bytes;
    return true;
  }
  // Here CR LF counts as one byte of the text: with a count of 3, the bytes a, CR, LF, b yield
  // three and move the cursor by four.
  while (static_cast<INT64>(text.size()) < bytes) {
    if (m_pos >= m_end) return Fail();
    if (*m_pos == '\r' && m_pos + 1 < m_end && m_pos[1] == '\n') ++m_pos;
    text += *m_pos++;
  }
  return true;
}
