// regtool: seeds the registry of a machine root (HVDA_ROOT) from a text file and
// dumps it in the same format, for tests and the demo.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

using hvda::platform::fromUtf8;
using hvda::platform::toUtf8;

// Both a usage text and the description of the format that seed parses and valueText writes, so a
// new type or escape has to be added here as well as in those two.
const char kHelp[] =
    "usage: regtool seed [--32] FILE     apply a registry text file (FILE '-' reads standard input)\n"
    "       regtool dump [KEY]           print the stored keys and values (all of HKLM and HKU without KEY)\n"
    "       regtool --help\n"
    "\n"
    "The registry is the one of the machine root HVDA_ROOT (default /var/lib/hvda).\n"
    "Keys are named by their stored path, as a 64-bit program sees them: the agent's\n"
    "32-bit view of HKLM\\SOFTWARE\\X is HKLM\\SOFTWARE\\WOW6432Node\\X. With --32, seed\n"
    "opens keys as the agent does, so [HKLM\\SOFTWARE\\X] lands in WOW6432Node.\n"
    "\n"
    "Text format (UTF-8, one item a line; dump writes the same format):\n"
    "  ; comment                      comment and blank lines are ignored\n"
    "  [HKLM\\SOFTWARE\\X]             create or open a key; roots HKLM, HKU, HKCU (the user\n"
    "                                 running regtool), HKCR, or their HKEY_... names\n"
    "  [-HKLM\\SOFTWARE\\X]            delete the key and everything below it\n"
    "  \"Name\"=REG_SZ:text             text, stored as UTF-16LE with its terminator\n"
    "  @=REG_SZ:text                  the key's default (unnamed) value\n"
    "  \"Name\"=REG_EXPAND_SZ:text      the same, of type REG_EXPAND_SZ\n"
    "  \"Name\"=REG_MULTI_SZ:a\\0b       texts separated by \\0; each is terminated, then the list\n"
    "  \"Name\"=REG_DWORD:0x10          decimal or 0x hexadecimal, 32 bits\n"
    "  \"Name\"=REG_QWORD:0x10          the same, 64 bits\n"
    "  \"Name\"=REG_BINARY:01 02 ff     hexadecimal bytes (blanks and commas between them optional)\n"
    "  \"Name\"=REG_NONE:01 02          the same, of type REG_NONE\n"
    "  \"Name\"=hex(N):61 00 62         exactly these bytes with type number N (odd sizes,\n"
    "                                 strings without terminator)\n"
    "  \"Name\"=-                       delete the value\n"
    "In names and texts: \\\\ backslash, \\\" quote, \\0 NUL, \\n, \\r, \\t, \\xHHHH one UTF-16 unit.\n";

// Reports on standard error and ends the process with status 1. It never returns, and callers rely
// on that: they go on to use values that a failed check would have left unset. What seed has
// already written to the registry stays written.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "regtool: " << what << "\n";
  std::exit(1);
}

std::string errorText(LONG err) { return "error " + std::to_string(err); }

