// Wide text as Windows has it: a wchar_t holds one UTF-16 code unit. These are
// the layer's own conversions; MultiByteToWideChar and friends sit on them.
#pragma once

#include <string>
#include <string_view>

namespace hvda::platform {

// UTF-16 units to UTF-8. A lone surrogate becomes U+FFFD; `ok` (when given) is
// set to false if one was met.
std::string toUtf8(std::wstring_view text, bool* ok = nullptr);

// UTF-8 to UTF-16 units (characters outside the basic plane become surrogate
// pairs). Invalid sequences become U+FFFD; `ok` is set to false if one was met.
std::wstring fromUtf8(std::string_view text, bool* ok = nullptr);

// UTF-16LE bytes, as Windows writes wide text to files, the registry and the wire.
std::string toUtf16le(std::wstring_view text);
// Reads UTF-16LE bytes; an odd last byte is dropped.
std::wstring fromUtf16le(const void* bytes, size_t size);

// Windows-1252, the ANSI code page of the layer. `usedDefault` is set when a
// character had no mapping and became `defaultChar`.
std::string toAnsi(std::wstring_view text, char defaultChar = '?', bool* usedDefault = nullptr);
std::wstring fromAnsi(std::string_view text);

// A wide path of the agent ("C:\x" style separators allowed) as a native path:
// UTF-8 with every backslash turned into a slash.
std::string nativePath(std::wstring_view path);
// A native path back as wide text (separators left as they are).
std::wstring widePath(std::string_view path);

}  // namespace hvda::platform
