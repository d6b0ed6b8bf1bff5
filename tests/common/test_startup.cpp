#include "common/startup.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fakes/fake_comm.h"

namespace {

TEST(StartupLocks, FivePushOperationLocksAndTheDownloadLockAreDistinctAndStable) {
  std::set<CRITICAL_SECTION*> seen;
  for (int n = 1; n <= 5; ++n) {
    CRITICAL_SECTION* lock = &startup::pushOperationLock(n);
    EXPECT_EQ(lock, &startup::pushOperationLock(n));
    seen.insert(lock);
  }
  seen.insert(&startup::downloadManagerLock());
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(&startup::downloadManagerLock(), &startup::downloadManagerLock());
  for (int bad : {0, 6, -1}) EXPECT_THROW(startup::pushOperationLock(bad), std::out_of_range) << bad;
}

TEST(StartupLocks, FirstUseFromManyThreadsMakesOneLock) {
  std::vector<CRITICAL_SECTION*> got(16, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = &startup::pushOperationLock(5); });
  for (auto& t : threads) t.join();
  for (CRITICAL_SECTION* lock : got) EXPECT_EQ(lock, got[0]);
}

TEST(StartupLocks, ALockExcludesAnotherThreadAndIsReentrant) {
  CRITICAL_SECTION& lock = startup::pushOperationLock(1);
  startup::ScopedLock outer(lock);
  {
    startup::ScopedLock inner(lock);  // the agent core takes it again inside push operations
  }
  bool entered = true;
  std::thread other([&] { entered = TryEnterCriticalSection(&lock) != FALSE; if (entered) LeaveCriticalSection(&lock); });
  other.join();
  EXPECT_FALSE(entered);
}

TEST(StartupResolvers, TwoResolversBuiltOnceEachFromTheAgentKey) {
  ProxyResolver& main = startup::mainProxyResolver();
  ProxyResolver& newCa = startup::newCaCertProxyResolver();
  EXPECT_NE(&main, &newCa);
  EXPECT_EQ(&main, &startup::mainProxyResolver());
  EXPECT_EQ(&newCa, &startup::newCaCertProxyResolver());
  auto calls = hvda::fakes::constructedResolvers();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.keyPath, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent");
    EXPECT_EQ(call.valueName, L"ProxiesResolveLevel");
  }
}

TEST(StartupInstaller, OneInstallerInItsInitialState) {
  CMSIInstaller& installer = startup::msiInstaller();
  EXPECT_EQ(&installer, &startup::msiInstaller());
  EXPECT_EQ(installer.getState(), 0u);
  EXPECT_FALSE(installer.isInstallationRunning());
  EXPECT_FALSE(installer.isStarted());
}

}  // namespace
