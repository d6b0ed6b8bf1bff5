/* QMDOC: the document container of the server protocol, written and read as a
 * stack of streams (header, salt, key hash, then a body that is checksummed,
 * compressed and enciphered layer by layer).
 *
 * Plain C interface: every stream is a (context, function) pair, every result
 * is QMDOC_ERR_NOERROR (-1) or one of the negative codes below. The library
 * keeps no global state; a stack belongs to the thread that drives it. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QMDOC_ERR_NOERROR (-1)
#define QMDOC_ERR_UNKNOWN (-2)
#define QMDOC_ERR_ERROR (-3)
#define QMDOC_ERR_UNKNOWNCIPHER (-4)
#define QMDOC_ERR_UNKNOWNCOMPRESS (-5)
#define QMDOC_ERR_UNKNOWNCHECKSUM (-6)
#define QMDOC_ERR_UNKNOWNKEYSETUP (-7)
#define QMDOC_ERR_UNKNOWNKEYHASH (-8)
#define QMDOC_ERR_INVALIDPARAM (-9)
#define QMDOC_ERR_HEADERTOOLARGE (-10)
#define QMDOC_ERR_UNKNOWNHEADER (-11)
#define QMDOC_ERR_INVALIDHEADER (-12)
#define QMDOC_ERR_OUTOFMEMORY (-13)
#define QMDOC_ERR_WRONGCHECKSUM (-14)
#define QMDOC_ERR_TRUNCATEDDATA (-15)
#define QMDOC_ERR_NOTIMPLEMENTED (-16)
#define QMDOC_ERR_KEYNOTFOUND (-17)
#define QMDOC_ERR_KEYHASHMISMATCH (-18)
#define QMDOC_ERR_CONTINUE (-19)
#define QMDOC_ERR_COMPRESSFAILURE (-20)
#define QMDOC_ERR_DECOMPRESSFAILURE (-21)
#define QMDOC_ERR_INVALIDPKEY (-22)
#define QMDOC_ERR_IO (-23)

/* Checksum-Type codes. */
#define QMDOC_CHECKSUM_NONE 0
#define QMDOC_CHECKSUM_CRC32 1
#define QMDOC_CHECKSUM_CRC16 2
#define QMDOC_CHECKSUM_ADLER32 3
#define QMDOC_CHECKSUM_SHA1 4
#define QMDOC_CHECKSUM_MD5 5
#define QMDOC_CHECKSUM_RSA_SHA1_PKCS1 6 /* read only */

/* Cipher-Scheme codes (only none and arcfour are implemented). */
#define QMDOC_CIPHER_NONE 0
#define QMDOC_CIPHER_AES128_CBC_PKCS5 1
#define QMDOC_CIPHER_TDES_CBC_PKCS5 2
#define QMDOC_CIPHER_ARCFOUR 3
#define QMDOC_CIPHER_BLOWFISH_CBC_PKCS5 4

/* Compression codes. */
#define QMDOC_COMPRESS_NONE 0
#define QMDOC_COMPRESS_DEFLATE 1

/* Content-Type, Key-Setup and Key-Hash-Type codes. */
#define QMDOC_CONTENT_BINARY 0
#define QMDOC_CONTENT_BASE64 1
#define QMDOC_KEYSETUP_SHA1_CHAIN 0
#define QMDOC_KEYHASH_SHA1_20 0

/* Encoder flags. */
#define QMDOC_FLAG_KEYHASH 1     /* write a key hash (only with a cipher) */
#define QMDOC_FLAG_BINARY 2      /* binary header instead of the text header */
#define QMDOC_FLAG_KEYVERSION 4  /* write Key-Version from the key record */
#define QMDOC_FLAG_HEADERLAST 8  /* header after the body, with Continuation-Offset */

/* Stream modes. */
#define QMDOC_MODE_DATA 0  /* move data */
#define QMDOC_MODE_FLUSH 1 /* writers: flush (only the file sink does) */
#define QMDOC_MODE_CLOSE 2 /* move the data given, finish, close the layer below, release */

/* Limits. */
#define QMDOC_KEY_RECORD_SIZE 1480
#define QMDOC_MAX_KEY_LENGTH 256
#define QMDOC_MAX_PUBLIC_KEY_LENGTH 1200
#define QMDOC_MAX_SALT_LENGTH 64
#define QMDOC_MAX_KEY_HASH_LENGTH 512
#define QMDOC_MAX_TEXT_HEADER 1024
#define QMDOC_MAX_BINARY_HEADER 159

/* A stream function: returns the number of bytes moved (a reader returns 0 at
 * the end of its data) or a negative code. */
typedef int (*QMDocStreamFn)(void* context, unsigned char* buffer, int length, int mode);

/* The key record; its byte layout is fixed (1480 bytes, 4-byte packing). */
#pragma pack(push, 4)
typedef struct QMDocKeyRecord {
  int32_t size; /* must hold QMDOC_KEY_RECORD_SIZE */
  int64_t keyVersion;
  int32_t keyLength; /* at most 256 */
  unsigned char key[QMDOC_MAX_KEY_LENGTH];
  int32_t publicKeyLength; /* at most 1200 */
  unsigned char publicKey[QMDOC_MAX_PUBLIC_KEY_LENGTH];
  int32_t publicKeyFlag; /* must be 0 when a public key is used */
} QMDocKeyRecord;
#pragma pack(pop)

/* The library's own key source: a context handed to qmdoc_keySourceLookup.
 * The key and public key are referenced, not copied. */
