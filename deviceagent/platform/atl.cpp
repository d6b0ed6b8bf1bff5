/*
 * Carries the longer bodies of the string, variant and registry wrappers, each of which owns one
 * raw resource and gives it up once. Strings and variants are built in full before the old
 * contents are freed or replaced, so a failed allocation leaves the owner as it was. The registry
 * reads check the stored type, and for numbers and text the size or ending too, before reporting
 * success. Opening and creating a key both end in Attach, which closes whatever key was held
 * before.
 */
#include "platform/atl.h"

#include <cstring>
#include <cwchar>
#include <vector>

// ---- CAtlException -------------------------------------------------------------------------
void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

void AtlThrowLastWin32() {
  // Read first, before another call can change it. A last error of 0 would map to S_OK and throw a
  // success code, hence E_FAIL; error 5 (access denied) becomes 0x80070005.
  const DWORD error = GetLastError();
  AtlThrow(error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error));
}

// ---- CComBSTR ------------------------------------------------------------------------------
bool CComBSTR::operator==(LPCOLESTR text) const noexcept {
  // Null equals only null: an owner with no string differs from L"", while an allocated empty BSTR
  // equals it.
  if (m_str == nullptr || text == nullptr) return m_str == nullptr && text == nullptr;
  const size_t length = std::wcslen(text);
  // Comparing lengths first means a BSTR with an embedded NUL never equals a plain text that
  // matches only up to that NUL.
  return length == Length() && std::wmemcmp(m_str, text, length) == 0;
}

BSTR CComBSTR::Copy() const noexcept {
  if (m_str == nullptr) return nullptr;
  // Keeps the byte length of strings made from raw bytes.
  if (ByteLength() % 2 != 0) return ::SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), ByteLength());
  // The length is passed along, so embedded NULs survive the copy.
  return ::SysAllocStringLen(m_str, Length());
}

HRESULT CComBSTR::CopyTo(BSTR* out) const noexcept {
  if (out == nullptr) return E_POINTER;
  *out = Copy();
  // A null result is an error only if there was something to copy; an empty owner gives a null
  // string and S_OK.
  return m_str != nullptr && *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CComBSTR::Append(LPCOLESTR text, int length) noexcept {
  if (length < 0 || (text == nullptr && length != 0)) return E_INVALIDARG;
  // With nothing to add, an existing string stays as it is. A null one goes on and becomes an
  // allocated string of length 0.
  if (length == 0 && m_str != nullptr) return S_OK;
  const UINT old = Length();
  // A null source asks for an unfilled buffer with room for the terminator; the two copies below
  // fill it. Appending "cd" to "ab" allocates 4 characters and writes the new text at index 2.
  BSTR joined = ::SysAllocStringLen(nullptr, old + static_cast<UINT>(length));
  if (joined == nullptr) return E_OUTOFMEMORY;
  if (old != 0) std::wmemcpy(joined, m_str, old);
  if (length != 0) std::wmemcpy(joined + old, text, static_cast<size_t>(length));
  ::SysFreeString(m_str);
  // The old string is freed only after both copies, so text may point into this very string.
  m_str = joined;
  return S_OK;
}

HRESULT CComBSTR::Append(LPCOLESTR text) noexcept {
  // Null text changes nothing here, so a null owner stays null, unlike in the overload that takes
  // a length.
  if (text == nullptr) return S_OK;
  return Append(text, static_cast<int>(std::wcslen(text)));
}

// ---- CComVariant ---------------------------------------------------------------------------
CComVariant::CComVariant(LPCOLESTR text) {
  ::VariantInit(this);
  vt = VT_BSTR;
  bstrVal = ::SysAllocString(text);
  if (text != nullptr && bstrVal == nullptr) {
    // A failed allocation must not leave a VT_BSTR variant behind; the error code is stored before
    // the throw. Null text is no failure and gives a VT_BSTR holding a null string.
    vt = VT_ERROR;
    scode = E_OUTOFMEMORY;
    AtlThrow(E_OUTOFMEMORY);
  }
}

CComVariant::CComVariant(const SAFEARRAY* array) {
  ::VariantInit(this);
  VARTYPE element = VT_EMPTY;
  SAFEARRAY* copy = nullptr;
  // The SAFEARRAY functions take non-const pointers; the array is just read here.
  auto* source = const_cast<SAFEARRAY*>(array);
  HRESULT hr = ::SafeArrayGetVartype(source, &element);
  if (SUCCEEDED(hr)) hr = ::SafeArrayCopy(source, &copy);
  if (FAILED(hr)) {
    vt = VT_ERROR;
    scode = hr;
    AtlThrow(hr);
  }
  // The element type goes into the low bits, so an array of bytes becomes VT_ARRAY | VT_UI1.
  // VariantClear relies on this tag to destroy the copy.
  vt = static_cast<VARTYPE>(VT_ARRAY | element);
  parray = copy;
}

HRESULT CComVariant::Attach(VARIANT* source) noexcept {
  if (source == nullptr) return E_INVALIDARG;
  if (source == this) return S_OK;
  // If the old contents can't be cleared, the source keeps its own and nothing moves.
  HRESULT hr = Clear();
  if (FAILED(hr)) return hr;
  // A bitwise move: no string is copied and no reference is added. Marking the source VT_EMPTY
  // afterwards keeps two variants from freeing the same contents.
  std::memcpy(static_cast<VARIANT*>(this), source, sizeof(VARIANT));
  source->vt = VT_EMPTY;
  return S_OK;
}

HRESULT CComVariant::Detach(VARIANT* dest) noexcept {
  if (dest == nullptr) return E_POINTER;
  if (dest == this) return S_OK;
  // dest must be an initialised VARIANT, because clearing it reads its type.
  HRESULT hr = ::VariantClear(dest);
  if (FAILED(hr)) return hr;
  std::memcpy(dest, static_cast<VARIANT*>(this), sizeof(VARIANT));
  vt = VT_EMPTY;
  return S_OK;
}

// ---- CRegKey -------------------------------------------------------------------------------
LSTATUS CRegKey::Open(HKEY parent, LPCWSTR name, REGSAM access) noexcept {
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(parent, name, 0, access, &key);
  // The new key is held in a local until the open succeeds, so a failure keeps the current key. It
  // also lets parent be the key this object holds, which is closed only now.
  if (rc == ERROR_SUCCESS) Attach(key);
  return rc;
}

LSTATUS CRegKey::Create(HKEY parent, LPCWSTR name, LPWSTR keyClass, DWORD options, REGSAM access,
                        _SECURITY_ATTRIBUTES* security, LPDWORD disposition) noexcept {
  HKEY key = nullptr;
  DWORD how = 0;
  LSTATUS rc = ::RegCreateKeyExW(parent, name, 0, keyClass, options, access, security, &key, &how);
  // Written on failure too, then with the 0 that how started from unless the call changed it.
  if (disposition != nullptr) *disposition = how;
  if (rc == ERROR_SUCCESS) Attach(key);
  return rc;
}

LSTATUS CRegKey::Close() noexcept {
  LSTATUS rc = ERROR_SUCCESS;
  if (m_hKey != nullptr) {
    rc = ::RegCloseKey(m_hKey);
    // Forgotten even if the close reports an error, so a second Close, or the destructor, does
    // nothing.
    m_hKey = nullptr;
  }
  return rc;
}

LSTATUS CRegKey::QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* bytes) noexcept {
  return ::RegQueryValueExW(m_hKey, name, nullptr, type, static_cast<LPBYTE>(data), reinterpret_cast<LPDWORD>(bytes));
}

