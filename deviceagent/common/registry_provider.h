// A small replaceable interface over the registry for the newer units, so tests
// can put another implementation in its place.
#pragma once

#include <optional>
#include <string>

#include "platform/win32.h"

namespace CoreCommon::RegistryProvider {

// Root keys as small numbers; any other number means HKEY_LOCAL_MACHINE.
enum RootKey : int {
  ClassesRoot = 0,
  CurrentUser = 1,
  LocalMachine = 2,
  Users = 3,
  PerformanceData = 4,
  PerformanceText = 5,
  PerformanceNlsText = 6,
  CurrentConfig = 7,
  DynData = 8,
  CurrentUserLocalSettings = 9,
};

// Views: 0 the process's own, 1 the 64-bit view, 2 the 32-bit view.
enum View : int { DefaultView = 0, View64 = 1, View32 = 2 };

class IRegistryProvider {
 public:
  virtual ~IRegistryProvider() = default;
  virtual bool valueExists(int root, const std::wstring& key, const std::wstring& value) = 0;
  virtual std::optional<std::wstring> readString(int root, const std::wstring& key, const std::wstring& value) = 0;
  virtual std::optional<DWORD> readDword(int root, const std::wstring& key, const std::wstring& value) = 0;
  virtual bool writeDword(int root, const std::wstring& key, const std::wstring& value, DWORD number) = 0;
  virtual bool writeString(int root, const std::wstring& key, const std::wstring& value,
                           const std::wstring& text) = 0;
  virtual bool deleteKey(int root, const std::wstring& key) = 0;
  virtual bool disablePredefinedCache() = 0;
  virtual void setView(int view) = 0;
};

class CRegistryProvider : public IRegistryProvider {
 public:
  CRegistryProvider() = default;
  CRegistryProvider(const CRegistryProvider&) = default;
  CRegistryProvider& operator=(const CRegistryProvider&) = default;

  bool valueExists(int root, const std::wstring& key, const std::wstring& value) override;
  std::optional<std::wstring> readString(int root, const std::wstring& key, const std::wstring& value) override;
  std::optional<DWORD> readDword(int root, const std::wstring& key, const std::wstring& value) override;
  bool writeDword(int root, const std::wstring& key, const std::wstring& value, DWORD number) override;
  bool writeString(int root, const std::wstring& key, const std::wstring& value, const std::wstring& text) override;
  bool deleteKey(int root, const std::wstring& key) override;
  bool disablePredefinedCache() override;
  void setView(int view) override;

  int getView() const { return m_view; }

 private:
  REGSAM viewFlag() const;
  bool deleteTree(HKEY root, const std::wstring& key);

  int m_view = DefaultView;
};

}  // namespace CoreCommon::RegistryProvider
