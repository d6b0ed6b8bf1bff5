// Signatures inside packages, made and checked by osslsigncode and checked here.
#include <openssl/x509.h>

#include <filesystem>

#include "common/agent_helpers.h"
#include "installer/installer_test.h"
#include "platform/wintrust.h"
#include "support/test_signing.h"

namespace hvda::test {
namespace {

// Signs small generated MSI and MSP packages with three test identities and compares what
// different checkers say about them. The suite setup builds the unsigned packages once, signs each
// as maker, other and stranger, and alters one signed copy; the tests then find these files
// through the shared folder. The first test sets the verdicts of osslsigncode, verifyTrust and the
// agent's check side by side, the second reads signer and digest back, and the last installs
// packages that were swapped after the check. That last test works on its own copies, so the
// shared packages stay as the setup left them.
class MsiSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, because path() dereferences folder_ and everything below goes through
    // path().
    folder_ = new std::string(makeTempDir("msisign"));
    MsiFixture fixture;
    // The deployment test repeats this code as a literal to query and remove the product, so the
    // two have to change together.
    fixture.productCode = "{3C2B1A09-8F7E-4D6C-9B5A-4E3D2C1B0A99}";
    fixture.name = "Halvorn Signed Product";
    ASSERT_TRUE(buildMsi(fixture, path("unsigned.msi")));
    MspFixture patch;
    // Aimed at the product just built, so that maker.msp can later be applied to an installed
    // maker.msi.
    patch.targets = {fixture.productCode};
    patch.metadata = {{"Halvorn", "EP_PATCH_VER", "1"}};
    patch.files = {{"MainFile", "main.txt", "patched\n", ""}};
    ASSERT_TRUE(buildMsp(patch, path("unsigned.msp")));
    const AuthenticodeSigners& signers = AuthenticodeSigners::get();
    for (const char* kind : {"msi", "msp"}) {
      // Each unsigned package yields three signed ones: unsigned.msi becomes maker.msi, other.msi
      // and stranger.msi.
      const std::string in = path(std::string("unsigned.") + kind);
      ASSERT_TRUE(signers.sign(in, path(std::string("maker.") + kind), "maker"));
      ASSERT_TRUE(signers.sign(in, path(std::string("other.") + kind), "other"));
      ASSERT_TRUE(signers.sign(in, path(std::string("stranger.") + kind), "stranger"));
    }
    // One byte of the product name changed in the signed package.
    std::string bytes = readFile(path("maker.msi"));
    const size_t at = bytes.find("Halvorn Signed Product");
    ASSERT_NE(std::string::npos, at);
    // Turning 'H' into 'h' keeps the length, so no offset in the package moves and only the signed
    // content differs.
    bytes[at] = 'h';
    writeFile(path("changed.msi"), bytes);
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::string path(const std::string& name) { return *folder_ + "/" + name; }
  static std::string* folder_;
};
std::string* MsiSignature::folder_ = nullptr;

// Parses the DER bytes of the context with OpenSSL and returns the subject's organization. The
// result is empty when the bytes do not parse or the subject has no organization, since the buffer
// starts zeroed. The context stays with the caller.
std::string organizationOf(PCCERT_CONTEXT certificate) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and the
  // context's field is left alone.
  const unsigned char* p = certificate->pbCertEncoded;
  X509* x509 = d2i_X509(nullptr, &p, certificate->cbCertEncoded);
  if (x509 == nullptr) return std::string();
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x509), NID_organizationName, text, sizeof(text));
  X509_free(x509);
  return text;
}

TEST_F(MsiSignature, HereAsWithOsslsigncode) {
  const AuthenticodeSigners& signers = AuthenticodeSigners::get();
  const struct {
    const char* file;
    bool osslsigncode;  // what `osslsigncode verify` says against the trusted root
    LONG trust;
    int checkSignature;  // the agent's check: signed by the maker
  } cases[] = {
      {"maker.msi", true, 0, 1},
      {"maker.msp", true, 0, 1},
      {"other.msi", true, 0, 0},  // trusted, but not the maker's
      {"other.msp", true, 0, 0},
      {"changed.msi", false, TRUST_E_BAD_DIGEST, 0},
      {"unsigned.msi", false, TRUST_E_NOSIGNATURE, 0},
      {"unsigned.msp", false, TRUST_E_NOSIGNATURE, 0},
      {"stranger.msi", false, CERT_E_UNTRUSTEDROOT, 0},
      {"stranger.msp", false, CERT_E_UNTRUSTEDROOT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.osslsigncode, signers.verify(path(c.file)));
    // This column gives the reason where osslsigncode only says yes or no: changed, unsigned and
    // stranger packages are all false there, but each has its own code here.
    EXPECT_EQ(c.trust, verifyTrust(widen(path(c.file))));
    EXPECT_EQ(c.checkSignature, g_checkSignature(widen(path(c.file)).c_str()));
  }
}

