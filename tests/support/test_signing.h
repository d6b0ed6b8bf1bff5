// Detached signatures ("<file>.p7s") made with the openssl command line for the
// tests of the trust and validity checks: a test trust anchor installed in the
// machine root's trust/ folder, the maker's signer and a signer of another
// organisation under it. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/wintrust.h"
#include "support/test_env.h"

namespace hvda::test {

// The trust check of one file, as the product's signature checks ask for it.
inline LONG verifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return WinVerifyTrust(nullptr, &action, &data);
}

class TestSigners {
 public:
  // Makes the certificates once per process and installs the anchor.
  static const TestSigners& get() {
    static const TestSigners signers;
    return signers;
  }

  // Signs `path` into `path`.p7s (DER) with "maker" or "other"; true on success.
  bool sign(const std::string& path, const std::string& signer = "maker") const {
    return runCommand("openssl cms -sign -binary -in '" + path + "' -signer " + dir_ + "/" + signer + ".pem -inkey " +
                      dir_ + "/" + signer + ".key -outform DER -out '" + path + ".p7s' 2>/dev/null") == 0;
  }

 private:
  TestSigners() : dir_(makeTempDir("signers")) {
    const std::string cd = "cd " + dir_ + " && ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    EXPECT_EQ(0, runCommand(cd + "openssl req -x509" + ec +
                            " -keyout root.key -out root.pem -days 30 -subj '/CN=Test Root/O=Test Trust'"
                            " -addext basicConstraints=critical,CA:TRUE 2>/dev/null"));
    const char* const signers[][2] = {{"maker", "/CN=Module Signing/O=Halvorn Ltd."},
                                      {"other", "/CN=Module Signing/O=Another Vendor"}};
    // Authenticode signers carry the code-signing usage.
    EXPECT_EQ(0, runCommand(cd + "printf 'extendedKeyUsage=codeSigning\\n' > signer.ext"));
    int serial = 2;
    for (const auto& s : signers) {
      const std::string stem = s[0];
      EXPECT_EQ(0, runCommand(cd + "openssl req -new" + ec + " -keyout " + stem + ".key -out " + stem + ".csr -subj '" +
                              s[1] + "' 2>/dev/null && openssl x509 -req -in " + stem +
                              ".csr -CA root.pem -CAkey root.key -days 30 -set_serial " + std::to_string(serial++) +
                              " -extfile signer.ext -out " + stem + ".pem 2>/dev/null"));
    }
    const std::string trust = machineRoot() + "/trust";
    std::filesystem::create_directories(trust);
    std::filesystem::copy_file(dir_ + "/root.pem", trust + "/signers-root.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::string dir_;
};

}  // namespace hvda::test