// ---- wide values between their stored bytes and the layer's memory form --------
bool isWide(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// Spreads stored two-byte units over WCHAR-sized units, low bytes first, with zeros above them.
// With a four-byte WCHAR, the stored bytes 61 00 62 00 become 61 00 00 00 62 00 00 00. An odd
// length survives too: 3 stored bytes make 6 in memory, from which toStored gets 3 again. Types
// that are not wide pass through unchanged.
std::vector<BYTE> toMemory(DWORD type, const std::string& stored) {
  if (!isWide(type)) return std::vector<BYTE>(stored.begin(), stored.end());
  std::vector<BYTE> out(stored.size() * sizeof(WCHAR) / 2, 0);
  for (size_t i = 0; i < stored.size(); ++i) out[(i / 2) * sizeof(WCHAR) + (i % 2)] = static_cast<BYTE>(stored[i]);
  return out;
}

// The reverse of toMemory: keeps the two low bytes of each WCHAR and drops the rest, so 8 bytes in
// memory give 4 stored bytes when WCHAR has four. The pair must stay symmetrical, or a dump would
// not show the bytes that were seeded.
std::string toStored(DWORD type, const BYTE* data, DWORD cb) {
  if (!isWide(type)) return std::string(reinterpret_cast<const char*>(data), cb);
  std::string out(cb * 2 / sizeof(WCHAR), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(data[(i / 2) * sizeof(WCHAR) + (i % 2)]);
  return out;
}

// ---- escapes ------------------------------------------------------------------
std::wstring unescape(const std::string& text, int line) {
  // Decoded to wide characters first, so that \xHHHH can add a single UTF-16 unit, even half of a
  // surrogate pair, which UTF-8 could not carry.
  std::wstring in = fromUtf8(text), out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != L'\\') {
      out.push_back(in[i]);
      continue;
    }
    // Steps onto the character after the backslash; a backslash with nothing after it is an error,
    // not a literal.
    if (++i >= in.size()) fail("line " + std::to_string(line) + ": a backslash ends the text");
    switch (in[i]) {
      case L'\\': out.push_back(L'\\'); break;
      case L'"': out.push_back(L'"'); break;
      case L'0': out.push_back(L'\0'); break;
      case L'n': out.push_back(L'\n'); break;
      case L'r': out.push_back(L'\r'); break;
      case L't': out.push_back(L'\t'); break;
      case L'x': {
        // i stands on the x, so the four digits are at i+1 to i+4 and the last of them must still
        // lie inside the text.
        if (i + 4 >= in.size()) fail("line " + std::to_string(line) + ": short \\x");
        std::string hex = toUtf8(in.substr(i + 1, 4));
        char* end = nullptr;
        unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        // A non-ASCII character makes hex longer than four bytes, and a wrong digit stops strtoul
        // early: in 12g4 it stops after 12, so end is not at the fourth character.
        if (hex.size() != 4 || end != hex.c_str() + 4) fail("line " + std::to_string(line) + ": bad \\x");
        out.push_back(static_cast<wchar_t>(v));
        i += 4;
        break;
      }
      default: fail("line " + std::to_string(line) + ": unknown escape");
    }
  }
  return out;
}

// Writes text so that unescape gives it back and it stays on one line, which seed needs because it
// reads line by line.
std::string escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'\\': out += L"\\\\"; break;
      case L'"': out += L"\\\""; break;
      case L'\0': out += L"\\0"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      default:
        // Other control characters and surrogates are written as their number, since a lone
        // surrogate has no valid UTF-8 form. The value 1 becomes \x0001: six characters and a
        // terminator, which fit the buffer of 8.
        if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
          wchar_t buf[8];
          std::swprintf(buf, 8, L"\\x%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return toUtf8(out);
}

