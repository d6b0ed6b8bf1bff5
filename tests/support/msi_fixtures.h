// Installer packages for the tests, made by the independent tools: wixl for an
// .msi (msibuild then fixes its package code), hvda_mkpatch (a small libmsi
// program) for an .msp with its MsiPatchMetadata rows, gcab for cabinets and
// osslsigncode for Authenticode signatures.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hvda::test {

struct MsiFixtureFile {
  std::string id;       // the File key, also the cabinet entry's name
  std::string name;     // long file name
  std::string content;
  std::string folder;   // below the install folder, "" for itself ("sub/deeper")
};

struct MsiFixture {
  std::string productCode = "{6A1D0C57-3E4B-4F0A-9B1C-1D2E3F405162}";
  std::string upgradeCode = "{6A1D0C57-3E4B-4F0A-9B1C-1D2E3F405199}";
  std::string packageCode;  // fixed with msibuild when not empty
  std::string name = "Halvorn Test Product";
  std::string version = "1.0.0";
  std::string manufacturer = "Halvorn Ltd.";
  std::string comments = "Test package";
  std::string keywords = "Installer;Test";
  std::string installFolder = "Halvorn\\Guardline";  // below ProgramFilesFolder
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<MsiFixtureFile> files = {{"MainFile", "main.txt", "main content\n", ""}};
  std::vector<std::string> actionsAfterFinalize;  // "ScheduleReboot", "ForceReboot"
};

// Builds `out`; the tools' complaint in *error (and false) when one fails.
bool buildMsi(const MsiFixture& fixture, const std::string& out, std::string* error = nullptr);

struct MspFixtureRow {
  std::string company;
  std::string property;
  std::string value;
  bool null = false;  // a NULL Value instead of the text
};

struct MspFixture {
  std::string patchCode = "{0B7E2F4A-9C3D-4E5F-8A6B-7C8D9E0F1A2B}";
  std::vector<std::string> targets;  // product codes
  std::vector<MspFixtureRow> metadata;
  std::vector<MsiFixtureFile> files;  // replacement files by File key, in one cabinet
};

bool buildMsp(const MspFixture& fixture, const std::string& out, std::string* error = nullptr);

// A test PKI of code signers for the embedded signatures: a root installed in
// the machine root's trust/ folder, the maker's signer below it, and a signer
// below a root that is not installed.
class AuthenticodeSigners {
 public:
  static const AuthenticodeSigners& get();
  // Signs `in` into `out` with osslsigncode ("maker" or "stranger").
  bool sign(const std::string& in, const std::string& out, const std::string& signer = "maker") const;
  // `osslsigncode verify` against the trusted root: true when it accepts.
  bool verify(const std::string& path) const;
  const std::string& folder() const { return dir_; }

 private:
  AuthenticodeSigners();
  std::string dir_;
};

// Runs a command and gives its standard output ("" when it fails).
std::string commandOutput(const std::string& command);

// Single-quoted for the shell.
std::string shellQuote(const std::string& text);

}  // namespace hvda::test
