/*
 * Converts between XML text and the value types of the runtime: big integers, dates, base64 bytes,
 * patterns and wide strings. Reading goes through the from_text overloads, which validate the text
 * before they store anything; writing goes through to_text, which escapes where the text may hold
 * markup. Fixed-width integers are read by way of c_big_int, so range checks work on decimal
 * digits and cannot overflow.
 */
#include "bindings/lmx/values.h"

// g++ 12 warns falsely inside <regex> when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include <limits>
#include <ostream>
#include <type_traits>

#include "platform/text.h"

namespace lmx {

namespace {
// Just the four whitespace characters of XML, whatever the locale says.
bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Preserve returns the text as it is, replace turns each whitespace character into one space and
// keeps the length, and any other mode collapses: " a \t b " becomes "a b".
std::string normalise_whitespace(const std::string& text, int mode) {
  if (mode == k_ws_preserve) return text;
  std::string out;
  out.reserve(text.size());
  if (mode == k_ws_replace) {
    for (char c : text) out += isXmlSpace(c) ? ' ' : c;
    return out;
  }
  bool pendingSpace = false;
  for (char c : text) {
    if (isXmlSpace(c)) {
      // A run is only remembered here and written when a further character follows, so trailing
      // space is dropped; with nothing written yet, leading space is dropped too.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

// ---- c_big_int ----

bool is_valid_integer(const std::string& text) {
  // One optional sign and then at least one digit, so "" and "+" fail while "+007" passes. Length
  // is not limited.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!isDigit(text[i])) return false;
  return true;
}

c_big_int::c_big_int(long long value) {
  m_negative = value < 0;
  // Negating in unsigned arithmetic is defined even for the smallest long long, whose magnitude,
  // 9223372036854775808, has no positive long long.
  unsigned long long magnitude = m_negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  m_digits = std::to_string(magnitude);
}

c_big_int::c_big_int(const std::string& text) { *this = text; }

// Stores a sign and digits without leading zeros, the form compare relies on. Malformed text
// becomes 0 without any signal, so callers that must tell the difference call is_valid_integer
// first. "-007" skips the sign and two zeros and is stored as negative "7".
c_big_int& c_big_int::operator=(const std::string& text) {
  m_negative = false;
  m_digits = "0";
  if (!is_valid_integer(text)) return *this;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  // The skipping of zeros stops before the last character, so "000" keeps one "0" and the digits
  // are never empty.
  m_digits.assign(text.begin() + static_cast<std::ptrdiff_t>(i), text.end());
  // Zero carries no sign; otherwise "-0" and "0" would compare as different.
  m_negative = negative && m_digits != "0";
  return *this;
}

void c_big_int::swap(c_big_int& other) noexcept {
  std::swap(m_negative, other.m_negative);
  m_digits.swap(other.m_digits);
}

int compare(const c_big_int& a, const c_big_int& b) {
  if (a.m_negative != b.m_negative) return a.m_negative ? -1 : 1;
  int magnitude;
  // Without leading zeros the longer number is the larger one, and equal lengths compare correctly
  // as text: 99 is below 100 by length, 120 below 130 by its second digit.
  if (a.m_digits.size() != b.m_digits.size())
    magnitude = a.m_digits.size() < b.m_digits.size() ? -1 : 1;
  else
    magnitude = a.m_digits.compare(b.m_digits) < 0 ? -1 : (a.m_digits == b.m_digits ? 0 : 1);
  // Among negatives the larger magnitude is the smaller number, so the result is turned round: -5
  // against -3 gives 1 for the digits and -1 in the end.
  return a.m_negative ? -magnitude : magnitude;
}

namespace {
template <class T>
bool getChecked(const c_big_int& value, T& out) {
  // The limits are built once for each type T. The minimum passes through long long, which holds
  // it for the types used here; the maximum goes through text, so it need not fit a long long.
  static const c_big_int low(static_cast<long long>(std::numeric_limits<T>::min()));
  static const c_big_int high(std::to_string(std::numeric_limits<T>::max()));
  // Must precede the conversion: std::stoll and std::stoull throw on values out of their range,
  // and the cast would cut a wider value down. For unsigned short 65535 passes and 65536 is
  // refused, with out left unchanged.
  if (compare(value, low) < 0 || compare(value, high) > 0) return false;
  const std::string text = value.to_string();
  if constexpr (std::is_signed_v<T>)
    out = static_cast<T>(std::stoll(text));
  else
    out = static_cast<T>(std::stoull(text));
  return true;
}
}  // namespace

bool c_big_int::get(int& out) const { return getChecked(*this, out); }
bool c_big_int::get(long long& out) const { return getChecked(*this, out); }
bool c_big_int::get(unsigned short& out) const { return getChecked(*this, out); }
bool c_big_int::get(unsigned int& out) const { return getChecked(*this, out); }

std::string c_big_int::to_string() const { return m_negative ? "-" + m_digits : m_digits; }

std::ostream& operator<<(std::ostream& os, const c_big_int& value) { return os << value.to_string(); }

// The text is parsed as a c_big_int, so malformed text compares as 0; check its syntax beforehand.
bool operator>=(const std::string& text, const c_big_int& bound) { return compare(c_big_int(text), bound) >= 0; }
bool operator<=(const std::string& text, const c_big_int& bound) { return compare(c_big_int(text), bound) <= 0; }

// ---- c_datetime ----

namespace {
// Reads exactly count digits and sets out only on success. The length test comes first, so a
// position at the end of the text is refused rather than read.
bool digitsAt(const std::string& t, size_t pos, size_t count, int& out) {
  if (pos + count > t.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!isDigit(t[i])) return false;
    v = v * 10 + (t[i] - '0');
  }
  out = v;
  return true;
}

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table and must be 1 to 12; parseDateTime tests it before the call.
int daysIn(long long year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// -?YYYY-MM-DDThh:mm:ss(.s+)?(Z|(+|-)hh:mm)?
bool parseDateTime(const std::string& t, int& year, int& month, int& day, int& hours, int& minutes, int& seconds,
                   std::string& fraction, bool& hasTz, int& tzMinutes) {
  // Walks the text once with p as the position, and each step tests the length before it reads.
  // The outputs are filled along the way, so after a false return they may hold part of a date.
  size_t p = 0;
  bool negative = false;
  if (p < t.size() && t[p] == '-') {
    negative = true;
    ++p;
  }
  size_t yearStart = p;
  while (p < t.size() && isDigit(t[p])) ++p;
  size_t yearLen = p - yearStart;
  // Four digits at least; more only without a leading zero; nine at most so it fits.
  if (yearLen < 4 || yearLen > 9 || (yearLen > 4 && t[yearStart] == '0')) return false;
  int y = std::stoi(t.substr(yearStart, yearLen));
  if (y == 0) return false;  // there is no year zero
  year = negative ? -y : y;
  if (p >= t.size() || t[p++] != '-') return false;
  if (!digitsAt(t, p, 2, month) || month < 1 || month > 12) return false;
  p += 2;
  if (p >= t.size() || t[p++] != '-') return false;
  // With no year zero, year -1 comes directly before year 1 and counts as 0 in the leap year rule.
  // So -0001-02-29 is accepted (1 - 1 = 0), and -0005 is a leap year as well (1 - 5 = -4).
  if (!digitsAt(t, p, 2, day) || day < 1 || day > daysIn(negative ? 1 - y : y, month)) return false;
  p += 2;
  if (p >= t.size() || t[p++] != 'T') return false;
  // Hours up to 99 pass this step; their limit depends on minutes, seconds and fraction and is
  // tested once those are read.
  if (!digitsAt(t, p, 2, hours) || t.size() <= p + 2 || t[p + 2] != ':') return false;
  p += 3;
  if (!digitsAt(t, p, 2, minutes) || minutes > 59 || t.size() <= p + 2 || t[p + 2] != ':') return false;
  p += 3;
  if (!digitsAt(t, p, 2, seconds) || seconds > 59) return false;
  p += 2;
  fraction.clear();
  if (p < t.size() && t[p] == '.') {
    ++p;
    size_t start = p;
    while (p < t.size() && isDigit(t[p])) ++p;
    // A point needs at least one digit after it.
    if (p == start) return false;
    fraction = t.substr(start, p - start);
  }
  if (hours > 24) return false;
  // Hour 24 is accepted only as the exact end of the day: 24:00:00.000 passes, 24:00:00.1 does
  // not. The hour stays 24 and the day is not moved on.
  if (hours == 24 && (minutes != 0 || seconds != 0 || fraction.find_first_not_of('0') != std::string::npos)) return false;
  hasTz = false;
  tzMinutes = 0;
  // Without a zone the date is valid but hasTz stays false, which tells it from "Z", where the
  // offset is also 0.
  if (p == t.size()) return true;
  if (t[p] == 'Z') {
    hasTz = true;
    return p + 1 == t.size();
  }
  if (t[p] != '+' && t[p] != '-') return false;
  int sign = t[p] == '-' ? -1 : 1;
  int th, tm;
  // The length must match exactly, which refuses trailing characters and also makes the read of
  // the colon at p + 3 stay inside the text.
  if (!digitsAt(t, p + 1, 2, th) || t.size() != p + 6 || t[p + 3] != ':' || !digitsAt(t, p + 4, 2, tm)) return false;
  // Offsets reach 14:00 at most in either direction, so 14:01 is refused.
  if (tm > 59 || th > 14 || (th == 14 && tm != 0)) return false;
  hasTz = true;
  // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
  tzMinutes = sign * (th * 60 + tm);
  return true;
}
}  // namespace

// Goes through the text assignment, so a default date is valid and its text agrees with its
// fields.
c_datetime::c_datetime() { *this = std::string("0001-01-01T00:00:00"); }

c_datetime::c_datetime(const std::string& text) { *this = text; }

c_datetime& c_datetime::operator=(const std::string& text) {
  // The text is kept even when it does not parse, and it is what the output operator and to_text
  // write. The fields then fall back to midnight of 0001-01-01, so m_valid is what tells such a
  // date from a real one.
  m_text = text;
  int year = 1, month = 1, day = 1, hours = 0, minutes = 0, seconds = 0, tz = 0;
  std::string fraction;
  bool hasTz = false;
  // Parses into locals because a failed parse may already have changed some of them.
  m_valid = parseDateTime(text, year, month, day, hours, minutes, seconds, fraction, hasTz, tz);
  if (m_valid) {
    m_year = year, m_month = month, m_day = day, m_hours = hours, m_minutes = minutes, m_seconds = seconds;
    m_fraction = fraction, m_has_tz = hasTz, m_tz_minutes = tz;
  } else {
    m_year = 1, m_month = 1, m_day = 1, m_hours = m_minutes = m_seconds = 0;
    m_fraction.clear(), m_has_tz = false, m_tz_minutes = 0;
  }
  return *this;
}

bool c_datetime::is_valid(const std::string& text) { return c_datetime(text).is_valid(); }

std::ostream& operator<<(std::ostream& os, const c_datetime& value) { return os << value.get_text(); }

// ---- c_binary ----

namespace {
// Gives the 6-bit value of a character, or -1 for anything outside the alphabet, "=" included.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the text (whitespace between characters allowed); false when it is
// not canonical-length base64 with correct padding.
bool decodeBase64(const std::string& text, std::vector<unsigned char>* out) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text)
    if (!isXmlSpace(c)) chars += c;
  // Empty text passes and decodes to no bytes.
  if (chars.size() % 4 != 0) return false;
  // Looks at the last two characters only. An "=" anywhere else reaches base64Value as data and is
  // refused, as in "====", where the first two count as data.
  size_t pad = 0;
  if (!chars.empty() && chars.back() == '=') ++pad;
  if (chars.size() >= 2 && chars[chars.size() - 2] == '=') ++pad;
  std::vector<unsigned char> bytes;
  bytes.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      bool padding = i + k >= chars.size() - pad;
      if (padding) {
        if (chars[i + k] != '=') return false;
        v[k] = 0;
      } else if ((v[k] = base64Value(chars[i + k])) < 0) {
        return false;
      }
    }
    // Four 6-bit values make three bytes. "TWE=" gives 19, 22, 4 and a padding 0, hence the bytes
    // 77 and 97; the third byte is left out because of the one padding character.
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    bytes.push_back(static_cast<unsigned char>(triple >> 16));
    if (i + 4 < chars.size() || pad < 2) bytes.push_back(static_cast<unsigned char>(triple >> 8));
    if (i + 4 < chars.size() || pad < 1) bytes.push_back(static_cast<unsigned char>(triple));
    // Padding bits must be zero, as XML Schema's canonical form asks.
    if (i + 4 == chars.size() && ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15)))) return false;
  }
  // Swapped in only after the whole text has passed, so a failure leaves the caller's bytes alone.
  // A null out asks for validation only.
  if (out) out->swap(bytes);
  return true;
}
}  // namespace

