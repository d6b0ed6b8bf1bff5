#include "deployment/msi_installer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MsiInstaller, DefaultConstructionGivesTheInitialRecord) {
  CMSIInstaller installer;
  EXPECT_EQ(installer.getState(), 0u);
  EXPECT_EQ(installer.getStateText(), L"State not set");
  EXPECT_EQ(installer.getLogMode(), 4096u);
  EXPECT_EQ(installer.getLogAttributes(), 1u);
  EXPECT_EQ(installer.getMessageFilter(), 1799u);
  EXPECT_EQ(installer.getResult(), 0xFFFFFFFFu);
  EXPECT_TRUE(installer.getFillErrorFromResult());
  EXPECT_FALSE(installer.isStarted());
  EXPECT_EQ(installer.m_isPatch, 0);
}

TEST(MsiInstaller, StateTestsAndTexts) {
  struct Case {
    uint32_t state;
    const wchar_t* text;
    bool running, finished, set;
  };
  const Case cases[] = {
      {0, L"State not set", false, false, false},
      {1, L"Installation requested", false, false, true},
      {2, L"Installation running", true, false, true},
      {3, L"Installation finished successfully", false, true, true},
      {4, L"Installation failed", false, true, true},
      {5, L"State installation failed, used request was asked", false, true, true},
      {6, L"State unknown", false, false, true},
  };
  CMSIInstaller installer;
  for (const Case& c : cases) {
    installer.setState(c.state);
    EXPECT_EQ(installer.getStateText(), c.text) << c.state;
    EXPECT_EQ(CMSIInstaller::getStateText(c.state), c.text) << c.state;
    EXPECT_EQ(installer.isInstallationRunning(), c.running) << c.state;
    EXPECT_EQ(installer.isInstallationFinished(), c.finished) << c.state;
    EXPECT_EQ(installer.isStateSet(), c.set) << c.state;
  }
}

struct Recorder : IMSIInstallerObserver {
  std::vector<uint32_t> seen;
  void update(CMSIInstaller* installer) override { seen.push_back(installer->getState()); }
};

TEST(MsiInstaller, ObserversHearOnlyChangesInAttachOrder) {
  CMSIInstaller installer;
  Recorder first, second;
  EXPECT_EQ(installer.attachObserver(&first), 0);
  EXPECT_EQ(installer.attachObserver(&second), 1);
  EXPECT_EQ(installer.attachObserver(&first), 0);  // already there
  installer.setState(1);
  installer.setState(1);
  installer.setState(2);
  installer.detachObserver(&first);
  installer.setState(3);
  EXPECT_EQ(first.seen, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(second.seen, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
