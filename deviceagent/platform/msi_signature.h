// Authenticode signatures inside installer packages (compound files): the
// signature stream "\x05DigitalSignature" signs a digest over every other
// stream of the file in the order of their UTF-16 names, each storage's class
// id after its children. Not for code above the layer.
#pragma once

#include <openssl/bio.h>

#include <string>

#include "platform/base.h"

namespace hvda::platform::msi {

// Whether the first bytes of a file are a compound file's.
bool isCompoundFile(const char* head, size_t length);

struct EmbeddedSignature {
  std::string organization;
  std::string signerDer;
  std::string digest;  // the digest the signature signs
};

// Checks the package read from `content`: 0, TRUST_E_NOSIGNATURE (unsigned),
// TRUST_E_BAD_DIGEST (the file changed since it was signed, or the signature
// does not verify), TRUST_E_SUBJECT_FORM_UNKNOWN (not a readable package),
// CERT_E_UNTRUSTEDROOT and the other chain errors, CERT_E_WRONG_USAGE. On 0
// the bytes' SHA-256 is remembered for the installer under `file`.
LONG verifyEmbeddedSignature(BIO* content, const std::string& file, EmbeddedSignature* signature);

// The signer (DER) of the signature inside a package: S_OK, or S_FALSE when
// `file` is no package, TRUST_E_NOSIGNATURE when it is an unsigned one.
HRESULT embeddedSigner(const std::string& file, std::string* signerDer);

}  // namespace hvda::platform::msi
