// The agent's own policies as a test sees them from outside: the registry's
// twenty secure-uninstall pairs, a server key made by the openssl command line,
// the secret decrypted by it, the response hashes recomputed by Python's hmac
// and hashlib, and the test server's answers and record. Shared by the unit,
// peer and end-to-end tests.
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

inline DWORD readDword(const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
  DWORD value = 0xFFFFFFFF, size = sizeof(value), type = 0;
  RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value;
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

inline std::string jsonText(const std::string& text) {
  std::string quoted;
  for (char c : text) quoted += c == '"' ? std::string("\\\"") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  return quoted;
}

// The test server's answers.json: every type the agent holds, as a real server
// sends them: a deployment policy, the given server list, location rules and
// the given client settings.
inline void writeAgentPolicyAnswers(const std::string& stateDir, const std::string& network, const std::string& ccsId,
                                    const std::string& settings) {
  const std::string rules =
      "<LocationAwarenessRules enabled=\"1\"><rule operator=\"or\" setting=\"2\"></rule><expressions>"
      "<expression><operand1 value=\"10.0.0.1\"></operand1><operand2 type=\"s\" name=\"DNS_IP\"></operand2>"
      "</expression></expressions></LocationAwarenessRules>";
  auto policy = [](int type, const std::string& id, const std::string& content) {
    return "{\"type\": " + std::to_string(type) + ", \"id\": \"" + id +
           "\", \"pac\": \"1\", \"modDate\": \"1767200001\", \"inline\": \"" + jsonText(content) + "\"}";
  };
  hvda::test::writeFile(stateDir + "/answers.json",
                        "{\"pat\": 5, \"policies\": [" +
                            policy(45, "45454545-2222-3333-4444-555555555555", "<DeplPolicy></DeplPolicy>") + ", " +
                            policy(50, "50505050-2222-3333-4444-555555555555", network) + ", " +
                            policy(55, "55555555-2222-3333-4444-555555555555", rules) + ", " +
                            policy(51, ccsId, settings) + "]}");
}

// The secrets the test server decrypted, in order (handlers/agent_settings.py).
inline std::vector<std::string> serverSecrets(const std::string& stateDir) {
  std::vector<std::string> secrets;
  const std::string text = hvda::test::readFileIfAny(stateDir + "/uninstall_secrets.jsonl");
  for (size_t at = text.find("\"secret_hex\": \""); at != std::string::npos;
       at = text.find("\"secret_hex\": \"", at + 1)) {
    secrets.push_back(text.substr(at + 15, 64));
  }
  return secrets;
}

}  // namespace uninstall_material
