// The agent's owned byte buffer: configuration on its way through compression and
// encryption, message bodies, whole files and Base64 texts. Every block it ever
// owned is overwritten with zeros before it goes back to the heap.
#pragma once

#include <cstddef>

#include "platform/win32.h"

class CSerializedMessage;

// The compressed form: this mark, the uncompressed size (4 bytes, little-endian),
// then a zlib stream.
#define BLOB_COMPRESSED_MARK "!KVQ"
#define BLOB_COMPRESSED_HEADER_SIZE 8

class CBlob {
 public:
  CBlob();
  CBlob(const CBlob& other);
  // The bytes of a VARIANT holding a byte array; with `addNul` one NUL byte is
  // appended so that the bytes can be read as a C string.
  explicit CBlob(const VARIANT& variant, bool addNul = false);
  virtual ~CBlob();

  CBlob& operator=(const CBlob& other);
  void copyFrom(const CBlob& other);
  void clear();

  // Results: 0 success, 70001 failure (the blob is then left as it was).
  int assign(const BYTE* data, DWORD length);
  int append(const BYTE* data, DWORD length);
  int fromMessage(CSerializedMessage& message);
  int fromVariant(const VARIANT& variant, bool addNul = false);
  bool fromSafeArray(SAFEARRAY* array);

  BYTE* getData() const { return m_data; }
  DWORD getSize() const { return m_size; }
  bool isEqual(const CBlob& other) const;

  bool isCompressed() const;
  // `level` as for zlib's compress2 (Z_DEFAULT_COMPRESSION = -1, 0..9).
  int compress(int level);
  int decompress();

  // size / 3 * 4 + 8: room for the padded text and its NUL.
  DWORD getBase64Size() const;
  // A block of getBase64Size() bytes; the caller releases it with delete[].
  char* allocBase64Buffer() const;
  // Writes the NUL-terminated Base64 text into a buffer of getBase64Size() bytes.
  int toBase64(char* buffer) const;
  int fromBase64(const char* text);

  // The first `length` bytes of the file, or the whole file for 0.
  int read(const char* path, DWORD length = 0);
  // Replaces the file with the bytes; the old file stays whole until the new
  // one is complete on disk.
  int write(const char* path) const;

  void scramble();
  void unscramble();

 private:
  // Takes ownership of a block of exactly `size` bytes (null for 0), releasing
  // the old one.
  void adopt(BYTE* data, DWORD size);

  BYTE* m_data;
  DWORD m_size;
};

// Base64 with the standard alphabet and "=" padding, no line breaks.
// Encode: `*outputLength` is the capacity in characters on entry, the text's
// length (without its NUL) on return. Decode: the capacity in bytes on entry,
// the decoded length on return; decoding stops at the first "=".
// E_POINTER for a missing buffer, E_INVALIDARG for a bad length (a capacity too
// small, or a text whose length cannot be Base64), E_UNEXPECTED for a character
// outside the alphabet.
HRESULT g_Base64Encode(const BYTE* input, DWORD inputLength, char* output, DWORD* outputLength);
HRESULT g_Base64Encode(const BYTE* input, DWORD inputLength, wchar_t* output, DWORD* outputLength);
HRESULT g_Base64Decode(const char* input, DWORD inputLength, BYTE* output, DWORD* outputLength);

// The agent's keyless, length-preserving in-place byte scrambler and its inverse.
void scrambleBytes(BYTE* data, size_t size);
void unscrambleBytes(BYTE* data, size_t size);

// Overwrites a block with zeros in a way the compiler cannot drop, then frees it.
void wipeAndFree(void* block, size_t size);

namespace hvda::debug {
// Called with each blob block just before it is freed (after its wipe); for tests.
using BlobReleaseHook = void (*)(const void* block, size_t bytes);
void setBlobReleaseHook(BlobReleaseHook hook);
// Called with the size of each block a blob asks the heap for; for tests.
using BlobAllocateHook = void (*)(size_t bytes);
void setBlobAllocateHook(BlobAllocateHook hook);
}  // namespace hvda::debug
