// The QMDOC encoder and decoder, key sources and utilities.
#include "comm/qmdoc/qmdoc.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "comm/qmdoc/qmdoc_internal.h"

using namespace hvda::qmdoc;

static_assert(sizeof(QMDocKeyRecord) == QMDOC_KEY_RECORD_SIZE, "the key record is 1480 bytes");

namespace {

int cipherKeyLength(int cipher) {
  if (cipher == QMDOC_CIPHER_NONE) return 0;
  if (cipher == QMDOC_CIPHER_ARCFOUR) return 20;
  return QMDOC_ERR_UNKNOWNCIPHER;
}

// The entry stream of an encoder: passes everything to the checksum writer;
// in header-last mode it also writes the header and the collected body on close.
struct EncodeEntry {
  Stream top;
  bool headerLast = false;
  bool binary = false;
  Stream realSink;
  unsigned char* body = nullptr;  // collected by a memory sink in header-last mode
  int bodyLength = 0;
  char header[kHeaderCapacity];
  int headerLength = 0;

  ~EncodeEntry() {
    wipe(header, sizeof header);
    free(body);
  }
};

int encodeEntryFn(void* ctx, unsigned char* buf, int len, int mode) {
  auto* e = static_cast<EncodeEntry*>(ctx);
  if (!e) return QMDOC_ERR_INVALIDPARAM;
  bool bad = badStreamArgs(ctx, buf, len);
  if (mode != QMDOC_MODE_CLOSE) return bad ? QMDOC_ERR_INVALIDPARAM : e->top.call(buf, len, mode);
  int result = QMDOC_ERR_INVALIDPARAM;
  if (bad) e->top.close();
  else result = e->top.call(buf, len, QMDOC_MODE_CLOSE);
  e->top = Stream{};
  if (e->headerLast) {
    if (result >= 0) {
      e->headerLength = finishHeader(e->binary, e->bodyLength, e->header, e->headerLength);
      int r = writeAll(e->realSink, reinterpret_cast<unsigned char*>(e->header), e->headerLength, QMDOC_MODE_DATA);
      if (r == QMDOC_ERR_NOERROR) {
        r = writeAll(e->realSink, e->body, e->bodyLength, QMDOC_MODE_CLOSE);
        e->realSink = Stream{};
      }
      if (r != QMDOC_ERR_NOERROR) result = r;
    }
    e->realSink.close();
  }
  delete e;
  return result;
}

}  // namespace

