/*
 * Computes a SHA-256 digest through OpenSSL and registers the function under Marlask.dll.
 */
#include "platform/maker/marlask.h"

#include <openssl/evp.h>

#include "platform/modules.h"

extern "C" int hvSHA256(const BYTE* data, DWORD length, BYTE* digest) {
  if ((data == nullptr && length != 0) || digest == nullptr) return -1;
  unsigned int size = 0;
  // A null pointer is accepted with length zero; the digest is then that of no bytes.
  static const BYTE kEmpty = 0;
  return EVP_Digest(data != nullptr ? data : &kEmpty, length, digest, &size, EVP_sha256(), nullptr) == 1 &&
                 size == 32
             ? 0
             : -1;
}

static const hvda::platform::StandInRegistration kMarlask(L"Marlask.dll", {{"hvSHA256", HVDA_EXPORT(hvSHA256)}});
