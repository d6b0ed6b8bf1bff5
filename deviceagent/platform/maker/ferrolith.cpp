// Ferrolith.dll: the maker's crypto library, over OpenSSL. Key derivation is
// PBKDF2-HMAC-SHA256, the MAC is HMAC-SHA256, random data comes from OpenSSL's
// generator (the caller's seeds and entropy are mixed into it), and RSA
// encryption is OAEP with SHA-256 for both the label hash and MGF1.
//
// The library keeps its own lock as well: callers serialise their calls, but
// the library must not rely on it for its context table.
#include "platform/maker/ferrolith.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <map>
#include <mutex>
#include <new>

#include "platform/modules.h"

namespace {

struct Context {
  DWORD algorithm = 0;
  EVP_MAC_CTX* mac = nullptr;  // FERRO_ALG_HMAC
  EVP_PKEY* key = nullptr;     // FERRO_ALG_RSA, once a key is set
};

struct Library {
  std::mutex lock;
  FERRO_ALLOCATE allocate = nullptr;
  FERRO_RELEASE release = nullptr;
  FERRO_ENTROPY entropy = nullptr;
  DWORD entropyState[2] = {0, 0};
  DWORD nextHandle = 1;
  std::map<FERRO_CONTEXT, Context*> contexts;
};

// Never destroyed: callers may release contexts while the process ends.
Library& library() {
  static Library* instance = new Library;
  return *instance;
}

// Caller holds the library's lock.
int newContext(Library& lib, DWORD algorithm, FERRO_CONTEXT* handle, Context** out) {
  if (lib.allocate == nullptr) return FERRO_E_NOT_INITIALIZED;
  void* block = lib.allocate(sizeof(Context));
  if (block == nullptr) return FERRO_E_MEMORY;
  Context* context = new (block) Context;
  context->algorithm = algorithm;
  FERRO_CONTEXT id = lib.nextHandle++;
  while (id == 0 || lib.contexts.count(id) != 0) id = lib.nextHandle++;
  lib.contexts[id] = context;
  *handle = id;
  *out = context;
  return FERRO_OK;
}

void freeContext(Library& lib, FERRO_CONTEXT handle) {
  auto it = lib.contexts.find(handle);
  if (it == lib.contexts.end()) return;
  Context* context = it->second;
  lib.contexts.erase(it);
  EVP_MAC_CTX_free(context->mac);
  EVP_PKEY_free(context->key);
  context->~Context();
  lib.release(context);
}

Context* findContext(Library& lib, FERRO_CONTEXT handle, DWORD algorithm) {
  auto it = lib.contexts.find(handle);
  if (it == lib.contexts.end() || it->second->algorithm != algorithm) return nullptr;
  return it->second;
}

// Asks the caller for entropy and feeds the state into OpenSSL's pool.
void mixCallerEntropy(Library& lib) {
  if (lib.entropy == nullptr) return;
  lib.entropy(lib.entropyState);
  RAND_add(lib.entropyState, sizeof(lib.entropyState), 0.0);
}

int WINAPI ferroInitialize(FERRO_ALLOCATE allocate, FERRO_RELEASE release, FERRO_ENTROPY entropy) {
  if (allocate == nullptr || release == nullptr) return FERRO_E_ARGUMENT;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  // Every binding hands the same callbacks; a later one replaces the earlier.
  lib.allocate = allocate;
  lib.release = release;
  lib.entropy = entropy;
  return FERRO_OK;
}

int WINAPI ferroContextInit(FERRO_CONTEXT* context, DWORD algorithm) {
  if (context == nullptr) return FERRO_E_ARGUMENT;
  if (algorithm != FERRO_ALG_RSA) return FERRO_E_ALGORITHM;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* created = nullptr;
  return newContext(lib, algorithm, context, &created);
}

int WINAPI ferroContextRelease(FERRO_CONTEXT context) {
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  if (lib.contexts.count(context) == 0) return FERRO_E_CONTEXT;
  freeContext(lib, context);
  return FERRO_OK;
}

int WINAPI ferroDeriveKey(DWORD algorithm, BYTE* output, DWORD outputLength, const BYTE* input, DWORD inputLength,
                          const BYTE* salt, DWORD saltLength, DWORD iterations) {
  if (algorithm != FERRO_ALG_DERIVE) return FERRO_E_ALGORITHM;
  if (output == nullptr || outputLength == 0 || iterations == 0) return FERRO_E_ARGUMENT;
  if ((input == nullptr && inputLength != 0) || (salt == nullptr && saltLength != 0)) return FERRO_E_ARGUMENT;
  // OpenSSL takes the input length as an int, and -1 there means "up to the first NUL".
  if (inputLength > static_cast<DWORD>(INT_MAX)) return FERRO_E_LENGTH;
  static const BYTE kEmpty[1] = {0};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(input != nullptr ? input : kEmpty), static_cast<int>(inputLength),
                        salt != nullptr ? salt : kEmpty, static_cast<int>(saltLength), static_cast<int>(iterations),
                        EVP_sha256(), static_cast<int>(outputLength), output) != 1) {
    return FERRO_E_INTERNAL;
  }
  return FERRO_OK;
}

