// Which connections each TLS mode accepts and refuses, against openssl s_server
// on loopback with a PKI made at set-up: a root, an intermediate, leaves under
// it (good, expired, wrong name, UTF8String and PrintableString subjects) and
// a leaf signed by a leaf.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/http/certificate_store.h"
#include "comm/http/transport_fixture.h"

namespace hvda::test {
namespace {

struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string certPath, keyPath;
};

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

void writePem(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
}

void appendPem(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "a");
  PEM_write_X509(f, cert);
  fclose(f);
}

// A certificate for `cn` (type: V_ASN1_UTF8STRING or V_ASN1_PRINTABLESTRING),
// issued by `issuer` (itself when null), valid from `fromDays` to `toDays`.
Issued issue(const std::string& dir, const std::string& name, const std::string& cn, const Issued* issuer, bool ca,
             const std::string& san, long fromDays = -1, long toDays = 2, int type = V_ASN1_UTF8STRING) {
  static long serial = 1;
  Issued out;
  out.key = newKey();
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), toDays * 86400);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "O", type, reinterpret_cast<const unsigned char*>("Test Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", type, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(out.cert, subject);
  X509_set_issuer_name(out.cert, issuer != nullptr ? X509_get_subject_name(issuer->cert) : subject);
  X509_NAME_free(subject);
  X509_set_pubkey(out.cert, out.key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer != nullptr ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    X509_add_ext(out.cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) add(NID_subject_alt_name, san);
  X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256());
  out.certPath = dir + "/" + name + ".pem";
  out.keyPath = dir + "/" + name + ".key";
  writePem(out.certPath, out.cert);
  FILE* f = fopen(out.keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, out.key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  return out;
}

class TlsModes : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    dir = makeTempDir("pki");
    root = issue(dir, "root", "Test Root", nullptr, true, "");
    intermediate = issue(dir, "intermediate", "Test Intermediate", &root, true, "");
    const std::string san = "DNS:server.test,IP:127.0.0.1";
    leaves["good"] = issue(dir, "good", "server.test", &intermediate, false, san);
    leaves["expired"] = issue(dir, "expired", "server.test", &intermediate, false, san, -10, -5);
    leaves["wrongname"] = issue(dir, "wrongname", "other.test", &intermediate, false, "DNS:other.test");
    leaves["printable"] =
        issue(dir, "printable", "server.test", &intermediate, false, san, -1, 2, V_ASN1_PRINTABLESTRING);
    leaves["byleaf"] = issue(dir, "byleaf", "server.test", &leaves["good"], false, san);
    // Each server presents its leaf and the chain up to (not including) the root.
    for (auto& [name, leaf] : leaves) {
      const std::string chain = dir + "/" + name + ".chain.pem";
      writePem(chain, intermediate.cert);
      if (name == "byleaf") appendPem(chain, leaves["good"].cert);
      chains[name] = chain;
    }
    // The machine's trusted roots, as OpenSSL's default locations read them.
    setenv("SSL_CERT_FILE", root.certPath.c_str(), 1);
  }

  void TearDown() override {
    servers.clear();
    for (Issued* issued : {&root, &intermediate}) release(*issued);
    for (auto& entry : leaves) release(entry.second);
  }
  static void release(Issued& issued) {
    X509_free(issued.cert);
    EVP_PKEY_free(issued.key);
    issued.cert = nullptr;
    issued.key = nullptr;
  }

  // openssl s_server answering GET with a page, on a free port.
  int startServer(const std::string& name) {
    int port = freeLoopbackPort();
    servers.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", leaves[name].certPath, "-key", leaves[name].keyPath, "-cert_chain",
                                 chains[name], "-www"},
        dir + "/" + name + ".log"));
    EXPECT_TRUE(waitForPort("127.0.0.1", port));
    return port;
  }

  int request(int port, const std::wstring& mode, const std::wstring& expected, bool getCertOnly = false) {
    HttpRequest r = plainRequest("127.0.0.1", port, L"/");
    r.https = true;
    r.verifCertPath = mode;
    r.expectedServerName = expected;
    r.getCertOnly = getCertOnly;
    r.transferTimeoutMs = 5000;
    return send(r);
  }

  std::string dir;
  Issued root, intermediate;
  std::map<std::string, Issued> leaves;
  std::map<std::string, std::string> chains;
  std::vector<std::unique_ptr<PeerProcess>> servers;
};