extern "C" int qmdoc_encode(void* sinkContext, QMDocStreamFn sinkFn, void** entryContext, QMDocStreamFn* entryFn,
                            int flags, const QMDocKeyRecord* key, int saltLength, int cipher, int compression,
                            int checksum) {
  if (!sinkFn) return QMDOC_ERR_INVALIDPARAM;
  Stream sink{sinkContext, sinkFn};
  if (!entryContext || !entryFn || !key || key->size != QMDOC_KEY_RECORD_SIZE || key->keyLength < 0 ||
      key->keyLength > QMDOC_MAX_KEY_LENGTH) {
    sink.close();
    return QMDOC_ERR_INVALIDPARAM;
  }
  if (cipher == QMDOC_CIPHER_NONE) flags &= ~QMDOC_FLAG_KEYHASH;
  saltLength = cipher == QMDOC_CIPHER_NONE || saltLength < 0 ? 0 : saltLength;
  int cipherKey = cipherKeyLength(cipher);
  int result = cipherKey < 0 ? cipherKey : QMDOC_ERR_NOERROR;
  // Refuse unknown codes before anything reaches the sink.
  if (result == QMDOC_ERR_NOERROR && compression != QMDOC_COMPRESS_NONE && compression != QMDOC_COMPRESS_DEFLATE)
    result = QMDOC_ERR_UNKNOWNCOMPRESS;
  if (result == QMDOC_ERR_NOERROR && trailerLength(checksum) < 0) result = QMDOC_ERR_UNKNOWNCHECKSUM;
  if (result == QMDOC_ERR_NOERROR && saltLength > QMDOC_MAX_SALT_LENGTH) result = QMDOC_ERR_INVALIDPARAM;

  uint8_t salt[QMDOC_MAX_SALT_LENGTH];
  uint8_t derived[20];
  uint8_t keyHash[40];
  bool withKeyHash = (flags & QMDOC_FLAG_KEYHASH) != 0;
  if (result == QMDOC_ERR_NOERROR) result = randomBytes(salt, saltLength);
  if (result == QMDOC_ERR_NOERROR && cipherKey > 0)
    result = deriveKeySha1Chain(salt, saltLength, key->key, key->keyLength, derived, cipherKey);
  if (result == QMDOC_ERR_NOERROR && withKeyHash) result = makeKeyHash(key->key, key->keyLength, keyHash);

  EncodeEntry* entry = nullptr;
  if (result == QMDOC_ERR_NOERROR) {
    entry = new (std::nothrow) EncodeEntry();
    if (!entry) result = QMDOC_ERR_OUTOFMEMORY;
  }
  Stream current = sink;  // the top of what is built so far
  if (result == QMDOC_ERR_NOERROR) {
    HeaderSpec spec;
    spec.binary = (flags & QMDOC_FLAG_BINARY) != 0;
    spec.checksum = checksum;
    spec.cipher = cipher;
    spec.compression = compression;
    spec.keyHash = withKeyHash;
    spec.saltLength = saltLength;
    spec.keyVersion = (flags & QMDOC_FLAG_KEYVERSION) != 0;
    spec.version = key->keyVersion;
    entry->binary = spec.binary;
    entry->headerLength = buildHeader(spec, entry->header);
    if (flags & QMDOC_FLAG_HEADERLAST) {
      // The body goes to memory first: its length is the header's Continuation-Offset.
      entry->headerLast = true;
      entry->realSink = sink;
      result = qmdoc_openMemorySink(&entry->body, &entry->bodyLength, 4096, &current.ctx, &current.fn);
      if (result != QMDOC_ERR_NOERROR) current = Stream{};
    } else {
      entry->headerLength = finishHeader(spec.binary, -1, entry->header, entry->headerLength);
      result = writeAll(current, reinterpret_cast<unsigned char*>(entry->header), entry->headerLength,
                        QMDOC_MODE_DATA);
    }
  }
  if (result == QMDOC_ERR_NOERROR) result = writeAll(current, salt, saltLength, QMDOC_MODE_DATA);
  if (result == QMDOC_ERR_NOERROR && withKeyHash) result = writeAll(current, keyHash, 40, QMDOC_MODE_DATA);
  // Each set-up closes what it was given when it fails.
  bool stackClosed = false;
  if (result == QMDOC_ERR_NOERROR && cipherKey > 0) {
    result = openCipherWriter(current, derived, cipherKey, &current);
    stackClosed = result != QMDOC_ERR_NOERROR;
  }
  if (result == QMDOC_ERR_NOERROR && compression == QMDOC_COMPRESS_DEFLATE) {
    result = openDeflateWriter(current, &current);
    stackClosed = result != QMDOC_ERR_NOERROR;
  }
  if (result == QMDOC_ERR_NOERROR) {
    result = openChecksumWriter(current, checksum, &current);
    stackClosed = result != QMDOC_ERR_NOERROR;
  }
  wipe(salt, sizeof salt);
  wipe(derived, sizeof derived);
  wipe(keyHash, sizeof keyHash);

  if (result != QMDOC_ERR_NOERROR) {
    if (!stackClosed) current.close();
    if (entry && entry->headerLast) entry->realSink.close();
    delete entry;
    return result;
  }
  entry->top = current;
  *entryContext = entry;
  *entryFn = encodeEntryFn;
  return QMDOC_ERR_NOERROR;
}

