/*
 * Reads and checks the signature held inside an installer package. The file's bytes are loaded
 * into memory once, tried in a forked child, then opened as a compound file whose signature stream
 * is parsed into a signer and an expected digest. verifyEmbeddedSignature recomputes that digest,
 * checks the signature and the certificate chain, and notes the accepted bytes for the installer.
 * embeddedSigner and MsiGetFileSignatureInformationW extract the signer without a chain check of
 * their own. Wherever libgsf is used, the library lock is declared before the Package, so it is
 * still held while the package is released.
 */
#include "platform/msi_signature.h"

#include <fcntl.h>
#include <gsf/gsf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/msi_internal.h"
#include "platform/paths.h"
#include "platform/wintrust_internal.h"

namespace hvda::platform::msi {

namespace {

// The literal is split because a hex escape takes every hex digit after it: "\x05D" would be read
// as the single character 0x5D.
const char kSignatureStream[] = "\x05" "DigitalSignature";
const char kSignatureExStream[] = "\x05" "MsiDigitalSignatureEx";
// Compared as text, in the dotted form that OBJ_obj2txt gives when told not to use names.
const char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
// 1 GiB, for a whole file and for each stream in it. It also keeps the lengths cast to int and
// long below in range.
constexpr size_t kPackageLimit = size_t(1) << 30;

// The free function is a template argument, so the smart pointers need no deleter passed at
// construction.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// g_object_unref takes an untyped pointer and so doesn't fit Deleter. Each pointer of these types
// owns one reference.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using InfilePtr = std::unique_ptr<GsfInfile, GObjectUnref>;
using InputPtr = std::unique_ptr<GsfInput, GObjectUnref>;

// Reads a whole stream in one call, so the input must be at its start. An empty stream succeeds
// without a read, which leaves a null from gsf_input_read to mean failure.
bool readInput(GsfInput* input, std::string* bytes) {
  const gsf_off_t size = gsf_input_size(input);
  if (size < 0 || static_cast<uint64_t>(size) > kPackageLimit) return false;
  bytes->resize(static_cast<size_t>(size));
  return size == 0 || gsf_input_read(input, static_cast<size_t>(size), reinterpret_cast<guint8*>(bytes->data())) != nullptr;
}

// The type test is not enough, because libgsf also returns the streams of a compound file as
// GsfInfile, with a child count of -1. An empty storage has a count of 0 and still counts as a
// storage.
bool isStorage(GsfInput* input) {
  return GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0;
}

// A name as the compound file stores it: UTF-16LE with its terminating zero.
std::string utf16Name(const char* name) {
  std::string out;
  glong count = 0;
  gunichar2* units = g_utf8_to_utf16(name != nullptr ? name : "", -1, nullptr, &count, nullptr);
  for (glong i = 0; units != nullptr && i < count; ++i) {
    // Low byte first whatever the host's byte order: "A" becomes 41 00 and, with the terminator,
    // 41 00 00 00. A name that can't be converted yields the terminator alone.
    out += static_cast<char>(units[i] & 0xFF);
    out += static_cast<char>(units[i] >> 8);
  }
  g_free(units);
  return out + std::string(2, '\0');
}

// The digest input of one storage: its streams and storages in name order
// (compared as stored bytes, a longer name after its prefix), then its class id.
bool hashStorage(GsfInfile* storage, EVP_MD_CTX* digest, bool root) {
  const int count = gsf_infile_num_children(storage);
  if (count < 0) return false;
  // The libgsf index travels with the name, because after sorting the position no longer
  // identifies the child.
  struct Child {
    std::string key;
    int index;
    std::string name;
  };
  std::vector<Child> children;
  for (int i = 0; i < count; ++i) {
    const char* name = gsf_infile_name_by_index(storage, i);
    children.push_back({utf16Name(name), i, name != nullptr ? name : ""});
  }
  // Comparing stored bytes is not the same as comparing characters: U+0100 is stored as 00 01 and
  // so comes before "A", stored as 41 00. Changing this order changes the digest, and valid
  // signatures would stop matching.
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    const size_t length = std::min(a.key.size(), b.key.size());
    const int diff = std::memcmp(a.key.data(), b.key.data(), length);
    return diff != 0 ? diff < 0 : a.key.size() < b.key.size();
  });
  for (const Child& child : children) {
    // A signature can't cover the stream that holds it. The names are skipped in the root only; a
    // stream with such a name in a nested storage is digested.
    if (root && (child.name == kSignatureStream || child.name == kSignatureExStream)) continue;
    InputPtr input(gsf_infile_child_by_index(storage, child.index));
    if (!input) return false;
    if (isStorage(input.get())) {
      // The nested storage feeds the same digest context, so its streams and class id land exactly
      // where its name sorts among its siblings. Names decide the order but are not digested
      // themselves.
      if (!hashStorage(GSF_INFILE(input.get()), digest, false)) return false;
    } else {
      std::string bytes;
      if (!readInput(input.get(), &bytes)) return false;
      EVP_DigestUpdate(digest, bytes.data(), bytes.size());
    }
  }
  // These 16 bytes are added even for a storage without children, and stay zero when the class id
  // can't be asked for.
  guint8 clsid[16] = {};
  if (GSF_IS_INFILE_MSOLE(storage)) gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(storage), clsid);
  EVP_DigestUpdate(digest, clsid, sizeof(clsid));
  return true;
}

