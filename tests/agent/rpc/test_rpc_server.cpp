// The local RPC server on its real endpoint in the test's machine root: the
// runtime's refusals, the security callback against root and ordinary callers
// (signed and not), the methods before the agent object exists, and more
// concurrent calls than the server takes.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/rpc/rpc_client.h"
#include "agent/rpc/rpc_server.h"
#include "agent/service/da_service.h"
#include "support/test_env.h"
#include "support/test_signing.h"

extern char** environ;

namespace {

using hvda::test::rpcCall;

// A client program for the callers that must be processes of their own: one
// GetEPID call on the endpoint args[0]; 0 when admitted (the agent is not
// ready yet, so 1168), 5 when refused, 1 for anything else.
HVDA_TEST_CHILD(rpcclient) {
  if (args.empty()) return 2;
  const long status = rpcCall(args[0], DaRpc::kGetEPID).status;
  return status == ERROR_NOT_FOUND ? 0 : status == 5 ? 5 : 1;
}

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, RPCServerThreadProc(nullptr));
    path_ = DaRpc::endpointPath();
  }
  std::string path_;
};

TEST_F(RpcServerTest, TheEndpointIsReachableButItsFolderIsRootsOwn) {
  struct stat st {};
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  const std::string run = std::filesystem::path(path_).parent_path().string();
  ASSERT_EQ(0, stat(run.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0711u, st.st_mode & 07777);
}

TEST_F(RpcServerTest, BeforeTheAgentExistsRootIsAdmittedAndTheMethodsSayDaIsNotReady) {
  struct Case {
    int procedure;
    long status;
    const char* text;
  };
  const Case cases[] = {{DaRpc::kRequestStop, DaRpc::kCallFailed, "DA is not ready"},
                        {DaRpc::kGetEPID, ERROR_NOT_FOUND, ""},
                        {DaRpc::kGetGRDVersion, ERROR_NOT_FOUND, ""}};
  // Without any service, and with the agent's service made but not yet running.
  for (bool withService : {false, true}) {
    std::unique_ptr<CDAService> service(withService ? new CDAService() : nullptr);
    for (const Case& c : cases) {
      auto reply = rpcCall(path_, c.procedure);
      EXPECT_EQ(c.status, reply.status) << c.procedure << " service " << withService;
      EXPECT_EQ(c.text, reply.text) << c.procedure;
    }
  }


}

TEST_F(RpcServerTest, TheRuntimeRefusesOtherInterfacesVersionsProceduresAndNoise) {
  struct Case {
    const char* request;
    long status;
  };
  const Case cases[] = {
      {"2a3ac2b3-43df-471f-b621-f94769c30082 1.0 1\n", DaRpc::kUnknownInterface},
      {"2a3ac2b3-43df-471f-b621-f94769c30081 1.1 1\n", DaRpc::kUnknownInterface},
      {"2a3ac2b3-43df-471f-b621-f94769c30081 2.0 1\n", DaRpc::kUnknownInterface},
      {"2a3ac2b3-43df-471f-b621-f94769c30081 1.0 3\n", DaRpc::kProcedureOutOfRange},
      {"2a3ac2b3-43df-471f-b621-f94769c30081 1.0 -1\n", DaRpc::kProcedureOutOfRange},
      {"2a3ac2b3-43df-471f-b621-f94769c30081 1.0 1 extra\n", DaRpc::kProtocolError},
      {"hello\n", DaRpc::kProtocolError},
      {"\n", DaRpc::kProtocolError},
  };
  for (const Case& c : cases) {
    char reply[256];
    EXPECT_EQ(c.status, hvda::test::rpcRawCall(path_.c_str(), c.request, reply, sizeof(reply))) << c.request;
  }
  // A request line longer than any request is refused without an answer.
  char reply[256];
  const std::string flood(4096, 'x');
  EXPECT_EQ(-1, hvda::test::rpcRawCall(path_.c_str(), flood.c_str(), reply, sizeof(reply)));
  EXPECT_EQ(ERROR_NOT_FOUND, rpcCall(path_, DaRpc::kGetEPID).status);
}

TEST_F(RpcServerTest, AnOrdinaryUserIsRefusedUnlessItsExecutableIsSignedByTheMaker) {
  ASSERT_TRUE(hvda::test::canActAsUser());
  hvda::test::PassableMachineRoot passable;

  // A forked child of this (unsigned) test program.
  char request[128];
  std::snprintf(request, sizeof(request), "%s 1.0 %d\n", DaRpc::kInterfaceId, DaRpc::kGetEPID);
  const char* path = path_.c_str();
  EXPECT_EQ(5, hvda::test::asUser([&] {
              char reply[64];
              return static_cast<int>(hvda::test::rpcRawCall(path, request, reply, sizeof(reply)));
            }));

  // Copies of this program run as the user, signed in turn by nobody, another
  // organisation and the maker.
  const auto& signers = hvda::test::TestSigners::get();
  const std::string dir = hvda::test::makeUserDir("client");
  struct Case {
    const char* signer;
    int exit;
  };
  const Case cases[] = {{nullptr, 5}, {"other", 5}, {"maker", 0}};
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.emplace_back("HVDA_TEST_CHILD=rpcclient");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const Case& c : cases) {
    const std::string program = dir + "/client-" + (c.signer != nullptr ? c.signer : "unsigned");
    std::filesystem::copy_file("/proc/self/exe", program);
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    if (c.signer != nullptr) {
      ASSERT_TRUE(signers.sign(program, c.signer));
    }
    std::string arg0 = program;
    std::string arg1 = path_;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(c.exit, hvda::test::asUser([&] {
                execve(argv[0], argv, envp.data());
                return 3;
              }))
        << program;
  }
}