extern "C" int qmdoc_decode(void* sourceContext, QMDocStreamFn sourceFn, void** entryContext,
                            QMDocStreamFn* entryFn, void* keyContext, QMDocKeyLookupFn keyLookup) {
  return qmdoc_decodeWith(sourceContext, sourceFn, entryContext, entryFn, keyContext, keyLookup, nullptr);
}

extern "C" int qmdoc_decodeWith(void* sourceContext, QMDocStreamFn sourceFn, void** entryContext,
                                QMDocStreamFn* entryFn, void* keyContext, QMDocKeyLookupFn keyLookup,
                                QMDocDecodeOptions* options) {
  if (!sourceFn) return QMDOC_ERR_INVALIDPARAM;
  Stream source{sourceContext, sourceFn};
  if (!entryContext || !entryFn || !keyLookup) {
    source.close();
    return QMDOC_ERR_INVALIDPARAM;
  }
  Header h;
  int result = readHeader(source, &h);
  if (result != QMDOC_ERR_NOERROR) {
    source.close();
    return result;
  }
  const int demands = options ? options->demands : 0;
  const int64_t outputLimit = options && options->outputLimit > 0 ? options->outputLimit : QMDOC_DEFAULT_OUTPUT_LIMIT;
  if (options) {
    options->cipher = h.cipher;
    options->checksum = h.checksumType;
  }
  // A caller holding a key or a public key may refuse a document that is not
  // enciphered or not signed, before any of its content is read.
  if ((demands & QMDOC_DEMAND_CIPHER) && h.cipher == QMDOC_CIPHER_NONE) result = QMDOC_ERR_UNKNOWNCIPHER;
  else if ((demands & QMDOC_DEMAND_SIGNATURE) && h.checksumType != QMDOC_CHECKSUM_RSA_SHA1_PKCS1)
    result = QMDOC_ERR_UNKNOWNCHECKSUM;
  if (result != QMDOC_ERR_NOERROR) {
    source.close();
    return result;
  }

  QMDocKeyRecord record;
  memset(&record, 0, sizeof record);
  record.size = QMDOC_KEY_RECORD_SIZE;
  record.keyVersion = h.keyVersion;
  uint8_t salt[QMDOC_MAX_SALT_LENGTH];
  uint8_t keyHash[QMDOC_MAX_KEY_HASH_LENGTH];
  uint8_t derived[20];
  int cipherKey = 0;

  if (keyLookup(keyContext, &record) != QMDOC_ERR_NOERROR) result = QMDOC_ERR_KEYNOTFOUND;
  // A foreign lookup must not make us read past the record.
  else if (record.size != QMDOC_KEY_RECORD_SIZE || record.keyLength < 0 || record.keyLength > QMDOC_MAX_KEY_LENGTH ||
           record.publicKeyLength < 0 || record.publicKeyLength > QMDOC_MAX_PUBLIC_KEY_LENGTH)
    result = QMDOC_ERR_INVALIDPARAM;
  if (result == QMDOC_ERR_NOERROR) {
    cipherKey = cipherKeyLength(h.cipher);
    if (cipherKey < 0) result = cipherKey;
  }
  Stream current = source;
  bool bounded = false;
  if (result == QMDOC_ERR_NOERROR && h.continuationOffset != -1) {
    result = openBound(source, h.continuationOffset, &current);
    if (result != QMDOC_ERR_NOERROR) current = Stream{};  // the set-up closed the source
    else bounded = true;
  }
  if (result == QMDOC_ERR_NOERROR) result = readFull(current, salt, h.saltLength);
  if (result == QMDOC_ERR_NOERROR && h.keyHashLength != -1) {
    result = readFull(current, keyHash, h.keyHashLength);
    if (result == QMDOC_ERR_NOERROR && h.keyHashType != QMDOC_KEYHASH_SHA1_20) result = QMDOC_ERR_UNKNOWNKEYHASH;
    // sha1/20 needs exactly its 40 bytes: any other length cannot match.
    if (result == QMDOC_ERR_NOERROR && h.keyHashLength != 40) result = QMDOC_ERR_KEYHASHMISMATCH;
    if (result == QMDOC_ERR_NOERROR) result = checkKeyHash(keyHash, record.key, record.keyLength);
  }
  if (result == QMDOC_ERR_NOERROR && cipherKey > 0) {
    if (h.keySetup != QMDOC_KEYSETUP_SHA1_CHAIN) result = QMDOC_ERR_UNKNOWNKEYSETUP;
    else result = deriveKeySha1Chain(salt, h.saltLength, record.key, record.keyLength, derived, cipherKey);
  }
  bool stackClosed = false;
  if (result == QMDOC_ERR_NOERROR && cipherKey > 0) {
    result = openCipherReader(current, derived, cipherKey, &current);
    stackClosed = result != QMDOC_ERR_NOERROR;
  }
  if (result == QMDOC_ERR_NOERROR && h.compression != QMDOC_COMPRESS_NONE) {
    if (h.compression != QMDOC_COMPRESS_DEFLATE) {
      result = QMDOC_ERR_UNKNOWNCOMPRESS;
    } else {
      // Our memory source hands out bytes without any effect but its position,
      // and the stack's close either releases it or skips it to the end of a
      // bounded document; so inflate may read ahead of its stream's end there.
      // Any other source gets the 4-byte steps.
      result = openInflateReader(current, isMemorySource(sourceFn), outputLimit, &current);
      stackClosed = result != QMDOC_ERR_NOERROR;
    }
  }
  if (result == QMDOC_ERR_NOERROR) {
    result = openChecksumReader(current, h.checksumType, record.publicKey, record.publicKeyLength,
                                record.publicKeyFlag, &current);
    stackClosed = result != QMDOC_ERR_NOERROR;
  }
  wipe(&record, sizeof record);
  wipe(salt, sizeof salt);
  wipe(keyHash, sizeof keyHash);
  wipe(derived, sizeof derived);

  if (result != QMDOC_ERR_NOERROR) {
    if (!stackClosed) current.close();
    // A failed decode never leaves its source open, bound or not.
    if (bounded) source.close();
    return result;
  }
  *entryContext = current.ctx;
  *entryFn = current.fn;
  return bounded ? QMDOC_ERR_CONTINUE : QMDOC_ERR_NOERROR;
}

