#include "comm/http/certificate_store.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstring>

#include "common/stelvane_log.h"
#include "platform/text.h"

CCertificateData::~CCertificateData() {
  if (m_name != nullptr) X509_NAME_free(m_name);
  m_text.clear();
}

CCertificateStore& CCertificateStore::getInstance() {
  // Never destroyed: transfer threads may still run at exit.
  static CCertificateStore* const store = new CCertificateStore();
  return *store;
}

CCertificateStore::CCertificateStore() = default;

CCertificateStore::~CCertificateStore() {
  m_lock.enterWriter();
  for (CCertificateData* data : m_data) delete data;
  m_data.clear();
  m_threads.clear();
  m_lock.leaveWriter();
}

bool CCertificateStore::splitRdn(const std::string& text, size_t& pos,
                                 std::vector<std::pair<std::string, std::string>>& pairs) {
  auto blank = [](char c) { return c == ' ' || c == '\n'; };
  pairs.clear();
  const size_t n = text.size();
  for (;;) {
    while (pos < n && blank(text[pos])) ++pos;
    std::string type;
    while (pos < n && text[pos] != '=' && !blank(text[pos])) type.push_back(text[pos++]);
    while (pos < n && blank(text[pos])) ++pos;
    if (pos >= n || text[pos] != '=' || type.empty()) return false;
    ++pos;
    while (pos < n && blank(text[pos])) ++pos;
    if (pos >= n) return false;
    std::string value;
    if (text[pos] == '"') {
      ++pos;
      while (pos < n && text[pos] != '"') {
        if (text[pos] == '\\' && pos + 1 < n) ++pos;
        value.push_back(text[pos++]);
      }
      if (pos >= n) return false;
      ++pos;
      while (pos < n && blank(text[pos])) ++pos;
    } else {
      size_t lastKept = 0;
      while (pos < n && text[pos] != ',' && text[pos] != '+' && text[pos] != ';') {
        if (text[pos] == '\\' && pos + 1 < n) {
          value.push_back(text[pos + 1]);
          pos += 2;
          lastKept = value.size();
          continue;
        }
        value.push_back(text[pos]);
        if (!blank(text[pos])) lastKept = value.size();
        ++pos;
      }
      value.resize(lastKept);
    }
    if (pairs.size() == 5) return false;
    pairs.emplace_back(type, value);
    if (pos >= n) return true;
    const char separator = text[pos++];
    if (separator == ',') return true;
    if (separator != '+' && separator != ';') return false;
  }
}

X509_NAME* CCertificateStore::parseDn(const std::string& text) {
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr) return nullptr;
  size_t pos = 0;
  int count = 0;
  while (pos < text.size()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!splitRdn(text, pos, pairs)) {
      X509_NAME_free(name);
      return nullptr;
    }
    // The pairs of one RDN share a set; the first opens a new one.
    int set = 0;
    for (const auto& [type, value] : pairs) {
      if (X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, set) != 1) {
        int logged = 0;
        for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
          if (logged++ < 10) log("CCertificateStore::PrintOpenSSlError", LOG_DEBUG, L"%S\n", ERR_error_string(e, nullptr));
        }
        X509_NAME_free(name);
        return nullptr;
      }
      set = -1;
      ++count;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  }
  if (count == 0) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

