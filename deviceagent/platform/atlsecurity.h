// ATL's CSid: a SID with its account, over the layer's SIDs and accounts.
// Where ATL throws for an invalid SID or an unknown account, this one leaves the
// object invalid (IsValid() false) and the last error set: no caller here relies
// on the exception, and no exception crosses the layer.
#pragma once

#include <string>
#include <vector>

#include "platform/security.h"

class CSid {
 public:
  CSid() = default;
  explicit CSid(const SID& sid, LPCWSTR system = nullptr) { assign(&sid, system); }
  explicit CSid(const SID* sid, LPCWSTR system = nullptr) { assign(sid, system); }
  explicit CSid(LPCWSTR account, LPCWSTR system = nullptr) { LoadAccount(account, system); }

  CSid& operator=(const SID& sid) {
    assign(&sid, nullptr);
    return *this;
  }

  // The SID of an account name; false (and the object emptied) when it is unknown.
  bool LoadAccount(LPCWSTR account, LPCWSTR system = nullptr) {
    clear();
    if (account == nullptr) return false;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    WCHAR domain[256];
    DWORD domainLength = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountNameW(system, account, sid, &sidSize, domain, &domainLength, &use)) return false;
    bytes_.assign(sid, sid + sidSize);
    system_ = system != nullptr ? system : L"";
    use_ = use;
    domain_ = domain;
    // The account's own spelling, as the lookup of the SID gives it.
    lookedUp_ = false;
    lookUp();
    return true;
  }
  bool LoadAccount(const SID* sid, LPCWSTR system = nullptr) {
    assign(sid, system);
    if (!IsValid()) return false;
    lookUp();
    return !account_.empty();
  }

  // The account and domain names, looked up from the SID when first asked; empty for an unmapped SID.
  LPCWSTR AccountName() const {
    lookUp();
    return account_.c_str();
  }
  LPCWSTR Domain() const {
    lookUp();
    return domain_.c_str();
  }
  SID_NAME_USE SidNameUse() const {
    lookUp();
    return use_;
  }
  // The SID's text ("S-1-5-18"); empty when invalid.
  LPCWSTR Sid() const {
    text_ = IsValid() ? hvda::platform::sidText(const_cast<BYTE*>(bytes_.data())) : std::wstring();
    return text_.c_str();
  }
  const SID* GetPSID() const { return IsValid() ? reinterpret_cast<const SID*>(bytes_.data()) : nullptr; }
  operator const SID*() const { return GetPSID(); }
  bool IsValid() const { return !bytes_.empty(); }
  UINT GetLength() const { return static_cast<UINT>(bytes_.size()); }
  UCHAR GetSubAuthorityCount() const { return IsValid() ? bytes_[1] : 0; }
  DWORD GetSubAuthority(DWORD index) const {
    if (!IsValid() || index >= bytes_[1]) return 0;
    DWORD v;
    __builtin_memcpy(&v, bytes_.data() + 8 + 4 * index, 4);
    return v;
  }
  const SID_IDENTIFIER_AUTHORITY* GetPSID_IDENTIFIER_AUTHORITY() const {
    return IsValid() ? reinterpret_cast<const SID_IDENTIFIER_AUTHORITY*>(bytes_.data() + 2) : nullptr;
  }
  bool EqualPrefix(const CSid& other) const {
    return IsValid() && other.IsValid() &&
           EqualPrefixSid(const_cast<BYTE*>(bytes_.data()), const_cast<BYTE*>(other.bytes_.data()));
  }

  bool operator==(const CSid& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const CSid& other) const { return !(*this == other); }
  bool operator<(const CSid& other) const { return bytes_ < other.bytes_; }

 private:
  void clear() {
    bytes_.clear();
    account_.clear();
    domain_.clear();
    system_.clear();
    use_ = SidTypeInvalid;
    lookedUp_ = false;
  }
  void assign(const SID* sid, LPCWSTR system) {
    clear();
    PSID p = const_cast<SID*>(sid);
    if (sid == nullptr || !IsValidSid(p)) {
      SetLastError(ERROR_INVALID_SID);
      return;
    }
    const BYTE* b = reinterpret_cast<const BYTE*>(sid);
    bytes_.assign(b, b + GetLengthSid(p));
    system_ = system != nullptr ? system : L"";
    use_ = SidTypeUnknown;
  }
  void lookUp() const {
    if (lookedUp_ || !IsValid()) return;
    lookedUp_ = true;
    WCHAR name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (LookupAccountSidW(system_.empty() ? nullptr : system_.c_str(), const_cast<BYTE*>(bytes_.data()), name,
                          &nameLength, domain, &domainLength, &use)) {
      account_ = name;
      domain_ = domain;
      use_ = use;
    }
  }

  std::vector<BYTE> bytes_;
  std::wstring system_;
  mutable std::wstring account_;
  mutable std::wstring domain_;
  mutable std::wstring text_;
  mutable SID_NAME_USE use_ = SidTypeInvalid;
  mutable bool lookedUp_ = false;
};