extern "C" int qmdoc_decodeBuffer(const unsigned char* input, int inputLength, const unsigned char* key,
                                  int keyLength, const unsigned char* publicKey, int publicKeyLength,
                                  unsigned char** output, int* outputLength) {
  return qmdoc_decodeBufferWith(input, inputLength, key, keyLength, publicKey, publicKeyLength, nullptr, output,
                                outputLength);
}

extern "C" int qmdoc_decodeBufferWith(const unsigned char* input, int inputLength, const unsigned char* key,
                                      int keyLength, const unsigned char* publicKey, int publicKeyLength,
                                      QMDocDecodeOptions* options, unsigned char** output, int* outputLength) {
  if (!key && !publicKey) return QMDOC_ERR_INVALIDPARAM;
  if (!key) keyLength = 0;
  if (!publicKey) publicKeyLength = 0;
  if (keyLength < 0 || keyLength > QMDOC_MAX_KEY_LENGTH || publicKeyLength < 0 ||
      publicKeyLength > QMDOC_MAX_PUBLIC_KEY_LENGTH)
    return QMDOC_ERR_INVALIDPARAM;
  if (!input || inputLength <= 0 || !output || !outputLength) return QMDOC_ERR_INVALIDPARAM;

  QMDocKeySource keys{static_cast<int32_t>(sizeof(QMDocKeySource)), key, keyLength, publicKey, publicKeyLength};
  Stream source;
  int result = qmdoc_openMemorySource(input, inputLength, &source.ctx, &source.fn);
  if (result != QMDOC_ERR_NOERROR) return result;
  unsigned char* buffer = nullptr;
  int length = 0;
  Stream sink;
  result = qmdoc_openMemorySink(&buffer, &length, inputLength, &sink.ctx, &sink.fn);
  if (result != QMDOC_ERR_NOERROR) {
    source.close();
    return result;
  }
  Stream entry;
  result = qmdoc_decodeWith(source.ctx, source.fn, &entry.ctx, &entry.fn, &keys, qmdoc_keySourceLookup, options);
  if (result != QMDOC_ERR_NOERROR) {
    if (result == QMDOC_ERR_CONTINUE) {
      // A document meant to be followed by more data is not a whole buffer.
      entry.close();
      source.close();
    }
    sink.close();
    return result;
  }
  unsigned char piece[1024];
  for (;;) {
    int n = entry.call(piece, sizeof piece, QMDOC_MODE_DATA);
    if (n < 0) {
      result = n;
      break;
    }
    if (n == 0) break;
    result = writeAll(sink, piece, n, QMDOC_MODE_DATA);
    if (result != QMDOC_ERR_NOERROR) break;
  }
  wipe(piece, sizeof piece);
  entry.close();
  sink.close();
  if (result != QMDOC_ERR_NOERROR) {
    // The content failed its check: drop what was read of it.
    wipe(buffer, static_cast<size_t>(length));
    free(buffer);
    return result;
  }
  if (!buffer) {
    // Even an empty content comes back as a buffer the caller can release.
    buffer = static_cast<unsigned char*>(malloc(1));
    if (!buffer) return QMDOC_ERR_OUTOFMEMORY;
  }
  *output = buffer;
  *outputLength = length;
  return QMDOC_ERR_NOERROR;
}

