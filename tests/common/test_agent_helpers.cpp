#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/agent_helpers.h"
#include "support/fake_machine.h"
#include "platform/wintrust.h"
#include "support/test_env.h"
#include "support/test_signing.h"

namespace {

std::string hex(const BYTE* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::string shell(const std::string& command) {
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand(command, &out)) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const BYTE kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                       0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const BYTE kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

TEST(AgentHelpers, AesMatchesTheOpensslCommandLine) {
  std::string dir = hvda::test::makeTempDir("aes");
  for (DWORD length : {0u, 1u, 15u, 16u, 17u, 30u, 32u, 100u}) {
    for (bool padding : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (padding ? " padded" : " raw"));
      std::string plain;
      for (DWORD i = 0; i < length; ++i) plain.push_back(static_cast<char>('A' + i % 26));
      CBlob cipher;
      int rc = g_aes256_enc(reinterpret_cast<const BYTE*>(plain.data()), length, cipher, kKey, kIv, padding);
      if (!padding && length % 16 != 0) {
        EXPECT_EQ(70001, rc);
        continue;
      }
      ASSERT_EQ(0, rc);
      EXPECT_EQ(padding ? length + 16 - length % 16 : length, cipher.getSize());
      hvda::test::writeFile(dir + "/plain", plain);
      std::string expected = shell("openssl enc -aes-256-cbc -K " + hex(kKey, 32) + " -iv " + hex(kIv, 16) +
                                   (padding ? "" : " -nopad") + " -in " + dir + "/plain | od -An -tx1 -v | tr -d ' \\n'");
      EXPECT_EQ(expected, hex(cipher.getData(), cipher.getSize()));
      CBlob back;
      ASSERT_EQ(0, g_aes256_dec(cipher.getData(), cipher.getSize(), back, kKey, kIv, padding));
      EXPECT_EQ(plain, std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()));
    }
  }
}

TEST(AgentHelpers, AesRefusesBadPaddingAndSaysSo) {
  using hvda::test::MachineTest;
  MachineTest::enableTraceLog();
  // Every refused padded text logs "Invalid padding" once: a bad count byte
  // (0, 17, beyond the text) as well as a length no padded text can have.
  struct Case {
    const char* label;
    DWORD length;  // of the text handed in
    int last;      // the last decrypted byte, or -1 for bytes that are no cipher text
  } cases[] = {{"count 0", 16, 0},           {"count 17", 16, 17},    {"count 255", 32, 0xFF},
               {"count beyond the text", 32, 33}, {"empty", 0, -1}, {"not whole blocks", 15, -1},
               {"one block and a byte", 17, -1}};
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<BYTE> text(c.length, 0x41);
    if (c.last >= 0) {
      text.back() = static_cast<BYTE>(c.last);
      CBlob cipher;
      ASSERT_EQ(0, g_aes256_enc(text.data(), c.length, cipher, kKey, kIv, false));
      text.assign(cipher.getData(), cipher.getData() + cipher.getSize());
    }
    CBlob out;
    out.assign(reinterpret_cast<const BYTE*>("untouched"), 9);
    EXPECT_EQ(70001, g_aes256_dec(text.empty() ? kIv : text.data(), c.length, out, kKey, kIv, true));
    EXPECT_EQ(9u, out.getSize());
    EXPECT_EQ(++logged, MachineTest::count(MachineTest::logText(), "Invalid padding"));
  }
  // Raw blocks have no padding to refuse.
  CBlob out;
  EXPECT_EQ(70001, g_aes256_dec(kIv, 15, out, kKey, kIv, false));
  EXPECT_EQ(logged, MachineTest::count(MachineTest::logText(), "Invalid padding"));
}

TEST(AgentHelpers, AesRefusesLengthsThePaddedCopyCannotHold) {
  // Counts from 2^32 - 16 up would wrap the padded size to 0; counts past the
  // cipher's int would go negative there. The input is never read.
  for (DWORD length : {0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFFu, 0x7FFFFFF8u}) {
    CBlob out;
    out.assign(reinterpret_cast<const BYTE*>("untouched"), 9);
    EXPECT_EQ(70001, g_aes256_enc(kIv, length, out, kKey, kIv, true)) << length;
    EXPECT_EQ(9u, out.getSize());
  }
}

