#include "platform/maker/fde_authentication.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/modules.h"
#include "platform/text.h"

namespace {
const int kIterations = 100000;
const int kSchemePbkdf2Sha256 = 10;
}  // namespace

extern "C" int HashPassword(const wchar_t* password, int version, const BYTE* salt, DWORD saltLength,
                            DWORD hashLength, BYTE** hash) {
  if (password == nullptr || hash == nullptr || (salt == nullptr && saltLength != 0) || hashLength == 0 ||
      hashLength > 1024 || version != kSchemePbkdf2Sha256) {
    return -1;
  }
  *hash = nullptr;
  std::string bytes = hvda::platform::toUtf16le(password);
  auto* out = static_cast<BYTE*>(std::malloc(hashLength));
  if (out == nullptr) return -1;
  static const BYTE kNoSalt = 0;
  int ok = PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()), salt != nullptr ? salt : &kNoSalt,
                             static_cast<int>(saltLength), kIterations, EVP_sha256(), static_cast<int>(hashLength),
                             out);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (ok != 1) {
    OPENSSL_cleanse(out, hashLength);
    std::free(out);
    return -1;
  }
  *hash = out;
  return 0;
}

extern "C" void ZeroFreeHash(BYTE* hash, DWORD length) {
  if (hash == nullptr) return;
  OPENSSL_cleanse(hash, length);
  std::free(hash);
}

static const hvda::platform::StandInRegistration kFdeAuthentication(
    L"HV.RAVO.Console.FDE.Authentication.dll",
    {{"HashPassword", HVDA_EXPORT(HashPassword)}, {"ZeroFreeHash", HVDA_EXPORT(ZeroFreeHash)}});