bool c_binary::is_valid_base64(const std::string& text) { return decodeBase64(text, nullptr); }

bool c_binary::from_base64(const std::string& text) { return decodeBase64(text, &m_bytes); }

void output_convert_to_base64(std::ostream& os, const c_binary& value) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto& b = value.get();
  std::string out;
  // Four characters for each started group of three bytes: 1 byte gives (1 + 2) / 3 * 4 = 4.
  out.reserve((b.size() + 2) / 3 * 4);
  for (size_t i = 0; i < b.size(); i += 3) {
    unsigned triple = b[i] << 16;
    if (i + 1 < b.size()) triple |= b[i + 1] << 8;
    if (i + 2 < b.size()) triple |= b[i + 2];
    out += alphabet[(triple >> 18) & 63];
    out += alphabet[(triple >> 12) & 63];
    // Missing bytes count as zero bits and their characters become "=", so the single byte 77 is
    // written as "TQ==". This is the form decodeBase64 accepts.
    out += i + 1 < b.size() ? alphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < b.size() ? alphabet[triple & 63] : '=';
  }
  os << out;
}

// ---- c_pattern ----

namespace {
// XML Schema regular expressions are matched whole and have no anchors: "^" and
// "$" outside a character class are plain characters there.
std::wstring toEcmaScript(const char* expression) {
  std::wstring in = hvda::platform::fromUtf8(expression ? expression : "");
  std::wstring out;
  bool inClass = false;
  for (size_t i = 0; i < in.size(); ++i) {
    wchar_t c = in[i];
    // An escaped pair is copied whole, so an escaped bracket does not open or close a class and an
    // escaped "^" is not escaped twice.
    if (c == L'\\' && i + 1 < in.size()) {
      out += c;
      out += in[++i];
      continue;
    }
    if (c == L'[') inClass = true;
    else if (c == L']') inClass = false;
    // Inside a class "^" must stay bare, since it negates there: "[^a]$" becomes "[^a]\$".
    if (!inClass && (c == L'^' || c == L'$')) out += L'\\';
    out += c;
  }
  return out;
}
}  // namespace