extern "C" int qmdoc_decodeBufferKeyOnly(const unsigned char* input, int inputLength, const unsigned char* key,
                                         int keyLength, unsigned char** output, int* outputLength) {
  return qmdoc_decodeBuffer(input, inputLength, key, keyLength, nullptr, 0, output, outputLength);
}

extern "C" int qmdoc_newKeySourceWithPublicKey(const unsigned char* key, int keyLength,
                                               const unsigned char* publicKey, int publicKeyLength,
                                               QMDocKeySource** source, QMDocKeyLookupFn* lookup) {
  if (!source || !lookup || keyLength < 0 || keyLength > QMDOC_MAX_KEY_LENGTH || (keyLength && !key))
    return QMDOC_ERR_INVALIDPARAM;
  if (publicKey && (publicKeyLength < 0 || publicKeyLength > QMDOC_MAX_PUBLIC_KEY_LENGTH))
    return QMDOC_ERR_INVALIDPARAM;
  auto* s = static_cast<QMDocKeySource*>(malloc(sizeof(QMDocKeySource)));
  if (!s) return QMDOC_ERR_OUTOFMEMORY;
  s->size = static_cast<int32_t>(sizeof(QMDocKeySource));
  s->key = key;
  s->keyLength = keyLength;
  s->publicKey = publicKey;
  s->publicKeyLength = publicKey ? publicKeyLength : 0;
  *source = s;
  *lookup = qmdoc_keySourceLookup;
  return QMDOC_ERR_NOERROR;
}

extern "C" int qmdoc_newKeySource(const unsigned char* key, int keyLength, QMDocKeySource** source,
                                  QMDocKeyLookupFn* lookup) {
  return qmdoc_newKeySourceWithPublicKey(key, keyLength, nullptr, 0, source, lookup);
}