TEST(AgentHelpers, Sha256MatchesTheOpensslCommandLine) {
  std::string dir = hvda::test::makeTempDir("sha");
  for (const std::string& text : {std::string(), std::string("abc"), std::string(1000, 'x')}) {
    CBlob digest;
    ASSERT_EQ(0, g_sha256(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), digest));
    ASSERT_EQ(32u, digest.getSize());
    hvda::test::writeFile(dir + "/in", text);
    std::string expected = shell("openssl dgst -sha256 -r " + dir + "/in | cut -d' ' -f1");
    EXPECT_EQ(expected, hex(digest.getData(), 32));
  }
}

namespace {

// Test certificates: a trust anchor, the maker, a signer of another
// organisation naming the maker elsewhere in its subject, an expired maker
// certificate and a maker certificate from an untrusted root.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hvda::test::makeTempDir("sign");
    std::string script = dir_ + "/certs.py";
    hvda::test::writeFile(script, R"PY(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
out = sys.argv[1]
now = datetime.datetime.utcnow()
def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)
def name(**parts):
    oids = {'CN': NameOID.COMMON_NAME, 'O': NameOID.ORGANIZATION_NAME, 'OU': NameOID.ORGANIZATIONAL_UNIT_NAME}
    return x509.Name([x509.NameAttribute(oids[k], v) for k, v in parts.items()])
def cert(subject, subject_key, issuer, issuer_key, ca, start, end, usage=None):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if usage is not None:
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())
def save(stem, c, k):
    open(f'{out}/{stem}.pem', 'wb').write(c.public_bytes(serialization.Encoding.PEM))
    if k is not None:
        open(f'{out}/{stem}.key', 'wb').write(k.private_bytes(serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))
day = datetime.timedelta(days=1)
root_key = key(); root_name = name(CN='Test Root', O='Test Trust')
root = cert(root_name, root_key, root_name, root_key, True, now - day, now + 30 * day)
save('root', root, None)
other_root_key = key(); other_root_name = name(CN='Other Root')
other_root = cert(other_root_name, other_root_key, other_root_name, other_root_key, True, now - day, now + 30 * day)
code = ExtendedKeyUsageOID.CODE_SIGNING
for stem, subject, issuer, issuer_key, start, end, usage in [
        ('maker', name(CN='Agent Signing', O='Halvorn Ltd.'), root_name, root_key, now - day, now + 30 * day, code),
        ('lookalike', name(CN='Halvorn Ltd.', O='Halvorn Ltd. Resellers', OU='Halvorn Ltd.'), root_name, root_key,
         now - day, now + 30 * day, code),
        ('expired', name(CN='Old Signing', O='Halvorn Ltd.'), root_name, root_key, now - 30 * day, now - 2 * day,
         code),
        ('untrusted', name(CN='Agent Signing', O='Halvorn Ltd.'), other_root_name, other_root_key,
         now - day, now + 30 * day, code),
        ('tlsserver', name(CN='www.halvorn.example', O='Halvorn Ltd.'), root_name, root_key, now - day,
         now + 30 * day, ExtendedKeyUsageOID.SERVER_AUTH),
        ('nousage', name(CN='Agent Signing', O='Halvorn Ltd.'), root_name, root_key, now - day, now + 30 * day,
         None)]:
    k = key()
    save(stem, cert(subject, k, issuer, issuer_key, False, start, end, usage), k)
)PY");
    ASSERT_EQ(0, hvda::test::runCommand("python3 " + script + " " + dir_));
    std::string trust = hvda::test::machineRoot() + "/trust";
    std::filesystem::create_directories(trust);
    std::filesystem::copy_file(dir_ + "/root.pem", trust + "/root.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // A file with the given content, signed by `signer` (no signature when empty).
  std::wstring signedFile(const std::string& stem, const std::string& signer, const std::string& content) {
    std::string path = dir_ + "/" + stem + ".exe";
    hvda::test::writeFile(path, content);
    if (!signer.empty()) {
      EXPECT_EQ(0, hvda::test::runCommand("openssl cms -sign -binary -in " + path + " -signer " + dir_ + "/" + signer +
                                          ".pem -inkey " + dir_ + "/" + signer + ".key -outform DER -out " + path +
                                          ".p7s 2>/dev/null"));
    }
    return hvda::platform::fromUtf8(path);
  }

  std::string dir_;
};

}  // namespace

