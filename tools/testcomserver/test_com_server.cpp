// The test in-process server: one class (CLSID_TestCalc) with a class factory,
// object and lock counts, and DllCanUnloadNow that answers from them.
#include <atomic>
#include <cstring>
#include <string>

#include "test_com_server.h"

namespace {

std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

class Calc final : public ITestCalc {
 public:
  Calc() { ++g_objects; }
  ~Calc() { --g_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(ITestCalc)) {
      *object = static_cast<ITestCalc*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
    if (sum == nullptr) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* answer) override {
    if (answer == nullptr) return E_POINTER;
    std::wstring out = L"echo: ";
    if (text != nullptr) out.append(text, SysStringLen(text));
    *answer = SysAllocStringLen(out.data(), static_cast<UINT>(out.size()));
    return *answer == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT STDMETHODCALLTYPE SumBytes(SAFEARRAY* bytes, ULONG* total) override {
    if (bytes == nullptr || total == nullptr) return E_POINTER;
    LONG lo = 0, hi = -1;
    if (FAILED(SafeArrayGetLBound(bytes, 1, &lo)) || FAILED(SafeArrayGetUBound(bytes, 1, &hi))) return E_INVALIDARG;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(bytes, &data);
    if (FAILED(hr)) return hr;
    ULONG sum = 0;
    for (LONG i = 0; i <= hi - lo; ++i) sum += static_cast<const BYTE*>(data)[i];
    SafeArrayUnaccessData(bytes);
    *total = sum;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Counts(LONG* objects, LONG* locks) override {
    if (objects == nullptr || locks == nullptr) return E_POINTER;
    *objects = g_objects;
    *locks = g_locks;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// The factory is static and does not count as an object, as is usual for servers.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Calc* calc = new Calc;
    HRESULT hr = calc->QueryInterface(iid, object);
    calc->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      ++g_locks;
    else
      --g_locks;
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_TestCalc) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
