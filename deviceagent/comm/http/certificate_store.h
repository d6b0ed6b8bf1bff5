// Per thread, the subject DN that the server certificate of the thread's
// current HTTPS transfer must carry; the texts of the last fetched server
// certificate; and the rotation of the agent's CA-certificate files.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "common/readers_writer_lock.h"
#include "platform/win32.h"

class CCertificateData {
 public:
  CCertificateData(std::string text, X509_NAME* name) : m_text(std::move(text)), m_name(name) {}
  virtual ~CCertificateData();
  CCertificateData(const CCertificateData&) = delete;
  CCertificateData& operator=(const CCertificateData&) = delete;

  const std::string& text() const { return m_text; }
  const X509_NAME* name() const { return m_name; }

 private:
  std::string m_text;
  X509_NAME* m_name;
};

class CCertificateStore {
 public:
  static CCertificateStore& getInstance();

  // Replaces the calling thread's entry; false when the text is no DN.
  bool setDn(const std::string& dn);
  // The calling thread's DN text; without an entry, the DN of the last fetched
  // certificate (which outlives the fetching try, for the caller to read).
  std::string getDn();
  // Whether the calling thread has an entry that `subject` matches.
  bool compareDn(const X509_NAME* subject);
  void reset();
  void clear();

  void setPem(const std::string& pem) { m_pem = pem; }
  std::string getPem() const { return m_pem; }
  void setFingerprint(const std::string& fingerprint) { m_fingerprint = fingerprint; }
  std::string getFingerprint() const { return m_fingerprint; }
  void setFetchedDn(const std::string& dn) { m_fetchedDn = dn; }

  // Rotates "newCaCert.txt" into "caCert.txt" when no thread holds an entry.
  bool lockAndChangeDefaultCaCert();

  // One relative distinguished name from `text` at `pos` (advanced past it):
  // its (type, value) pairs. False on a syntax error.
  static bool splitRdn(const std::string& text, size_t& pos, std::vector<std::pair<std::string, std::string>>& pairs);
  // The text as an OpenSSL name, or null.
  static X509_NAME* parseDn(const std::string& text);
  static bool nameMatches(const X509_NAME* expected, const X509_NAME* subject);
  // The rotation itself, in `folder`.
  static bool renameCaCertFiles(const std::string& folder);

  virtual ~CCertificateStore();
  CCertificateStore(const CCertificateStore&) = delete;
  CCertificateStore& operator=(const CCertificateStore&) = delete;

 private:
  CCertificateStore();
  void resetLocked(DWORD tid);

  std::vector<DWORD> m_threads;
  std::vector<CCertificateData*> m_data;
  CReadersWriterLock m_lock;  // the writer waits until no reader is inside
  std::string m_pem;
  std::string m_fingerprint;
  std::string m_fetchedDn;
};
