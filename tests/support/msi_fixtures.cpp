#include "support/msi_fixtures.h"

#include <filesystem>
#include <map>
#include <sstream>

#include "support/test_env.h"

namespace hvda::test {

namespace {

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool run(const std::string& command, std::string* error) {
  std::string out;
  if (runCommand(command + " 2>&1", &out) == 0) return true;
  if (error != nullptr) *error = command + ": " + out;
  return false;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// A folder tree of wixl Directory elements, each holding its components.
struct FolderNode {
  std::map<std::string, FolderNode> children;
  std::vector<const MsiFixtureFile*> files;
};

int g_folderCount = 0;

void writeFolder(std::ostringstream& wxs, const std::string& name, const FolderNode& node, const std::string& id,
                 const std::string& filesDir, std::vector<std::string>* components) {
  wxs << "<Directory Id=\"" << id << "\" Name=\"" << xmlEscape(name) << "\">\n";
  for (const MsiFixtureFile* file : node.files) {
    const std::string component = "C_" + file->id;
    components->push_back(component);
    wxs << "<Component Id=\"" << component << "\" Guid=\"*\">"
        << "<File Id=\"" << file->id << "\" Name=\"" << xmlEscape(file->name) << "\" Source=\"files/"
        << file->id << "\" KeyPath=\"yes\"/></Component>\n";
  }
  for (const auto& [child, sub] : node.children) {
    writeFolder(wxs, child, sub, "D" + std::to_string(++g_folderCount), filesDir, components);
  }
  wxs << "</Directory>\n";
}

}  // namespace

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string commandOutput(const std::string& command) {
  std::string out;
  return runCommand(command, &out) == 0 ? out : std::string();
}

bool buildMsi(const MsiFixture& fixture, const std::string& out, std::string* error) {
  const std::string work = makeTempDir("wxs");
  const std::string filesDir = work + "/files";
  std::filesystem::create_directories(filesDir);
  FolderNode install;
  for (const MsiFixtureFile& file : fixture.files) {
    writeFile(filesDir + "/" + file.id, file.content);
    FolderNode* node = &install;
    for (const std::string& part : split(file.folder, '/')) node = &node->children[part];
    node->files.push_back(&file);
  }
  std::ostringstream wxs;
  wxs << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
      << "<Product Id=\"" << fixture.productCode << "\" Name=\"" << xmlEscape(fixture.name)
      << "\" Language=\"1033\" Version=\"" << fixture.version << "\" Manufacturer=\"" << xmlEscape(fixture.manufacturer)
      << "\" UpgradeCode=\"" << fixture.upgradeCode << "\">\n"
      << "<Package InstallerVersion=\"200\" Compressed=\"yes\" Comments=\"" << xmlEscape(fixture.comments)
      << "\" Keywords=\"" << xmlEscape(fixture.keywords) << "\"/>\n"
      << "<Media Id=\"1\" Cabinet=\"product.cab\" EmbedCab=\"yes\"/>\n";
  for (const auto& [name, value] : fixture.properties) {
    wxs << "<Property Id=\"" << name << "\" Value=\"" << xmlEscape(value) << "\"/>\n";
  }
  std::vector<std::string> components;
  wxs << "<Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFilesFolder\">\n";
  // The install folder's levels, the last one INSTALLDIR.
  const std::vector<std::string> levels = split(fixture.installFolder, '\\');
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    wxs << "<Directory Id=\"L" << i << "\" Name=\"" << xmlEscape(levels[i]) << "\">\n";
  }
  g_folderCount = 0;
  writeFolder(wxs, levels.empty() ? "Product" : levels.back(), install, "INSTALLDIR", filesDir, &components);
  for (size_t i = 0; i + 1 < levels.size(); ++i) wxs << "</Directory>\n";
  wxs << "</Directory></Directory>\n<Feature Id=\"Main\" Level=\"1\">";
  for (const std::string& component : components) wxs << "<ComponentRef Id=\"" << component << "\"/>";
  wxs << "</Feature>\n";
  if (!fixture.actionsAfterFinalize.empty()) {
    wxs << "<InstallExecuteSequence>";
    std::string after = "InstallFinalize";
    for (const std::string& action : fixture.actionsAfterFinalize) {
      wxs << "<" << action << " After=\"" << after << "\"/>";
      after = action;
    }
    wxs << "</InstallExecuteSequence>\n";
  }
  wxs << "</Product>\n</Wix>\n";
  writeFile(work + "/product.wxs", wxs.str());
  if (!run("cd " + shellQuote(work) + " && wixl -o " + shellQuote(out) + " product.wxs", error)) return false;
  if (!fixture.packageCode.empty()) {
    return run("msibuild " + shellQuote(out) + " -s 'Installation Database' " + shellQuote(fixture.manufacturer) +
                   " 'Intel;1033' " + shellQuote(fixture.packageCode),
               error);
  }
  return true;
}

bool buildMsp(const MspFixture& fixture, const std::string& out, std::string* error) {
  // libmsi keeps a little memory to the end of the program: no leak report for it.
  std::string command = "ASAN_OPTIONS=detect_leaks=0 " + std::string(HVDA_MKPATCH) + " " + shellQuote(out) + " " + shellQuote(fixture.patchCode);
  std::string targets;
  for (const std::string& target : fixture.targets) targets += (targets.empty() ? "" : ";") + target;
  command += " " + shellQuote(targets);
  for (const MspFixtureRow& row : fixture.metadata) {
    command += (row.null ? " -n " : " -m ") + shellQuote(row.company) + " " + shellQuote(row.property);
    if (!row.null) command += " " + shellQuote(row.value);
  }
  if (!fixture.files.empty()) {
    const std::string work = makeTempDir("msp");
    std::string names;
    for (const MsiFixtureFile& file : fixture.files) {
      writeFile(work + "/" + file.id, file.content);
      names += " " + shellQuote(file.id);
    }
    if (!run("cd " + shellQuote(work) + " && gcab -c patch.cab" + names, error)) return false;
    command += " -c " + shellQuote(work + "/patch.cab");
  }
  return run(command, error);
}

const AuthenticodeSigners& AuthenticodeSigners::get() {
  static const AuthenticodeSigners signers;
  return signers;
}

AuthenticodeSigners::AuthenticodeSigners() : dir_(makeTempDir("authenticode")) {
  const std::string cd = "cd " + dir_ + " && ";
  const std::string rsa = " -newkey rsa:2048 -nodes";
  runCommand(cd + "printf 'extendedKeyUsage=codeSigning\\nkeyUsage=digitalSignature\\n' > signer.ext");
  const char* const roots[] = {"root", "strangeroot"};
  for (const char* root : roots) {
    runCommand(cd + "openssl req -x509" + rsa + " -keyout " + root + ".key -out " + root + ".pem -days 30 -subj '/CN=" +
               root + "/O=Test Trust' -addext basicConstraints=critical,CA:TRUE 2>/dev/null");
  }
  const char* const signers[][3] = {{"maker", "/CN=Package Signing/O=Halvorn Ltd.", "root"},
                                    {"other", "/CN=Package Signing/O=Another Vendor", "root"},
                                    {"stranger", "/CN=Package Signing/O=Halvorn Ltd.", "strangeroot"}};
  int serial = 10;
  for (const auto& s : signers) {
    const std::string stem = s[0];
    runCommand(cd + "openssl req -new" + rsa + " -keyout " + stem + ".key -out " + stem + ".csr -subj '" + s[1] +
               "' 2>/dev/null && openssl x509 -req -in " + stem + ".csr -CA " + s[2] + ".pem -CAkey " + s[2] +
               ".key -days 30 -set_serial " + std::to_string(serial++) + " -extfile signer.ext -out " + stem +
               ".pem 2>/dev/null");
  }
  const std::string trust = machineRoot() + "/trust";
  std::filesystem::create_directories(trust);
  std::filesystem::copy_file(dir_ + "/root.pem", trust + "/authenticode-root.pem",
                             std::filesystem::copy_options::overwrite_existing);
}

bool AuthenticodeSigners::sign(const std::string& in, const std::string& out, const std::string& signer) const {
  std::filesystem::remove(out);
  return runCommand("osslsigncode sign -certs " + dir_ + "/" + signer + ".pem -key " + dir_ + "/" + signer +
                    ".key -h sha256 -in " + shellQuote(in) + " -out " + shellQuote(out) + " >/dev/null 2>&1") == 0;
}

bool AuthenticodeSigners::verify(const std::string& path) const {
  return runCommand("osslsigncode verify -CAfile " + dir_ + "/root.pem -in " + shellQuote(path) +
                    " >/dev/null 2>&1") == 0;
}

}  // namespace hvda::test