c_pattern::c_pattern(const char* expression)
    : m_regex(std::make_shared<const std::wregex>(toEcmaScript(expression), std::regex_constants::ECMAScript)) {}

bool c_pattern::is_match(const std::wstring& text) const {
  // regex_match must cover the whole text, unlike regex_search, which would accept a match inside
  // it. The cast names the type the constructor created.
  return std::regex_match(text, *static_cast<const std::wregex*>(m_regex.get()));
}

bool c_pattern::is_match(const std::string& utf8) const { return is_match(hvda::platform::fromUtf8(utf8)); }

// ---- text ----

void vtostring(std::wstring& out, const std::string& utf8) { out = hvda::platform::fromUtf8(utf8); }

std::wstring vtostring(const std::string& utf8) { return hvda::platform::fromUtf8(utf8); }

namespace {
// Characters of XML 1.0: tab, LF, CR, U+0020 and above, less the surrogates
// (in valid pairs they become one character in UTF-8) and U+FFFE/U+FFFF.
bool escapeUtf8(std::ostream& os, const std::string& s, bool attribute) {
  // Collects the result first and writes it at the end, so a refused value puts nothing into the
  // stream. Bytes of multi-byte characters pass through unchanged; the caller has already checked
  // the UTF-8.
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"':
        out += attribute ? "&quot;" : "\"";
        continue;
      // A parser turns a bare CR into LF, and in attributes tab and LF into spaces. Written as
      // character references they survive being read back.
      case '\r': out += "&#13;"; continue;
      case '\t': out += attribute ? "&#9;" : "\t"; continue;
      case '\n': out += attribute ? "&#10;" : "\n"; continue;
      default: break;
    }
    // Tab, LF and CR were handled above; the other control characters cannot appear in XML 1.0
    // even as references.
    if (c < 0x20) return false;
    // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are not XML characters.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return false;
    out += static_cast<char>(c);
  }
  os << out;
  return true;
}
}  // namespace