namespace {

bool isTextType(int type) {
  return type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_T61STRING;
}

std::string normalisedPrintable(const ASN1_STRING* s) {
  std::string out;
  const unsigned char* data = ASN1_STRING_get0_data(s);
  const int length = ASN1_STRING_length(s);
  bool pendingSpace = false;
  for (int i = 0; i < length; ++i) {
    unsigned char c = data[i];
    if (std::isspace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

bool valuesMatch(int nid, const ASN1_STRING* expected, const ASN1_STRING* actual) {
  const int a = ASN1_STRING_type(expected);
  const int b = ASN1_STRING_type(actual);
  const int la = ASN1_STRING_length(expected);
  const int lb = ASN1_STRING_length(actual);
  const unsigned char* da = ASN1_STRING_get0_data(expected);
  const unsigned char* db = ASN1_STRING_get0_data(actual);
  if (a != b) return isTextType(a) && isTextType(b) && la == lb && std::memcmp(da, db, static_cast<size_t>(la)) == 0;
  if (a == V_ASN1_PRINTABLESTRING) return normalisedPrintable(expected) == normalisedPrintable(actual);
  if (a == V_ASN1_IA5STRING && nid == NID_pkcs9_emailAddress) {
    if (la != lb) return false;
    for (int i = 0; i < la; ++i) {
      if (std::tolower(da[i]) != std::tolower(db[i])) return false;
    }
    return true;
  }
  return la == lb && std::memcmp(da, db, static_cast<size_t>(la)) == 0;
}

}  // namespace

bool CCertificateStore::nameMatches(const X509_NAME* expected, const X509_NAME* subject) {
  if (expected == nullptr || subject == nullptr) return false;
  const int count = X509_NAME_entry_count(expected);
  if (count != X509_NAME_entry_count(subject)) return false;
  for (int i = count - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* want = X509_NAME_get_entry(expected, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(want));
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(want);
    bool found = false;
    for (int j = 0; j < count && !found; ++j) {
      const X509_NAME_ENTRY* have = X509_NAME_get_entry(subject, j);
      if (OBJ_cmp(type, X509_NAME_ENTRY_get_object(have)) != 0) continue;
      found = valuesMatch(nid, X509_NAME_ENTRY_get_data(want), X509_NAME_ENTRY_get_data(have));
    }
    if (!found) return false;
  }
  return true;
}

void CCertificateStore::resetLocked(DWORD tid) {
  for (size_t i = 0; i < m_threads.size(); ++i) {
    if (m_threads[i] != tid) continue;
    delete m_data[i];
    m_threads.erase(m_threads.begin() + static_cast<std::ptrdiff_t>(i));
    m_data.erase(m_data.begin() + static_cast<std::ptrdiff_t>(i));
    log("CCertificateStore::reset", LOG_DEBUG, L"tid: %lu info, %s map", tid, L"was deleted from");
    return;
  }
}

bool CCertificateStore::setDn(const std::string& dn) {
  reset();
  X509_NAME* name = parseDn(dn);
  if (name == nullptr) {
    log("CCertificateStore::setDn", LOG_ERROR, L"Fail to set DN: %S", dn.c_str());
    return false;
  }
  auto* data = new CCertificateData(dn, name);
  m_lock.enterWriter();
  m_threads.push_back(GetCurrentThreadId());
  m_data.push_back(data);
  m_lock.leaveWriter();
  return true;
}

std::string CCertificateStore::getDn() {
  const DWORD tid = GetCurrentThreadId();
  std::string dn;
  bool found = false;
  m_lock.enterReader();
  for (size_t i = 0; i < m_threads.size(); ++i) {
    if (m_threads[i] == tid) {
      dn = m_data[i]->text();
      found = true;
      break;
    }
  }
  m_lock.leaveReader();
  return found ? dn : m_fetchedDn;
}

bool CCertificateStore::compareDn(const X509_NAME* subject) {
  const DWORD tid = GetCurrentThreadId();
  bool matches = false;
  m_lock.enterReader();
  for (size_t i = 0; i < m_threads.size(); ++i) {
    if (m_threads[i] == tid) {
      matches = nameMatches(m_data[i]->name(), subject);
      break;
    }
  }
  m_lock.leaveReader();
  return matches;
}

void CCertificateStore::reset() {
  m_lock.enterWriter();
  resetLocked(GetCurrentThreadId());
  m_lock.leaveWriter();
}

void CCertificateStore::clear() {
  m_lock.enterWriter();
  for (CCertificateData* data : m_data) delete data;
  m_data.clear();
  m_threads.clear();
  m_lock.leaveWriter();
}

bool CCertificateStore::lockAndChangeDefaultCaCert() {
  const char* scope = "CCertificateStore::lockAndChangeDefaultCaCert";
  m_lock.enterWriter();
  if (!m_threads.empty()) {
    log(scope, LOG_DEBUG, L"NewCaCert: Thread exists using caCert. CaCert can't be changed now");
    m_lock.leaveWriter();
    return false;
  }
  log(scope, LOG_DEBUG, L"NewCaCert: No other thread is using caCert. It is safe to change it now");
  std::wstring folder = getModuleFolder();
  bool result = false;
  if (folder.empty()) {
    log("CCertificateStore::renameCaCertFiles", LOG_ERROR, L"NewCaCert: Fail to get aplication path");
  } else {
    result = renameCaCertFiles(hvda::platform::toAnsi(folder));
  }
  m_lock.leaveWriter();
  return result;
}

// The rotation keeps a whole "caCert.txt" at every moment, so a process killed
// at any step leaves a usable CA file: the backup is a copy, and the new file
// takes the old one's place in one rename.
bool CCertificateStore::renameCaCertFiles(const std::string& folder) {
  const char* scope = "CCertificateStore::renameCaCertFiles";
  const std::wstring base = hvda::platform::fromAnsi(folder);
  const std::wstring caCert = base + L"\\caCert.txt";
  const std::wstring backup = base + L"\\bkpCacert.txt";
  const std::wstring newCaCert = base + L"\\newCaCert.txt";
  log(scope, LOG_DEBUG, L"NewCaCert: Renaming caCert to bkpCaCert");
  if (!CopyFileW(caCert.c_str(), backup.c_str(), FALSE)) {
    log(scope, LOG_ERROR, L"NewCaCert: caCert was not renamed to bkpCaCert: %lu", GetLastError());
    return false;
  }
  log(scope, LOG_DEBUG, L"NewCaCert: Renaming newCaCert to caCert");
  if (!MoveFileExW(newCaCert.c_str(), caCert.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    log(scope, LOG_ERROR, L"NewCaCert: newCaCert was not renamed to caCert: %lu", GetLastError());
    // caCert was never touched; only the copy goes.
    log(scope, LOG_DEBUG, L"NewCaCert: Renaming back bkpCaCert to caCert");
    DeleteFileW(backup.c_str());
    return false;
  }
  log(scope, LOG_DEBUG, L"NewCaCert: Removing bkpCaCert");
  if (!DeleteFileW(backup.c_str())) {
    log(scope, LOG_ERROR, L"NewCaCert: bkp file was not removed: %lu", GetLastError());
  }
  return true;
}
