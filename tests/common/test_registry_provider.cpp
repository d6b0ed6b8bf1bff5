#include <gtest/gtest.h>

#include <cstring>

#include "common/registry_provider.h"

using CoreCommon::RegistryProvider::CRegistryProvider;

namespace {

const wchar_t kKey[] = L"SOFTWARE\\Halvorn\\ProviderTest";

void setRaw(const wchar_t* name, DWORD type, const void* data, DWORD size, REGSAM view = 0) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                                           &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(key);
}

FILETIME lastWrite() {
  HKEY key = nullptr;
  FILETIME ft{};
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key));
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   &ft);
  RegCloseKey(key);
  return ft;
}

}  // namespace

TEST(RegistryProvider, ReadStringTable) {
  // Wide data in memory is written in units of sizeof(WCHAR).
  const wchar_t withZero[] = L"abc";
  setRaw(L"withZero", REG_SZ, withZero, 4 * sizeof(WCHAR));
  setRaw(L"noZero", REG_SZ, withZero, 3 * sizeof(WCHAR));
  setRaw(L"oneZero", REG_SZ, L"", 1 * sizeof(WCHAR));
  setRaw(L"empty", REG_SZ, L"", 0);
  setRaw(L"binary", REG_BINARY, "\x41\x00\x42\x00", 4);
  CRegistryProvider provider;
  EXPECT_EQ(L"abc", provider.readString(2, kKey, L"withZero").value_or(L"?"));
  EXPECT_EQ(L"abc", provider.readString(2, kKey, L"noZero").value_or(L"?"));
  auto oneZero = provider.readString(2, kKey, L"oneZero");
  ASSERT_TRUE(oneZero.has_value());
  EXPECT_EQ(std::wstring(1, L'\0'), *oneZero);
  EXPECT_FALSE(provider.readString(2, kKey, L"empty").has_value());
  EXPECT_EQ(L"AB", provider.readString(2, kKey, L"binary").value_or(L"?"));
  EXPECT_FALSE(provider.readString(2, kKey, L"missing").has_value());
  EXPECT_FALSE(provider.readString(2, L"SOFTWARE\\Halvorn\\NoSuchKey", L"x").has_value());
}

TEST(RegistryProvider, ReadDwordTable) {
  DWORD seven = 7;
  setRaw(L"seven", REG_DWORD, &seven, 4);
  setRaw(L"two", REG_BINARY, "\x34\x12", 2);
  setRaw(L"eight", REG_QWORD, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  CRegistryProvider provider;
  EXPECT_EQ(7u, provider.readDword(2, kKey, L"seven").value_or(0));
  EXPECT_EQ(0x1234u, provider.readDword(2, kKey, L"two").value_or(0));
  EXPECT_FALSE(provider.readDword(2, kKey, L"eight").has_value());
  EXPECT_FALSE(provider.readDword(2, kKey, L"missing").has_value());
  // A root number outside the table addresses HKEY_LOCAL_MACHINE.
  EXPECT_EQ(7u, provider.readDword(42, kKey, L"seven").value_or(0));
  EXPECT_TRUE(provider.valueExists(42, kKey, L"seven"));
  EXPECT_FALSE(provider.valueExists(2, kKey, L"missing"));
}

TEST(RegistryProvider, WriteStringLeavesAnEqualValueUntouched) {
  CRegistryProvider provider;
  ASSERT_TRUE(provider.writeString(2, kKey, L"name", L"value"));
  EXPECT_EQ(L"value", provider.readString(2, kKey, L"name").value_or(L"?"));
  FILETIME before = lastWrite();
  usleep(20000);
  ASSERT_TRUE(provider.writeString(2, kKey, L"name", L"value"));
  FILETIME after = lastWrite();
  EXPECT_EQ(0, CompareFileTime(&before, &after));
  ASSERT_TRUE(provider.writeString(2, kKey, L"name", L"other"));
  EXPECT_EQ(L"other", provider.readString(2, kKey, L"name").value_or(L"?"));
  ASSERT_TRUE(provider.writeDword(2, kKey, L"n", 99));
  EXPECT_EQ(99u, provider.readDword(2, kKey, L"n").value_or(0));
}

TEST(RegistryProvider, DeleteKeyRemovesTheTree) {
  CRegistryProvider provider;
  EXPECT_TRUE(provider.deleteKey(2, L"SOFTWARE\\Halvorn\\DoesNotExist"));
  ASSERT_TRUE(provider.writeDword(2, L"SOFTWARE\\Halvorn\\Tree\\a\\b\\c", L"v", 1));
  ASSERT_TRUE(provider.writeDword(2, L"SOFTWARE\\Halvorn\\Tree\\a\\d", L"v", 1));
  ASSERT_TRUE(provider.writeDword(2, L"SOFTWARE\\Halvorn\\Tree\\e", L"v", 1));
  EXPECT_TRUE(provider.deleteKey(2, L"SOFTWARE\\Halvorn\\Tree"));
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Tree", 0, KEY_READ, &key));
}

TEST(RegistryProvider, ViewsAreKeptApart) {
  CRegistryProvider provider;
  provider.setView(1);
  ASSERT_TRUE(provider.writeDword(2, kKey, L"in64", 64));
  EXPECT_TRUE(provider.valueExists(2, kKey, L"in64"));
  CRegistryProvider copy(provider);
  EXPECT_EQ(1, copy.getView());
  provider.setView(0);
  EXPECT_FALSE(provider.valueExists(2, kKey, L"in64"));
  provider.setView(2);
  EXPECT_FALSE(provider.valueExists(2, kKey, L"in64"));
}
