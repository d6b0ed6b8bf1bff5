// A MIT Kerberos KDC for tests: a private realm on a free loopback port, its
// database, principals and keytabs in a fresh folder, stopped when the object
// goes (also when the test fails; it also dies with the test process). The
// constructor points KRB5_CONFIG and KRB5_KDC_PROFILE of this process (and so
// of every peer it starts afterwards) at the folder's files; the host's own
// Kerberos configuration is never read or touched.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_peers.h"

namespace hvda::test {

class TestKdc {
 public:
  // The folder is readable by every user (the database and keys are not), so a
  // thread acting as a user reads the configuration as a user's program would.
  explicit TestKdc(const std::string& realm = "HVDA.TEST");
  ~TestKdc() = default;

  const std::string& realm() const { return m_realm; }
  const std::string& dir() const { return m_dir; }
  int port() const { return m_port; }
  // The configuration's default keytab (the host's keys) and the default
  // credential cache of a user ("FILE:<dir>/krb5cc_<uid>").
  std::string hostKeytab() const { return m_dir + "/host.keytab"; }
  std::string userCache(uid_t uid) const { return m_dir + "/krb5cc_" + std::to_string(uid); }

  // Adds principals ("name", or with "@REALM") with random keys and writes
  // their keys to `keytab` (none when empty).
  void addPrincipals(const std::vector<std::string>& principals, const std::string& keytab = "");
  // A credential cache file at `cache` with a ticket-granting ticket of
  // `principal`, got with its keys from `keytab`; owned by `owner` (mode 0600).
  void kinit(const std::string& principal, const std::string& keytab, const std::string& cache, uid_t owner);

 private:
  void kadmin(const std::string& commands);

  std::string m_realm;
  std::string m_dir;
  int m_port = -1;
  PeerProcess m_process;
};

}  // namespace hvda::test
