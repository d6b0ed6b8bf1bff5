// CryptoAPI over OpenSSL. A certificate context is one block that owns the
// encoded bytes and every buffer its CERT_INFO points into; contexts are counted
// references, and only pointers handed out here are accepted back.
#include "platform/crypt32.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/heap.h"

namespace {

using Bytes = std::vector<BYTE>;

// Callers get the address of `context`, and its `pCertInfo` points at `info` in the same block,
// whose pointers lead in turn into the containers below. A filled block must therefore stay at one
// heap address and must not be copied. Deleting it releases everything at once.
struct CertificateBlock {
  CERT_CONTEXT context{};
  CERT_INFO info{};
  // Starts at 1 for the caller that created the context. Later changes happen under the
  // certificate table's lock.
  LONG references = 1;
  Bytes encoded;
  // Stable storage for what CERT_INFO points into (a list never moves its items).
  std::list<Bytes> buffers;
  // A list matters here too: a short string may keep its characters inside the object itself, so
  // moving the object would leave `pszObjId` dangling.
  std::list<std::string> texts;
  // Growth reallocates this vector, so its address goes into `rgExtension` only after the last
  // extension is added.
  std::vector<CERT_EXTENSION> extensions;

  // Takes the size before the bytes are moved away. Empty input gives a null pointer and length 0,
  // but still takes a list entry.
  BYTE* keep(Bytes bytes, DWORD* length) {
    *length = static_cast<DWORD>(bytes.size());
    buffers.push_back(std::move(bytes));
    return buffers.back().empty() ? nullptr : buffers.back().data();
  }
  // The returned pointer must come from the stored string, not from the parameter, which dies on
  // return.
  LPSTR keepText(std::string text) {
    texts.push_back(std::move(text));
    return texts.back().data();
  }
};

struct CertificateTable {
  // Guards the map and also the reference counts inside the blocks it points to.
  std::mutex lock;
  std::map<const CERT_CONTEXT*, CertificateBlock*> blocks;
};

// Never destroyed: contexts may be freed while the process ends.
CertificateTable& certificates() {
  static CertificateTable* table = new CertificateTable;
  return *table;
}

void fail(HRESULT error) { SetLastError(static_cast<DWORD>(error)); }

// Runs an OpenSSL i2d function twice: with null it only reports the length, then it writes. The
// second call advances the pointer it is given, hence the separate `cursor`. An encoding failure
// in the first pass yields an empty result.
template <typename T, typename Encode>
Bytes derOf(const T* object, Encode encode) {
  Bytes out;
  int length = encode(object, nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<size_t>(length));
  BYTE* cursor = out.data();
  encode(object, &cursor);
  return out;
}

std::string oidText(const ASN1_OBJECT* object) {
  char buffer[128] = {0};
  // The final 1 asks for dotted digits such as 1.2.840.113549.1.1.11, never a name. The return
  // value is the full text length even when the buffer cut it, so it is capped at 127 characters.
  int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
  return length > 0 ? std::string(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof(buffer) - 1))
                    : std::string();
}

// The DER of an algorithm's parameters (05 00 for NULL), empty when absent.
Bytes parametersOf(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  X509_ALGOR_get0(&object, &type, &value, algorithm);
  if (type == V_ASN1_UNDEF) return {};
  ASN1_TYPE* wrapped = ASN1_TYPE_new();
  Bytes out;
  // `ASN1_TYPE_set1` copies the value, so freeing `wrapped` leaves the certificate's own data
  // alone.
  if (wrapped != nullptr && ASN1_TYPE_set1(wrapped, type, value) == 1) {
    out = derOf(wrapped, [](const ASN1_TYPE* t, unsigned char** p) { return i2d_ASN1_TYPE(t, p); });
  }
  ASN1_TYPE_free(wrapped);
  return out;
}

// The identifier's text and parameter bytes are copied into the block, so `out` stays valid after
// the X509 object is freed.
void fillAlgorithm(CertificateBlock& block, const X509_ALGOR* algorithm, CRYPT_ALGORITHM_IDENTIFIER* out) {
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  out->pszObjId = block.keepText(oidText(object));
  out->Parameters.pbData = block.keep(parametersOf(algorithm), &out->Parameters.cbData);
}

// The serial number's content octets, least significant first, as Windows keeps them.
Bytes serialOf(const ASN1_INTEGER* serial) {
  Bytes der = derOf(serial, [](const ASN1_INTEGER* s, unsigned char** p) { return i2d_ASN1_INTEGER(s, p); });
  if (der.size() < 2) return {};
  // Skips the tag and the length field: two octets in short form, more when the top bit of the
  // length octet is set (0x81 means one further octet, header 3). For 02 02 01 02 the result is 02
  // 01. A leading zero octet stays and ends up last: 02 02 00 FF gives FF 00.
  size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7F;
  if (header > der.size()) return {};
  return Bytes(der.rbegin(), der.rend() - static_cast<std::ptrdiff_t>(header));
}