TEST_F(SignatureTest, AcceptsOnlyTheMakersValidSignature) {
  EXPECT_EQ(1, g_checkSignature(signedFile("good", "maker", "program bytes").c_str()));
  EXPECT_EQ(0, g_checkSignature(signedFile("unsigned", "", "program bytes").c_str()));
  std::wstring changed = signedFile("changed", "maker", "program bytes");
  hvda::test::writeFile(hvda::platform::toUtf8(changed), "program bytes, changed");
  EXPECT_EQ(0, g_checkSignature(changed.c_str()));
  EXPECT_EQ(0, g_checkSignature(signedFile("lookalike", "lookalike", "program bytes").c_str()));
  EXPECT_EQ(0, g_checkSignature(signedFile("expired", "expired", "program bytes").c_str()));
  EXPECT_EQ(0, g_checkSignature(signedFile("untrusted", "untrusted", "program bytes").c_str()));
  EXPECT_EQ(0, g_checkSignature(signedFile("tlsserver", "tlsserver", "program bytes").c_str()));
  EXPECT_EQ(0, g_checkSignature(L""));
  EXPECT_EQ(0, g_checkSignature((hvda::platform::fromUtf8(dir_) + L"/missing.exe").c_str()));
}

TEST_F(SignatureTest, TrustErrorsNameTheReason) {
  struct Case {
    const char* stem;
    const char* signer;
    LONG expected;
  } cases[] = {{"a", "maker", 0},
               {"b", "", TRUST_E_NOSIGNATURE},
               {"c", "expired", CERT_E_EXPIRED},
               {"d", "untrusted", CERT_E_UNTRUSTEDROOT},
               // A TLS server's certificate in the maker's name, or one naming no usage, signs no code.
               {"e", "tlsserver", CERT_E_WRONG_USAGE},
               {"f", "nousage", CERT_E_WRONG_USAGE}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, hvda::test::verifyTrust(signedFile(c.stem, c.signer, "bytes"))) << c.stem;
  }
}

// A named pipe under a signed file's name is refused at once: neither the
// signature check nor the trust check waits for a writer that never comes.
TEST_F(SignatureTest, NamedPipeIsRefusedWithoutWaiting) {
  std::wstring path = signedFile("pipe", "maker", "program bytes");
  std::string host = hvda::platform::toUtf8(path);
  ASSERT_EQ(0, ::unlink(host.c_str()));
  ASSERT_EQ(0, ::mkfifo(host.c_str(), 0600));
  EXPECT_EQ(TRUST_E_SUBJECT_FORM_UNKNOWN, hvda::test::verifyTrust(path));
  EXPECT_EQ(0, g_checkSignature(path.c_str()));
}

// The organisation comes from the signature that was verified: a signature
// swapped in after the check cannot lend its signer to the checked file.
TEST_F(SignatureTest, OrganisationIsTheVerifiedSigners) {
  std::wstring path = signedFile("swapped", "maker", "bytes");
  ASSERT_EQ(0, hvda::test::verifyTrust(path));
  signedFile("swapped", "lookalike", "bytes");
  std::string organization;
  ASSERT_EQ(S_OK, hvda::platform::signerOrganization(path.c_str(), &organization));
  EXPECT_EQ("Halvorn Ltd.", organization);

  // A file this thread did not verify is read as it stands.
  std::wstring other = signedFile("unverified", "lookalike", "bytes");
  ASSERT_EQ(S_OK, hvda::platform::signerOrganization(other.c_str(), &organization));
  EXPECT_NE("Halvorn Ltd.", organization);
  // A failed check forgets the earlier one.
  hvda::test::writeFile(hvda::platform::toUtf8(path), "changed");
  EXPECT_NE(0, hvda::test::verifyTrust(path));
  ASSERT_EQ(S_OK, hvda::platform::signerOrganization(path.c_str(), &organization));
  EXPECT_NE("Halvorn Ltd.", organization);
}

