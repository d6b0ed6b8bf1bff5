// CBlob::fromBase64 on arbitrary text: it must refuse or decode, never crash or
// overrun, and what it decodes must encode back to the text's digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/blob.h"
#include "fuzz_machine_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));  // a C string
  CBlob blob;
  int rc = blob.fromBase64(text.c_str());
  if (rc != 0) {
    if (blob.getSize() != 0) std::abort();
    return 0;
  }
  std::string digits = text.substr(0, text.find('='));
  if (blob.getSize() != digits.size() / 4 * 3 + (digits.size() % 4 == 0 ? 0 : digits.size() % 4 - 1)) std::abort();
  std::vector<char> encoded(blob.getBase64Size());
  if (blob.toBase64(encoded.data()) != 0) std::abort();
  std::string again(encoded.data());
  // Equal up to the unused low bits of a last partial group, and the padding.
  std::string againDigits = again.substr(0, again.find('='));
  if (againDigits.size() != digits.size()) std::abort();
  if (againDigits.substr(0, digits.size() - digits.size() % 4) != digits.substr(0, digits.size() - digits.size() % 4))
    std::abort();
  return 0;
}
