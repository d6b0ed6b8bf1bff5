/*
 * Answers the Windows version-resource calls from the build's own version numbers rather than from
 * anything read out of the file. The calls run in order: the size call tells how large a buffer to
 * bring, the fill call writes one self-contained Block into it, and the query call hands out
 * pointers into that buffer. The first two accept a path only if isProgramFile does; the last sees
 * just the block and knows it by its magic.
 */
#include "platform/version.h"

#include <cstring>
#include <string>

#include "platform/crt.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/version_record.h"

namespace hvda::platform {

const BuildVersion& buildVersion() {
  static const BuildVersion version{HVDA_VERSION_MAJOR, HVDA_VERSION_MINOR, HVDA_VERSION_PATCH, HVDA_VERSION_BUILD,
                                    HVDA_WLT_BUILD_NUMBER};
  return version;
}

}  // namespace hvda::platform

namespace {

const DWORD kMagic = 0x56455248;  // marks a block made by GetFileVersionInfoW

// The block: magic, the fixed record, then the version text (wide, terminated).
struct Block {
  DWORD magic;
  VS_FIXEDFILEINFO fixed;
  wchar_t fileVersion[64];
  wchar_t productName[64];
};

bool isProgramFile(LPCWSTR path) {
  // Null and empty paths are turned away before hostPath sees them.
  if (path == nullptr || *path == L'\0') return false;
  std::string native = hvda::platform::hostPath(path);
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return false;
  std::string dir = hvda::platform::programDir();
  auto slash = native.rfind('/');
  // The text before the last slash must equal the program folder exactly, so a file in a subfolder
  // of it does not count.
  return slash != std::string::npos && native.substr(0, slash) == dir;
}

}  // namespace

extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  if (!isProgramFile(path)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(Block);
}

extern "C" BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  // The size is tested before the path, so a short buffer is reported as such even for a file
  // without a version. Nothing is written to data on failure.
  if (data == nullptr || size < sizeof(Block)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!isProgramFile(path)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  const auto& v = hvda::platform::buildVersion();
  // Zeroing the whole block sets the unassigned fixed fields to 0 and supplies the terminators
  // that the copies of 63 characters rely on.
  Block block{};
  block.magic = kMagic;
  block.fixed.dwSignature = 0xFEEF04BD;
  block.fixed.dwStrucVersion = 0x00010000;
  // Two 16-bit parts share one DWORD, high part first: major 2 and minor 5 give 0x00020005.
  block.fixed.dwFileVersionMS = (static_cast<DWORD>(v.major) << 16) | v.minor;
  block.fixed.dwFileVersionLS = (static_cast<DWORD>(v.patch) << 16) | v.build;
  block.fixed.dwProductVersionMS = block.fixed.dwFileVersionMS;
  block.fixed.dwProductVersionLS = block.fixed.dwFileVersionLS;
  block.fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  block.fixed.dwFileType = 1;         // VFT_APP
  std::wstring text = std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L"." + std::to_wstring(v.patch) +
                      L"." + std::to_wstring(v.build);
  std::wcsncpy(block.fileVersion, text.c_str(), 63);
  std::wcsncpy(block.productName, L"Guardline Device Agent", 63);
  std::memcpy(data, &block, sizeof(block));
  return TRUE;
}

extern "C" BOOL VerQueryValueW(LPCVOID data, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  if (data == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
  auto* block = static_cast<const Block*>(data);
  if (block->magic != kMagic) return FALSE;
  std::wstring sub(subBlock);
  if (sub == L"\\") {
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&block->fixed);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  for (const wchar_t* language : {L"\\StringFileInfo\\040904b0\\", L"\\StringFileInfo\\040904e4\\"}) {
    std::wstring prefix = language;
    if (_wcsnicmp(sub.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    std::wstring name = sub.substr(prefix.size());
    const wchar_t* value = nullptr;
    if (_wcsicmp(name.c_str(), L"FileVersion") == 0 || _wcsicmp(name.c_str(), L"ProductVersion") == 0) {
      value = block->fileVersion;
    } else if (_wcsicmp(name.c_str(), L"ProductName") == 0) {
      value = block->productName;
    }
    // A known language prefix with an unknown name ends the search here; the other language would
    // offer the same names.
    if (value == nullptr) return FALSE;
    *buffer = const_cast<wchar_t*>(value);
    *length = static_cast<UINT>(std::wcslen(value) + 1);
    return TRUE;
  }
  return FALSE;
}
