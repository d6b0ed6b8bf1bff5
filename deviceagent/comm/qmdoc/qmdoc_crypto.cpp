// Cipher, checksums, key derivation and key hash of the QMDOC format.
// RC4_set_key and RC4 are marked deprecated in OpenSSL 3 but stay in libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>
#include <zlib.h>

#include "comm/qmdoc/qmdoc_internal.h"

namespace hvda::qmdoc {

// Provides the arcfour keystream, running checksums, RSA signature check, key derivation and key
// hash of a QMDOC document. A Checksum goes through init, any number of update calls and one
// finish; depending on its type it keeps its state in a 32-bit register or in an OpenSSL digest
// context that it owns. Key derivation and key hash both build on sha1, and checkKeyHash accepts
// what makeKeyHash produced for the same key. Working buffers that held key material are cleared
// through wipe.
void wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

void Arcfour::init(const uint8_t* k, size_t keyLength) {
  // An empty key schedules as the single byte 0.
  static const uint8_t zero = 0;
  if (keyLength == 0) RC4_set_key(&key, 1, &zero);
  else RC4_set_key(&key, static_cast<int>(keyLength), k);
}

// Works in place and advances the keystream held in key, so a body may be passed in pieces of any
// size as long as they come in order. The same call enciphers and deciphers, because arcfour is an
// XOR with the keystream.
void Arcfour::apply(uint8_t* data, size_t n) {
  if (n) RC4(&key, n, data, data);
}

// The qualified name is needed: inside the class, plain wipe would find this member and not the
// free function.
void Arcfour::wipe() { hvda::qmdoc::wipe(&key, sizeof key); }

// Shifts each message bit in at the low end, highest bit first. From register 0 the bytes 0x80
// 0x00 give 0x0080 and then 0x8000 ^ 0x1021 = 0x9021. The usual CRC-16 routines test bit 15 before
// the shift, so swapping one in would change the checksums.
uint16_t crc16Update(uint16_t reg, const uint8_t* data, size_t n) {
  uint32_t r = reg;
  for (size_t k = 0; k < n; ++k) {
    uint8_t b = data[k];
    for (int bit = 7; bit >= 0; --bit) {
      // The test is on bit 15 after the shift, as the format defines it.
      r = ((r << 1) | ((b >> bit) & 1u)) & 0xFFFFu;
      if (r & 0x8000u) r ^= 0x1021u;
    }
  }
  return static_cast<uint16_t>(r);
}

// Gives the bytes a checksum takes up in the document, or -1 for an unknown code. For
// rsa_sha1_pkcs1 that is the 128-byte signature, while Checksum::finish yields the 20-byte digest
// it signs.
int trailerLength(int checksumType) {
  static const int lengths[] = {0, 4, 2, 4, 20, 16, 128};
  if (checksumType < 0 || checksumType > QMDOC_CHECKSUM_RSA_SHA1_PKCS1) return -1;
  return lengths[checksumType];
}

Checksum::~Checksum() {
  if (md_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md_));
}

int Checksum::init(int type) {
  if (trailerLength(type) < 0) return QMDOC_ERR_UNKNOWNCHECKSUM;
  type_ = type;
  switch (type) {
    // zlib supplies the starting values, which differ: 0 for crc32 but 1 for adler32.
    case QMDOC_CHECKSUM_CRC32: value_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0)); break;
    case QMDOC_CHECKSUM_ADLER32: value_ = static_cast<uint32_t>(adler32(0L, Z_NULL, 0)); break;
    case QMDOC_CHECKSUM_SHA1:
    case QMDOC_CHECKSUM_MD5:
    case QMDOC_CHECKSUM_RSA_SHA1_PKCS1: {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      if (!md) return QMDOC_ERR_OUTOFMEMORY;
      // Stored before the digest is started, so the destructor frees the context even if
      // EVP_DigestInit_ex fails.
      md_ = md;
      if (EVP_DigestInit_ex(md, type == QMDOC_CHECKSUM_MD5 ? EVP_md5() : EVP_sha1(), nullptr) != 1) {
        ERR_clear_error();
        return QMDOC_ERR_ERROR;
      }
      break;
    }
    default: value_ = 0; break;
  }
  return QMDOC_ERR_NOERROR;
}

void Checksum::update(const uint8_t* data, size_t n) {
  // zlib answers a null buffer with its starting value, so without this return an empty update
  // with null data would reset the running checksum.
  if (n == 0) return;
  switch (type_) {
    case QMDOC_CHECKSUM_CRC32:
    case QMDOC_CHECKSUM_ADLER32:
      // zlib takes uInt lengths; feed large buffers in slices.
      while (n > 0) {
        uInt part = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
        value_ = static_cast<uint32_t>(type_ == QMDOC_CHECKSUM_CRC32 ? crc32(value_, data, part)
                                                                     : adler32(value_, data, part));
        data += part;
        n -= part;
      }
      break;
    case QMDOC_CHECKSUM_CRC16: value_ = crc16Update(static_cast<uint16_t>(value_), data, n); break;
    case QMDOC_CHECKSUM_SHA1:
    case QMDOC_CHECKSUM_MD5:
    case QMDOC_CHECKSUM_RSA_SHA1_PKCS1: EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md_), data, n); break;
    default: break;
  }
}