// The parts of an Authenticode signature.
struct Signature {
  // `content` is what the signer signed, while `digest` is the package digest found inside it,
  // made with `md`. `md` points into OpenSSL's own tables and is not freed.
  Pkcs7Ptr pkcs7;
  std::string content;  // the signed content: SpcIndirectDataContent's value
  const EVP_MD* md = nullptr;
  std::string digest;
};

// One DER element: its content after the tag and length.
bool element(const unsigned char** p, long* remaining, int wantedTag, const unsigned char** content, long* length) {
  // On success `*p` and `*remaining` move past the element, so calls can be chained. For 30 03 02
  // 01 05 with 5 bytes remaining, the header takes 2 and the length is 3; `*content` points at 02
  // and nothing remains. After a failure `*p` may have moved, so callers give up.
  const unsigned char* start = *p;
  int tag = 0, cls = 0;
  const int info = ASN1_get_object(p, length, &tag, &cls, *remaining);
  if ((info & 0x80) != 0 || tag != wantedTag || *length > *remaining - (*p - start)) return false;
  *content = *p;
  *p += *length;
  *remaining -= *p - start;
  return true;
}

LONG parseSignature(const std::string& bytes, Signature* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  out->pkcs7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
  PKCS7* pkcs7 = out->pkcs7.get();
  // Every malformed signature is reported as a bad digest; a missing one has already been ruled
  // out by signatureBytes.
  if (pkcs7 == nullptr || !PKCS7_type_is_signed(pkcs7) || pkcs7->d.sign == nullptr) return TRUST_E_BAD_DIGEST;
  PKCS7* contents = pkcs7->d.sign->contents;
  char oid[64] = {};
  if (contents == nullptr || contents->type == nullptr || OBJ_obj2txt(oid, sizeof(oid), contents->type, 1) <= 0 ||
      std::strcmp(oid, kIndirectDataOid) != 0 || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE) {
    return TRUST_E_BAD_DIGEST;
  }
  // The signature covers the content of the indirect data, without its own tag.
  const ASN1_STRING* sequence = contents->d.other->value.sequence;
  const unsigned char* q = sequence->data;
  long remaining = sequence->length, length = 0;
  const unsigned char* value = nullptr;
  if (!element(&q, &remaining, V_ASN1_SEQUENCE, &value, &length)) return TRUST_E_BAD_DIGEST;
  out->content.assign(reinterpret_cast<const char*>(value), static_cast<size_t>(length));
  // SpcIndirectDataContent: the data, then the DigestInfo {algorithm, digest}.
  const unsigned char* inner = value;
  long left = length, partLength = 0;
  const unsigned char* part = nullptr;
  // Both calls write to `part`: the first only steps over the data element, and the second leaves
  // `part` and `partLength` on the DigestInfo.
  if (!element(&inner, &left, V_ASN1_SEQUENCE, &part, &partLength) ||
      !element(&inner, &left, V_ASN1_SEQUENCE, &part, &partLength)) {
    return TRUST_E_BAD_DIGEST;
  }
  const unsigned char* info = part;
  X509_ALGOR* algorithm = d2i_X509_ALGOR(nullptr, &info, partLength);
  if (algorithm == nullptr) return TRUST_E_BAD_DIGEST;
  out->md = EVP_get_digestbyobj(algorithm->algorithm);
  X509_ALGOR_free(algorithm);
  // d2i_X509_ALGOR has moved `info` past the algorithm, so the rest is the digest. For a usual
  // SHA-256 DigestInfo of 49 bytes the algorithm takes 15, leaving 34: a 2-byte header and 32
  // bytes of digest.
  const long used = static_cast<long>(info - part);
  ASN1_OCTET_STRING* digest = d2i_ASN1_OCTET_STRING(nullptr, &info, partLength - used);
  if (out->md == nullptr || digest == nullptr) {
    ASN1_OCTET_STRING_free(digest);
    return TRUST_E_BAD_DIGEST;
  }
  out->digest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                     static_cast<size_t>(ASN1_STRING_length(digest)));
  ASN1_OCTET_STRING_free(digest);
  return 0;
}