TEST_F(TlsModes, WhichConnectionsEachModeAccepts) {
  const std::wstring caFile = wide(root.certPath);
  const std::wstring dn = L"O=Test Org,CN=server.test";
  struct Case {
    const char* server;
    std::wstring mode;
    std::wstring expected;
    bool accepted;
  } cases[] = {
      // CA file with the DN check.
      {"good", caFile, dn, true},
      {"printable", caFile, dn, true},
      {"good", caFile, L"O=Test Org,CN=other.test", false},
      {"good", caFile, L"CN=server.test", false},  // one attribute short
      {"expired", caFile, dn, false},
      {"byleaf", caFile, dn, false},  // its issuer is no CA
      {"good", wide(leaves["wrongname"].certPath), dn, false},  // a file that vouches for no one here
      // The machine's trusted roots with the host name.
      {"good", L"wellKnownCertPath", L"server.test", true},
      {"good", L"wellKnownCertPath", L"SERVER.test", true},  // host names compare without case
      {"good", L"wellKnownCertPath", L"other.test", false},
      {"wrongname", L"wellKnownCertPath", L"server.test", false},
      {"expired", L"wellKnownCertPath", L"server.test", false},
      {"byleaf", L"wellKnownCertPath", L"server.test", false},
      // No verification at all.
      {"expired", L"dummyCertPath", L"", true},
      {"byleaf", L"dummyCertPath", L"", true},
  };
  std::map<std::string, int> ports;
  for (const Case& c : cases) {
    if (ports.count(c.server) == 0) ports[c.server] = startServer(c.server);
  }
  for (const Case& c : cases) {
    CCertificateStore::getInstance().reset();
    int result = request(ports[c.server], c.mode, c.expected);
    // A refusal is the certificate's, not a server that never answered.
    if (!c.accepted) {
      EXPECT_EQ(70019, result) << c.server;
    }
    EXPECT_EQ(c.accepted, result == 0) << c.server << " " << std::string(c.mode.begin(), c.mode.end()) << " "
                                       << std::string(c.expected.begin(), c.expected.end()) << " -> " << result;
  }
}

TEST_F(TlsModes, AFetchKeepsTheServersOwnCertificateAndItsDn) {
  const int port = startServer("good");
  ASSERT_EQ(0, request(port, L"", L"", true));
  CCertificateStore& store = CCertificateStore::getInstance();
  // After the try the thread has no entry, yet the fetched DN is still there.
  EXPECT_EQ("O=Test Org,CN=server.test", store.getDn());
  const std::string pem = store.getPem();
  EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(pem.size() - 25, pem.rfind("-----END CERTIFICATE-----"));
  // The kept certificate is the server's own, the one the fingerprint names.
  std::string out;
  writeFile(dir + "/fetched.pem", pem + "\n");
  ASSERT_EQ(0, runCommand("openssl x509 -in " + dir + "/fetched.pem -noout -fingerprint -sha1", &out));
  EXPECT_NE(std::string::npos, out.find(store.getFingerprint())) << out;
  ASSERT_EQ(0, runCommand("openssl x509 -in " + leaves["good"].certPath + " -noout -fingerprint -sha1", &out));
  EXPECT_NE(std::string::npos, out.find(store.getFingerprint())) << out;
}

// With the cloud switch "NoDn" = "1" the DN check is off, but the host name
// must still be the one the certificate names.
TEST_F(TlsModes, WithoutTheDnCheckTheHostNameIsStillChecked) {
  const int good = startServer("good");
  const int wrongName = startServer("wrongname");
  const std::wstring caFile = wide(root.certPath);
  hvda::fakes::setCloudValues({{L"NoDn", L"1"}});
  EXPECT_EQ(0, request(good, caFile, L"CN=anything else"));
  EXPECT_EQ(70019, request(wrongName, caFile, L"O=Test Org,CN=other.test"));
  hvda::fakes::setCloudValues({{L"NoDn", L"10"}});
  EXPECT_EQ(70019, request(good, caFile, L"CN=anything else"));
}

// nginx serving the leaf with its chain in one file.
TEST_F(TlsModes, NginxWithTheChainInOneFile) {
  TestPki pki;
  pki.serverCert = dir + "/nginx-chain.pem";
  pki.serverKey = leaves["good"].keyPath;
  writeFile(pki.serverCert, readFile(leaves["good"].certPath) + readFile(intermediate.certPath));
  Nginx nginx(makeTempDir("www"), "    location = / { return 200 \"ok\"; }\n", &pki);
  EXPECT_EQ(0, request(nginx.httpsPort(), wide(root.certPath), L"O=Test Org,CN=server.test"));
  EXPECT_EQ(0, request(nginx.httpsPort(), L"wellKnownCertPath", L"server.test"));
  EXPECT_EQ(70019, request(nginx.httpsPort(), wide(leaves["wrongname"].certPath), L"O=Test Org,CN=server.test"));
  EXPECT_EQ(70019, request(nginx.httpsPort(), L"wellKnownCertPath", L"other.test"));
}

}  // namespace
}  // namespace hvda::test