// Converts to 100-nanosecond ticks since 1601. A null or unparsable time and one before 1601 all
// give a zero FILETIME.
FILETIME fileTimeOf(const ASN1_TIME* time) {
  FILETIME out{};
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return out;
  // `timegm` reads the fields as UTC; the local time zone must not enter here. 1970-01-01 becomes
  // 11644473600 seconds, or 116444736000000000 ticks, split into high 0x019DB1DE and low
  // 0xD53E8000.
  int64_t seconds = static_cast<int64_t>(timegm(&parts)) + 11644473600LL;  // 1601 -> 1970
  if (seconds < 0) return out;
  uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000ULL;
  out.dwLowDateTime = static_cast<DWORD>(ticks);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return out;
}

// Copies everything it needs out of the X509 object, which the caller frees right afterwards.
// False means the public key could not be read; the block is then only partly filled and must be
// discarded.
bool fillInfo(CertificateBlock& block, X509* certificate) {
  CERT_INFO& info = block.info;
  // The encoded version counts from zero, so a v3 certificate is stored as 2.
  info.dwVersion = static_cast<DWORD>(X509_get_version(certificate));
  info.SerialNumber.pbData = block.keep(serialOf(X509_get0_serialNumber(certificate)), &info.SerialNumber.cbData);
  fillAlgorithm(block, X509_get0_tbs_sigalg(certificate), &info.SignatureAlgorithm);
  info.Issuer.pbData = block.keep(
      derOf(X509_get_issuer_name(certificate), [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); }),
      &info.Issuer.cbData);
  info.Subject.pbData = block.keep(derOf(X509_get_subject_name(certificate),
                                         [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); }),
                                   &info.Subject.cbData);
  info.NotBefore = fileTimeOf(X509_get0_notBefore(certificate));
  info.NotAfter = fileTimeOf(X509_get0_notAfter(certificate));

  X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(certificate);
  const unsigned char* keyBytes = nullptr;
  int keyLength = 0;
  X509_ALGOR* keyAlgorithm = nullptr;
  // The key bytes and algorithm returned here are borrowed from the certificate, so they are
  // copied into the block below. For an RSA key the bytes are a DER RSAPublicKey, the input
  // `CryptDecodeObjectEx` expects.
  if (publicKey == nullptr || X509_PUBKEY_get0_param(nullptr, &keyBytes, &keyLength, &keyAlgorithm, publicKey) != 1) {
    return false;
  }
  fillAlgorithm(block, keyAlgorithm, &info.SubjectPublicKeyInfo.Algorithm);
  info.SubjectPublicKeyInfo.PublicKey.pbData =
      block.keep(Bytes(keyBytes, keyBytes + keyLength), &info.SubjectPublicKeyInfo.PublicKey.cbData);
  info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = 0;

  int count = X509_get_ext_count(certificate);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    CERT_EXTENSION out{};
    out.pszObjId = block.keepText(oidText(X509_EXTENSION_get_object(extension)));
    out.fCritical = X509_EXTENSION_get_critical(extension) ? TRUE : FALSE;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const BYTE* data = ASN1_STRING_get0_data(value);
    // Stores the content of the OCTET STRING without its own tag and length.
    out.Value.pbData = block.keep(Bytes(data, data + ASN1_STRING_length(value)), &out.Value.cbData);
    block.extensions.push_back(out);
  }
  info.cExtension = static_cast<DWORD>(block.extensions.size());
  info.rgExtension = block.extensions.empty() ? nullptr : block.extensions.data();
  return true;
}

// ---- providers -------------------------------------------------------------------
struct ProviderTable {
  std::mutex lock;
  // Counting from 1 keeps 0 from being the first handle, and a released number is not put back for
  // reuse.
  HCRYPTPROV next = 1;
  std::set<HCRYPTPROV> open;
  std::map<std::string, DWORD> failures;
};

ProviderTable& providers() {
  static ProviderTable* table = new ProviderTable;
  return *table;
}

// The test switch's error for a call, or 0.
DWORD injectedFailure(const char* function) {
  ProviderTable& table = providers();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.failures.find(function);
  return it == table.failures.end() ? 0 : it->second;
}

}  // namespace

