// Feeds arbitrary text to the memory reader through the root choice of the
// uninstall-authentication binding. What reads back without error must write
// again and read back once more to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ua = tnsUninstallAuthentication;
  ua::c_tns doc;
  lmx::s_debug_error debug;
  lmx::elmx_error e = doc.unmarshal(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), &debug);
  if (e != lmx::elmx_ok) return 0;
  doc.check(nullptr, "root");
  std::string text;
  if (doc.marshal(&text, nullptr) != lmx::elmx_ok) return 0;
  ua::c_tns again;
  if (again.unmarshal(text, nullptr) != lmx::elmx_ok) std::abort();
  std::string text2;
  if (again.marshal(&text2, nullptr) != lmx::elmx_ok || text2 != text) std::abort();
  return 0;
}
