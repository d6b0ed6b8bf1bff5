// The subset of the Windows class library the agent uses: smart interface
// pointers, BSTR and VARIANT owners, the registry key wrapper and the exception
// that carries a failed HRESULT.
#pragma once

#include <memory>
#include <utility>

#include "platform/base.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/registry.h"

// ---- CAtlException -----------------------------------------------------------------------
class CAtlException {
 public:
  CAtlException() noexcept : m_hr(E_FAIL) {}
  // Implicit both ways: an HRESULT can be thrown through it, and a handler can return the caught
  // exception as its HRESULT.
  CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
  operator HRESULT() const noexcept { return m_hr; }

  HRESULT m_hr;
};

[[noreturn]] void AtlThrow(HRESULT hr);
// The last error as an HRESULT (E_FAIL when it is 0).
[[noreturn]] void AtlThrowLastWin32();

// ---- CComPtr -----------------------------------------------------------------------------
template <class T>
class CComPtr {
 public:
  CComPtr() noexcept = default;
  CComPtr(T* p) noexcept : p(p) {
    // Shares ownership: the caller keeps its own reference. Use Attach for a pointer whose
    // reference is to be handed over.
    if (p != nullptr) p->AddRef();
  }
  CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
  // The reference moves with the pointer, so the count does not change.
  CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~CComPtr() { Release(); }

  CComPtr& operator=(T* other) noexcept {
    if (other != p) {
      // The new object is referenced before the old one is released, since the old one may hold
      // the last reference that keeps the new one alive.
      if (other != nullptr) other->AddRef();
      T* old = p;
      p = other;
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    // std::addressof is needed because this class's own & releases the pointer, so a plain &other
    // would empty the source before it is moved.
    if (this != std::addressof(other)) {
      Release();
      p = other.p;
      other.p = nullptr;
    }
    return *this;
  }

  operator T*() const noexcept { return p; }
  T* operator->() const noexcept { return p; }
  T& operator*() const noexcept { return *p; }
  // For out parameters: the pointer must be empty, or what it held would leak.
  T** operator&() noexcept {
    Release();
    return &p;
  }
  bool operator!() const noexcept { return p == nullptr; }

  void Release() noexcept {
    T* old = p;
    // Cleared before the call, so that code run by the object's destruction sees an empty pointer
    // here and can't release it twice.
    p = nullptr;
    if (old != nullptr) old->Release();
  }
  void Attach(T* other) noexcept {
    Release();
    // Takes over the caller's reference without AddRef. As the old one is released first,
    // attaching the pointer already held needs a second reference to hand over.
    p = other;
  }
  T* Detach() noexcept {
    // The caller now owns the reference and must release it.
    T* out = p;
    p = nullptr;
    return out;
  }
  HRESULT CopyTo(T** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = p;
    // The copy handed out has its own reference; an empty pointer gives null and S_OK.
    if (p != nullptr) p->AddRef();
    return S_OK;
  }
  // The interface asked for follows from the type of out, so the ID and the pointer type can't
  // disagree. On success the caller owns a new reference.
  template <class Q>
  HRESULT QueryInterface(Q** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (p == nullptr) return E_POINTER;
    return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
  }
  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) noexcept {
    // The object held before is dropped even if the creation then fails.
    Release();
    return ::CoCreateInstance(clsid, outer, context, __uuidof(T), reinterpret_cast<void**>(&p));
  }

  T* p = nullptr;
};

