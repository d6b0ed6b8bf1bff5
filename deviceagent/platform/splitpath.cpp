#include "platform/splitpath.h"

#include <cerrno>
#include <cwchar>
#include <string>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

void clear(wchar_t* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = L'\0';
}

// Copies a piece into its buffer; false when it does not fit with its terminator.
bool put(wchar_t* buffer, size_t size, const std::wstring& piece) {
  if (buffer == nullptr) return true;
  if (piece.size() + 1 > size) return false;
  std::wmemcpy(buffer, piece.data(), piece.size());
  buffer[piece.size()] = L'\0';
  return true;
}

}  // namespace

extern "C" errno_t _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir,
                                 size_t dirSize, wchar_t* fname, size_t fnameSize, wchar_t* ext, size_t extSize) {
  // A buffer and its size go together: a null buffer needs a zero size and the reverse.
  if (path == nullptr || (drive == nullptr) != (driveSize == 0) || (dir == nullptr) != (dirSize == 0) ||
      (fname == nullptr) != (fnameSize == 0) || (ext == nullptr) != (extSize == 0)) {
    clear(drive, driveSize);
    clear(dir, dirSize);
    clear(fname, fnameSize);
    clear(ext, extSize);
    return EINVAL;
  }
  std::wstring p(path);
  std::wstring d, folder, name, extension;
  size_t pos = 0;
  if (p.size() >= 2 && p[1] == L':') {
    d = p.substr(0, 2);
    pos = 2;
  }
  size_t lastSep = std::wstring::npos;
  for (size_t i = pos; i < p.size(); ++i) {
    if (isSeparator(p[i])) lastSep = i;
  }
  size_t nameStart = pos;
  if (lastSep != std::wstring::npos) {
    folder = p.substr(pos, lastSep + 1 - pos);
    nameStart = lastSep + 1;
  }
  std::wstring rest = p.substr(nameStart);
  size_t dot = rest.rfind(L'.');
  if (dot == std::wstring::npos) {
    name = rest;
  } else {
    name = rest.substr(0, dot);
    extension = rest.substr(dot);
  }
  if (!put(drive, driveSize, d) || !put(dir, dirSize, folder) || !put(fname, fnameSize, name) ||
      !put(ext, extSize, extension)) {
    clear(drive, driveSize);
    clear(dir, dirSize);
    clear(fname, fnameSize);
    clear(ext, extSize);
    return ERANGE;
  }
  return 0;
}

extern "C" errno_t _wmakepath_s(wchar_t* path, size_t size, const wchar_t* drive, const wchar_t* dir,
                                const wchar_t* fname, const wchar_t* ext) {
  if (path == nullptr || size == 0) return EINVAL;
  std::wstring out;
  if (drive != nullptr && drive[0] != L'\0') {
    out += drive[0];
    out += L':';
  }
  if (dir != nullptr && dir[0] != L'\0') {
    out += dir;
    if (!isSeparator(out.back())) out += L'/';
  }
  if (fname != nullptr) out += fname;
  if (ext != nullptr && ext[0] != L'\0') {
    if (ext[0] != L'.') out += L'.';
    out += ext;
  }
  if (!put(path, size, out)) {
    path[0] = L'\0';
    return ERANGE;
  }
  return 0;
}