int WINAPI ferroHmacInit(FERRO_CONTEXT* context, DWORD algorithm, const BYTE* key, DWORD keyLength) {
  if (context == nullptr || (key == nullptr && keyLength != 0)) return FERRO_E_ARGUMENT;
  if (algorithm != FERRO_ALG_HMAC) return FERRO_E_ALGORITHM;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return FERRO_E_INTERNAL;
  EVP_MAC_CTX* macContext = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (macContext == nullptr) return FERRO_E_MEMORY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const BYTE kEmpty[1] = {0};
  if (EVP_MAC_init(macContext, key != nullptr ? key : kEmpty, keyLength, params) != 1) {
    EVP_MAC_CTX_free(macContext);
    return FERRO_E_KEY;
  }
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* created = nullptr;
  int result = newContext(lib, algorithm, context, &created);
  if (result != FERRO_OK) {
    EVP_MAC_CTX_free(macContext);
    return result;
  }
  created->mac = macContext;
  return FERRO_OK;
}

int WINAPI ferroHmacUpdate(FERRO_CONTEXT context, const BYTE* data, DWORD length) {
  if (data == nullptr && length != 0) return FERRO_E_ARGUMENT;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* found = findContext(lib, context, FERRO_ALG_HMAC);
  if (found == nullptr || found->mac == nullptr) return FERRO_E_CONTEXT;
  if (length != 0 && EVP_MAC_update(found->mac, data, length) != 1) return FERRO_E_INTERNAL;
  return FERRO_OK;
}

int WINAPI ferroHmacFinal(FERRO_CONTEXT context, BYTE* output, DWORD* outputLength) {
  if (output == nullptr || outputLength == nullptr) return FERRO_E_ARGUMENT;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* found = findContext(lib, context, FERRO_ALG_HMAC);
  if (found == nullptr || found->mac == nullptr) return FERRO_E_CONTEXT;
  if (*outputLength < FERRO_HMAC_SIZE) {
    *outputLength = FERRO_HMAC_SIZE;
    return FERRO_E_LENGTH;
  }
  size_t written = 0;
  if (EVP_MAC_final(found->mac, output, &written, *outputLength) != 1) return FERRO_E_INTERNAL;
  // A finished MAC cannot be fed again.
  EVP_MAC_CTX_free(found->mac);
  found->mac = nullptr;
  *outputLength = static_cast<DWORD>(written);
  return FERRO_OK;
}

int WINAPI ferroRandomInit(FERRO_CONTEXT* context, DWORD algorithm, const BYTE* segment1, const BYTE* segment2,
                           const BYTE* segment3, DWORD segmentLength) {
  if (context == nullptr || segment1 == nullptr || segment2 == nullptr || segment3 == nullptr || segmentLength == 0) {
    return FERRO_E_ARGUMENT;
  }
  if (algorithm != FERRO_ALG_RANDOM) return FERRO_E_ALGORITHM;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* created = nullptr;
  int result = newContext(lib, algorithm, context, &created);
  if (result != FERRO_OK) return result;
  // OpenSSL's generator is already seeded by the system; the caller's seed is
  // mixed in without being credited.
  RAND_add(segment1, static_cast<int>(segmentLength), 0.0);
  RAND_add(segment2, static_cast<int>(segmentLength), 0.0);
  RAND_add(segment3, static_cast<int>(segmentLength), 0.0);
  return FERRO_OK;
}

int WINAPI ferroRandomAddEntropy(FERRO_CONTEXT context, const BYTE* data, DWORD length) {
  if (data == nullptr || length == 0) return FERRO_E_ARGUMENT;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  if (findContext(lib, context, FERRO_ALG_RANDOM) == nullptr) return FERRO_E_CONTEXT;
  RAND_add(data, static_cast<int>(length), 0.0);
  return FERRO_OK;
}

int WINAPI ferroRandomGenerate(FERRO_CONTEXT context, BYTE* output, DWORD length) {
  if (output == nullptr && length != 0) return FERRO_E_ARGUMENT;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  if (findContext(lib, context, FERRO_ALG_RANDOM) == nullptr) return FERRO_E_CONTEXT;
  if (length == 0) return FERRO_OK;
  mixCallerEntropy(lib);
  if (RAND_bytes(output, static_cast<int>(length)) != 1) return FERRO_E_INTERNAL;
  return FERRO_OK;
}

// Bytes of a big-endian number of `bits` bits, or 0 when the length is unusable.
DWORD numberBytes(DWORD bits) {
  if (bits == 0 || bits > FERRO_RSA_MAX_BYTES * 8) return 0;
  return (bits + 7) / 8;
}