// Collects the digits first and pairs them afterwards, so separators may stand anywhere: "01 02",
// "01,02" and "0102" all give the same two bytes. Empty text gives no bytes, which is how an empty
// binary value is written.
std::string parseHex(const std::string& text, int line) {
  std::string out, digits;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) fail("line " + std::to_string(line) + ": bad hex byte");
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) fail("line " + std::to_string(line) + ": odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hexOf(const std::string& bytes) {
  std::string out;
  // Room for a blank, two digits and the terminator; the first byte has no blank before it.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}

// ---- keys ---------------------------------------------------------------------
struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

// Splits at the first backslash and compares the root's name without regard to case.
// "HKLM\SOFTWARE\X" gives the HKLM handle and "SOFTWARE\X"; "HKLM" alone gives an empty subkey.
// The rest of the path is taken literally, without escapes. On false, neither output is set.
bool splitKey(const std::string& path, HKEY* root, std::wstring* sub) {
  std::string head = path.substr(0, path.find('\\'));
  for (const auto& r : kRoots) {
    if (strcasecmp(head.c_str(), r.shortName) == 0 || strcasecmp(head.c_str(), r.longName) == 0) {
      *root = r.key;
      *sub = head.size() < path.size() ? fromUtf8(path.substr(head.size() + 1)) : std::wstring();
      return true;
    }
  }
  return false;
}

// Drops only line ends, so files with CRLF endings work. Trailing blanks are kept because they may
// belong to a text value; for the same reason a key line must have its ] as the very last
// character.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Applies the file line by line as it is read: a key line sets `current`, and the value lines
// after it write into that key. Nothing is undone when a later line fails, so the lines before it
// remain in effect. The view matters only where a key is opened, created or deleted; values follow
// the handle in `current`.
int seed(std::istream& in, REGSAM view) {
  HKEY current = nullptr;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    text = trimRight(text);
    size_t start = text.find_first_not_of(" \t");
    // Blanks before the first character are allowed, and # starts a comment just as ; does.
    if (start == std::string::npos || text[start] == ';' || text[start] == '#') continue;
    text = text.substr(start);
    if (text[0] == '[') {
      if (text.back() != ']') fail("line " + std::to_string(line) + ": a key line ends with ]");
      if (current != nullptr) RegCloseKey(current);
      // Cleared before the line is examined further, so after a [-KEY] line no key is open and a
      // value there is refused instead of landing in the key before it.
      current = nullptr;
      bool remove = text.size() > 1 && text[1] == '-';
      // Cuts off the brackets and the minus sign: "[-HKLM\A]" has 9 characters, and 6 of them from
      // position 2 give "HKLM\A". The lengths cannot go below zero, because the check for ] has
      // already refused a lone "[".
      std::string path = text.substr(remove ? 2 : 1, text.size() - (remove ? 3 : 2));
      HKEY root;
      std::wstring sub;
      if (!splitKey(path, &root, &sub)) fail("line " + std::to_string(line) + ": unknown root in " + path);
      if (remove) {
        // The key is opened and emptied, then deleted, each naming the seeded
        // view (a root used directly would be the 32-bit view).
        HKEY doomed = nullptr;
        LONG err = RegOpenKeyExW(root, sub.c_str(), 0, KEY_ALL_ACCESS | view, &doomed);
        if (err == ERROR_SUCCESS) {
          err = RegDeleteTreeW(doomed, nullptr);
          RegCloseKey(doomed);
        }
        if (err == ERROR_SUCCESS) err = RegDeleteKeyExW(root, sub.c_str(), view, 0);
        // A key that is not there counts as deleted, so the same file can be applied again.
        if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
          fail("line " + std::to_string(line) + ": cannot delete " + path + ": " + errorText(err));
        }
        continue;
      }
      LONG err = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view,
                                 nullptr, &current, nullptr);
      if (err != ERROR_SUCCESS) fail("line " + std::to_string(line) + ": cannot create " + path + ": " + errorText(err));
      continue;
    }
    if (current == nullptr) fail("line " + std::to_string(line) + ": a value before any key");
    // The name: @ or a quoted text with escapes.
    std::wstring name;
    size_t pos = 0;
    if (text[0] == '@') {
      pos = 1;
    } else if (text[0] == '"') {
      size_t i = 1;
      std::string raw;
      for (; i < text.size() && text[i] != '"'; ++i) {
        // A backslash is copied together with the character after it, so an escaped quote does not
        // end the name. From "a\"b" the raw text is a\"b, which unescape then turns into a"b.
        if (text[i] == '\\' && i + 1 < text.size()) raw.push_back(text[i++]);
        raw.push_back(text[i]);
      }
      if (i >= text.size()) fail("line " + std::to_string(line) + ": unterminated name");
      name = unescape(raw, line);
      pos = i + 1;
    } else {
      fail("line " + std::to_string(line) + ": a value line begins with @ or \"");
    }
    // The = must follow the name directly, and whatever comes after it, blanks included, belongs
    // to the type and data.
    if (pos >= text.size() || text[pos] != '=') fail("line " + std::to_string(line) + ": = expected");
    std::string rest = text.substr(pos + 1);
    LONG err;
    if (rest == "-") {
      err = RegDeleteValueW(current, name.c_str());
      // Deleting a value that does not exist is no error, as with keys.
      if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
    } else {
      // Only the first colon separates; later ones are data, so REG_SZ:C:\\x has the type REG_SZ
      // and the text C:\x.
      size_t colon = rest.find(':');
      if (colon == std::string::npos) fail("line " + std::to_string(line) + ": TYPE:data expected");
      std::string type = rest.substr(0, colon), data = rest.substr(colon + 1);
      DWORD t;
      std::string stored;
      if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        t = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        stored = hvda::platform::toUtf16le(unescape(data, line) + L'\0');
      } else if (type == "REG_MULTI_SZ") {
        t = REG_MULTI_SZ;
        std::wstring items = unescape(data, line);
        // The two NULs end the last text and the list: a\0b is stored as a, NUL, b, NUL, NUL,
        // which is 10 bytes. An empty list is a single NUL.
        stored = hvda::platform::toUtf16le(items.empty() ? std::wstring(1, L'\0') : items + std::wstring(2, L'\0'));
      } else if (type == "REG_DWORD" || type == "REG_QWORD") {
        t = type == "REG_DWORD" ? REG_DWORD : REG_QWORD;
        char* end = nullptr;
        // strtoull reports overflow through errno but never clears it, so an old ERANGE would make
        // a good number look bad.
        errno = 0;
        unsigned long long v = std::strtoull(data.c_str(), &end, 0);
        // Out of range is refused: keeping the low bits would store another number.
        if (data.empty() || *end != '\0' || errno == ERANGE || (t == REG_DWORD && v > 0xFFFFFFFFull)) {
          fail("line " + std::to_string(line) + ": bad number " + data);
        }
        // Takes the low bytes of v, which come first on a little-endian machine: 0x10 as REG_DWORD
        // is stored as 10 00 00 00.
        stored.assign(reinterpret_cast<const char*>(&v), t == REG_DWORD ? 4 : 8);
      } else if (type == "REG_BINARY" || type == "REG_NONE") {
        t = type == "REG_BINARY" ? REG_BINARY : REG_NONE;
        stored = parseHex(data, line);
      } else if (type.rfind("hex(", 0) == 0 && type.back() == ')') {
        // strtoull, not stoul: a bad number is a line error, not an uncaught exception.
        std::string number = type.substr(4, type.size() - 5);
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(number.c_str(), &end, 0);
        if (number.empty() || *end != '\0' || errno == ERANGE || n > 0xFFFFFFFFull) {
          fail("line " + std::to_string(line) + ": bad type number " + type);
        }
        // The number may also name a type that has its own form above; hex(1) writes raw bytes as
        // REG_SZ without adding a terminator.
        t = static_cast<DWORD>(n);
        stored = parseHex(data, line);
      } else {
        fail("line " + std::to_string(line) + ": unknown type " + type);
      }
      // The conversion goes by the type number, not by the way the line was written, so wide types
      // given as hex(N) are spread as well. Without it the registry calls would read two-byte
      // units as WCHARs.
      std::vector<BYTE> memory = toMemory(t, stored);
      err = RegSetValueExW(current, name.c_str(), 0, t, memory.data(), static_cast<DWORD>(memory.size()));
    }
    if (err != ERROR_SUCCESS) fail("line " + std::to_string(line) + ": cannot write value: " + errorText(err));
  }
  if (current != nullptr) RegCloseKey(current);
  return 0;
}

