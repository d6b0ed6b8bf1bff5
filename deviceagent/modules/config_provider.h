// Configuration entries of the feature library, as the agent's components read them.
#pragma once

#include <string>

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // Asks the host to prepare the entry; -1 when it cannot.
  virtual int query(const wchar_t* component, const wchar_t* key) = 0;
  // Non-zero when the entry or section exists.
  virtual int exists(const wchar_t* component, const wchar_t* key) = 0;
  // 0 with the value, -1 when it is missing.
  virtual int getString(const wchar_t* component, const wchar_t* section, const wchar_t* key,
                        std::wstring& value) = 0;
};
