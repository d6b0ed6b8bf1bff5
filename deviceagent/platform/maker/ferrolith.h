// The interface of the maker's crypto library, Ferrolith.dll. The library has
// one export, cryptGetFunctionList, which fills the caller's function table;
// every other call goes through the table. Results are 0 for success and a
// negative FERRO_E_* code otherwise. Contexts are 32-bit handles (0: none).
#pragma once

#include "platform/base.h"

typedef DWORD FERRO_CONTEXT;

// Algorithm identifiers ("modes") of the calls that take one.
#define FERRO_ALG_DERIVE 0  // PBKDF2 with HMAC-SHA256
#define FERRO_ALG_RANDOM 1  // random generator
#define FERRO_ALG_RSA 2     // RSA public-key encryption, OAEP with SHA-256
#define FERRO_ALG_HMAC 3    // HMAC-SHA256

#define FERRO_OK 0
#define FERRO_E_ARGUMENT (-1)
#define FERRO_E_NOT_INITIALIZED (-2)
#define FERRO_E_CONTEXT (-3)
#define FERRO_E_ALGORITHM (-4)
#define FERRO_E_MEMORY (-5)
#define FERRO_E_KEY (-6)
#define FERRO_E_LENGTH (-7)
#define FERRO_E_INTERNAL (-8)

#define FERRO_HMAC_SIZE 32
#define FERRO_ENTROPY_SEGMENT 32

// The RSA key record the library takes (2584 bytes, 32-bit little-endian
// integers, big-endian numbers from the first byte of their field).
#define FERRO_RSA_KEY_SIZE 2584
#define FERRO_RSA_MAX_BYTES 512
#define FERRO_RSA_KIND_PUBLIC 1
#pragma pack(push, 1)
typedef struct _FERRO_RSA_KEY {
  DWORD kind;
  BYTE modulus[FERRO_RSA_MAX_BYTES];
  DWORD modulusBits;
  BYTE exponent[FERRO_RSA_MAX_BYTES];
  DWORD exponentBits;
  BYTE reserved[1548];
} FERRO_RSA_KEY;
#pragma pack(pop)
static_assert(sizeof(FERRO_RSA_KEY) == FERRO_RSA_KEY_SIZE, "the library's key record is 2584 bytes");

// Callbacks the caller hands to initialize: the library's memory comes from the
// allocator and goes back through the release function; the entropy callback
// mixes the caller's entropy into the library's two-word state.
typedef void*(WINAPI* FERRO_ALLOCATE)(DWORD bytes);
typedef void(WINAPI* FERRO_RELEASE)(void* block);
typedef void(WINAPI* FERRO_ENTROPY)(DWORD state[2]);

typedef struct _FERRO_FUNCTION_LIST {
  DWORD version;
  int(WINAPI* initialize)(FERRO_ALLOCATE allocate, FERRO_RELEASE release, FERRO_ENTROPY entropy);
  // Creates a context for one algorithm (FERRO_ALG_RSA here).
  int(WINAPI* contextInit)(FERRO_CONTEXT* context, DWORD algorithm);
  int(WINAPI* contextRelease)(FERRO_CONTEXT context);
  // Derives outputLength bytes from the input and salt with `iterations` rounds.
  int(WINAPI* deriveKey)(DWORD algorithm, BYTE* output, DWORD outputLength, const BYTE* input, DWORD inputLength,
                         const BYTE* salt, DWORD saltLength, DWORD iterations);
  int(WINAPI* hmacInit)(FERRO_CONTEXT* context, DWORD algorithm, const BYTE* key, DWORD keyLength);
  int(WINAPI* hmacUpdate)(FERRO_CONTEXT context, const BYTE* data, DWORD length);
  // *outputLength: the buffer's size on entry, the bytes written on return.
  int(WINAPI* hmacFinal)(FERRO_CONTEXT context, BYTE* output, DWORD* outputLength);
  // Seeds a generator from three segments of segmentLength bytes.
  int(WINAPI* randomInit)(FERRO_CONTEXT* context, DWORD algorithm, const BYTE* segment1, const BYTE* segment2,
                          const BYTE* segment3, DWORD segmentLength);
  int(WINAPI* randomAddEntropy)(FERRO_CONTEXT context, const BYTE* data, DWORD length);
  int(WINAPI* randomGenerate)(FERRO_CONTEXT context, BYTE* output, DWORD length);
  // 0 when the record is a usable public key.
  int(WINAPI* rsaCheckKey)(FERRO_CONTEXT context, const FERRO_RSA_KEY* key);
  int(WINAPI* rsaSetPublicKey)(FERRO_CONTEXT context, const FERRO_RSA_KEY* key);
  // *outputLength: the buffer's size on entry, the bytes written on return.
  int(WINAPI* rsaEncrypt)(FERRO_CONTEXT context, const BYTE* input, DWORD inputLength, BYTE* output,
                          DWORD* outputLength);
} FERRO_FUNCTION_LIST;

#define FERRO_FUNCTION_LIST_VERSION 1

// The export: fills *list; 0 for success.
typedef int(WINAPI* FERRO_GET_FUNCTION_LIST)(FERRO_FUNCTION_LIST* list);