LSTATUS CRegKey::QueryDWORDValue(LPCWSTR name, DWORD& value) noexcept {
  DWORD type = 0, bytes = sizeof(DWORD), got = 0;
  LSTATUS rc = ::RegQueryValueExW(m_hKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(&got), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  // A value of another type, or a REG_DWORD of fewer than 4 bytes, is refused. The caller's
  // variable is written only on success, so a default put there beforehand survives.
  if (type != REG_DWORD || bytes != sizeof(DWORD)) return ERROR_INVALID_DATA;
  value = got;
  return ERROR_SUCCESS;
}

LSTATUS CRegKey::QueryQWORDValue(LPCWSTR name, ULONGLONG& value) noexcept {
  DWORD type = 0, bytes = sizeof(ULONGLONG);
  ULONGLONG got = 0;
  LSTATUS rc = ::RegQueryValueExW(m_hKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(&got), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_QWORD || bytes != sizeof(ULONGLONG)) return ERROR_INVALID_DATA;
  value = got;
  return ERROR_SUCCESS;
}

LSTATUS CRegKey::QueryBinaryValue(LPCWSTR name, void* data, ULONG* bytes) noexcept {
  DWORD type = 0;
  LSTATUS rc =
      ::RegQueryValueExW(m_hKey, name, nullptr, &type, static_cast<LPBYTE>(data), reinterpret_cast<LPDWORD>(bytes));
  if (rc != ERROR_SUCCESS) return rc;
  // The type is checked after the read, so the buffer and size may already be changed when
  // ERROR_INVALID_DATA comes back.
  return type == REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

namespace {

// The string query of CRegKey: the type must be one of the allowed ones and the
// text must end in a NUL (a list in two) when a buffer was given.
LSTATUS queryText(HKEY key, LPCWSTR name, LPWSTR value, ULONG* chars, DWORD allowed1, DWORD allowed2) {
  if (chars == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD bytes = *chars * static_cast<DWORD>(sizeof(WCHAR));
  DWORD type = 0;
  *chars = 0;
  LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes);
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
  // Checked before the size is reported, so a value of the wrong type gives ERROR_INVALID_DATA
  // even if the buffer was too small.
  if (type != allowed1 && type != allowed2) return ERROR_INVALID_DATA;
  if (rc == ERROR_MORE_DATA) {
    *chars = bytes / static_cast<DWORD>(sizeof(WCHAR));
    return rc;
  }
  if (value != nullptr) {
    if (bytes == 0) {
      value[0] = L'\0';
    } else if (bytes % sizeof(WCHAR) != 0 || value[bytes / sizeof(WCHAR) - 1] != L'\0') {
      return ERROR_INVALID_DATA;
    } else if (allowed1 == REG_MULTI_SZ && bytes / sizeof(WCHAR) > 1 && value[bytes / sizeof(WCHAR) - 2] != L'\0') {
      // A list whose last string is not followed by the empty one would be walked past its end.
      return ERROR_INVALID_DATA;
    }
  }
  *chars = bytes / static_cast<DWORD>(sizeof(WCHAR));
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS CRegKey::QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) noexcept {
  return queryText(m_hKey, name, value, chars, REG_SZ, REG_EXPAND_SZ);
}

LSTATUS CRegKey::QueryMultiStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) noexcept {
  // Both allowed types are the same; REG_MULTI_SZ as the first is what turns on the check for two
  // final NULs.
  return queryText(m_hKey, name, value, chars, REG_MULTI_SZ, REG_MULTI_SZ);
}

LSTATUS CRegKey::SetValue(LPCWSTR name, DWORD type, const void* data, ULONG bytes) noexcept {
  return ::RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), bytes);
}