typedef struct QMDocKeySource {
  int32_t size; /* must hold sizeof(QMDocKeySource) */
  const unsigned char* key;
  int32_t keyLength;
  const unsigned char* publicKey;
  int32_t publicKeyLength;
} QMDocKeySource;

/* A key lookup: fills the record (whose size and keyVersion the decoder has
 * set) and returns -1, or returns a code when it has no key. */
typedef int (*QMDocKeyLookupFn)(void* context, QMDocKeyRecord* record);

/* Encoding: sets up the stack over the sink and hands out the entry stream;
 * the caller writes the content into it and closes it (mode 2), which
 * completes the document and closes the sink. On failure the sink is closed
 * (unless sinkFn itself is missing). */
int qmdoc_encode(void* sinkContext, QMDocStreamFn sinkFn, void** entryContext, QMDocStreamFn* entryFn,
                 int flags, const QMDocKeyRecord* key, int saltLength, int cipher, int compression,
                 int checksum);

/* Decoding: reads and checks the header, looks up the key and hands out the
 * entry stream the content is read from; a read of 0 means the content ended
 * and its checksum matched. Returns QMDOC_ERR_CONTINUE instead of -1 when the
 * document carries Continuation-Offset: closing the entry stream then leaves
 * the source open, positioned after the document. On failure the source is
 * closed. */
int qmdoc_decode(void* sourceContext, QMDocStreamFn sourceFn, void** entryContext, QMDocStreamFn* entryFn,
                 void* keyContext, QMDocKeyLookupFn keyLookup);

/* What a caller demands of a document it decodes, and what it learns of it. */
#define QMDOC_DEMAND_CIPHER 1    /* cipher none is refused: QMDOC_ERR_UNKNOWNCIPHER */
#define QMDOC_DEMAND_SIGNATURE 2 /* any checksum but rsa_sha1_pkcs1 is refused: QMDOC_ERR_UNKNOWNCHECKSUM */
/* The most bytes a document may inflate to unless its caller says otherwise:
 * well above the largest document the agent handles. */
#define QMDOC_DEFAULT_OUTPUT_LIMIT (64LL * 1024 * 1024)
typedef struct QMDocDecodeOptions {
  int demands;         /* QMDOC_DEMAND_* bits, refused before any content is read */
  int64_t outputLimit; /* inflating past it is QMDOC_ERR_DECOMPRESSFAILURE; 0 or less: the default */
  int cipher;          /* out: the document's Cipher-Scheme code (once its header was read) */
  int checksum;        /* out: its Checksum-Type code */
} QMDocDecodeOptions;
/* qmdoc_decode with the caller's demands and output limit (options may be
 * absent: no demands, the default limit); qmdoc_decode is this without options. */
int qmdoc_decodeWith(void* sourceContext, QMDocStreamFn sourceFn, void** entryContext, QMDocStreamFn* entryFn,
                     void* keyContext, QMDocKeyLookupFn keyLookup, QMDocDecodeOptions* options);
/* Decodes a whole document held in memory into a new buffer (release it with
 * QMDocUtils_FreeMem). key may be absent (the empty key) when publicKey is given. */
int qmdoc_decodeBuffer(const unsigned char* input, int inputLength, const unsigned char* key, int keyLength,
                       const unsigned char* publicKey, int publicKeyLength, unsigned char** output,
                       int* outputLength);
int qmdoc_decodeBufferWith(const unsigned char* input, int inputLength, const unsigned char* key, int keyLength,
                           const unsigned char* publicKey, int publicKeyLength, QMDocDecodeOptions* options,
                           unsigned char** output, int* outputLength);
int qmdoc_decodeBufferKeyOnly(const unsigned char* input, int inputLength, const unsigned char* key,
                              int keyLength, unsigned char** output, int* outputLength);

/* A growing memory output; *buffer and *length start empty and belong to the
 * caller (release the buffer with QMDocUtils_FreeMem). */
int qmdoc_openMemorySink(unsigned char** buffer, int* length, int growthStep, void** sinkContext,
                         QMDocStreamFn* sinkFn);
/* A memory input over bytes that must outlive it. */
int qmdoc_openMemorySource(const unsigned char* bytes, int length, void** sourceContext,
                           QMDocStreamFn* sourceFn);
/* File streams; the context is the FILE, closed by mode 2. */
int qmdoc_openFileSource(const char* path, FILE** file, void** sourceContext, QMDocStreamFn* sourceFn);
int qmdoc_openFileSink(const char* path, FILE** file, void** sinkContext, QMDocStreamFn* sinkFn);

/* Key sources (release with QMDocUtils_FreeMem); the lookup to pass with them
 * is qmdoc_keySourceLookup. */
int qmdoc_newKeySource(const unsigned char* key, int keyLength, QMDocKeySource** source,
                       QMDocKeyLookupFn* lookup);
int qmdoc_newKeySourceWithPublicKey(const unsigned char* key, int keyLength, const unsigned char* publicKey,
                                    int publicKeyLength, QMDocKeySource** source, QMDocKeyLookupFn* lookup);
int qmdoc_keySourceLookup(void* context, QMDocKeyRecord* record);

/* The name of a code ("???" for any value outside -1 to -23). */
const char* qmdoc_errorName(int code);

int QMDocUtils_FreeMem(void* pointer);
void qmdoc_hexDump(const unsigned char* bytes, int length, FILE* output, int bytesPerLine);
int QMDocUtils_Init(void);
int QMDocUtils_Term(void);

#ifdef __cplusplus
}
#endif
