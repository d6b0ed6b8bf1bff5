// Text and binary QMDOC headers: reading with its checks, and writing.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "comm/qmdoc/qmdoc_internal.h"

namespace hvda::qmdoc {
namespace {

// Reads a document header into a Header and writes one, either as text lines of name and value or
// as binary one-byte tags with values. readHeader uses the first 8 bytes to choose the parser,
// which stores the fields it meets, and then checkHeader refuses inconsistent ones and fills in
// defaults, taking -1 as absent. Writing takes two calls on the same buffer: buildHeader leaves
// the header open, and finishHeader adds the optional Continuation-Offset and the end mark. The
// name tables serve both directions and are indexed by the QMDOC_ codes, so their order is part of
// the format.
const char* const kChecksumNames[] = {"none", "crc32", "crc16", "adler32", "sha1", "md5", "rsa_sha1_pkcs1"};
const char* const kCipherNames[] = {"none", "aes128/cbc/pkcs5", "tdes/cbc/pkcs5", "arcfour", "blowfish/cbc/pkcs5"};
const char* const kCompressionNames[] = {"none", "deflate"};
const char* const kContentTypeNames[] = {"binary", "base64"};
const char* const kKeySetupNames[] = {"sha1/chain"};
const char* const kKeyHashNames[] = {"sha1/20"};

// ASCII comparison without regard to case over exactly n bytes.
bool equalsNoCase(const char* a, size_t an, const char* b) {
  size_t bn = strlen(b);
  if (an != bn) return false;
  for (size_t k = 0; k < an; ++k) {
    unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
    // Folded by hand so that the result does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The position in the table is the code: "ARCFOUR" gives 3, which is QMDOC_CIPHER_ARCFOUR. Apart
// from case the match is exact, so a blank after the colon or a carriage return at the end makes
// the value unknown, unlike in parseNumber.
template <size_t N>
int codeOf(const char* value, size_t length, const char* const (&names)[N]) {
  for (size_t k = 0; k < N; ++k)
    if (equalsNoCase(value, length, names[k])) return static_cast<int>(k);
  return -1;  // an unknown value reads as an absent field
}

// A decimal number: leading blanks and trailing junk are tolerated, an
// out-of-range value saturates.
int64_t parseNumber(const char* s, size_t n) {
  size_t k = 0;
  while (k < n && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\v' || s[k] == '\f')) ++k;
  bool negative = false;
  if (k < n && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
  // Without any digit the result stays 0, so a number field with an empty value reads as 0 and not
  // as absent.
  uint64_t v = 0;
  bool overflow = false;
  for (; k < n && s[k] >= '0' && s[k] <= '9'; ++k) {
    unsigned d = static_cast<unsigned>(s[k] - '0');
    // Tests before multiplying whether v * 10 + d would still fit in 64 bits. Once set, the flag
    // stays set while the remaining digits are passed over.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // INT64_MIN itself also comes through here: its magnitude is one above limit and could not be
    // negated as an int64_t.
    if (overflow || v > limit) return INT64_MIN;
    return -static_cast<int64_t>(v);
  }
  if (overflow || v > limit) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// Clamps instead of cutting off high bits. A Key-Hash-Length of 4294967336 would be cut to 40 and
// accepted; clamped to INT_MAX, it is refused by checkHeader.
int toInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Splits at the first colon, so later colons belong to the value. A line without a colon or with
// an unknown name fails the header, while an unknown value of a named field is stored as -1. If a
// field is repeated, the last one counts.
int parseLine(const char* line, size_t length, Header* h) {
  const char* colon = static_cast<const char*>(memchr(line, ':', length));
  if (!colon) return QMDOC_ERR_INVALIDHEADER;
  size_t nameLength = static_cast<size_t>(colon - line);
  const char* v = colon + 1;
  size_t vn = length - nameLength - 1;
  if (equalsNoCase(line, nameLength, "Checksum-Type")) h->checksumType = codeOf(v, vn, kChecksumNames);
  else if (equalsNoCase(line, nameLength, "Checksum-Length")) h->checksumLength = toInt(parseNumber(v, vn));
  else if (equalsNoCase(line, nameLength, "Cipher-Scheme")) h->cipher = codeOf(v, vn, kCipherNames);
  else if (equalsNoCase(line, nameLength, "Content-Length")) h->contentLength = parseNumber(v, vn);
  else if (equalsNoCase(line, nameLength, "Content-Type")) h->contentType = codeOf(v, vn, kContentTypeNames);
  else if (equalsNoCase(line, nameLength, "Continuation-Offset")) h->continuationOffset = parseNumber(v, vn);
  else if (equalsNoCase(line, nameLength, "Compression")) h->compression = codeOf(v, vn, kCompressionNames);
  else if (equalsNoCase(line, nameLength, "Key-Salt-Length")) h->saltLength = toInt(parseNumber(v, vn));
  else if (equalsNoCase(line, nameLength, "Key-Setup")) h->keySetup = codeOf(v, vn, kKeySetupNames);
  else if (equalsNoCase(line, nameLength, "Key-Hash-Length")) h->keyHashLength = toInt(parseNumber(v, vn));
  else if (equalsNoCase(line, nameLength, "Key-Hash-Type")) h->keyHashType = codeOf(v, vn, kKeyHashNames);
  else if (equalsNoCase(line, nameLength, "Key-Version")) h->keyVersion = parseNumber(v, vn);
  else return QMDOC_ERR_INVALIDHEADER;
  return QMDOC_ERR_NOERROR;
}

// Replays the bytes readHeader has already taken, then reads one byte at a time, so that on
// success the source stands exactly at the first byte after the empty line.
int readTextHeader(const Stream& source, const unsigned char* first, int firstLength, Header* h) {
  char line[QMDOC_MAX_TEXT_HEADER];
  size_t lineLength = 0;
  int consumed = 0;
  bool firstLine = true;
  int k = 0;
  for (;;) {
    unsigned char c;
    if (k < firstLength) {
      c = first[k++];
    } else {
      // The whole header, its empty line included, lies within the first 1024 bytes.
      if (consumed >= QMDOC_MAX_TEXT_HEADER) return QMDOC_ERR_HEADERTOOLARGE;
      int r = readFull(source, &c, 1);
      if (r != QMDOC_ERR_NOERROR) return r;
    }
    ++consumed;
    if (c != '\n') {
      // This cannot overrun line: consumed is at most 1024 here, and lineLength is below it.
      line[lineLength++] = static_cast<char>(c);
      continue;
    }
    if (firstLine) {
      // The accepted line has 9 characters, so the 8 replayed bytes cannot reach past it. Lines
      // end in a bare newline; a carriage return before it would make this comparison fail.
      if (!equalsNoCase(line, lineLength, "QMDOC/1.0")) return QMDOC_ERR_UNKNOWNHEADER;
      firstLine = false;
    } else if (lineLength == 0) {
      return QMDOC_ERR_NOERROR;
    } else {
      int r = parseLine(line, lineLength, h);
      if (r != QMDOC_ERR_NOERROR) return r;
    }
    lineLength = 0;
  }
}

// Counts the header bytes taken so far against the 159-byte limit. It refers to the source without
// owning it.
struct BinaryReader {
  const Stream& source;
  int consumed;

  int byte(unsigned char* out) {
    if (consumed >= QMDOC_MAX_BINARY_HEADER) return QMDOC_ERR_HEADERTOOLARGE;
    int r = readFull(source, out, 1);
    if (r == QMDOC_ERR_NOERROR) ++consumed;
    return r;
  }
  // Builds n bytes, at most 8, into a number with the high byte first: 0x01 0x2C gives 300. The
  // output is set only if all of them could be read.
  int bigEndian(int n, uint64_t* out) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) {
      unsigned char b;
      int r = byte(&b);
      if (r != QMDOC_ERR_NOERROR) return r;
      v = (v << 8) | b;
    }
    *out = v;
    return QMDOC_ERR_NOERROR;
  }
};

int readBinaryHeader(const Stream& source, Header* h) {
  // The count starts at 8 because readHeader has already taken the "QMDOCBIN" mark.
  BinaryReader in{source, 8};
  unsigned char version[2];
  int r = in.byte(&version[0]);
  if (r == QMDOC_ERR_NOERROR) r = in.byte(&version[1]);
  if (r != QMDOC_ERR_NOERROR) return r;
  if (version[0] != 1 || version[1] != 0) return QMDOC_ERR_UNKNOWNHEADER;
  for (;;) {
    unsigned char tag;
    r = in.byte(&tag);
    if (r != QMDOC_ERR_NOERROR) return r;
    if (tag == 0xFF) return QMDOC_ERR_NOERROR;
    uint64_t v = 0;
    // Set by the tags whose value is one signed byte; the shared read after the switch then stores
    // it.
    int* small = nullptr;
    switch (tag) {
      case 0: small = &h->checksumType; break;
      case 1: small = &h->checksumLength; break;
      case 2: small = &h->cipher; break;
      // The value of tag 7 is read and dropped, which keeps the reader aligned on the next tag.
      case 7: {
        unsigned char skipped;
        r = in.byte(&skipped);
        break;
      }
      case 12: small = &h->compression; break;
      case 13: small = &h->saltLength; break;
      case 14: small = &h->keySetup; break;
      case 15: small = &h->keyHashLength; break;
      case 16: small = &h->keyHashType; break;
      case 3: case 4: case 5: case 6:
        // Tags 3 to 6 carry 1, 2, 4 or 8 bytes, so tag 5 reads 1 << 2 = 4. Eight bytes with the
        // top bit set turn negative, and checkHeader refuses those below -1.
        r = in.bigEndian(1 << (tag - 3), &v);
        if (r == QMDOC_ERR_NOERROR) h->contentLength = static_cast<int64_t>(v);
        break;
      case 8: case 9: case 10: case 11:
        r = in.bigEndian(1 << (tag - 8), &v);
        if (r == QMDOC_ERR_NOERROR) h->continuationOffset = static_cast<int64_t>(v);
        break;
      case 17:
      case 18:
        r = in.bigEndian(tag == 17 ? 2 : 8, &v);
        if (r == QMDOC_ERR_NOERROR) h->keyVersion = static_cast<int64_t>(v);
        break;
      // An unknown tag ends the parse, as the length of its value is not known and the next tag
      // could not be found.
      default: return QMDOC_ERR_INVALIDHEADER;
    }
    if (small) {
      unsigned char b;
      r = in.byte(&b);
      if (r == QMDOC_ERR_NOERROR) *small = static_cast<signed char>(b);  // one-byte values are signed
    }
    if (r != QMDOC_ERR_NOERROR) return r;
  }
}

int checkHeader(Header* h) {
  // Cipher and key setup have no default. A text header with an unknown name for either also ends
  // here, because codeOf returned -1.
  if (h->cipher == -1) return QMDOC_ERR_INVALIDHEADER;
  if (h->keySetup == -1) return QMDOC_ERR_INVALIDHEADER;
  // Type and length must be given together or both be left out.
  if ((h->keyHashType == -1) != (h->keyHashLength == -1)) return QMDOC_ERR_INVALIDHEADER;
  if ((h->checksumLength == -1) != (h->checksumType == -1)) return QMDOC_ERR_INVALIDHEADER;
  if (h->contentLength < -1 || h->continuationOffset < -1) return QMDOC_ERR_INVALIDHEADER;
  if (h->saltLength < -1 || h->saltLength > QMDOC_MAX_SALT_LENGTH) return QMDOC_ERR_INVALIDHEADER;
  if (h->keyHashLength < -1 || h->keyHashLength > QMDOC_MAX_KEY_HASH_LENGTH) return QMDOC_ERR_INVALIDHEADER;
  // Defaults come last because the pair tests above need -1 to recognise an absent field. Lengths
  // and offsets not set here keep -1.
  if (h->compression == -1) h->compression = 0;
  if (h->checksumType == -1) h->checksumType = 0;
  if (h->saltLength == -1) h->saltLength = 0;
  return QMDOC_ERR_NOERROR;
}

}  // namespace

// On success the source stands right after the header, ready for what follows it. Anything that
// does not begin with the binary mark goes to the text parser, which checks the version line.
// After an error the header may be partly filled.
int readHeader(const Stream& source, Header* header) {
  *header = Header{};
  unsigned char first[8];
  int r = readFull(source, first, 8);
  if (r != QMDOC_ERR_NOERROR) return r;
  if (memcmp(first, "QMDOCBIN", 8) == 0) r = readBinaryHeader(source, header);
  else r = readTextHeader(source, first, 8, header);
  if (r != QMDOC_ERR_NOERROR) return r;
  return checkHeader(header);
}

// Returns the length so far, without the end mark, so the result is not a readable header until
// finishHeader has run. The codes in spec index the name tables unchecked and must be valid, and
// out must hold kHeaderCapacity bytes.
int buildHeader(const HeaderSpec& spec, char* out) {
  int trailer = trailerLength(spec.checksum);
  if (!spec.binary) {
    int n = snprintf(out, kHeaderCapacity,
                     "QMDOC/1.0\nChecksum-Type:%s\nChecksum-Length:%d\nCipher-Scheme:%s\nContent-Type:%s\n"
                     "Compression:%s\nKey-Setup:%s\n",
                     kChecksumNames[spec.checksum], trailer, kCipherNames[spec.cipher], kContentTypeNames[0],
                     kCompressionNames[spec.compression], kKeySetupNames[0]);
    if (spec.keyHash)
      n += snprintf(out + n, static_cast<size_t>(kHeaderCapacity - n), "Key-Hash-Length:%d\nKey-Hash-Type:%s\n", 40,
                    kKeyHashNames[0]);
    n += snprintf(out + n, static_cast<size_t>(kHeaderCapacity - n), "Key-Salt-Length:%d\n", spec.saltLength);
    if (spec.keyVersion)
      n += snprintf(out + n, static_cast<size_t>(kHeaderCapacity - n), "Key-Version:%lld\n",
                    static_cast<long long>(spec.version));
    return n;
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  int n = 0;
  memcpy(p, "QMDOCBIN\x01\x00", 10);
  n = 10;
  // With no checksum both tags are left out, which checkHeader accepts as a pair. The text form
  // writes "none" and 0 instead.
  if (spec.checksum != QMDOC_CHECKSUM_NONE) {
    p[n++] = 0x00;
    p[n++] = static_cast<unsigned char>(spec.checksum);
    p[n++] = 0x01;
    p[n++] = static_cast<unsigned char>(trailer);
  }
  p[n++] = 0x02;
  p[n++] = static_cast<unsigned char>(spec.cipher);
  if (spec.compression != QMDOC_COMPRESS_NONE) {
    p[n++] = 0x0C;
    p[n++] = static_cast<unsigned char>(spec.compression);
  }
  // Written even though there is one scheme, since checkHeader refuses a header without it.
  p[n++] = 0x0E;
  p[n++] = QMDOC_KEYSETUP_SHA1_CHAIN;
  if (spec.keyHash) {
    p[n++] = 0x0F;
    p[n++] = 40;
    p[n++] = 0x10;
    p[n++] = QMDOC_KEYHASH_SHA1_20;
  }
  p[n++] = 0x0D;
  p[n++] = static_cast<unsigned char>(spec.saltLength);
  if (spec.keyVersion) {
    uint64_t v = static_cast<uint64_t>(spec.version);
    // Version 300 becomes 0x11 0x01 0x2C, while 70000 takes tag 0x12 and eight bytes. A negative
    // version has its high bits set, so it takes the long form, and the reader's cast restores it.
    if ((v >> 32) == 0 && v <= 0xFFFF) {
      p[n++] = 0x11;
      p[n++] = static_cast<unsigned char>(v >> 8);
      p[n++] = static_cast<unsigned char>(v);
    } else {
      p[n++] = 0x12;
      for (int shift = 56; shift >= 0; shift -= 8) p[n++] = static_cast<unsigned char>(v >> shift);
    }
  }
  return n;
}

// Appends at length and returns the new total; a negative offset means that no Continuation-Offset
// is written.
int finishHeader(bool binary, int64_t offset, char* out, int length) {
  if (!binary) {
    if (offset >= 0)
      return length + snprintf(out + length, static_cast<size_t>(kHeaderCapacity - length),
                               "Continuation-Offset:%d\n\n", toInt(offset));
    // The last field line already ends in a newline, so one more makes the empty line that ends
    // the header.
    out[length] = '\n';
    return length + 1;
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  if (offset >= 0) {
    uint64_t v = static_cast<uint64_t>(offset);
    // Picks the shortest form that the value fits: 200 becomes 0x08 0xC8, and 300 becomes 0x09
    // 0x01 0x2C.
    int bytes = v < 256 ? 1 : v < 65536 ? 2 : 4;
    p[length++] = static_cast<unsigned char>(bytes == 1 ? 0x08 : bytes == 2 ? 0x09 : 0x0A);
    for (int k = bytes - 1; k >= 0; --k) p[length++] = static_cast<unsigned char>(v >> (8 * k));
  }
  p[length++] = 0xFF;
  return length;
}

}  // namespace hvda::qmdoc
