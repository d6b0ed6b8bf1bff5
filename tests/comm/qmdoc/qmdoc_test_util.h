// Helpers of the QMDOC tests: documents to and from strings, and sources that
// hand out data in small pieces.
#pragma once

#include <string.h>

#include <string>

#include "comm/qmdoc/qmdoc.h"

namespace qmdoctest {

inline QMDocKeyRecord keyRecord(const std::string& key, int64_t version = 0) {
  QMDocKeyRecord r;
  memset(&r, 0, sizeof r);
  r.size = QMDOC_KEY_RECORD_SIZE;
  r.keyVersion = version;
  r.keyLength = static_cast<int32_t>(key.size());
  memcpy(r.key, key.data(), key.size());
  return r;
}

struct Encoded {
  int result = 0;       // of qmdoc_encode
  int closeResult = 0;  // of the entry stream's close
  std::string doc;
};

// Encodes the content through a memory sink, written in one call.
inline Encoded encode(const std::string& content, int flags, const QMDocKeyRecord& key, int salt, int cipher,
                      int compression, int checksum) {
  Encoded e;
  unsigned char* buf = nullptr;
  int len = 0;
  void* sink = nullptr;
  QMDocStreamFn sinkFn = nullptr;
  if (qmdoc_openMemorySink(&buf, &len, 4096, &sink, &sinkFn) != QMDOC_ERR_NOERROR) return e;
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  e.result = qmdoc_encode(sink, sinkFn, &entry, &entryFn, flags, &key, salt, cipher, compression, checksum);
  if (e.result == QMDOC_ERR_NOERROR) {
    int w = entryFn(entry, reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())),
                    static_cast<int>(content.size()), QMDOC_MODE_DATA);
    e.closeResult = entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
    if (w < 0) e.closeResult = w;
  }
  if (buf) {
    e.doc.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    QMDocUtils_FreeMem(buf);
  }
  return e;
}

struct Decoded {
  int result = 0;
  std::string content;
};

// Through qmdoc_decodeBuffer, or with `options` through qmdoc_decodeBufferWith.
inline Decoded decodeBuffer(const std::string& doc, const std::string& key, const std::string* publicKey = nullptr,
                            QMDocDecodeOptions* options = nullptr) {
  Decoded d;
  unsigned char* out = nullptr;
  int outLen = -7;
  const auto* input = reinterpret_cast<const unsigned char*>(doc.data());
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* publicBytes = publicKey ? reinterpret_cast<const unsigned char*>(publicKey->data()) : nullptr;
  const int publicLength = publicKey ? static_cast<int>(publicKey->size()) : 0;
  d.result = options ? qmdoc_decodeBufferWith(input, static_cast<int>(doc.size()), keyBytes, static_cast<int>(key.size()),
                                              publicBytes, publicLength, options, &out, &outLen)
                     : qmdoc_decodeBuffer(input, static_cast<int>(doc.size()), keyBytes, static_cast<int>(key.size()),
                                          publicBytes, publicLength, &out, &outLen);
  if (d.result == QMDOC_ERR_NOERROR) {
    d.content.assign(reinterpret_cast<char*>(out), static_cast<size_t>(outLen));
    QMDocUtils_FreeMem(out);
  }
  return d;
}

// A source over a string that hands out at most `chunk` bytes per read and
// counts what it handed out and whether it was closed.
struct PieceSource {
  std::string data;
  size_t position = 0;
  int chunk = 1;
  int closes = 0;

  static int fn(void* ctx, unsigned char* buf, int len, int mode) {
    auto* s = static_cast<PieceSource*>(ctx);
    if (mode == QMDOC_MODE_CLOSE) {
      ++s->closes;
      return 0;
    }
    size_t n = s->data.size() - s->position;
    if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
    if (n > static_cast<size_t>(s->chunk)) n = static_cast<size_t>(s->chunk);
    memcpy(buf, s->data.data() + s->position, n);
    s->position += n;
    return static_cast<int>(n);
  }
};

// Decodes through qmdoc_decode from a source of the given chunk size, reading
// the content in pieces of readSize bytes.
inline Decoded decodeStream(PieceSource& source, const std::string& key, int readSize) {
  Decoded d;
  QMDocKeySource* keys = nullptr;
  QMDocKeyLookupFn lookup = nullptr;
  qmdoc_newKeySource(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), &keys,
                     &lookup);
  void* entry = nullptr;
  QMDocStreamFn entryFn = nullptr;
  d.result = qmdoc_decode(&source, PieceSource::fn, &entry, &entryFn, keys, lookup);
  if (d.result == QMDOC_ERR_NOERROR || d.result == QMDOC_ERR_CONTINUE) {
    std::string piece(static_cast<size_t>(readSize), '\0');
    for (;;) {
      int n = entryFn(entry, reinterpret_cast<unsigned char*>(piece.data()), readSize, QMDOC_MODE_DATA);
      if (n < 0) {
        d.result = n;
        break;
      }
      if (n == 0) break;
      d.content.append(piece.data(), static_cast<size_t>(n));
    }
    entryFn(entry, nullptr, 0, QMDOC_MODE_CLOSE);
  }
  QMDocUtils_FreeMem(keys);
  return d;
}

// Length of the header at the start of a document (-1 when it does not parse).
int headerLength(const std::string& doc);

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace qmdoctest