// The one signer of a signature (its certificate is among the signature's), or null.
X509* onlySigner(PKCS7* pkcs7) {
  // The stack is a new one but its certificates are borrowed, so only the stack is freed. The
  // returned signer belongs to `pkcs7` and must not be used after it is gone.
  STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7, nullptr, 0);
  X509* signer = signers != nullptr && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  ERR_clear_error();
  return signer;
}

// With a null output pointer i2d_X509 allocates the buffer, which has to go back through
// OPENSSL_free. A failed encoding gives an empty string.
std::string derOf(X509* certificate) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(certificate, &out);
  std::string der;
  if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return der;
}

// A package's compound file over its bytes (which must outlive it).
struct Package {
  InputPtr input;
  InfilePtr root;
};

bool openPackage(const std::string& bytes, Package* package) {
  package->input.reset(gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                            static_cast<gsf_off_t>(bytes.size()), FALSE));
  if (!package->input) return false;
  GError* error = nullptr;
  package->root.reset(gsf_infile_msole_new(package->input.get(), &error));
  // The reason is dropped; a null root is all the callers need to know.
  g_clear_error(&error);
  return package->root != nullptr;
}

// The signature stream's bytes; false when the package has none.
bool signatureBytes(Package& package, std::string* bytes) {
  InputPtr stream(gsf_infile_child_by_name(package.root.get(), kSignatureStream));
  // A storage under this name, or an empty stream, counts as no signature.
  return stream && !isStorage(stream.get()) && readInput(stream.get(), bytes) && !bytes->empty();
}

// Whether libgsf reads every storage and stream of `bytes` without harm, tried
// in a child first (a damaged compound file could bring the reader down).
bool readableInChild(const std::string& bytes) {
  // The library lock must be held, as probeInChild requires. The digest value is thrown away:
  // computing it is simply a way to walk the package, and SHA-256 will do since the signature's
  // own algorithm isn't known yet.
  return probeInChild([&] {
    Package package;
    DigestPtr digest(EVP_MD_CTX_new());
    return openPackage(bytes, &package) && digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1 &&
           hashStorage(package.root.get(), digest.get(), true);
  });
}

// Needs a successfully parsed signature, which supplies `md`. The strings are compared with their
// lengths, so a shortened digest doesn't match.
bool digestMatches(Package& package, const Signature& signature) {
  DigestPtr digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), signature.md, nullptr) != 1) return false;
  if (!hashStorage(package.root.get(), digest.get(), true)) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), md, &length);
  return signature.digest == std::string(reinterpret_cast<char*>(md), length);
}

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), length);
}

