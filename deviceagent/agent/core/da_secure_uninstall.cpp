// The secure-uninstall material: twenty challenges with salted, slow hashes of
// their responses kept in the registry, and the secret they derive from sent,
// encrypted with the server's key, to the server. The secret itself is never
// written anywhere.
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/core/da.h"
#include "comm/protocol/da_protocol.h"
#include "common/blob.h"
#include "common/crypto_library.h"
#include "common/da_results.h"
#include "common/public_key_context.h"
#include "common/stelvane_log.h"

namespace {

constexpr const wchar_t* kSecureUninstallKey = L"SOFTWARE\\Halvorn\\Guardline\\Secure Uninstall";
constexpr const wchar_t* kChallRespKey = L"SOFTWARE\\Halvorn\\Guardline\\Secure Uninstall\\ChallResp";
constexpr const wchar_t* kPublicKeyIdValue = L"PublicKeyId";
constexpr const wchar_t* kResponseLengthValue = L"ResponseLength";
constexpr DWORD kSecretSize = 32;
constexpr DWORD kSeedSize = 16;
constexpr DWORD kResponseHashSize = 32;
constexpr int kPairCount = 20;

class RegKey {
 public:
  ~RegKey() {
    if (h != nullptr) RegCloseKey(h);
  }
  HKEY h = nullptr;
};

// Opens (never creates) one of the keys the product's installation made.
bool openKey(const wchar_t* path, REGSAM access, RegKey& key, const char* scope) {
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key.h) != ERROR_SUCCESS) {
    key.h = nullptr;
    log(scope, scope == std::string("CDA::IsSecuredUninstallDataGenerationNeeded") ? LOG_DEBUG : LOG_ERROR,
        L"Could not open registry key: %s", path);
    return false;
  }
  return true;
}

std::wstring widen(const char* text) {
  std::wstring wide;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return wide;
}

}  // namespace

