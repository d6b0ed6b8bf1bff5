// qmdoc_decodeBuffer on any input must return a code, never crash or read
// outside the input; decoding the same bytes through a source that hands out
// one byte at a time must give the same result and content.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "comm/qmdoc/qmdoc.h"

namespace {

const unsigned char kKey[] = "0123456789abcdefghij";

struct ByteSource {
  const uint8_t* data;
  size_t size;
  size_t position;
  static int fn(void* ctx, unsigned char* buf, int len, int mode) {
    auto* s = static_cast<ByteSource*>(ctx);
    if (mode == QMDOC_MODE_CLOSE || len <= 0 || s->position >= s->size) return 0;
    buf[0] = s->data[s->position++];
    return 1;
  }
};

int decodeByBytes(const uint8_t* data, size_t size, std::string* content) {
  ByteSource source{data, size, 0};
  QMDocKeySource keys{static_cast<int32_t>(sizeof(QMDocKeySource)), kKey, 20, nullptr, 0};
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  // How early a damaged body shows (at set-up or at a read) depends on the
  // pieces, so the content is read either way and the final code compared.
  int r = qmdoc_decode(&source, ByteSource::fn, &entry, &entryFn, &keys, qmdoc_keySourceLookup);
  if (r != QMDOC_ERR_NOERROR && r != QMDOC_ERR_CONTINUE) return r;
  unsigned char piece[1000];
  for (;;) {
    int n = entryFn(entry, piece, sizeof piece, QMDOC_MODE_DATA);
    if (n < 0) {
      r = n;
      break;
    }
    if (n == 0) break;
    content->append(reinterpret_cast<char*>(piece), static_cast<size_t>(n));
  }
  entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so that any read past the input is caught.
  uint8_t* input = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(input, data, size);
  unsigned char* out = nullptr;
  int outLength = 0;
  int r = qmdoc_decodeBuffer(input, static_cast<int>(size), kKey, 20, nullptr, 0, &out, &outLength);
  if (r < -23 || r > -1) abort();
  std::string whole;
  if (r == QMDOC_ERR_NOERROR) {
    whole.assign(reinterpret_cast<char*>(out), static_cast<size_t>(outLength));
    QMDocUtils_FreeMem(out);
  }
  if (size > 0) {
    std::string pieces;
    int p = decodeByBytes(input, size, &pieces);
    // decodeBuffer stops at CONTINUE; the stream reads on, so compare only where both read the content.
    if (r != QMDOC_ERR_CONTINUE && (p != r || (r == QMDOC_ERR_NOERROR && pieces != whole))) abort();
  }
  free(input);
  return 0;
}
