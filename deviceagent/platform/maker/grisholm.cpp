#include "platform/maker/grisholm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/modules.h"
#include "platform/version.h"

extern "C" int hvvi_get_str(const wchar_t* path, char** text) {
  if (path == nullptr || text == nullptr) return -1;
  *text = nullptr;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return -1;
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path, handle, size, block.data())) return -1;
  void* fixedPtr = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", &fixedPtr, &length) || length < sizeof(VS_FIXEDFILEINFO)) return -1;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixedPtr);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%u.%u.%u.%u", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  *text = strdup(buffer);
  return *text != nullptr ? 0 : -1;
}

extern "C" int hvvi_str2vi(const char* text, hvvi_version** version) {
  if (text == nullptr || version == nullptr) return -1;
  *version = nullptr;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || b > 99 || c > 99 || d > 9999) return -1;
  auto* v = static_cast<hvvi_version*>(std::calloc(1, sizeof(hvvi_version)));
  if (v == nullptr) return -1;
  v->major = a;
  v->minor = b;
  v->patch = c;
  v->build = d;
  v->buildNumber = a * 100000000u + b * 1000000u + c * 10000u + d;
  *version = v;
  return 0;
}

extern "C" DWORD hvvi_get_build_number(const hvvi_version* version) {
  return version != nullptr ? version->buildNumber : 0;
}
extern "C" void hvvi_free_str(char* text) { std::free(text); }
extern "C" void hvvi_free_vi(hvvi_version* version) { std::free(version); }

static const hvda::platform::StandInRegistration kGrisholm(L"Grisholm.dll",
                                                           {{"hvvi_get_str", HVDA_EXPORT(hvvi_get_str)},
                                                            {"hvvi_str2vi", HVDA_EXPORT(hvvi_str2vi)},
                                                            {"hvvi_get_build_number", HVDA_EXPORT(hvvi_get_build_number)},
                                                            {"hvvi_free_str", HVDA_EXPORT(hvvi_free_str)},
                                                            {"hvvi_free_vi", HVDA_EXPORT(hvvi_free_vi)}});