extern "C" PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* certEncoded,
                                                       DWORD certEncodedLength) {
  // Only the X.509 bit is tested, so a combined value such as 0x00010001 is accepted; the context
  // then records just 0x00000001.
  if ((certEncodingType & X509_ASN_ENCODING) == 0 || certEncoded == nullptr || certEncodedLength == 0) {
    fail(E_INVALIDARG);
    return nullptr;
  }
  // `d2i_X509` moves this pointer to just past the certificate. With 1000 bytes given and a
  // certificate of 900, the context keeps 900.
  const unsigned char* cursor = certEncoded;
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certEncodedLength));
  if (certificate == nullptr) {
    fail(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  auto block = std::make_unique<CertificateBlock>();
  // Only the certificate's own bytes, as Windows keeps them.
  block->encoded.assign(certEncoded, cursor);
  bool filled = fillInfo(*block, certificate);
  // Freed before the result is checked, so the failure path releases it as well.
  X509_free(certificate);
  if (!filled) {
    fail(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  block->context.dwCertEncodingType = certEncodingType & X509_ASN_ENCODING;
  block->context.pbCertEncoded = block->encoded.data();
  block->context.cbCertEncoded = static_cast<DWORD>(block->encoded.size());
  block->context.pCertInfo = &block->info;
  block->context.hCertStore = nullptr;
  CertificateTable& table = certificates();
  std::lock_guard<std::mutex> guard(table.lock);
  // The address must be read before `release()` empties the smart pointer. From then on the table
  // holds the block, and `CertFreeCertificateContext` deletes it.
  const CERT_CONTEXT* context = &block->context;
  table.blocks[context] = block.release();
  return context;
}

extern "C" PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return nullptr;
  CertificateTable& table = certificates();
  std::lock_guard<std::mutex> guard(table.lock);
  // The pointer is looked up, not dereferenced, so an unknown one can be refused without reading
  // its memory.
  auto it = table.blocks.find(context);
  if (it == table.blocks.end()) {
    fail(E_INVALIDARG);
    return nullptr;
  }
  ++it->second->references;
  return context;
}

extern "C" BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return TRUE;
  // The last reference removes the block from the table under the lock, and the delete follows
  // outside it, so other threads need not wait for the buffers to be freed. One create and one
  // duplicate need two frees; the second deletes.
  CertificateBlock* released = nullptr;
  {
    CertificateTable& table = certificates();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.blocks.find(context);
    if (it == table.blocks.end()) {
      fail(E_INVALIDARG);
      return FALSE;
    }
    if (--it->second->references == 0) {
      released = it->second;
      table.blocks.erase(it);
    }
  }
  delete released;
  return TRUE;
}

namespace {

// PUBLICKEYSTRUC, RSAPUBKEY and the modulus of a DER RSAPublicKey; false when the
// bytes are not one or the exponent does not fit 32 bits.
bool rsaPublicKeyBlob(const BYTE* encoded, DWORD length, Bytes* out, HRESULT* error) {
  const unsigned char* cursor = encoded;
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(length));
  if (key == nullptr) {
    *error = CRYPT_E_ASN1_BADTAG;
    return false;
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // With null pointers passed in, OpenSSL allocates new numbers. They outlive the key freed below
  // and must be freed here on success and failure alike.
  bool ok = EVP_PKEY_get_bn_param(key, "n", &n) == 1 && EVP_PKEY_get_bn_param(key, "e", &e) == 1;
  EVP_PKEY_free(key);
  // `ok` is tested first because `e` may still be null when a lookup failed.
  if (ok && BN_num_bits(e) > 32) {
    *error = CRYPT_E_ASN1_LARGE;
    ok = false;
  } else if (!ok) {
    *error = CRYPT_E_ASN1_ERROR;
  }
  if (ok) {
    DWORD bits = static_cast<DWORD>(BN_num_bits(n));
    // Rounds up to whole bytes: 2048 bits take 256, and the blob is then 8 + 12 + 256 = 276 bytes;
    // 1023 bits take 128.
    DWORD modulusBytes = (bits + 7) / 8;
    DWORD exponent = static_cast<DWORD>(BN_get_word(e));
    out->assign(sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY) + modulusBytes, 0);
    BYTE* p = out->data();
    // Writes the low byte first whatever the host's byte order: 65537 becomes 01 00 01 00.
    auto put32 = [](BYTE* at, DWORD value) {
      for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
    };
    p[0] = PUBLICKEYBLOB;
    p[1] = CUR_BLOB_VERSION;
    p[2] = p[3] = 0;
    put32(p + 4, CALG_RSA_KEYX);
    put32(p + 8, RSA1_MAGIC);
    put32(p + 12, bits);
    put32(p + 16, exponent);
    // Offset 20 follows the two headers of 8 and 12 bytes. The number is padded to exactly
    // `modulusBytes`.
    if (modulusBytes > 0) BN_bn2lebinpad(n, p + 20, static_cast<int>(modulusBytes));
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

}  // namespace

extern "C" BOOL CryptDecodeObjectEx(DWORD certEncodingType, LPCSTR structType, const BYTE* encoded,
                                    DWORD encodedLength, DWORD flags, PCRYPT_DECODE_PARA decodePara, void* structInfo,
                                    DWORD* structInfoLength) {
  if (structInfoLength == nullptr || (encoded == nullptr && encodedLength != 0) ||
      (certEncodingType & X509_ASN_ENCODING) == 0) {
    fail(E_INVALIDARG);
    return FALSE;
  }
  // Compares the pointer value itself; the type is a small integer, so it must not be read as a
  // string.
  if (structType != RSA_CSP_PUBLICKEYBLOB) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  Bytes blob;
  HRESULT error = S_OK;
  // Decoding runs before the output arguments are considered, so even a size query fails on
  // malformed input. With zero length the decoder is skipped and `error` is still S_OK, so the
  // next line supplies the code itself.
  if (encodedLength == 0 || !rsaPublicKeyBlob(encoded, encodedLength, &blob, &error)) {
    fail(encodedLength == 0 ? CRYPT_E_ASN1_BADTAG : error);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(blob.size());
  if (flags & CRYPT_DECODE_ALLOC_FLAG) {
    if (structInfo == nullptr) {
      fail(E_INVALIDARG);
      return FALSE;
    }
    // The caller's allocator is used only if `cbSize` covers the whole structure and a function is
    // set; otherwise the block comes from `LocalAlloc`. Either way the caller owns it.
    bool ownAllocator = decodePara != nullptr && decodePara->cbSize >= sizeof(CRYPT_DECODE_PARA) &&
                        decodePara->pfnAlloc != nullptr;
    void* block = ownAllocator ? decodePara->pfnAlloc(needed) : LocalAlloc(LPTR, needed);
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(block, blob.data(), needed);
    *static_cast<void**>(structInfo) = block;
    *structInfoLength = needed;
    return TRUE;
  }
  // For a 276-byte blob, a null buffer gives TRUE and 276, while a 100-byte buffer gives FALSE,
  // ERROR_MORE_DATA and 276, so the caller can retry with the right size.
  if (structInfo == nullptr) {
    *structInfoLength = needed;
    return TRUE;
  }
  if (*structInfoLength < needed) {
    *structInfoLength = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(structInfo, blob.data(), needed);
  *structInfoLength = needed;
  return TRUE;
}

extern "C" BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName,
                                     DWORD providerType, DWORD flags) {
  (void)providerName;
  if (provider == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD error = injectedFailure("CryptAcquireContextW")) {
    SetLastError(error);
    return FALSE;
  }
  if (providerType == 0) {
    fail(NTE_BAD_PROV_TYPE);
    return FALSE;
  }
  // All four bits of 0xF0000000 must be set; one of them is not enough. This check precedes the
  // one for extra flags, so 0x00000008 gives NTE_BAD_KEYSET and 0xF0000008 gives NTE_BAD_FLAGS.
  if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT || container != nullptr) {
    fail(NTE_BAD_KEYSET);
    return FALSE;
  }
  if ((flags & ~CRYPT_VERIFYCONTEXT) != 0) {
    fail(NTE_BAD_FLAGS);
    return FALSE;
  }
  ProviderTable& table = providers();
  std::lock_guard<std::mutex> guard(table.lock);
  HCRYPTPROV handle = table.next++;
  table.open.insert(handle);
  *provider = handle;
  return TRUE;
}

extern "C" BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  // Checked before the handle is touched, so a call with nonzero flags leaves the provider open.
  if (flags != 0) {
    fail(NTE_BAD_FLAGS);
    return FALSE;
  }
  ProviderTable& table = providers();
  std::lock_guard<std::mutex> guard(table.lock);
  // Erasing nothing means the handle was never opened or was already released.
  if (table.open.erase(provider) == 0) {
    fail(NTE_BAD_UID);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  if (buffer == nullptr && length != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD error = injectedFailure("CryptGenRandom")) {
    SetLastError(error);
    return FALSE;
  }
  {
    // The lock covers only the handle check and is dropped before random bytes are generated.
    ProviderTable& table = providers();
    std::lock_guard<std::mutex> guard(table.lock);
    if (table.open.count(provider) == 0) {
      fail(NTE_BAD_UID);
      return FALSE;
    }
  }
  // A zero length succeeds without touching the buffer, which may then be null, but the provider
  // must still be open.
  if (length != 0 && RAND_bytes(buffer, static_cast<int>(length)) != 1) {
    fail(NTE_FAIL);
    return FALSE;
  }
  return TRUE;
}

namespace hvda::platform {

void setCryptCallFailure(const std::string& function, DWORD error) {
  ProviderTable& table = providers();
  std::lock_guard<std::mutex> guard(table.lock);
  // Zero removes the entry instead of storing it, so a stored error is always nonzero and
  // `injectedFailure` can use 0 for "none". The setting applies to the whole process, and a name
  // no call looks up has no effect.
  if (error == 0) {
    table.failures.erase(function);
  } else {
    table.failures[function] = error;
  }
}

}  // namespace hvda::platform