// The short form of a value when it gives exactly these bytes, else hex(N).
std::string valueText(DWORD type, const std::string& stored) {
  std::wstring text = hvda::platform::fromUtf16le(stored.data(), stored.size());
  bool even = stored.size() % 2 == 0;
  // The short form adds exactly one terminator when seeded, so it is used only if the single NUL
  // is the last character and encoding the text again gives the same bytes. A string without
  // terminator, or with a NUL inside, falls through to hex(N).
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && even && !text.empty() && text.back() == L'\0' &&
      text.find(L'\0') == text.size() - 1 && hvda::platform::toUtf16le(text) == stored) {
    text.pop_back();
    return std::string(type == REG_SZ ? "REG_SZ:" : "REG_EXPAND_SZ:") + escape(text);
  }
  // The first double NUL must be the one at the end. The units a, NUL, b, NUL, NUL qualify, as the
  // pair is found at 3 = 5 - 2; a, NUL, NUL, NUL does not, with the pair found at 1 instead of 2.
  // An empty list, a lone NUL, is written as hex(7):00 00.
  if (type == REG_MULTI_SZ && even && text.size() >= 3 && text.compare(text.size() - 2, 2, std::wstring(2, L'\0')) == 0 &&
      text.find(std::wstring(2, L'\0')) == text.size() - 2 && text[0] != L'\0' &&
      hvda::platform::toUtf16le(text) == stored) {
    return "REG_MULTI_SZ:" + escape(text.substr(0, text.size() - 2));
  }
  char buf[32];
  // A number of the wrong size keeps its real bytes: a REG_DWORD of two bytes is printed as hex(4)
  // with both of them.
  if (type == REG_DWORD && stored.size() == 4) {
    uint32_t v;
    std::memcpy(&v, stored.data(), 4);
    std::snprintf(buf, sizeof(buf), "REG_DWORD:0x%08x", v);
    return buf;
  }
  if (type == REG_QWORD && stored.size() == 8) {
    unsigned long long v;
    std::memcpy(&v, stored.data(), 8);
    std::snprintf(buf, sizeof(buf), "REG_QWORD:0x%016llx", v);
    return buf;
  }
  if (type == REG_BINARY) return "REG_BINARY:" + hexOf(stored);
  if (type == REG_NONE) return "REG_NONE:" + hexOf(stored);
  return "hex(" + std::to_string(type) + "):" + hexOf(stored);
}