extern "C" int qmdoc_keySourceLookup(void* context, QMDocKeyRecord* record) {
  auto* s = static_cast<QMDocKeySource*>(context);
  if (!s || !record || s->size != static_cast<int32_t>(sizeof(QMDocKeySource)) ||
      record->size != QMDOC_KEY_RECORD_SIZE)
    return QMDOC_ERR_INVALIDPARAM;
  if (s->keyLength < 0 || s->keyLength > QMDOC_MAX_KEY_LENGTH || (s->keyLength && !s->key) ||
      s->publicKeyLength < 0 || s->publicKeyLength > QMDOC_MAX_PUBLIC_KEY_LENGTH)
    return QMDOC_ERR_INVALIDPARAM;
  record->keyLength = s->keyLength;
  if (s->keyLength) memcpy(record->key, s->key, static_cast<size_t>(s->keyLength));
  record->publicKeyFlag = 0;
  if (s->publicKey && s->publicKeyLength > 0) {
    memcpy(record->publicKey, s->publicKey, static_cast<size_t>(s->publicKeyLength));
    record->publicKeyLength = s->publicKeyLength;
  } else {
    record->publicKeyLength = 0;
  }
  return QMDOC_ERR_NOERROR;
}

extern "C" const char* qmdoc_errorName(int code) {
  static const char* const names[] = {
      "QMDOC_ERR_NOERROR",        "QMDOC_ERR_UNKNOWN",         "QMDOC_ERR_ERROR",
      "QMDOC_ERR_UNKNOWNCIPHER",  "QMDOC_ERR_UNKNOWNCOMPRESS", "QMDOC_ERR_UNKNOWNCHECKSUM",
      "QMDOC_ERR_UNKNOWNKEYSETUP", "QMDOC_ERR_UNKNOWNKEYHASH", "QMDOC_ERR_INVALIDPARAM",
      "QMDOC_ERR_HEADERTOOLARGE", "QMDOC_ERR_UNKNOWNHEADER",   "QMDOC_ERR_INVALIDHEADER",
      "QMDOC_ERR_OUTOFMEMORY",    "QMDOC_ERR_WRONGCHECKSUM",   "QMDOC_ERR_TRUNCATEDDATA",
      "QMDOC_ERR_NOTIMPLEMENTED", "QMDOC_ERR_KEYNOTFOUND",     "QMDOC_ERR_KEYHASHMISMATCH",
      "QMDOC_ERR_CONTINUE",       "QMDOC_ERR_COMPRESSFAILURE", "QMDOC_ERR_DECOMPRESSFAILURE",
      "QMDOC_ERR_INVALIDPKEY",    "QMDOC_ERR_IO"};
  if (code > -1 || code < -23) return "???";
  return names[-1 - code];
}

extern "C" int QMDocUtils_FreeMem(void* pointer) {
  if (!pointer) return QMDOC_ERR_INVALIDPARAM;
  free(pointer);
  return QMDOC_ERR_NOERROR;
}

extern "C" void qmdoc_hexDump(const unsigned char* bytes, int length, FILE* output, int bytesPerLine) {
  if (!output || length <= 0 || !bytes) return;
  if (bytesPerLine <= 0) bytesPerLine = 16;
  for (int start = 0; start < length; start += bytesPerLine) {
    int n = length - start < bytesPerLine ? length - start : bytesPerLine;
    for (int k = 0; k < n; ++k) fprintf(output, "%02x ", bytes[start + k]);
    for (int k = n; k <= bytesPerLine; ++k) fputs("   ", output);
    for (int k = 0; k < n; ++k) fputc(bytes[start + k] < 32 ? '.' : bytes[start + k], output);
    fputc('\n', output);
  }
}

extern "C" int QMDocUtils_Init(void) {
  return OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1 ? QMDOC_ERR_NOERROR : QMDOC_ERR_ERROR;
}

extern "C" int QMDocUtils_Term(void) {
  // OpenSSL 3 releases itself at process exit; an explicit cleanup would break
  // the other users of libcrypto in the process (the HTTP transport).
  return QMDOC_ERR_NOERROR;
}