TEST_F(MsiSignature, FileSignatureInformation) {
  const struct {
    const char* file;
    DWORD flags;
    HRESULT result;
    const char* organization;
  } cases[] = {
      {"maker.msi", 0, S_OK, "Halvorn Ltd."},
      {"other.msp", MSI_INVALID_HASH_IS_FATAL, S_OK, "Another Vendor"},
      {"changed.msi", 0, S_OK, "Halvorn Ltd."},  // the signer is there; the digest is not asked for
      {"changed.msi", MSI_INVALID_HASH_IS_FATAL, TRUST_E_BAD_DIGEST, ""},
      {"unsigned.msi", 0, TRUST_E_NOSIGNATURE, ""},
      {"missing.msi", 0, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.flags));
    // Fresh for each case, so the null check in the failing branch speaks about this call alone.
    PCCERT_CONTEXT signer = nullptr;
    BYTE hash[64];
    // Goes in as the capacity, 64, and comes back as the length of the digest, 32.
    DWORD hashSize = sizeof(hash);
    EXPECT_EQ(c.result, MsiGetFileSignatureInformationW(widen(path(c.file)).c_str(), c.flags, &signer, hash, &hashSize));
    if (c.result == S_OK) {
      ASSERT_NE(nullptr, signer);
      EXPECT_EQ(c.organization, organizationOf(signer));
      EXPECT_EQ(32u, hashSize);  // osslsigncode signed a SHA-256 digest
      // On success the caller owns the certificate context and has to free it.
      CertFreeCertificateContext(signer);
    } else {
      EXPECT_EQ(nullptr, signer);
    }
  }
  // A hash buffer too small is told the size needed.
  PCCERT_CONTEXT signer = nullptr;
  BYTE small[4];
  DWORD size = sizeof(small);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
            MsiGetFileSignatureInformationW(widen(path("maker.msi")).c_str(), 0, &signer, small, &size));
  // The size went in as 4 and was raised to the 32 bytes of the digest.
  EXPECT_EQ(32u, size);
}

// The package installed is the very one whose signature was checked: a file
// swapped after the check is refused, the checked one installs.
TEST_F(MsiSignature, InstalledFromTheBytesThatWereChecked) {
  const std::string package = path("deploy.msi");
  std::filesystem::copy_file(path("maker.msi"), package, std::filesystem::copy_options::overwrite_existing);
  // The check has to run before the swap: the same path is used throughout, so only the content of
  // the file differs between the steps.
  ASSERT_EQ(1, g_checkSignature(widen(package).c_str()));
  // Another package put in its place after the check.
  std::filesystem::copy_file(path("other.msi"), package, std::filesystem::copy_options::overwrite_existing);
  // other.msi carries a trusted signature, as the first test shows, so it is refused for not being
  // the checked package and not for a bad signature.
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_PACKAGE_INVALID), MsiInstallProductW(widen(package).c_str(), L"REBOOT=R"));
  // The refused attempt must leave no product behind.
  EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(L"{3C2B1A09-8F7E-4D6C-9B5A-4E3D2C1B0A99}"));
  std::filesystem::copy_file(path("maker.msi"), package, std::filesystem::copy_options::overwrite_existing);
  // The maker's bytes are back and no second check was made, so the first one still counts after
  // the refused attempt.
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(widen(package).c_str(), L"REBOOT=R"));
  // The same for a patch.
  const std::string patch = path("deploy.msp");
  std::filesystem::copy_file(path("maker.msp"), patch, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(1, g_checkSignature(widen(patch).c_str()));
  std::filesystem::copy_file(path("other.msp"), patch, std::filesystem::copy_options::overwrite_existing);
  // The patch needs its target product, which the installation above put in place.
  EXPECT_EQ(static_cast<UINT>(ERROR_PATCH_PACKAGE_INVALID),
            MsiApplyPatchW(widen(patch).c_str(), nullptr, INSTALLTYPE_DEFAULT, L""));
  std::filesystem::copy_file(path("maker.msp"), patch, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiApplyPatchW(widen(patch).c_str(), nullptr, INSTALLTYPE_DEFAULT, L""));
  // Removes the product, and the patch with it, so that it does not stay installed after the test.
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiConfigureProductExW(L"{3C2B1A09-8F7E-4D6C-9B5A-4E3D2C1B0A99}", 0, INSTALLSTATE_ABSENT, L""));
}

}  // namespace
}  // namespace hvda::test
