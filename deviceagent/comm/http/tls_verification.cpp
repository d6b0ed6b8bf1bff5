#include "comm/http/tls_verification.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <string>

#include "agent/feature/feature_api_wrapper.h"
#include "comm/http/certificate_store.h"
#include "comm/http/hostname_store.h"
#include "common/stelvane_log.h"
#include "platform/text.h"

namespace {

// Anonymous and export suites are out; the library's security level stays as it is.
const char kCipherList[] = "ALL:!aNULL:!eNULL:!ADH:!AECDH:!LOW:!EXP:!MD5:@STRENGTH";

std::atomic<int> g_fingerprintCalls{0};

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The certificate's DNS names (subject alternative names) hold the expected
// host name; host names compare without regard to case, wildcards are not
// expanded and the subject CN is not consulted.
bool hostnameMatches(X509* certificate, const std::string& expected) {
  if (certificate == nullptr || expected.empty()) return false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_STRING* text = name->d.dNSName;
    std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                    static_cast<size_t>(ASN1_STRING_length(text)));
    found = equalsNoCase(dns, expected);
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Well-known mode: the host name first, then OpenSSL's own chain verification
// against the trusted roots (intermediates must be CA certificates).
int certVerificationFunction(X509_STORE_CTX* context, void*) {
  const char* scope = "__certVerificationFunction";
  X509* certificate = X509_STORE_CTX_get0_cert(context);
  const std::string expected = hvda::platform::toUtf8(CHostnameStore::getInstance().getHostname());
  if (!hostnameMatches(certificate, expected)) {
    log(scope, LOG_ERROR, L"peer certificate hostname verification failed");
    X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  if (X509_verify_cert(context) == 1) {
    log(scope, LOG_INFO, L"peer certificate verification succeeded.");
    return 1;
  }
  log(scope, LOG_ERROR, L"peer certificate verification failed: %S",
      X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
  return 0;
}

int passVerifyCallback(int preverified, X509_STORE_CTX*) { return preverified; }

CURLcode setCertVerifyCallback(CURL*, void* sslContext, void*) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if (SSL_CTX_set_cipher_list(context, kCipherList) != 1) {
    log("the_set_cert_verify_callback", LOG_ERROR,
        L"error setting cipher list (exclusion list resulted in no valid ciphers)");
  }
  // The machine's trusted roots (OpenSSL's default locations).
  X509_STORE_set_default_paths(SSL_CTX_get_cert_store(context));
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, passVerifyCallback);
  SSL_CTX_set_verify_depth(context, 9);
  SSL_CTX_set_cert_verify_callback(context, certVerificationFunction, nullptr);
  return CURLE_OK;
}

// The DN check may be switched off for cloud servers; the host must then still
// be the one the certificate names.
bool dnCheckSwitchedOff() {
  try {
    Wendrake::FeatureApiWrapper wrapper;
    ConfigProvider& provider = wrapper.configProvider();
    provider.query(L"DA", L"CloudServer");
    if (provider.exists(L"DA", L"CloudServer") == 0) return false;
    std::wstring value;
    return provider.getString(L"DA", L"CloudServer", L"NoDn", value) == 0 && value == L"1";
  } catch (const std::exception& e) {
    log("the_verify_callback", LOG_ERROR, L"Failed to use wendrake.dll %S", e.what());
    return false;
  }
}

// CA-file mode: OpenSSL's verdict over the chain, and the server certificate's
// subject must be the expected DN.
int verifyCallback(int preverified, X509_STORE_CTX* context) {
  const char* scope = "the_verify_callback";
  log(scope, LOG_TRACE, L"the_verify_callback started");
  if (dnCheckSwitchedOff()) return preverified;
  X509* certificate = X509_STORE_CTX_get0_cert(context);
  if (certificate == nullptr) {
    log(scope, LOG_ERROR, L"Certificate store is not initialized or doesn't contain a valid certificate");
    return 0;
  }
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) {
    log(scope, LOG_ERROR, L"Certificate doesn't contain a valid subject name");
    return 0;
  }
  if (CCertificateStore::getInstance().compareDn(subject)) return preverified;
  char oneLine[1024] = {};
  X509_NAME_oneline(subject, oneLine, sizeof(oneLine) - 1);
  log(scope, LOG_ERROR, L"Subject DN in server certificate differs from expected, server DN: %S, expected: %S",
      oneLine, CCertificateStore::getInstance().getDn().c_str());
  X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode setVerifyCallback(CURL*, void* sslContext, void*) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_cipher_list(context, kCipherList);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
  return CURLE_OK;
}

