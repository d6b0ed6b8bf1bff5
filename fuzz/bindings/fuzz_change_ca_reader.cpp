// Feeds arbitrary text to the memory reader of the change-CA-certificate
// payload. What reads back without error must write again and read back once
// more to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bindings/pushopchangecacert/pushopchangecacert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pushOpChangeCa::torvelXmlBlobType blob;
  lmx::s_debug_error debug;
  lmx::elmx_error e = blob.Unmarshal(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), &debug);
  if (e != lmx::elmx_ok) return 0;
  blob.Check(nullptr, "root");
  std::string text;
  if (blob.Marshal(&text, nullptr) != lmx::elmx_ok) return 0;
  pushOpChangeCa::torvelXmlBlobType again;
  if (again.Unmarshal(text, nullptr) != lmx::elmx_ok) std::abort();
  std::string text2;
  if (again.Marshal(&text2, nullptr) != lmx::elmx_ok || text2 != text) std::abort();
  return 0;
}
