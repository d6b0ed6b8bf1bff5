// What the trust check shares with the installer's embedded signatures. Not for
// code above the layer.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/base.h"

namespace hvda::platform::trust {

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The trust anchors of the trust folder, for any purpose.
StorePtr trustStore();

// The trust error of a chain that failed for `reason` (an X509_V_ERR_ code).
LONG chainError(int reason);

// Whether `signer` may sign code: the code-signing extended usage, and the
// digital-signature usage when it names usages.
bool maySignCode(X509* signer);

// The one organisation (O) of the certificate's subject.
HRESULT organizationOf(X509* certificate, std::string* organization);

// The signer (DER) and signed digest of the signature that WinVerifyTrust
// accepted last on this thread, when that was of `file`.
bool lastVerifiedSigner(const std::string& file, std::string* signerDer, std::string* digest);

// The signer (DER) of the detached signature beside `file`; TRUST_E_NOSIGNATURE
// when there is none.
HRESULT detachedSigner(const std::string& file, std::string* signerDer);

}  // namespace hvda::platform::trust