std::string pemOf(const unsigned char* der, int length) {
  std::string base64(static_cast<size_t>(4 * ((length + 2) / 3)) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, length);
  base64.resize(static_cast<size_t>(n));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----";
}

// The form a user approves a certificate by: SHA-1 of the DER bytes, upper-case
// hex pairs joined by colons. Kept stable.
std::string fingerprintOf(const unsigned char* der, int length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha1(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

int getFingerprintCallback(int, X509_STORE_CTX* context) {
  const char* scope = "the_get_fingerprint_callback";
  ++g_fingerprintCalls;
  log(scope, LOG_TRACE, L"Enter the_get_fingerprint_callback");
  X509* certificate = context != nullptr ? X509_STORE_CTX_get_current_cert(context) : nullptr;
  if (certificate == nullptr) {
    log(scope, LOG_ERROR, L"Certificate store is not initialized or doesn't contain a valid certificate");
    if (context != nullptr) X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  if (length <= 0) {
    log(scope, LOG_ERROR, L"Could not get DER encoding of certificate");
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  CCertificateStore& store = CCertificateStore::getInstance();
  // The calls run from the deepest certificate up to the server's own; each
  // replaces the texts, so PEM, fingerprint and DN all end as the server's
  // own certificate, the one whose fingerprint the user is shown.
  store.setPem(pemOf(der, length));
  store.setFingerprint(fingerprintOf(der, length));
  OPENSSL_free(der);
  log(scope, LOG_TRACE, L"Fingerprint: %S", store.getFingerprint().c_str());
  char oneLine[1024] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), oneLine, sizeof(oneLine) - 1);
  std::string dn = oneLine;
  for (char& c : dn) {
    if (c == '/') c = ',';
  }
  if (!dn.empty() && dn[0] == ',') dn.erase(0, 1);
  if (!store.setDn(dn)) log(scope, LOG_ERROR, L"Could not set DN");
  // Kept beside the PEM text: the thread's entry ends with the try.
  store.setFetchedDn(dn);
  log(scope, LOG_TRACE, L"DN: %S", dn.c_str());
  return 1;
}

CURLcode setGetFingerprintCallback(CURL*, void* sslContext, void*) {
  g_fingerprintCalls = 0;
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(sslContext), SSL_VERIFY_NONE, getFingerprintCallback);
  return CURLE_OK;
}

}  // namespace

int setTlsOptions(CURL* curl, const HttpRequest& request) {
  const char* scope = "CHTTPCall_curl::sendReq_internal";
  if (request.verifCertPath == L"dummyCertPath") {
    log(scope, LOG_DEBUG, L"Request using HTTPS, with dummy cert path");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    return 0;
  }
  if (request.verifCertPath == L"wellKnownCertPath") {
    if (request.expectedServerName.empty()) {
      log(scope, LOG_ERROR,
          L"No expected server hostname available, it can NOT be verified that the server cert is for the server it "
          L"is known as");
      return 81022;
    }
    CHostnameStore::getInstance().setHostname(request.expectedServerName);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, setCertVerifyCallback);
    return 0;
  }
  if (request.getCertOnly) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, setGetFingerprintCallback);
    return 0;
  }
  if (request.verifCertPath.empty()) {
    log(scope, LOG_ERROR,
        L"The authenticity of the server certificate can not be validated, no verification cert file name given or "
        L"file name length is 0");
    return 81004;
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  log(scope, LOG_DEBUG, L"VerifCertPath: %s", request.verifCertPath.c_str());
  // libcurl opens the file itself, so it gets the host form of the agent's path.
  const std::string caFile = hvda::platform::nativePath(request.verifCertPath);
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  // Without the DN check (switched off for cloud servers) the host name is still checked.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verifyHost || dnCheckSwitchedOff() ? 2L : 0L);
  if (request.expectedServerName.empty()) {
    CCertificateStore::getInstance().reset();
    log(scope, LOG_ERROR,
        L"No expected server DN available, it can NOT be verified that the server cert is for the server it is known "
        L"as");
    return 81005;
  }
  if (!CCertificateStore::getInstance().setDn(hvda::platform::toAnsi(request.expectedServerName))) {
    log(scope, LOG_ERROR, L"Could not parse expected DN. Setting it as empty");
  }
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, setVerifyCallback);
  return 0;
}