TEST(AgentHelpers, ComputerIdentityFromTheFacts) {
  std::wstring host, fqdn, netbios, sid;
  ASSERT_TRUE(g_getDNSHostName(host));
  EXPECT_EQ(hvda::platform::fromUtf8(shell("hostname -s")), host);
  ASSERT_TRUE(getNetBiosName(netbios));
  EXPECT_LE(netbios.size(), 15u);
  bool joined = true;
  ASSERT_TRUE(isDomainJoined(joined));
  EXPECT_FALSE(joined);  // this machine is in a workgroup
  std::wstring workgroup;
  ASSERT_TRUE(getWorkgroupName(workgroup));
  ASSERT_TRUE(g_getCompFQDNWithWorkgroup(fqdn));
  EXPECT_EQ(L"." + workgroup, fqdn.substr(fqdn.size() - workgroup.size() - 1));
  std::wstring account;
  ASSERT_TRUE(g_getDNSHostName(account, true));
  EXPECT_EQ(host, account);  // no "$" outside a domain
  ASSERT_TRUE(g_getCompSID(sid));
  EXPECT_EQ(hvda::platform::machineSid(), sid);
}

// The computer's names and SID by its join status: a domain member's account
// names carry "$", and a computer that is neither in a domain nor in a
// workgroup has no fully qualified name with workgroup.
class JoinStatusTest : public hvda::test::MachineTest {};

