#include "platform/wintrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/wintrust_internal.h"
#include "platform/msi_signature.h"

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using hvda::platform::trust::StorePtr;

CmsPtr readSignature(const std::string& file) {
  std::string bytes;
  if (!hvda::platform::readRegularFile(file + ".p7s", &bytes) || bytes.empty()) return nullptr;
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  CMS_ContentInfo* cms = nullptr;
  if (bytes.compare(0, 10, "-----BEGIN") == 0) {
    cms = PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr);
  } else {
    cms = d2i_CMS_bio(bio.get(), nullptr);
  }
  return CmsPtr(cms);
}

StorePtr storeOfTrustFolder() {
  StorePtr store(X509_STORE_new());
  std::string folder = hvda::platform::trustFolder();
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pem") != 0) continue;
      X509_STORE_load_file(store.get(), (folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  return store;
}

// Maps the reason a chain failed to the trust error Windows gives.
LONG chainErrorOf(int reason) {
  switch (reason) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return CERT_E_UNTRUSTEDROOT;
    default:
      return TRUST_E_SUBJECT_NOT_TRUSTED;
  }
}

// The first reason the signer's chain failed, for the error it maps to.
thread_local int t_chainReason = X509_V_OK;

int verifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (!ok && t_chainReason == X509_V_OK) t_chainReason = X509_STORE_CTX_get_error(ctx);
  return ok;
}

// The one signer of `cms` (whose certificates are set), or null.
X509* onlySigner(CMS_ContentInfo* cms) {
  STACK_OF(X509)* signers = CMS_get0_signers(cms);
  X509* signer = signers != nullptr && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  return signer;
}

// The organisation (O) of the one signer of `cms`, whose certificates are set.
HRESULT organizationOf(CMS_ContentInfo* cms, std::string* organization) {
  X509* signer = onlySigner(cms);
  return signer != nullptr ? hvda::platform::trust::organizationOf(signer, organization) : E_FAIL;
}

bool signerMaySignCode(CMS_ContentInfo* cms) {
  X509* signer = onlySigner(cms);
  return signer != nullptr && hvda::platform::trust::maySignCode(signer);
}

// The subject's content, opened without waiting (a named pipe or device would
// block the checker) and only when it is a regular file.
thread_local int t_subjectFd = -1;

BioPtr openSubject(const std::string& file, LONG* error) {
  // A descriptor given for the subject is opened anew, so the check reads it
  // from its start with an offset of its own.
  const std::string name = t_subjectFd >= 0 ? "/proc/self/fd/" + std::to_string(t_subjectFd) : file;
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = TRUST_E_NOSIGNATURE;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = TRUST_E_SUBJECT_FORM_UNKNOWN;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    ::close(fd);
    *error = TRUST_E_NOSIGNATURE;
  }
  return bio;
}

// The file this thread's last successful check accepted, with its signer's organisation.
struct VerifiedSignature {
  bool valid = false;
  std::string file;
  std::string organization;
  std::string signerDer;
  std::string digest;  // the digest the signature signs, for an embedded one
};
thread_local VerifiedSignature t_verified;

}  // namespace

namespace hvda::platform::trust {

StorePtr trustStore() {
  StorePtr store = storeOfTrustFolder();
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), X509_PURPOSE_ANY);
  return store;
}

LONG chainError(int reason) { return chainErrorOf(reason); }

// Authenticode accepts only a code-signing signer: a certificate issued for
// anything else (a TLS server's, say) signs no code, whatever its subject.
bool maySignCode(X509* signer) {
  const uint32_t flags = X509_get_extension_flags(signer);
  bool ok = (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
  if (ok && (flags & EXFLAG_KUSAGE) != 0) ok = (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0;
  return ok;
}

HRESULT organizationOf(X509* certificate, std::string* organization) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
  if (index < 0) return E_FAIL;
  // A second organisation entry makes the subject ambiguous.
  if (X509_NAME_get_index_by_NID(subject, NID_organizationName, index) >= 0) return E_FAIL;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return E_FAIL;
  organization->assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return S_OK;
}

bool lastVerifiedSigner(const std::string& file, std::string* signerDer, std::string* digest) {
  if (!t_verified.valid || t_verified.file != file) return false;
  *signerDer = t_verified.signerDer;
  *digest = t_verified.digest;
  return true;
}

HRESULT detachedSigner(const std::string& file, std::string* signerDer) {
  CmsPtr cms = readSignature(file);
  if (!cms) return TRUST_E_NOSIGNATURE;
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0) {
    ERR_clear_error();
    return E_FAIL;
  }
  X509* signer = onlySigner(cms.get());
  if (signer == nullptr) return E_FAIL;
  unsigned char* out = nullptr;
  const int length = i2d_X509(signer, &out);
  if (length <= 0) return E_FAIL;
  signerDer->assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return S_OK;
}

}  // namespace hvda::platform::trust

