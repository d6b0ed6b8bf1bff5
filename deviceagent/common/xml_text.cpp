#include "common/xml_text.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace {

struct Reference {
  const char* text;
  size_t length;
  char value;
};

// Exactly the predefined references; "&apos;" is read but never written, since
// values always stand in double quotes.
const Reference kReferences[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// The reference that starts at `p` (which holds "&"), or null.
const Reference* referenceAt(const char* p) {
  for (const Reference& reference : kReferences) {
    if (std::strncmp(p, reference.text, reference.length) == 0) {
      return &reference;
    }
  }
  return nullptr;
}

}  // namespace

void freeXmlText(char* text) {
  if (text != nullptr) {
    SecureZeroMemory(text, std::strlen(text));
    delete[] text;
  }
}

void freeXmlText(wchar_t* text) {
  if (text != nullptr) {
    SecureZeroMemory(text, std::wcslen(text) * sizeof(wchar_t));
    delete[] text;
  }
}

char* escapeXmlText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': length += 5; break;
      case '<':
      case '>': length += 4; break;
      case '"': length += 6; break;
      default: length += 1; break;
    }
  }
  char* out = new (std::nothrow) char[length + 1];
  if (out == nullptr) {
    return nullptr;
  }
  char* q = out;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* replacement = nullptr;
    switch (*p) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      default: *q++ = *p; continue;
    }
    size_t n = std::strlen(replacement);
    std::memcpy(q, replacement, n);
    q += n;
  }
  *q = '\0';
  return out;
}

char* unescapeXmlText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  // Decoding never lengthens the text.
  char* out = new (std::nothrow) char[std::strlen(text) + 1];
  if (out == nullptr) {
    return nullptr;
  }
  char* q = out;
  for (const char* p = text; *p != '\0';) {
    if (*p == '&') {
      if (const Reference* reference = referenceAt(p)) {
        *q++ = reference->value;
        p += reference->length;
        continue;
      }
    }
    *q++ = *p++;
  }
  *q = '\0';
  return out;
}

wchar_t* decodeXmlText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  char* decoded = unescapeXmlText(text);
  if (decoded == nullptr) {
    return nullptr;
  }
  wchar_t* wide = nullptr;
  int count = MultiByteToWideChar(CP_UTF8, 0, decoded, -1, nullptr, 0);
  if (count > 0) {
    wide = new (std::nothrow) wchar_t[count];
    if (wide != nullptr && MultiByteToWideChar(CP_UTF8, 0, decoded, -1, wide, count) != count) {
      SecureZeroMemory(wide, count * sizeof(wchar_t));
      delete[] wide;
      wide = nullptr;
    }
  }
  freeXmlText(decoded);
  return wide;
}

char* encodeUtf8Text(const wchar_t* text) {
  if (text == nullptr) {
    return nullptr;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return nullptr;
  }
  char* out = new (std::nothrow) char[size];
  if (out == nullptr) {
    return nullptr;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) != size) {
    SecureZeroMemory(out, size);
    delete[] out;
    return nullptr;
  }
  return out;
}
