// Building blocks of the QMDOC codec, shared by its sources and its tests.
#pragma once

#include <stddef.h>
#include <openssl/rc4.h>
#include <stdint.h>

#include "comm/qmdoc/qmdoc.h"

namespace hvda::qmdoc {

// A (context, function) pair.
struct Stream {
  void* ctx = nullptr;
  QMDocStreamFn fn = nullptr;

  int call(unsigned char* buf, int len, int mode) const { return fn(ctx, buf, len, mode); }
  // Mode 2 with no data; the pair is unusable afterwards.
  int close() {
    int r = fn ? fn(ctx, nullptr, 0, QMDOC_MODE_CLOSE) : QMDOC_ERR_NOERROR;
    fn = nullptr;
    ctx = nullptr;
    return r;
  }
};

// Writes all n bytes; -1, the stream's error, or QMDOC_ERR_ERROR for a short write.
int writeAll(const Stream& s, const unsigned char* buf, int n, int mode);
// Reads exactly n bytes; -1, the stream's error, or QMDOC_ERR_TRUNCATEDDATA.
int readFull(const Stream& s, unsigned char* buf, int n);

// The argument check every stream function starts with.
inline bool badStreamArgs(void* ctx, const unsigned char* buf, int len) {
  return !ctx || len < 0 || (len > 0 && !buf);
}

// RC4 ("arcfour") through libcrypto's own RC4 functions: EVP offers RC4 only
// with OpenSSL 3's legacy provider loaded.
struct Arcfour {
  RC4_KEY key;
  void init(const uint8_t* key, size_t keyLength);
  void apply(uint8_t* data, size_t n);
  void wipe();
};

// The checksum of the format's own crc16 bit rule (not the common CRC-16 table).
uint16_t crc16Update(uint16_t reg, const uint8_t* data, size_t n);

// Trailer length of a checksum type, -1 for an unknown type.
int trailerLength(int checksumType);

// A running checksum of any type (rsa_sha1_pkcs1 runs SHA-1).
class Checksum {
 public:
  Checksum() = default;
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;
  ~Checksum();
  int init(int type);  // -1, QMDOC_ERR_UNKNOWNCHECKSUM or QMDOC_ERR_OUTOFMEMORY
  void update(const uint8_t* data, size_t n);
  // Writes the trailer bytes (the SHA-1 digest for rsa_sha1_pkcs1); their count.
  int finish(uint8_t* out);

 private:
  int type_ = -1;
  uint32_t value_ = 0;
  void* md_ = nullptr;  // EVP_MD_CTX
};

// Checks a PKCS#1 v1.5 SHA-1 signature over a 20-byte digest; -1,
// QMDOC_ERR_INVALIDPKEY or QMDOC_ERR_WRONGCHECKSUM.
int verifyRsaSha1(const uint8_t* publicKeyDer, int publicKeyLength, const uint8_t digest[20],
                  const uint8_t* signature, int signatureLength);

// Key derivation "sha1/chain": out gets outLength bytes (at most 128).
int deriveKeySha1Chain(const uint8_t* salt, int saltLength, const uint8_t* key, int keyLength, uint8_t* out,
                       int outLength);
// Key hash "sha1/20": 40 bytes, R followed by SHA-1(R, key).
int makeKeyHash(const uint8_t* key, int keyLength, uint8_t out[40]);
int checkKeyHash(const uint8_t hash[40], const uint8_t* key, int keyLength);
int sha1(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t out[20]);
int randomBytes(uint8_t* out, int n);
void wipe(void* p, size_t n);

// The header fields as read; -1 stands for an absent field.
struct Header {
  int checksumType = -1;
  int checksumLength = -1;
  int cipher = -1;
  int contentType = -1;
  int compression = -1;
  int saltLength = -1;
  int keySetup = -1;
  int keyHashLength = -1;
  int keyHashType = -1;
  int64_t contentLength = -1;
  int64_t continuationOffset = -1;
  int64_t keyVersion = -1;
};

// Reads a text or binary header from the source and checks it (absent
// Compression, Checksum-Type and Key-Salt-Length defaulted to 0).
int readHeader(const Stream& source, Header* header);

// What the writer puts in a header.
struct HeaderSpec {
  bool binary = false;
  int checksum = 0;
  int cipher = 0;
  int compression = 0;
  bool keyHash = false;
  int saltLength = 0;
  bool keyVersion = false;
  int64_t version = 0;
};

// Capacity for any header the writer produces.
constexpr int kHeaderCapacity = 512;
// The header up to (not including) its end; returns its length.
int buildHeader(const HeaderSpec& spec, char* out);
// Appends Continuation-Offset (when offset >= 0) and the end of the header.
int finishHeader(bool binary, int64_t offset, char* out, int length);

// Layers: each set-up closes `below` when it fails.
int openCipherWriter(Stream below, const uint8_t* key, int keyLength, Stream* out);
int openCipherReader(Stream below, const uint8_t* key, int keyLength, Stream* out);
int openDeflateWriter(Stream below, Stream* out);
// wideInput lets the reader take more input per step than the 4 bytes it
// otherwise asks for; only for a source whose surplus bytes nobody sees.
// `limit`: the most bytes the stream may inflate to; more is QMDOC_ERR_DECOMPRESSFAILURE.
int openInflateReader(Stream below, bool wideInput, int64_t limit, Stream* out);
int openChecksumWriter(Stream below, int type, Stream* out);
int openChecksumReader(Stream below, int type, const uint8_t* publicKey, int publicKeyLength,
                       int publicKeyFlag, Stream* out);
// Whether fn is the memory source of qmdoc_openMemorySource.
bool isMemorySource(QMDocStreamFn fn);
// Hands out at most `limit` bytes of `below`; its close releases only itself.
int openBound(Stream below, int64_t limit, Stream* out);

}  // namespace hvda::qmdoc