bool output_convert_to_xml(std::ostream& os, const std::string& utf8, bool attribute) {
  bool ok = true;
  // The wide text is not used further; the conversion is made for its ok flag, which tells whether
  // the bytes are valid UTF-8.
  std::wstring check = hvda::platform::fromUtf8(utf8, &ok);
  if (!ok) return false;
  return escapeUtf8(os, utf8, attribute);
}

bool output_convert_to_xml(std::ostream& os, const std::wstring& text) {
  bool ok = true;
  std::string utf8 = hvda::platform::toUtf8(text, &ok);
  // Text that cannot be converted is refused before anything is written.
  return ok && escapeUtf8(os, utf8, false);
}

bool output_convert_to_xml_attribute(std::ostream& os, const std::wstring& text) {
  bool ok = true;
  std::string utf8 = hvda::platform::toUtf8(text, &ok);
  return ok && escapeUtf8(os, utf8, true);
}

// ---- conversions of the validation rules ----

bool from_text(std::wstring& out, const std::string& text) {
  vtostring(out, text);
  return true;
}

// The syntax test keeps malformed text from being read as 0, and get refuses numbers outside the
// type. Both failures return false and leave out unchanged.
bool from_text(int& out, const std::string& text) { return is_valid_integer(text) && c_big_int(text).get(out); }
bool from_text(long long& out, const std::string& text) { return is_valid_integer(text) && c_big_int(text).get(out); }
bool from_text(unsigned short& out, const std::string& text) {
  return is_valid_integer(text) && c_big_int(text).get(out);
}

