// Two network namespaces of a test's own, joined by a veth pair: "v0" in the
// first (where the test's child runs), "v1" in the second (its peer), both
// up, with loopback up; nothing of the host's own network is touched. The
// namespaces (and their /etc/netns files) go when the object goes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// In a child run inside the namespace (no test framework there): reports the
// first failed check by its line and ends the child with a code from it.
#define HVDA_CHILD_CHECK(condition)                                               \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
      return __LINE__ % 100 + 1;                                                  \
    }                                                                             \
  } while (0)

namespace hvda::test {

class TestNetns {
 public:
  // Null, with the reason in `whyNot`, when namespaces cannot be made here
  // (not root, no ip command, no rights to make namespaces).
  static std::unique_ptr<TestNetns> create(std::string& whyNot);
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& name() const { return name_; }
  const std::string& peerName() const { return peer_; }
  // A hosts file seen only inside the first namespace (ip netns exec binds it over /etc/hosts).
  void setHosts(const std::string& lines);
  // Runs a command inside the peer namespace; its exit code.
  int inPeer(const std::string& command);
  // Runs the named test child of this binary inside the first namespace; its
  // exit code (its output is the test's).
  int runChild(const std::string& child, const std::vector<std::string>& args = {});

 private:
  TestNetns() = default;
  std::string name_, peer_;
};

}  // namespace hvda::test