TEST_F(JoinStatusTest, NamesAndSidByJoinStatus) {
  struct Case {
    int status;
    const wchar_t* account;   // g_getDNSHostName in its account form
    const wchar_t* netbios;   // g_getNetBiosCompAccountName
    const wchar_t* fqdn;      // g_getCompFQDNWithWorkgroup, null when it fails
    bool joined, joinKnown;   // isDomainJoined
  } cases[] = {
      {3, L"ws01$", L"WS01$", L"ws01.corp.example.com", true, true},
      {2, L"ws01", L"WS01", L"ws01.corp.example.com.CORP", false, true},
      {1, L"ws01", L"WS01", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    machine->computerFact.joinStatus = c.status;
    std::wstring account, netbios, fqdn, sid;
    ASSERT_TRUE(g_getDNSHostName(account, true));
    EXPECT_EQ(c.account, account);
    ASSERT_TRUE(g_getNetBiosCompAccountName(netbios));
    EXPECT_EQ(c.netbios, netbios);
    EXPECT_EQ(c.fqdn != nullptr, g_getCompFQDNWithWorkgroup(fqdn));
    if (c.fqdn != nullptr) {
      EXPECT_EQ(c.fqdn, fqdn);
    }
    bool joined = !c.joined;
    EXPECT_EQ(c.joinKnown, isDomainJoined(joined));
    if (c.joinKnown) {
      EXPECT_EQ(c.joined, joined);
    }
    // The first attempt, by the DNS account name, finds the machine's SID.
    ASSERT_TRUE(g_getCompSID(sid));
    EXPECT_EQ(hvda::platform::machineSid(), sid);
    EXPECT_NE(std::string::npos,
              logText().find("SID found using DNS Host name: " + hvda::platform::toUtf8(account) + ", SID: "));
  }
  EXPECT_NE(std::string::npos, logText().find("Failed to get join status"));
}

TEST(AgentHelpers, ErrorMessages) {
  CSerializedMessage message;
  g_getErrorMessage(ERROR_ACCESS_DENIED, message);
  ASSERT_NE(nullptr, message.getString());
  EXPECT_STREQ("Access is denied.", message.getString());
  CSerializedMessage untouched("kept");
  g_getErrorMessage(987654, untouched);
  EXPECT_STREQ("kept", untouched.getString());
  wchar_t* text = getSystemMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(std::wstring(L"The system cannot find the file specified.\r\n"), text);
  LocalFree(text);
  EXPECT_EQ(nullptr, getSystemMessage(987654));
}

TEST(AgentHelpers, Base64OfActionsAndTheCharacterFilter) {
  EXPECT_EQ("PGFjdGlvbi8+", g_encodeBase64("<action/>"));
  EXPECT_EQ("<action/>", g_decodeBase64("PGFjdGlvbi8+"));
  EXPECT_EQ("", g_encodeBase64(""));
  EXPECT_EQ(L"Ab9 !_\"'=()*+,-./\\:;`<>{}[]^z", filterSafeCharacters(L"Ab9 !_\"'=()*+,-./\\:;`<>{}[]^z#$%&?@|~\t\u00e9"));
}

TEST(AgentHelpers, RemoveFolder) {
  std::string dir = hvda::test::makeTempDir("remove");
  std::filesystem::create_directories(dir + "/tree/a/b");
  hvda::test::writeFile(dir + "/tree/a/b/file", "x");
  hvda::test::writeFile(dir + "/tree/top", "y");
  EXPECT_EQ(S_OK, removeFolder(hvda::platform::fromUtf8(dir + "/tree").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir + "/tree"));
  // A name beginning with "." is skipped, so its folder stays.
  std::filesystem::create_directories(dir + "/dotted");
  hvda::test::writeFile(dir + "/dotted/.hidden", "z");
  EXPECT_EQ(E_FAIL, removeFolder(hvda::platform::fromUtf8(dir + "/dotted").c_str()));
  EXPECT_TRUE(std::filesystem::exists(dir + "/dotted/.hidden"));
  // A link to a folder outside is removed as a link, never followed.
  std::filesystem::create_directories(dir + "/outside");
  hvda::test::writeFile(dir + "/outside/keep", "k");
  std::filesystem::create_directories(dir + "/linked");
  std::filesystem::create_directory_symlink(dir + "/outside", dir + "/linked/link");
  EXPECT_EQ(S_OK, removeFolder(hvda::platform::fromUtf8(dir + "/linked").c_str()));
  EXPECT_TRUE(std::filesystem::exists(dir + "/outside/keep"));
}

TEST(AgentHelpers, RandomRangesAndStrings) {
  EXPECT_EQ(0u, getRandomBelow(0));
  EXPECT_EQ(0u, getRandomBelow(1));
  std::set<unsigned> seen;
  for (int i = 0; i < 2000; ++i) {
    unsigned v = getRandomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(7u, seen.size());
  DWORD value = 0xFFFFFFFFu;
  getRandom32(value);
  EXPECT_NE(0xFFFFFFFFu, value);
  struct Case {
    bool letters, digits, symbols;
    const char* allowed;
  } cases[] = {{true, false, false, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
               {false, true, false, "0123456789"},
               {false, false, true, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"}};
  for (const auto& c : cases) {
    std::wstring text;
    generateRandomString(64, c.letters, c.digits, c.symbols, text);
    ASSERT_EQ(64u, text.size());
    std::wstring allowed = hvda::platform::fromUtf8(c.allowed);
    for (wchar_t ch : text) EXPECT_NE(std::wstring::npos, allowed.find(ch)) << static_cast<int>(ch);
  }
  std::wstring none = L"stale";
  generateRandomString(10, false, false, false, none);
  EXPECT_TRUE(none.empty());
}

TEST(AgentHelpers, TimerAndTemporaryFile) {
  EXPECT_FALSE(setTimerSeconds(nullptr, 1, 1));
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, timer);
  EXPECT_TRUE(setTimerSeconds(timer, 0, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 2000));
  // The longest period whose milliseconds fit is armed as it is: no second
  // signal soon. One more second would wrap the milliseconds; 115964117 s
  // would wrap to 8 ms and fire again at once.
  EXPECT_TRUE(setTimerSeconds(timer, 0, 2147483));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 2000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 100));
  for (DWORD period : {2147484u, 115964117u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(CancelWaitableTimer(timer));
    EXPECT_FALSE(setTimerSeconds(timer, 0, period)) << period;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 100)) << period;
  }
  CloseHandle(timer);
  std::string path;
  ASSERT_TRUE(getTempFileName(path));
  EXPECT_NE(std::string::npos, path.find("ep_"));
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}