namespace hvda::platform {

std::string trustFolder() { return machinePath("trust"); }

TrustSubjectDescriptor::TrustSubjectDescriptor(int fd) : previous_(t_subjectFd) { t_subjectFd = fd; }
TrustSubjectDescriptor::~TrustSubjectDescriptor() { t_subjectFd = previous_; }

HRESULT signerOrganization(const wchar_t* path, std::string* organization) {
  if (path == nullptr || organization == nullptr) return E_INVALIDARG;
  const std::string file = hostPath(path);
  // The signature this thread just verified answers, so the organisation
  // comes from the very signature that was checked, not from a later read.
  if (t_verified.valid && t_verified.file == file) {
    *organization = t_verified.organization;
    return S_OK;
  }
  // A package carries its signature inside.
  std::string signerDer;
  if (msi::embeddedSigner(file, &signerDer) == S_OK) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(signerDer.data());
    X509* signer = d2i_X509(nullptr, &p, static_cast<long>(signerDer.size()));
    if (signer == nullptr) return E_FAIL;
    const HRESULT result = trust::organizationOf(signer, organization);
    X509_free(signer);
    return result;
  }
  CmsPtr cms = readSignature(file);
  if (!cms) return E_FAIL;
  // Match each signer with the certificates the signature carries.
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0) {
    ERR_clear_error();
    return E_FAIL;
  }
  return organizationOf(cms.get(), organization);
}

}  // namespace hvda::platform

extern "C" LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
  static const GUID kVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto* trust = static_cast<WINTRUST_DATA*>(data);
  if (action == nullptr || *action != kVerifyV2 || trust == nullptr || trust->dwUnionChoice != WTD_CHOICE_FILE ||
      trust->pFile == nullptr || trust->pFile->pcwszFilePath == nullptr) {
    return static_cast<LONG>(E_INVALIDARG);
  }
  std::string file = hvda::platform::hostPath(trust->pFile->pcwszFilePath);
  t_verified = VerifiedSignature{};
  // The content is read as a stream: the whole file is checked, whatever its size.
  LONG openError = 0;
  BioPtr contentBio = openSubject(file, &openError);
  if (!contentBio) {
    ERR_clear_error();
    return openError;
  }
  // A package (a compound file) carries its Authenticode signature inside.
  char head[8] = {};
  const int headLength = BIO_read(contentBio.get(), head, sizeof(head));
  BIO_seek(contentBio.get(), 0);
  if (hvda::platform::msi::isCompoundFile(head, headLength > 0 ? static_cast<size_t>(headLength) : 0)) {
    hvda::platform::msi::EmbeddedSignature signature;
    const LONG result = hvda::platform::msi::verifyEmbeddedSignature(contentBio.get(), file, &signature);
    ERR_clear_error();
    if (result == 0) t_verified = {true, file, signature.organization, signature.signerDer, signature.digest};
    return result;
  }
  CmsPtr cms = readSignature(file);
  if (!cms) return TRUST_E_NOSIGNATURE;
  StorePtr store = storeOfTrustFolder();
  X509_STORE_set_verify_cb(store.get(), verifyCallback);
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), X509_PURPOSE_ANY);
  t_chainReason = X509_V_OK;
  int ok = CMS_verify(cms.get(), nullptr, store.get(), contentBio.get(), nullptr, CMS_BINARY);
  ERR_clear_error();
  if (ok == 1) {
    if (!signerMaySignCode(cms.get())) return CERT_E_WRONG_USAGE;
    std::string organization;
    if (SUCCEEDED(organizationOf(cms.get(), &organization))) {
      std::string der;
      if (X509* signer = onlySigner(cms.get())) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(signer, &out);
        if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
      }
      t_verified = {true, file, organization, der, std::string()};
    }
    return 0;
  }
  if (t_chainReason != X509_V_OK) return chainErrorOf(t_chainReason);
  return TRUST_E_BAD_DIGEST;
}