// Prints the key line, then reads each value in two calls: the first, without a buffer, gives the
// type and size, and the second fetches the data. Any failure ends the program, so a dump that
// finishes with status 0 has left no value out.
void dumpValues(HKEY key, const std::string& path, std::ostream& out) {
  out << "[" << path << "]\n";
  for (DWORD i = 0;; ++i) {
    // A value name has at most 16383 characters, plus the terminator.
    std::vector<WCHAR> name(16384);
    DWORD cch = static_cast<DWORD>(name.size()), type = 0, cb = 0;
    LONG err = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, nullptr, &cb);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS) fail("cannot enumerate " + path + ": " + errorText(err));
    // The extra byte keeps the pointer non-null for an empty value; with a null pointer the call
    // would only ask for the size. cb still holds the true size.
    std::vector<BYTE> data(cb + 1);
    // The first call replaced cch with the name's length, so the capacity has to be set again.
    cch = static_cast<DWORD>(name.size());
    err = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (err != ERROR_SUCCESS) fail("cannot read a value of " + path + ": " + errorText(err));
    std::wstring n(name.data(), cch);
    out << (n.empty() ? std::string("@") : "\"" + escape(n) + "\"") << "=" << valueText(type, toStored(type, data.data(), cb))
        << "\n";
  }
}

// Each key, then its subkeys in order, walked with a stack of its own rather
// than a call per level, so that however deep a tree is it cannot run the
// stack out.
void dumpKey(HKEY key, const std::string& path, std::ostream& out) {
  // One open key on the path from the start key down to the current one; `next` is the index of
  // the subkey to visit when the walk comes back to it.
  struct Level {
    HKEY key;
    std::string path;
    DWORD next;
  };
  // The bottom entry is the caller's key. Values are printed when a key is opened, so with A
  // holding B, and C beside A, the order is A, A\B, C.
  std::vector<Level> levels{{key, path, 0}};
  dumpValues(key, path, out);
  while (!levels.empty()) {
    Level& level = levels.back();
    // Key names have at most 255 characters, plus the terminator.
    WCHAR name[256];
    DWORD cch = 256;
    LONG err = RegEnumKeyExW(level.key, level.next, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) {
      // Closes only the keys opened by this walk; the bottom one may be a predefined root or a
      // handle that dump closes itself.
      if (levels.size() > 1) RegCloseKey(level.key);
      levels.pop_back();
      continue;
    }
    if (err != ERROR_SUCCESS) fail("cannot enumerate " + level.path + ": " + errorText(err));
    // Must happen before the push_back below, which may move the vector's storage and leave
    // `level` dangling.
    ++level.next;
    std::string subPath = level.path + "\\" + toUtf8(name);
    HKEY sub = nullptr;
    // Names the 64-bit view explicitly, so that the key opened is the one whose stored path is
    // printed.
    err = RegOpenKeyExW(level.key, name, 0, KEY_READ | KEY_WOW64_64KEY, &sub);
    if (err != ERROR_SUCCESS) fail("cannot open " + subPath + ": " + errorText(err));
    dumpValues(sub, subPath, out);
    levels.push_back({sub, std::move(subPath), 0});
  }
}

// The key is printed as the user typed it, for instance with HKEY_LOCAL_MACHINE written out, and
// seed accepts either form. A missing key is an error here, unlike a deletion in seed.
int dump(const std::string& path) {
  if (path.empty()) {
    dumpKey(HKEY_LOCAL_MACHINE, "HKLM", std::cout);
    dumpKey(HKEY_USERS, "HKU", std::cout);
    return 0;
  }
  HKEY root;
  std::wstring sub;
  if (!splitKey(path, &root, &sub)) fail("unknown root in " + path);
  HKEY key = nullptr;
  LONG err = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (err != ERROR_SUCCESS) fail("cannot open " + path + ": " + errorText(err));
  dumpKey(key, path, std::cout);
  RegCloseKey(key);
  return 0;
}

}  // namespace

// Exit status: 0 for success or requested help, 1 for errors reported through fail, 2 for a
// missing or unknown command. Unknown commands get the help on standard error, keeping standard
// output clear for dump's text.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << kHelp;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "seed") {
    REGSAM view = KEY_WOW64_64KEY;
    size_t i = 1;
    if (i < args.size() && args[i] == "--32") {
      view = KEY_WOW64_32KEY;
      ++i;
    }
    // Exactly one argument must remain after the optional --32: "seed --32" alone leaves i = 2
    // with 2 arguments, and is refused.
    if (i + 1 != args.size()) fail("seed takes one file");
    if (args[i] == "-") return seed(std::cin, view);
    std::ifstream in(args[i]);
    if (!in) fail("cannot read " + args[i]);
    return seed(in, view);
  }
  if (args[0] == "dump") {
    if (args.size() > 2) fail("dump takes at most one key");
    return dump(args.size() == 2 ? args[1] : std::string());
  }
  std::cerr << kHelp;
  return 2;
}
