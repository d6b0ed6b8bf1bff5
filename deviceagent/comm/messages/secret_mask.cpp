#include "comm/messages/secret_mask.h"

#include <cwctype>

#include "platform/win32.h"

namespace {

const wchar_t* const kSecretNames[] = {L"ese", L"publicKey", L"clientKey", L"signingPublicKey", L"key"};

bool isNameChar(wchar_t c) { return std::iswalnum(static_cast<wint_t>(c)) != 0 || c == L'_' || c == L'-' || c == L':'; }

}  // namespace

void maskSecretAttributes(std::wstring& text) {
  for (const wchar_t* name : kSecretNames) {
    const std::wstring opening = std::wstring(name) + L"=";
    size_t pos = 0;
    while ((pos = text.find(opening, pos)) != std::wstring::npos) {
      size_t quote = pos + opening.size();
      // Only a whole attribute name: "key=" inside "clientKey=" is that one's business.
      bool whole = pos == 0 || !isNameChar(text[pos - 1]);
      if (!whole || quote >= text.size() || (text[quote] != L'"' && text[quote] != L'\'')) {
        pos = quote;
        continue;
      }
      size_t start = quote + 1;
      size_t stop = text.find(text[quote], start);
      if (stop == std::wstring::npos) stop = text.size();
      if (stop > start) text.replace(start, stop - start, L"Not_Empty");
      pos = start + (stop > start ? 9 : 0) + 1;
    }
  }
}

std::wstring maskedForLog(const char* text, size_t length) {
  std::wstring wide;
  if (text != nullptr && length != 0) {
    int count = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
    if (count <= 0) {
      // Not UTF-8: each byte as the character of the ANSI code page.
      count = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
      if (count > 0) {
        wide.resize(static_cast<size_t>(count));
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), count);
      }
    } else {
      wide.resize(static_cast<size_t>(count));
      MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide.data(), count);
    }
  }
  maskSecretAttributes(wide);
  return wide;
}
