// The secure-uninstall material as a test sees it from outside: the registry's
// twenty pairs, a server key made by the openssl command line, the secret
// decrypted by it, and the response hashes recomputed by Python's hmac and
// hashlib. Shared by the unit and the peer tests.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace uninstall_material {

inline constexpr const wchar_t* kSecureKey = L"SOFTWARE\\Halvorn\\Guardline\\Secure Uninstall";
inline constexpr const wchar_t* kChallRespKey = L"SOFTWARE\\Halvorn\\Guardline\\Secure Uninstall\\ChallResp";

inline std::string readString(const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  wchar_t buffer[512] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  const std::wstring wide = rc == ERROR_SUCCESS ? buffer : L"<none>";
  return std::string(wide.begin(), wide.end());
}

inline std::vector<std::string> storedPairs() {
  std::vector<std::string> pairs;
  for (int i = 1; i <= 20; ++i) pairs.push_back(readString(kChallRespKey, std::to_wstring(i).c_str()));
  return pairs;
}

// A key pair in `dir` (private key `keyFile`); the certificate's DER as Base64,
// the form the client settings carry.
inline std::string makeServerKey(const std::string& dir, const std::string& keyFile) {
  std::string keyData;
  hvda::test::runCommand("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + keyFile +
                             " -out c.pem -subj /CN=su -days 2 >/dev/null 2>&1 && openssl x509 -in c.pem -outform DER"
                             " | base64 -w0",
                         &keyData);
  return keyData;
}

// The secret of a sent key text (Base64 of the RSA-OAEP block), as hex.
inline std::string decryptSecret(const std::string& dir, const std::string& keyFile, const std::string& sent) {
  hvda::test::writeFile(dir + "/sent.b64", sent);
  std::string hex;
  hvda::test::runCommand("cd " + dir + " && base64 -d sent.b64 | openssl pkeyutl -decrypt -inkey " + keyFile +
                             " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
                             " | od -An -tx1 | tr -d ' \\n'",
                         &hex);
  return hex;
}

// Whether every pair's hash is the salted, slow hash of the response that the
// secret gives its challenge.
inline bool pairsMatchSecret(const std::string& dir, const std::string& secretHex, DWORD responseLength,
                             const std::vector<std::string>& pairs) {
  std::string lines;
  for (const std::string& pair : pairs) lines += pair + "\n";
  hvda::test::writeFile(dir + "/pairs.txt", lines);
  hvda::test::writeFile(dir + "/check.py",
                        "import hmac, hashlib, struct, sys\n"
                        "secret = bytes.fromhex(sys.argv[1]); n = int(sys.argv[2])\n"
                        "words = n if n in (1, 2, 4) else 3\n"
                        "for line in open(sys.argv[3]):\n"
                        "    challenge, digest, seed = line.strip().split('_')\n"
                        "    mac = hmac.new(secret, challenge.encode() + b'\\0', hashlib.sha256).digest()\n"
                        "    text = ''.join('%010d' % struct.unpack('<I', mac[4 * i:4 * i + 4])[0] "
                        "for i in range(words))\n"
                        "    if hashlib.pbkdf2_hmac('sha256', text.encode(), bytes.fromhex(seed), 3333, 32).hex() "
                        "!= digest:\n"
                        "        sys.exit(1)\n");
  return hvda::test::runCommand("python3 " + dir + "/check.py " + secretHex + " " + std::to_string(responseLength) +
                                " " + dir + "/pairs.txt") == 0;
}

}  // namespace uninstall_material