bool CDA::IsSecuredUninstallDataGenerationNeeded(const char* keyGuid, DWORD responseLength) {
  const char* scope = "CDA::IsSecuredUninstallDataGenerationNeeded";
  if (keyGuid == nullptr) {
    log(scope, LOG_ERROR, L"No Secure Uninstalled public key GUID");
    return false;
  }
  RegKey key;
  if (!openKey(kSecureUninstallKey, KEY_READ, key, scope)) return true;
  DWORD stored = 0, type = 0, size = sizeof(stored);
  if (RegQueryValueExW(key.h, kResponseLengthValue, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    log(scope, LOG_DEBUG, L"Could not read registry value: %s", kResponseLengthValue);
    return true;
  }
  if (stored != responseLength) {
    log(scope, LOG_DEBUG, L"Secure Uninstall Challenge Response length has been changed. Current:%d, New:%d",
        static_cast<int>(stored), static_cast<int>(responseLength));
    return true;
  }
  wchar_t current[261] = {};
  size = sizeof(current) - sizeof(wchar_t);
  if (RegQueryValueExW(key.h, kPublicKeyIdValue, nullptr, &type, reinterpret_cast<BYTE*>(current), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ || current[0] == L'\0') {
    log(scope, LOG_DEBUG, L"Could not read registry value: %s", kPublicKeyIdValue);
    return true;
  }
  const std::wstring wanted = widen(keyGuid);
  if (wanted == current) return false;
  log(scope, LOG_DEBUG, L"Secure Uninstall public key has been chaged. Current:%s, New:%s", current, wanted.c_str());
  return true;
}

bool CDA::StoreChallengeResponsePair(const char* challenge, const char* responseHash, const char* seed, int index) {
  const char* scope = "CDA::StoreChallengeResponsePair";
  RegKey key;
  if (!openKey(kChallRespKey, KEY_SET_VALUE, key, scope)) return false;
  const std::wstring name = std::to_wstring(index);
  std::wstring value = widen(challenge) + L"_" + widen(responseHash) + L"_" + widen(seed);
  // The value holds the response hash: only its name is logged.
  log(scope, LOG_DEBUG, L"Saving %s to %s", name.c_str(), kChallRespKey);
  const LONG rc = RegSetValueExW(key.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Could not write registry string value: %s", name.c_str());
    return false;
  }
  return true;
}

bool CDA::StoreUninstallationKeyGuid(const char* keyGuid) {
  const char* scope = "CDA::StoreUninstallationKeyGuid";
  RegKey key;
  if (!openKey(kSecureUninstallKey, KEY_SET_VALUE, key, scope)) return false;
  const std::wstring value = widen(keyGuid);
  if (RegSetValueExW(key.h, kPublicKeyIdValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Could not write registry string value: %s", kPublicKeyIdValue);
    return false;
  }
  return true;
}

bool CDA::StoreUninstallationResponseLength(DWORD length) {
  const char* scope = "CDA::StoreUninstallationResponseLength";
  RegKey key;
  if (!openKey(kSecureUninstallKey, KEY_SET_VALUE, key, scope)) return false;
  if (RegSetValueExW(key.h, kResponseLengthValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&length),
                     sizeof(length)) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Could not write registry DWORD value: %s", kResponseLengthValue);
    return false;
  }
  return true;
}

bool CDA::GenerateSecuredUninstallData(const char* keyGuid, const char* keyData, DWORD responseLength) {
  const char* scope = "CDA::GenerateSecuredUninstallData";
  if (keyGuid == nullptr || keyData == nullptr) return false;
  try {
    // The material counts as complete only once the server holds the secret:
    // until then the key id stays empty, so that a generation cut short (a
    // failed send, a kill before the answer) is made again at the next delivery.
    if (!StoreUninstallationKeyGuid("")) {
      log(scope, LOG_ERROR, L"Failed to store uninstallation key guid");
      return false;
    }
    CryptoLibrary library;
    RandomGenerator random(library);
    DataBlob secret(kSecretSize);
    random.generate(secret);

    for (int index = 1; index <= kPairCount; ++index) {
      NumberBlob number(responseLength);
      random.generate(number);
      const std::string challengeText = number.toText();
      DataBlob challenge(challengeText.c_str());
      KeyWordBlob response(responseLength);
      library.hmac(secret, challenge, response);
      DataBlob seed(kSeedSize);
      random.generate(seed);
      DataBlob hash(kResponseHashSize);
      library.deriveKey(hash, response, seed);
      const std::string hashText = hash.toHex();
      const std::string seedText = seed.toHex();
      // The hash and seed of a short response could be searched offline, and
      // logs travel to the server: only the challenge is shown.
      log(scope, LOG_DEBUG, L"%02d. Challenge:%S\tResponse hash:%S\tSeed:%S", index, challengeText.c_str(),
          "(not logged)", "(not logged)");
      if (!StoreChallengeResponsePair(challengeText.c_str(), hashText.c_str(), seedText.c_str(), index)) {
        log(scope, LOG_ERROR, L"Failed to store challenge response pair");
        return false;
      }
    }
    if (!StoreUninstallationResponseLength(responseLength)) {
      log(scope, LOG_ERROR, L"Failed to store uninstallation response length");
      return false;
    }

    PublicKeyContext context;
    context.setPublicKey(keyData);
    DataBlob encrypted(context.getOutputSize());
    context.encrypt(secret, encrypted);
    DataBlob encoded(encrypted.length() * 4 + 4);
    DWORD encodedLength = encoded.length();
    if (FAILED(g_Base64Encode(encrypted.data(), encrypted.length(), reinterpret_cast<char*>(encoded.data()),
                              &encodedLength))) {
      throw FerrolithException("Failed to allocate data blob memory");
    }

    // The agent's own driver carries it unless a sender was given.
    const char* text = reinterpret_cast<const char*>(encoded.data());
    int sent = da_result::kGeneralFailure;
    if (m_uninstallKeySender) {
      sent = m_uninstallKeySender(keyGuid, text, static_cast<int>(responseLength));
    } else if (m_protocol != nullptr) {
      sent = m_protocol->sendSetUninstallKey(keyGuid, text, static_cast<int>(responseLength));
    }
    if (sent != 0) {
      log(scope, LOG_ERROR, L"Failed to store uninstallation key");
      return false;
    }
    if (!StoreUninstallationKeyGuid(keyGuid)) {
      log(scope, LOG_ERROR, L"Failed to store uninstallation key guid");
      return false;
    }
    return true;
  } catch (const FerrolithException& error) {
    log(scope, LOG_ERROR, L"Failed on Ferrolith - %S", error.what());
  } catch (const CAtlException& error) {
    log(scope, LOG_ERROR, L"CAtlException occured hr=0x%x", static_cast<unsigned>(error.m_hr));
  }
  return false;
}