bool readFile(const std::string& file, std::string* bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below then
  // refuses anything that isn't a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kPackageLimit;
  // From here the BIO owns the descriptor and closes it. If no BIO was made, the descriptor is
  // closed by hand.
  BioPtr bio(ok ? BIO_new_fd(fd, BIO_CLOSE) : nullptr);
  if (!bio) {
    ::close(fd);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const int n = BIO_read(bio.get(), buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool isCompoundFile(const char* head, size_t length) {
  static const unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // The length is tested first, so a file shorter than the magic is never read past its end.
  return length >= 8 && std::memcmp(head, kMagic, 8) == 0;
}

LONG verifyEmbeddedSignature(BIO* content, const std::string& file, EmbeddedSignature* out) {
  // Read once: the digest, the signature and the bytes the installer will
  // accept all come from this one reading.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const int n = BIO_read(content, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Tested after each append, so memory use passes the limit by less than one buffer before the
    // read is abandoned.
    if (bytes.size() > kPackageLimit) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  // Taken after the reading is done, so a slow source doesn't keep other threads out of the
  // libraries.
  LibraryLock lock;
  Package package;
  if (!readableInChild(bytes) || !openPackage(bytes, &package)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  std::string signatureStream;
  if (!signatureBytes(package, &signatureStream)) return TRUST_E_NOSIGNATURE;
  Signature signature;
  if (LONG result = parseSignature(signatureStream, &signature); result != 0) return result;
  // This ties the package to the signed content, and PKCS7_verify below ties that content to the
  // signer. Neither is enough without the other.
  if (!digestMatches(package, signature)) return TRUST_E_BAD_DIGEST;
  // The BIO reads `signature.content` in place without copying it, so the signature has to outlive
  // it.
  BioPtr signedContent(BIO_new_mem_buf(signature.content.data(), static_cast<int>(signature.content.size())));
  trust::StorePtr store = trust::trustStore();
  // The signature over the content first; the chain is checked below for
  // its own reason.
  if (PKCS7_verify(signature.pkcs7.get(), nullptr, store.get(), signedContent.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    ERR_clear_error();
    return TRUST_E_BAD_DIGEST;
  }
  // With exactly one signer, the certificate whose chain is checked is the one whose signature was
  // just verified.
  X509* signer = onlySigner(signature.pkcs7.get());
  if (signer == nullptr) return TRUST_E_BAD_DIGEST;
  CtxPtr context(X509_STORE_CTX_new());
  // The certificates carried in the signature serve only to build the chain; trust has to come
  // from `store`.
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, signature.pkcs7->d.sign->cert) != 1) {
    return TRUST_E_SUBJECT_NOT_TRUSTED;
  }
  if (X509_verify_cert(context.get()) != 1) {
    const int reason = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    return trust::chainError(reason);
  }
  // A valid chain alone is not enough: the certificate must also be allowed to sign code.
  if (!trust::maySignCode(signer)) return CERT_E_WRONG_USAGE;
  out->signerDer = derOf(signer);
  out->digest = signature.digest;
  // A signer without a readable organization is still accepted, with an empty name.
  if (FAILED(trust::organizationOf(signer, &out->organization))) out->organization.clear();
  // This is a digest of the whole file as read, unlike `signature.digest`, which follows the
  // sorted streams and leaves out the signature. It comes last, so a refused package is never
  // noted.
  rememberVerifiedPackage(file, sha256(bytes));
  return 0;
}

HRESULT embeddedSigner(const std::string& file, std::string* signerDer) {
  std::string bytes;
  // A file that can't be read gives S_FALSE too, the same as one that is no package.
  if (!readFile(file, &bytes) || !isCompoundFile(bytes.data(), bytes.size())) return S_FALSE;
  LibraryLock lock;
  Package package;
  std::string stream;
  Signature signature;
  // Only names the signer: the package digest is not compared and no chain is built. A malformed
  // signature is reported as none here, where verifyEmbeddedSignature returns TRUST_E_BAD_DIGEST.
  if (!readableInChild(bytes) || !openPackage(bytes, &package) || !signatureBytes(package, &stream) ||
      parseSignature(stream, &signature) != 0) {
    return TRUST_E_NOSIGNATURE;
  }
  X509* signer = onlySigner(signature.pkcs7.get());
  ERR_clear_error();
  if (signer == nullptr) return TRUST_E_NOSIGNATURE;
  *signerDer = derOf(signer);
  return S_OK;
}

}  // namespace hvda::platform::msi

using namespace hvda::platform;

extern "C" HRESULT MsiGetFileSignatureInformationW(LPCWSTR path, DWORD flags, PCCERT_CONTEXT* signer, BYTE* hash,
                                                   DWORD* hashSize) {
  if (path == nullptr || signer == nullptr) return E_INVALIDARG;
  *signer = nullptr;
  const std::string file = hostPath(path);
  std::string der, digest;
  // Right after a successful check on this thread, the signer is the one checked.
  if (!trust::lastVerifiedSigner(file, &der, &digest)) {
    std::string bytes;
    // Any failure to read ends up as this code, including a file that is not regular or is over
    // the size limit.
    if (!msi::readFile(file, &bytes)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (msi::isCompoundFile(bytes.data(), bytes.size())) {
      msi::LibraryLock lock;
      msi::Package package;
      std::string stream;
      msi::Signature signature;
      if (!msi::readableInChild(bytes) || !msi::openPackage(bytes, &package) ||
          !msi::signatureBytes(package, &stream)) {
        return TRUST_E_NOSIGNATURE;
      }
      if (msi::parseSignature(stream, &signature) != 0) return TRUST_E_BAD_DIGEST;
      // The package is digested again only when the caller asks for a mismatch to be fatal;
      // otherwise the signer is returned without that comparison.
      if ((flags & MSI_INVALID_HASH_IS_FATAL) != 0 && !msi::digestMatches(package, signature)) {
        return TRUST_E_BAD_DIGEST;
      }
      X509* certificate = msi::onlySigner(signature.pkcs7.get());
      ERR_clear_error();
      if (certificate == nullptr) return TRUST_E_NOSIGNATURE;
      der = msi::derOf(certificate);
      digest = signature.digest;
    } else {
      const HRESULT result = trust::detachedSigner(file, &der);
      if (result != S_OK) return result;
    }
  }
  if (der.empty()) return TRUST_E_NOSIGNATURE;
  if (hashSize != nullptr) {
    const DWORD needed = static_cast<DWORD>(digest.size());
    // With a 32-byte digest and `*hashSize` of 20, the size becomes 32 and the call returns
    // ERROR_MORE_DATA with `*signer` still null. With a null `hash` the size is reported and the
    // call goes on to return the signer.
    if (hash == nullptr || *hashSize < needed) {
      *hashSize = needed;
      if (hash != nullptr) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    } else {
      std::memcpy(hash, digest.data(), needed);
      *hashSize = needed;
    }
  }
  *signer = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  // The caller owns the returned context and releases it with CertFreeCertificateContext.
  return *signer != nullptr ? S_OK : E_FAIL;
}