// The key of a record, or null when the record is not a usable public key.
EVP_PKEY* keyFromRecord(const FERRO_RSA_KEY* record) {
  if (record == nullptr || record->kind != FERRO_RSA_KIND_PUBLIC) return nullptr;
  DWORD modulusBytes = numberBytes(record->modulusBits);
  DWORD exponentBytes = numberBytes(record->exponentBits);
  if (modulusBytes == 0 || exponentBytes == 0) return nullptr;
  BIGNUM* n = BN_bin2bn(record->modulus, static_cast<int>(modulusBytes), nullptr);
  BIGNUM* e = BN_bin2bn(record->exponent, static_cast<int>(exponentBytes), nullptr);
  EVP_PKEY* key = nullptr;
  // A usable modulus is odd, has the stated length and is larger than the
  // exponent; the exponent is odd and at least 3.
  bool usable = n != nullptr && e != nullptr && BN_is_odd(n) && BN_is_odd(e) && !BN_is_one(e) &&
                static_cast<DWORD>(BN_num_bytes(n)) == modulusBytes && BN_cmp(e, n) < 0;
  if (usable) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (builder != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1) {
      params = OSSL_PARAM_BLD_to_param(builder);
    }
    EVP_PKEY_CTX* factory = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (params != nullptr && factory != nullptr && EVP_PKEY_fromdata_init(factory) == 1) {
      if (EVP_PKEY_fromdata(factory, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    }
    EVP_PKEY_CTX_free(factory);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
  }
  BN_free(n);
  BN_free(e);
  return key;
}

int WINAPI ferroRsaCheckKey(FERRO_CONTEXT context, const FERRO_RSA_KEY* key) {
  {
    Library& lib = library();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (findContext(lib, context, FERRO_ALG_RSA) == nullptr) return FERRO_E_CONTEXT;
  }
  EVP_PKEY* parsed = keyFromRecord(key);
  if (parsed == nullptr) return FERRO_E_KEY;
  EVP_PKEY_free(parsed);
  return FERRO_OK;
}

int WINAPI ferroRsaSetPublicKey(FERRO_CONTEXT context, const FERRO_RSA_KEY* key) {
  EVP_PKEY* parsed = keyFromRecord(key);
  if (parsed == nullptr) return FERRO_E_KEY;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* found = findContext(lib, context, FERRO_ALG_RSA);
  if (found == nullptr) {
    EVP_PKEY_free(parsed);
    return FERRO_E_CONTEXT;
  }
  EVP_PKEY_free(found->key);
  found->key = parsed;
  return FERRO_OK;
}

int WINAPI ferroRsaEncrypt(FERRO_CONTEXT context, const BYTE* input, DWORD inputLength, BYTE* output,
                           DWORD* outputLength) {
  if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr) return FERRO_E_ARGUMENT;
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  Context* found = findContext(lib, context, FERRO_ALG_RSA);
  if (found == nullptr) return FERRO_E_CONTEXT;
  if (found->key == nullptr) return FERRO_E_KEY;
  DWORD needed = static_cast<DWORD>(EVP_PKEY_get_size(found->key));
  if (*outputLength < needed) {
    *outputLength = needed;
    return FERRO_E_LENGTH;
  }
  mixCallerEntropy(lib);
  EVP_PKEY_CTX* operation = EVP_PKEY_CTX_new_from_pkey(nullptr, found->key, nullptr);
  int result = FERRO_E_INTERNAL;
  size_t written = *outputLength;
  static const BYTE kEmpty[1] = {0};
  if (operation != nullptr && EVP_PKEY_encrypt_init(operation) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(operation, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(operation, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(operation, EVP_sha256()) == 1) {
    // The one failure left is an input too long for the key and padding.
    result = EVP_PKEY_encrypt(operation, output, &written, input != nullptr ? input : kEmpty, inputLength) == 1
                 ? FERRO_OK
                 : FERRO_E_LENGTH;
  }
  EVP_PKEY_CTX_free(operation);
  if (result == FERRO_OK) *outputLength = static_cast<DWORD>(written);
  return result;
}

int WINAPI cryptGetFunctionList(FERRO_FUNCTION_LIST* list) {
  if (list == nullptr) return FERRO_E_ARGUMENT;
  list->version = FERRO_FUNCTION_LIST_VERSION;
  list->initialize = ferroInitialize;
  list->contextInit = ferroContextInit;
  list->contextRelease = ferroContextRelease;
  list->deriveKey = ferroDeriveKey;
  list->hmacInit = ferroHmacInit;
  list->hmacUpdate = ferroHmacUpdate;
  list->hmacFinal = ferroHmacFinal;
  list->randomInit = ferroRandomInit;
  list->randomAddEntropy = ferroRandomAddEntropy;
  list->randomGenerate = ferroRandomGenerate;
  list->rsaCheckKey = ferroRsaCheckKey;
  list->rsaSetPublicKey = ferroRsaSetPublicKey;
  list->rsaEncrypt = ferroRsaEncrypt;
  return FERRO_OK;
}

const hvda::platform::StandInRegistration kFerrolith(L"Ferrolith.dll",
                                                     {{"cryptGetFunctionList", HVDA_EXPORT(cryptGetFunctionList)}});

}  // namespace
