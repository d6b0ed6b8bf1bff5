#include "platform/adsi.h"

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <new>

#include "platform/crt.h"
#include "platform/dns.h"
#include "platform/facts.h"
#include "platform/oleauto.h"
#include "platform/text.h"

extern "C" const IID IID_IADs = __uuidof(IADs);

namespace hvda::platform {
namespace {

class HostDirectoryFacts : public IDirectoryFacts {
 public:
  DirectoryFact directory() override { return {}; }
};

// facts.json "directory": {"reachable": ["corp.example.com", ...]}.
class ConfiguredDirectoryFacts : public IDirectoryFacts {
 public:
  DirectoryFact directory() override {
    auto tree = factsOverride("directory");
    if (!tree) return hostDirectoryFacts()->directory();
    DirectoryFact fact;
    if (auto list = tree->get_child_optional("reachable")) {
      for (const auto& [k, x] : *list) {
        (void)k;
        fact.reachable.push_back(x.get_value<std::string>());
      }
    }
    return fact;
  }
};

class DirectoryObject : public IADs {
 public:
  DirectoryObject(std::wstring path, std::wstring dn) : path_(std::move(path)), dn_(std::move(dn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IADs) {
      *object = static_cast<IADs*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override { return text(dn_.substr(0, dn_.find(L',')), value); }
  HRESULT STDMETHODCALLTYPE get_Class(BSTR* value) override { return text(L"domainDNS", value); }
  HRESULT STDMETHODCALLTYPE get_GUID(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* value) override { return text(path_, value); }
  HRESULT STDMETHODCALLTYPE get_Parent(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Schema(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInfo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetInfo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Get(BSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEx(BSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutEx(LONG, BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInfoEx(VARIANT, LONG) override { return E_NOTIMPL; }

 private:
  virtual ~DirectoryObject() = default;
  static HRESULT text(const std::wstring& s, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = SysAllocString(s.c_str());
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  std::wstring path_;
  std::wstring dn_;
  std::atomic<ULONG> references_{1};
};

}  // namespace

std::shared_ptr<IDirectoryFacts> hostDirectoryFacts() { return hostFacts<HostDirectoryFacts>(); }

std::shared_ptr<IDirectoryFacts> directoryFacts() { return FactsSlot<IDirectoryFacts, ConfiguredDirectoryFacts>::inForce(); }

void setDirectoryFacts(std::shared_ptr<IDirectoryFacts> facts) { FactsSlot<IDirectoryFacts, ConfiguredDirectoryFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" HRESULT ADsGetObject(LPCWSTR path, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (path == nullptr) return E_ADS_BAD_PATHNAME;
  const std::wstring text = path;
  const std::wstring scheme = L"LDAP://";
  if (text.size() <= scheme.size() || _wcsnicmp(text.c_str(), scheme.c_str(), scheme.size()) != 0) {
    return E_ADS_BAD_PATHNAME;
  }
  std::wstring rest = text.substr(scheme.size());
  std::wstring server, dn;
  size_t slash = rest.find(L'/');
  if (slash != std::wstring::npos) {
    server = rest.substr(0, slash);
    dn = rest.substr(slash + 1);
  } else if (rest.find(L'=') != std::wstring::npos) {
    dn = rest;  // serverless: the computer's own domain
  } else {
    server = rest;
  }
  if (server.empty()) server = fromUtf8(computerDomainName());
  if (server.empty()) return HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN);
  bool answers = false;
  for (const auto& name : directoryFacts()->directory().reachable) {
    answers = answers || _wcsicmp(fromUtf8(name).c_str(), server.c_str()) == 0;
  }
  if (!answers) return HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN);
  auto* found = new (std::nothrow) DirectoryObject(text, dn);
  if (found == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = found->QueryInterface(iid, object);
  found->Release();
  return hr;
}
