#include "support/test_kdc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/test_env.h"

namespace hvda::test {
namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void mustRun(const std::string& command) {
  std::string out;
  if (runCommand(command + " 2>&1", &out) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
}

}  // namespace

TestKdc::TestKdc(const std::string& realm) : m_realm(realm) {
  m_dir = makeTempDir("kdc");
  chmod(m_dir.c_str(), 0755);
  m_port = freeLoopbackPort();
  const std::string port = std::to_string(m_port);
  writeFile(m_dir + "/krb5.conf",
            "[libdefaults]\n"
            "  default_realm = " + realm + "\n"
            "  dns_lookup_kdc = false\n"
            "  dns_lookup_realm = false\n"
            "  rdns = false\n"
            "  dns_canonicalize_hostname = false\n"
            "  udp_preference_limit = 1\n"
            "  default_ccache_name = FILE:" + m_dir + "/krb5cc_%{uid}\n"
            "  default_keytab_name = FILE:" + m_dir + "/host.keytab\n"
            "[realms]\n"
            "  " + realm + " = {\n    kdc = 127.0.0.1:" + port + "\n  }\n");
  chmod((m_dir + "/krb5.conf").c_str(), 0644);
  writeFile(m_dir + "/kdc.conf",
            "[kdcdefaults]\n"
            "  kdc_listen = 127.0.0.1:" + port + "\n"
            "  kdc_tcp_listen = 127.0.0.1:" + port + "\n"
            "[realms]\n"
            "  " + realm + " = {\n"
            "    database_name = " + m_dir + "/principal\n"
            "    key_stash_file = " + m_dir + "/stash\n"
            "    acl_file = " + m_dir + "/kadm5.acl\n"
            "    max_life = 1h\n"
            "  }\n"
            "[logging]\n"
            "  kdc = FILE:" + m_dir + "/kdc.log\n");
  chmod((m_dir + "/kdc.conf").c_str(), 0600);
  setenv("KRB5_CONFIG", (m_dir + "/krb5.conf").c_str(), 1);
  setenv("KRB5_KDC_PROFILE", (m_dir + "/kdc.conf").c_str(), 1);

  std::string master(24, 'x');
  for (char& c : master) c = "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned>(rand()) % 36];
  mustRun("kdb5_util -r " + quoted(realm) + " create -s -P " + quoted(master));
  m_process = PeerProcess({"/usr/sbin/krb5kdc", "-n", "-r", realm}, m_dir + "/krb5kdc.out");
  if (!waitForPort("127.0.0.1", m_port, 10000)) {
    throw std::runtime_error("the KDC did not start:\n" + readFileIfAny(m_dir + "/kdc.log") +
                             readFileIfAny(m_dir + "/krb5kdc.out"));
  }
}

void TestKdc::kadmin(const std::string& commands) {
  const std::string script = m_dir + "/kadmin.in";
  writeFile(script, commands);
  mustRun("kadmin.local -r " + quoted(m_realm) + " < " + quoted(script));
}

void TestKdc::addPrincipals(const std::vector<std::string>& principals, const std::string& keytab) {
  std::string commands;
  for (const std::string& p : principals) commands += "addprinc -randkey " + p + "\n";
  if (!keytab.empty()) {
    for (const std::string& p : principals) commands += "ktadd -k " + keytab + " " + p + "\n";
  }
  kadmin(commands);
}

void TestKdc::kinit(const std::string& principal, const std::string& keytab, const std::string& cache, uid_t owner) {
  mustRun("kinit -k -t " + quoted(keytab) + " -c " + quoted("FILE:" + cache) + " " + quoted(principal));
  if (chown(cache.c_str(), owner, owner) != 0 || chmod(cache.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot hand " + cache + " to its user");
  }
}

}  // namespace hvda::test