TEST_F(RpcServerTest, MoreConcurrentCallsThanItTakesAreAnsweredBusyAndTheServerGoesOn) {
  constexpr int kCalls = 1300;
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max < 3 * kCalls) GTEST_SKIP() << "the descriptor limit is below " << 3 * kCalls;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));

  // Every connection is held open without a request, so the calls run at once.
  std::vector<int> connections;
  for (int i = 0; i < kCalls; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << i;
    connections.push_back(fd);
  }
  // Those beyond the limit are answered at once.
  auto answered = [&] {
    int count = 0;
    for (int fd : connections) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) ++count;
    }
    return count;
  };
  EXPECT_TRUE(hvda::test::eventually([&] { return answered() >= kCalls - DaRpc::kMaxCalls; }));
  EXPECT_EQ(kCalls - DaRpc::kMaxCalls, answered());

  char request[128];
  std::snprintf(request, sizeof(request), "%s 1.0 %d\n", DaRpc::kInterfaceId, DaRpc::kGetEPID);
  int busy = 0;
  int done = 0;
  for (int fd : connections) {
    send(fd, request, std::strlen(request), MSG_NOSIGNAL);
  }
  for (int fd : connections) {
    char reply[64] = {0};
    ssize_t n = recv(fd, reply, sizeof(reply) - 1, 0);
    const long status = n > 0 ? std::strtol(reply, nullptr, 10) : -1;
    if (status == static_cast<long>(DaRpc::kServerTooBusy)) ++busy;
    if (status == static_cast<long>(ERROR_NOT_FOUND)) ++done;
    close(fd);
  }
  EXPECT_EQ(kCalls - DaRpc::kMaxCalls, busy);
  EXPECT_EQ(DaRpc::kMaxCalls, done);
  // The server still answers, and the calls' threads have ended.
  EXPECT_TRUE(hvda::test::eventually([&] { return rpcCall(path_, DaRpc::kGetEPID).status == ERROR_NOT_FOUND; }));
}

}  // namespace