// Writes the value high byte first and returns its length, so out needs room for 20 bytes. The
// digest types end their context here, so no update may follow.
int Checksum::finish(uint8_t* out) {
  switch (type_) {
    case QMDOC_CHECKSUM_CRC32:
    case QMDOC_CHECKSUM_ADLER32:
      out[0] = static_cast<uint8_t>(value_ >> 24);
      out[1] = static_cast<uint8_t>(value_ >> 16);
      out[2] = static_cast<uint8_t>(value_ >> 8);
      out[3] = static_cast<uint8_t>(value_);
      return 4;
    case QMDOC_CHECKSUM_CRC16:
      out[0] = static_cast<uint8_t>(value_ >> 8);
      out[1] = static_cast<uint8_t>(value_);
      return 2;
    case QMDOC_CHECKSUM_SHA1:
    case QMDOC_CHECKSUM_MD5:
    case QMDOC_CHECKSUM_RSA_SHA1_PKCS1: {
      unsigned int n = 0;
      EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md_), out, &n);
      return static_cast<int>(n);
    }
    default: return 0;
  }
}

int verifyRsaSha1(const uint8_t* publicKeyDer, int publicKeyLength, const uint8_t digest[20],
                  const uint8_t* signature, int signatureLength) {
  if (!publicKeyDer || publicKeyLength <= 0) return QMDOC_ERR_INVALIDPKEY;
  // The key is DER: a SubjectPublicKeyInfo or a bare PKCS#1 RSAPublicKey.
  const unsigned char* p = publicKeyDer;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, publicKeyLength);
  if (!key) {
    // Start again at the first byte, so the second parse does not depend on where the failed one
    // left the pointer.
    p = publicKeyDer;
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, publicKeyLength);
  }
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return QMDOC_ERR_INVALIDPKEY;
  }
  // A mismatch and a failed setup step both keep this code; only a completed, matching
  // verification replaces it.
  int result = QMDOC_ERR_WRONGCHECKSUM;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) {
    result = QMDOC_ERR_OUTOFMEMORY;
  } else if (EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
             EVP_PKEY_verify(ctx, signature, static_cast<size_t>(signatureLength), digest, 20) == 1) {
    result = QMDOC_ERR_NOERROR;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // Leave no failure behind in this thread's OpenSSL error queue for the next user.
  ERR_clear_error();
  return result;
}

// Hashes a followed by b without joining them in memory. A part of length 0 is skipped, so its
// pointer may be null.
int sha1(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t out[20]) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return QMDOC_ERR_OUTOFMEMORY;
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 && (an == 0 || EVP_DigestUpdate(md, a, an) == 1) &&
            (bn == 0 || EVP_DigestUpdate(md, b, bn) == 1) && EVP_DigestFinal_ex(md, out, &n) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) ERR_clear_error();
  return ok ? QMDOC_ERR_NOERROR : QMDOC_ERR_ERROR;
}

int deriveKeySha1Chain(const uint8_t* salt, int saltLength, const uint8_t* key, int keyLength, uint8_t* out,
                       int outLength) {
  // These limits keep the chain inside input: 128 output bytes take 7 blocks, which append 140
  // bytes after at most 64 of salt and 256 of key.
  if (saltLength < 0 || saltLength > QMDOC_MAX_SALT_LENGTH || keyLength < 0 || keyLength > QMDOC_MAX_KEY_LENGTH ||
      outLength < 0 || outLength > 128 || (saltLength && !salt) || (keyLength && !key) || (outLength && !out))
    return QMDOC_ERR_INVALIDPARAM;
  // D1 = SHA-1(salt, key); D(k+1) = SHA-1(salt, key, D1 .. Dk).
  uint8_t input[QMDOC_MAX_SALT_LENGTH + QMDOC_MAX_KEY_LENGTH + 140];
  size_t inputLength = 0;
  if (saltLength) memcpy(input, salt, static_cast<size_t>(saltLength));
  inputLength += static_cast<size_t>(saltLength);
  if (keyLength) memcpy(input + inputLength, key, static_cast<size_t>(keyLength));
  inputLength += static_cast<size_t>(keyLength);
  int produced = 0;
  int result = QMDOC_ERR_NOERROR;
  while (produced < outLength) {
    uint8_t block[20];
    result = sha1(input, inputLength, nullptr, 0, block);
    if (result != QMDOC_ERR_NOERROR) break;
    // The whole block joins the chain even if just part of it is output. For 32 bytes the second
    // block gives 12, yet all 20 are appended.
    memcpy(input + inputLength, block, 20);
    inputLength += 20;
    int take = outLength - produced < 20 ? outLength - produced : 20;
    memcpy(out + produced, block, static_cast<size_t>(take));
    produced += take;
    wipe(block, sizeof block);
  }
  wipe(input, sizeof input);
  return result;
}

int randomBytes(uint8_t* out, int n) {
  if (n <= 0) return QMDOC_ERR_NOERROR;
  if (RAND_bytes(out, n) != 1) {
    ERR_clear_error();
    return QMDOC_ERR_ERROR;
  }
  return QMDOC_ERR_NOERROR;
}

// Lays out 20 random bytes followed by SHA-1(random, key), so hashing the same key twice gives
// different results. keyLength must not be negative, as it is cast to size_t.
int makeKeyHash(const uint8_t* key, int keyLength, uint8_t out[40]) {
  int r = randomBytes(out, 20);
  if (r != QMDOC_ERR_NOERROR) return r;
  return sha1(out, 20, key, static_cast<size_t>(keyLength), out + 20);
}

int checkKeyHash(const uint8_t hash[40], const uint8_t* key, int keyLength) {
  uint8_t expected[20];
  int r = sha1(hash, 20, key, static_cast<size_t>(keyLength), expected);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  if (r == QMDOC_ERR_NOERROR && CRYPTO_memcmp(expected, hash + 20, 20) != 0) r = QMDOC_ERR_KEYHASHMISMATCH;
  wipe(expected, sizeof expected);
  return r;
}

}  // namespace hvda::qmdoc
