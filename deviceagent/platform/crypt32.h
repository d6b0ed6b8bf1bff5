// CryptoAPI: certificate contexts parsed from DER, the decoding of an RSA public
// key into the CryptoAPI public-key blob, and verification-only provider
// contexts for random data. OpenSSL does the parsing and the randomness; the
// structures and byte layouts are those of Windows (PUBLICKEYSTRUC, RSAPUBKEY and
// the modulus little-endian, serial numbers least significant byte first).
#pragma once

#include <string>

#include "platform/base.h"

// ---- result codes ------------------------------------------------------------
#ifndef NTE_BAD_UID
#define NTE_BAD_UID HR(0x80090001)
#endif
#ifndef NTE_BAD_FLAGS
#define NTE_BAD_FLAGS HR(0x80090009)
#endif
#ifndef NTE_BAD_PROV_TYPE
#define NTE_BAD_PROV_TYPE HR(0x80090014)
#endif
#ifndef NTE_BAD_KEYSET
#define NTE_BAD_KEYSET HR(0x80090016)
#endif
#ifndef CRYPT_E_ASN1_ERROR
#define CRYPT_E_ASN1_ERROR HR(0x80093100)
#endif
#ifndef CRYPT_E_ASN1_LARGE
#define CRYPT_E_ASN1_LARGE HR(0x80093006)
#endif
#ifndef CRYPT_E_ASN1_BADTAG
#define CRYPT_E_ASN1_BADTAG HR(0x8009310B)
#endif

// ---- encodings and structure types ---------------------------------------------
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

// Structure types are small integers passed as LPCSTR, as on Windows.
#define RSA_CSP_PUBLICKEYBLOB (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(19)))

#define CRYPT_DECODE_NOCOPY_FLAG 0x1
#define CRYPT_DECODE_ALLOC_FLAG 0x8000

// ---- key blobs -------------------------------------------------------------------
typedef unsigned int ALG_ID;
#define CALG_RSA_KEYX 0x0000a400
#define PUBLICKEYBLOB 0x6
#define CUR_BLOB_VERSION 2
#define RSA1_MAGIC 0x31415352  // "RSA1"

typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;

static_assert(sizeof(PUBLICKEYSTRUC) == 8 && sizeof(RSAPUBKEY) == 12, "CryptoAPI blob headers");

// ---- certificates -------------------------------------------------------------
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CRYPT_DATA_BLOB,
    DATA_BLOB, *PDATA_BLOB;

typedef struct _CRYPT_BIT_STRING_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_STRING_BLOB, *PCRYPT_BIT_STRING_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_STRING_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_STRING_BLOB IssuerUniqueId;
  CRYPT_BIT_STRING_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef void* HCERTSTORE;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;  // always null: contexts here belong to no store
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// A context of its own over a copy of the encoded bytes; null with the last
// error set (E_INVALIDARG for an encoding without X509_ASN_ENCODING or no bytes,
// CRYPT_E_ASN1_BADTAG for bytes that are not a certificate).
extern "C" PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* certEncoded,
                                                       DWORD certEncodedLength);
// Each duplicate is the same context with one more reference; each needs a free.
extern "C" PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
// TRUE, also for null; FALSE (E_INVALIDARG) for a context not made here.
extern "C" BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// ---- decoding -------------------------------------------------------------------
typedef LPVOID(WINAPI* PFN_CRYPT_ALLOC)(size_t size);
typedef void(WINAPI* PFN_CRYPT_FREE)(LPVOID block);

typedef struct _CRYPT_DECODE_PARA {
  DWORD cbSize;
  PFN_CRYPT_ALLOC pfnAlloc;
  PFN_CRYPT_FREE pfnFree;
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

// Only RSA_CSP_PUBLICKEYBLOB is known (others: ERROR_FILE_NOT_FOUND, as Windows
// answers for a type without a decoder). It reads a DER RSAPublicKey into
// PUBLICKEYSTRUC, RSAPUBKEY and the modulus, least significant byte first; bitlen
// is the modulus's bit length and the modulus takes (bitlen + 7) / 8 bytes.
// With CRYPT_DECODE_ALLOC_FLAG, structInfo is a void** that receives a block from
// LocalAlloc (or the decode parameters' allocator); otherwise the size protocol:
// a null structInfo asks for the size, a short buffer gives ERROR_MORE_DATA.
extern "C" BOOL CryptDecodeObjectEx(DWORD certEncodingType, LPCSTR structType, const BYTE* encoded,
                                    DWORD encodedLength, DWORD flags, PCRYPT_DECODE_PARA decodePara, void* structInfo,
                                    DWORD* structInfoLength);

// ---- providers and random data -----------------------------------------------------
typedef ULONG_PTR HCRYPTPROV;
#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24
#define CRYPT_VERIFYCONTEXT 0xF0000000

// Only verification contexts exist here (no key containers): any other request
// fails with NTE_BAD_KEYSET.
extern "C" BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName,
                                     DWORD providerType, DWORD flags);
extern "C" BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
extern "C" BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);

namespace hvda::platform {
// Test switch: the named call ("CryptAcquireContextW", "CryptGenRandom") fails
// with `error` until switched back with 0.
void setCryptCallFailure(const std::string& function, DWORD error);
}  // namespace hvda::platform
