// CBlob::decompress on arbitrary bytes, with and without a valid "!KVQ" mark in
// front: it must refuse or restore, never crash, and a success must hold exactly
// the recorded size and compress back to bytes that decompress to the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/blob.h"
#include "fuzz_machine_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // Half the inputs get the mark, so that the stream parser is what is exercised.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1) == 0) bytes = "!KVQ" + bytes.substr(1);
  CBlob blob;
  blob.assign(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  CBlob before(blob);
  int rc = blob.decompress();
  if (rc != 0) {
    if (!blob.isEqual(before)) std::abort();  // a failure leaves the blob as it was
    return 0;
  }
  if (before.isCompressed()) {
    DWORD recorded = 0;
    std::memcpy(&recorded, before.getData() + 4, 4);
    if (blob.getSize() != recorded) std::abort();
    if (blob.getSize() != 0) {
      CBlob again(blob);
      if (again.compress(6) != 0 || again.decompress() != 0 || !again.isEqual(blob)) std::abort();
    }
  } else if (!blob.isEqual(before)) {
    std::abort();
  }
  return 0;
}