bool from_text(c_big_int& out, const std::string& text) {
  if (!is_valid_integer(text)) return false;
  out = text;
  return true;
}

bool from_text(c_datetime& out, const std::string& text) {
  if (!c_datetime::is_valid(text)) return false;
  // Parsed a second time here, since is_valid works on a temporary; in return out keeps its old
  // date when the text is bad.
  out = text;
  return true;
}

bool from_text(c_binary& out, const std::string& text) { return out.from_base64(text); }

bool to_text(std::ostream& os, const std::wstring& value, bool attribute) {
  return attribute ? output_convert_to_xml_attribute(os, value) : output_convert_to_xml(os, value);
}
// The attribute flag is ignored for numbers, as digits and a sign need no escaping in either
// place. The result is the state of the stream after writing.
bool to_text(std::ostream& os, int value, bool) { return static_cast<bool>(os << value); }
bool to_text(std::ostream& os, long long value, bool) { return static_cast<bool>(os << value); }
bool to_text(std::ostream& os, unsigned short value, bool) { return static_cast<bool>(os << value); }
bool to_text(std::ostream& os, const c_big_int& value, bool) { return static_cast<bool>(os << value); }
bool to_text(std::ostream& os, const c_datetime& value, bool attribute) {
  // A date set by the program is written as it was given, so it must be writable text.
  return output_convert_to_xml(os, value.get_text(), attribute);
}
bool to_text(std::ostream& os, const c_binary& value, bool) {
  // The base64 alphabet and "=" hold no character that XML would need escaped, so the text goes
  // out directly.
  output_convert_to_base64(os, value);
  return static_cast<bool>(os);
}

}  // namespace lmx