// ---- CComBSTR ----------------------------------------------------------------------------
// A BSTR owner. Allocation failures throw CAtlException(E_OUTOFMEMORY), as the
// class library does.
class CComBSTR {
 public:
  CComBSTR() noexcept = default;
  CComBSTR(LPCOLESTR text) : m_str(allocOrThrow(text)) {}
  // The length is explicit, so text may contain NULs and need not end in one. A null text gives a
  // buffer of that length with unset characters, for the caller to fill.
  CComBSTR(int length, LPCOLESTR text) : m_str(::SysAllocStringLen(text, static_cast<UINT>(length))) {
    if (m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {
    // A null copy of a null string is normal; only a null copy of a real one means memory ran out.
    if (other.m_str != nullptr && m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  CComBSTR(CComBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
  ~CComBSTR() { ::SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& other) {
    if (this != std::addressof(other)) {
      // Copied before the old string is freed, so the throw leaves this object unchanged.
      BSTR copy = other.Copy();
      if (other.m_str != nullptr && copy == nullptr) AtlThrow(E_OUTOFMEMORY);
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& other) noexcept {
    // std::addressof again, as & on this class yields the address of the inner BSTR.
    if (this != std::addressof(other)) {
      ::SysFreeString(m_str);
      m_str = other.m_str;
      other.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR text) {
    // Assigning the string to itself is skipped. Text further inside it works too, because the new
    // string is allocated before the old one is freed.
    if (text != m_str) {
      BSTR fresh = allocOrThrow(text);
      ::SysFreeString(m_str);
      m_str = fresh;
    }
    return *this;
  }

  operator BSTR() const noexcept { return m_str; }
  // Unlike CComPtr's, this frees nothing: call Empty first if the object may hold a string, or an
  // out parameter will overwrite and leak it.
  BSTR* operator&() noexcept { return &m_str; }
  bool operator!() const noexcept { return m_str == nullptr; }
  bool operator==(LPCOLESTR text) const noexcept;
  bool operator!=(LPCOLESTR text) const noexcept { return !(*this == text); }

  unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
  unsigned int ByteLength() const noexcept { return ::SysStringByteLen(m_str); }
  // A new BSTR with the same contents (null for an empty owner).
  BSTR Copy() const noexcept;
  HRESULT CopyTo(BSTR* out) const noexcept;
  // Takes ownership of text, which must be a real BSTR since it is later freed with SysFreeString.
  // Attaching the string already held does nothing.
  void Attach(BSTR text) noexcept {
    if (text != m_str) {
      ::SysFreeString(m_str);
      m_str = text;
    }
  }
  BSTR Detach() noexcept {
    // After this the caller must free the string.
    BSTR out = m_str;
    m_str = nullptr;
    return out;
  }
  void Empty() noexcept {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }
  HRESULT Append(LPCOLESTR text, int length) noexcept;
  HRESULT Append(LPCOLESTR text) noexcept;
  // Uses the stored length instead of searching for a NUL, so embedded NULs are appended too.
  HRESULT Append(const CComBSTR& other) noexcept { return Append(other.m_str, static_cast<int>(other.Length())); }
  CComBSTR& operator+=(LPCOLESTR text) {
    if (FAILED(Append(text))) AtlThrow(E_OUTOFMEMORY);
    return *this;
  }

  BSTR m_str = nullptr;

 private:
  static BSTR allocOrThrow(LPCOLESTR text) {
    // Null stays null and is not a failure.
    if (text == nullptr) return nullptr;
    BSTR b = ::SysAllocString(text);
    if (b == nullptr) AtlThrow(E_OUTOFMEMORY);
    return b;
  }
};

// ---- CComVariant ---------------------------------------------------------------------------
class CComVariant : public tagVARIANT {
 public:
  // Sets VT_EMPTY. The other constructors do this first as well, because VariantCopy and
  // VariantClear read the type of the variant they replace.
  CComVariant() noexcept { ::VariantInit(this); }
  CComVariant(const VARIANT& other) {
    ::VariantInit(this);
    copyOrThrow(&other);
  }
  // Spelled out because a memberwise copy would share the string or array, and both destructors
  // would free it.
  CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
  CComVariant(LPCOLESTR text);
  CComVariant(bool value) noexcept {
    ::VariantInit(this);
    vt = VT_BOOL;
    // VARIANT_TRUE is -1 with every bit set, so a bool can't simply be stored as 1.
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  // The type may be changed, for example to VT_ERROR for a status code, but it must be one whose
  // value fits the 32-bit lVal.
  CComVariant(LONG value, VARTYPE type = VT_I4) noexcept {
    ::VariantInit(this);
    vt = type;
    lVal = value;
  }
  CComVariant(ULONG value) noexcept {
    ::VariantInit(this);
    vt = VT_UI4;
    ulVal = value;
  }
  CComVariant(BYTE value) noexcept {
    ::VariantInit(this);
    vt = VT_UI1;
    bVal = value;
  }
  CComVariant(SHORT value) noexcept {
    ::VariantInit(this);
    vt = VT_I2;
    iVal = value;
  }
  CComVariant(LONGLONG value) noexcept {
    ::VariantInit(this);
    vt = VT_I8;
    llVal = value;
  }
  CComVariant(ULONGLONG value) noexcept {
    ::VariantInit(this);
    vt = VT_UI8;
    ullVal = value;
  }
  // A copy of the array (the caller keeps its own).
  CComVariant(const SAFEARRAY* array);
  // Frees whatever the type tag names, so vt and the stored value must match at all times.
  ~CComVariant() { ::VariantClear(this); }

  CComVariant& operator=(const CComVariant& other) {
    if (this != std::addressof(other)) copyOrThrow(&other);
    return *this;
  }
  CComVariant& operator=(const VARIANT& other) {
    if (this != std::addressof(other)) copyOrThrow(&other);
    return *this;
  }

  HRESULT Clear() noexcept { return ::VariantClear(this); }
  HRESULT Copy(const VARIANT* source) noexcept { return ::VariantCopy(this, source); }
  // Takes over the source's contents; the source is left VT_EMPTY.
  HRESULT Attach(VARIANT* source) noexcept;
  // Hands the contents over to dest (whose old contents are cleared).
  HRESULT Detach(VARIANT* dest) noexcept;

 private:
  void copyOrThrow(const VARIANT* source) {
    HRESULT hr = ::VariantCopy(this, source);
    // Turns the copy's HRESULT into an exception, as constructors and assignments can't return
    // one.
    if (FAILED(hr)) AtlThrow(hr);
  }
};

// ---- CRegKey -------------------------------------------------------------------------------
// Results are the registry's LSTATUS values. Wide-text sizes count characters.
class CRegKey {
 public:
  CRegKey() noexcept = default;
  // Takes ownership: the destructor closes this key.
  explicit CRegKey(HKEY key) noexcept : m_hKey(key) {}
  CRegKey(CRegKey&& other) noexcept : m_hKey(other.Detach()) {}
  CRegKey& operator=(CRegKey&& other) noexcept {
    // Detach empties the source before this object takes the key, so it is closed once.
    if (this != std::addressof(other)) Attach(other.Detach());
    return *this;
  }
  // Not copyable, since two owners would both close the same key.
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  ~CRegKey() { Close(); }

  // Lends the handle; this object still closes it.
  operator HKEY() const noexcept { return m_hKey; }

  // Asks for write access by default; pass KEY_READ where the caller may only read.
  LSTATUS Open(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) noexcept;
  LSTATUS Create(HKEY parent, LPCWSTR name, LPWSTR keyClass = nullptr, DWORD options = REG_OPTION_NON_VOLATILE,
                 REGSAM access = KEY_READ | KEY_WRITE, _SECURITY_ATTRIBUTES* security = nullptr,
                 LPDWORD disposition = nullptr) noexcept;
  LSTATUS Close() noexcept;
  void Attach(HKEY key) noexcept {
    // Closes the current key first, so key must not be the one already held.
    Close();
    m_hKey = key;
  }
  HKEY Detach() noexcept {
    // The caller becomes responsible for closing the key.
    HKEY key = m_hKey;
    m_hKey = nullptr;
    return key;
  }

  LSTATUS QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* bytes) noexcept;
  LSTATUS QueryDWORDValue(LPCWSTR name, DWORD& value) noexcept;
  LSTATUS QueryQWORDValue(LPCWSTR name, ULONGLONG& value) noexcept;
  LSTATUS QueryBinaryValue(LPCWSTR name, void* data, ULONG* bytes) noexcept;
  // chars: in, the buffer's size; out, the characters stored including the NUL
  // (or, with ERROR_MORE_DATA, the size needed).
  LSTATUS QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) noexcept;
  // Sizes work as for QueryStringValue. A null buffer asks for the size; otherwise the list must
  // end in two NULs, or be a lone NUL.
  LSTATUS QueryMultiStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) noexcept;

  LSTATUS SetValue(LPCWSTR name, DWORD type, const void* data, ULONG bytes) noexcept;
  LSTATUS SetDWORDValue(LPCWSTR name, DWORD value) noexcept;
  LSTATUS SetQWORDValue(LPCWSTR name, ULONGLONG value) noexcept;
  LSTATUS SetBinaryValue(LPCWSTR name, const void* data, ULONG bytes) noexcept;
  LSTATUS SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type = REG_SZ) noexcept;
  LSTATUS SetMultiStringValue(LPCWSTR name, LPCWSTR value) noexcept;
  // Creates or opens the subkey keyName under this key and stores a REG_SZ there, leaving this
  // object's own key unchanged.
  LSTATUS SetKeyValue(LPCWSTR keyName, LPCWSTR value, LPCWSTR valueName = nullptr) noexcept;

  LSTATUS DeleteValue(LPCWSTR name) noexcept;
  LSTATUS DeleteSubKey(LPCWSTR name) noexcept;
  LSTATUS RecurseDeleteKey(LPCWSTR name) noexcept;
  LSTATUS EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWrite = nullptr) noexcept;
  // By the Win32 contract, one call reports one change, so a watcher calls again after each
  // signal; with async TRUE the call returns at once and event is signalled.
  LSTATUS NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async = TRUE) noexcept;

  HKEY m_hKey = nullptr;
};
