// The COM base: IUnknown, interface identifiers of interfaces, and (below) the
// apartment bookkeeping and in-process server activation.
//
// Interface identifiers. An interface declared by us or by a module gets its IID
// with HVDA_DEFINE_IID at global scope, right after its declaration:
//     struct IDSM2 : IUnknown { ... };
//     HVDA_DEFINE_IID(IDSM2, "{C67BCA18-BDA1-4BB8-9604-7BFDFC6ED6F1}");
// after which __uuidof(IDSM2) is that IID (a constant; the text is checked at
// compile time) and IID_PPV_ARGS(&p) expands to __uuidof(*p), (void**)&p as on
// Windows. __uuidof takes a type name only (not an expression).
#pragma once

#include <type_traits>

#include "platform/base.h"
#include "platform/oleauto.h"

namespace hvda::platform {

constexpr int hexDigitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : throw "not a hexadecimal digit in a GUID text";
}

constexpr uint64_t hexField(const char* text, int from, int digits) {
  uint64_t value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + static_cast<uint64_t>(hexDigitValue(text[from + i]));
  return value;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" at compile time.
constexpr GUID guidFromText(const char (&text)[39]) {
  if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' || text[37] != '}')
    throw "GUID text is not in the braced form";
  GUID g{};
  g.Data1 = static_cast<uint32_t>(hexField(text, 1, 8));
  g.Data2 = static_cast<uint16_t>(hexField(text, 10, 4));
  g.Data3 = static_cast<uint16_t>(hexField(text, 15, 4));
  g.Data4[0] = static_cast<uint8_t>(hexField(text, 20, 2));
  g.Data4[1] = static_cast<uint8_t>(hexField(text, 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(hexField(text, 25 + 2 * i, 2));
  return g;
}

}  // namespace hvda::platform

// Specialised by HVDA_DEFINE_IID; an interface without one fails to compile.
template <class Interface>
struct HvdaInterfaceId;

#define HVDA_DEFINE_IID(Interface, text)                                           \
  template <>                                                                      \
  struct HvdaInterfaceId<Interface> {                                              \
    static constexpr GUID value = ::hvda::platform::guidFromText(text);            \
  }

#define __uuidof(Interface) (HvdaInterfaceId<std::remove_cv_t<Interface>>::value)
#define IID_PPV_ARGS(pp) \
  HvdaInterfaceId<std::remove_cv_t<std::remove_reference_t<decltype(**(pp))>>>::value, reinterpret_cast<void**>(pp)

// ---- IUnknown ------------------------------------------------------------------------
// No virtual destructor: the slot order is the one modules are built against
// (QueryInterface, AddRef, Release, then the interface's own operations).
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
HVDA_DEFINE_IID(IUnknown, "{00000000-0000-0000-C000-000000000046}");
extern "C" const IID IID_IUnknown;

// ---- IDispatch ---------------------------------------------------------------------------
// Declared for VT_DISPATCH values; the agent calls no automation interface by name.
struct ITypeInfo;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;
typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                                  DISPID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};
HVDA_DEFINE_IID(IDispatch, "{00020400-0000-0000-C000-000000000046}");
extern "C" const IID IID_IDispatch;

// ---- IClassFactory -------------------------------------------------------------------------
struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
HVDA_DEFINE_IID(IClassFactory, "{00000001-0000-0000-C000-000000000046}");
extern "C" const IID IID_IClassFactory;

// ---- apartments ------------------------------------------------------------------------------
// Kept per thread: the first CoInitializeEx of a thread gives S_OK, later ones of
// the same model S_FALSE (each needs its CoUninitialize), another model
// RPC_E_CHANGED_MODE (not counted). Activation needs an initialised thread.
typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

extern "C" HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
extern "C" HRESULT CoInitialize(LPVOID reserved);
extern "C" void CoUninitialize();

// ---- activation of in-process servers ----------------------------------------------------------
typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
  CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
  CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
} CLSCTX;

typedef struct _COSERVERINFO COSERVERINFO;

// The server of a class is the file named by the default value of HKCR
// "CLSID\{...}\InProcServer32" (only in-process servers exist here). The file is
// opened once, checked (a regular file, owned by root or by this process's user,
// writable by nobody else; when the maker's validity check accepted the path, the
// very file it accepted; then every check added with addInProcServerCheck, on
// every activation) and loaded from that same open file, so what was checked is
// what runs. Each server
// stays loaded until CoFreeUnusedLibraries finds its DllCanUnloadNow returning
// S_OK. Results: REGDB_E_CLASSNOTREG (no registration), HRESULT_FROM_WIN32(
// ERROR_MOD_NOT_FOUND) (no such file), E_ACCESSDENIED (a check refused the file),
// CO_E_ERRORINDLL (not a loadable library, or no DllGetClassObject), else the
// server's own result.
extern "C" HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* serverInfo, REFIID iid,
                                    LPVOID* object);
extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);
extern "C" void CoFreeUnusedLibraries();
extern "C" void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD reserved);

// The text form of a GUID in a block of CoTaskMemAlloc (freed with CoTaskMemFree).
extern "C" HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
extern "C" HRESULT StringFromIID(REFIID iid, LPOLESTR* text);

// What an in-process server exports.
typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)();
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object);
STDAPI DllCanUnloadNow();

#include <functional>
#include <string>

namespace hvda::platform {

// A further check of an in-process server before it is loaded: given the open
// file (read it with pread, do not move or close it) and the registered path, S_OK
// lets it load; any failure result refuses the creation with that result.
using InProcServerCheck = std::function<HRESULT(int fd, const std::wstring& path)>;
// Returns an id for removeInProcServerCheck.
int addInProcServerCheck(InProcServerCheck check);
void removeInProcServerCheck(int id);

// A class built into the layer itself (the platform's own servers, such as the
// WBEM locator): CoGetClassObject asks its function before looking in HKCR. The
// area that implements the class registers it from a static object.
void registerBuiltInClass(REFCLSID clsid, LPFNGETCLASSOBJECT getClassObject);

// Whether the server file at a path is loaded right now (for tests of unloading).
bool isInProcServerLoaded(const std::wstring& path);

}  // namespace hvda::platform