LSTATUS CRegKey::SetDWORDValue(LPCWSTR name, DWORD value) noexcept {
  return SetValue(name, REG_DWORD, &value, sizeof(value));
}

LSTATUS CRegKey::SetQWORDValue(LPCWSTR name, ULONGLONG value) noexcept {
  return SetValue(name, REG_QWORD, &value, sizeof(value));
}

LSTATUS CRegKey::SetBinaryValue(LPCWSTR name, const void* data, ULONG bytes) noexcept {
  return SetValue(name, REG_BINARY, data, bytes);
}

LSTATUS CRegKey::SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type) noexcept {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  // The terminator is stored as well, which QueryStringValue insists on: "abc" is written as 4
  // characters.
  const ULONG bytes = static_cast<ULONG>((std::wcslen(value) + 1) * sizeof(WCHAR));
  return SetValue(name, type, value, bytes);
}

LSTATUS CRegKey::SetMultiStringValue(LPCWSTR name, LPCWSTR value) noexcept {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  // The list ends at the first empty string; its size includes the final NUL.
  const wchar_t* end = value;
  while (*end != L'\0') end += std::wcslen(end) + 1;
  // For "a", "b" the walk steps from 0 to 2 to 4 and stops at the empty string, giving 5
  // characters. An empty list is a single NUL.
  const ULONG bytes = static_cast<ULONG>((end - value + 1) * sizeof(WCHAR));
  return SetValue(name, REG_MULTI_SZ, value, bytes);
}

LSTATUS CRegKey::SetKeyValue(LPCWSTR keyName, LPCWSTR value, LPCWSTR valueName) noexcept {
  CRegKey sub;
  LSTATUS rc = sub.Create(m_hKey, keyName);
  if (rc != ERROR_SUCCESS) return rc;
  // A null valueName addresses the key's default value. The subkey is closed when sub goes out of
  // scope, on either path.
  return sub.SetStringValue(valueName, value);
}

LSTATUS CRegKey::DeleteValue(LPCWSTR name) noexcept { return ::RegDeleteValueW(m_hKey, name); }

// Removes one key, which in the Win32 contract must have no subkeys; RecurseDeleteKey takes the
// whole tree.
LSTATUS CRegKey::DeleteSubKey(LPCWSTR name) noexcept { return ::RegDeleteKeyW(m_hKey, name); }

LSTATUS CRegKey::RecurseDeleteKey(LPCWSTR name) noexcept { return ::RegDeleteTreeW(m_hKey, name); }

LSTATUS CRegKey::EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWrite) noexcept {
  FILETIME written{};
  LSTATUS rc = ::RegEnumKeyExW(m_hKey, index, name, chars, nullptr, nullptr, nullptr, &written);
  // The caller's time is set only for a key that was found.
  if (rc == ERROR_SUCCESS && lastWrite != nullptr) *lastWrite = written;
  return rc;
}

LSTATUS CRegKey::NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async) noexcept {
  return ::RegNotifyChangeKeyValue(m_hKey, watchSubtree, filter, event, async);
}
