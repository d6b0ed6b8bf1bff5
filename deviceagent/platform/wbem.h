// A small WBEM (WMI) client side of our own: the locator class (CLSID_WbemLocator,
// built into the COM layer), the services of ROOT\CIMV2 and their enumerators,
// answering the one query form the agent sends, "SELECT * FROM <class>", for:
//   Win32_SystemEnclosure  one object; "ChassisTypes" (VT_ARRAY|VT_I4) from
//                          /sys/class/dmi/id/chassis_type
//   Win32_ComputerSystem   one object; "PCSystemType" (VT_I4): the firmware's
//                          preferred power-management profile, which is what
//                          Windows reports there (/sys/firmware/acpi/pm_profile;
//                          0 unspecified when there is none)
//   Win32_Battery          one object per system battery of the power facts
//                          ("DeviceID", "Name", "EstimatedChargeRemaining")
//   Win32_PortableBattery  one object per SMBIOS portable-battery record (type 22,
//                          /sys/firmware/dmi/entries/22-*)
// Other queries fail with WBEM_E_INVALID_QUERY, other classes WBEM_E_INVALID_CLASS,
// other namespaces WBEM_E_INVALID_NAMESPACE; what the agent does not call answers
// WBEM_E_NOT_SUPPORTED. The objects are gathered when the query runs; Next hands
// them out one at a time.
//
// facts.json key "hardware": object replacing the host's:
//   {"chassisTypes": [3], "pcSystemType": 1, "portableBatteries": 0}
#pragma once

#include <memory>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"

// Holds one of the values below, with CIM_FLAG_ARRAY added when the property is an array.
typedef LONG CIMTYPE;
enum {
  CIM_SINT32 = 3,
  CIM_STRING = 8,
  CIM_UINT16 = 18,
  // Combined with the element type by OR: an array of CIM_UINT16 (18, or 0x12) is 0x2012.
  CIM_FLAG_ARRAY = 0x2000,
};

#define WBEM_S_NO_ERROR 0
// A success code, so SUCCEEDED is true for it. A loop over Next must compare the code or look at
// the returned count to notice the end.
#define WBEM_S_FALSE 1
// Also a success code. The enumerator behind this header does not return it, because its rows are
// complete before the first Next.
#define WBEM_S_TIMEDOUT 0x40004
#define WBEM_NO_WAIT 0
// Passed to the LONG timeout of Next it becomes -1. This enumerator ignores the timeout, so this
// value and WBEM_NO_WAIT act alike.
#define WBEM_INFINITE 0xFFFFFFFF
// ExecQuery takes this flag and the next without looking at them: the rows are gathered before it
// returns, and Reset still works on an enumerator asked for as forward-only.
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
// Codes with the top bit set are failures, so FAILED catches them all.
#define WBEM_E_FAILED HR(0x80041001)
// What Get returns for a property name the row does not have.
#define WBEM_E_NOT_FOUND HR(0x80041002)
#define WBEM_E_INVALID_PARAMETER HR(0x80041008)
#define WBEM_E_INVALID_NAMESPACE HR(0x8004100E)
#define WBEM_E_INVALID_CLASS HR(0x80041010)
#define WBEM_E_NOT_SUPPORTED HR(0x8004100C)
#define WBEM_E_INVALID_QUERY HR(0x80041017)
// Returned when the language is not "WQL", in whatever case; a WQL text of the wrong form gives
// WBEM_E_INVALID_QUERY instead.
#define WBEM_E_INVALID_QUERY_TYPE HR(0x80041018)

// Security blankets of proxies.
#define RPC_C_AUTHN_NONE 0
// These constants let callers spell out the usual blanket arguments; CoSetProxyBlanket reads none
// of them, so their choice has no effect here.
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFL
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0
typedef void* RPC_AUTH_IDENTITY_HANDLE;

// In-process objects need no proxy: the blanket of a WBEM services object is
// accepted as given; null is E_INVALIDARG, any other object E_NOINTERFACE.
extern "C" HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincName,
                                     DWORD authnLevel, DWORD impLevel, RPC_AUTH_IDENTITY_HANDLE authInfo,
                                     DWORD capabilities);

// Declared ahead because the interfaces below refer to one another by pointer. The context, call
// result, sink and qualifier set get no definition in this header, so code can pass such pointers
// on but not call through them.
struct IWbemContext;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IWbemQualifierSet;
struct IWbemClassObject;

// One result row. In this and the interfaces below the order of the methods fixes the vtable
// layout, so methods must not be moved, inserted or removed, even those that are not supported. Of
// the methods declared here, the row object implements Get alone.
struct IWbemClassObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** set) = 0;
  // Fills an empty VARIANT that the caller later clears with VariantClear. The name is matched
  // without regard to ASCII case; the flags are ignored; value, type and flavor may each be null.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR qualifierName, LONG flags, VARIANT* qualifierValue,
                                             SAFEARRAY** names) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Next(LONG flags, BSTR* name, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR property, IWbemQualifierSet** set) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG flags, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG flags, IWbemClassObject** newClass) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG flags, IWbemClassObject** newInstance) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareTo(LONG flags, IWbemClassObject* other) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR name, BSTR* className) = 0;
  virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR ancestor) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in,
                                              IWbemClassObject** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR name, LONG flags, IWbemClassObject* in,
                                              IWbemClassObject* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextMethod(LONG flags, BSTR* name, IWbemClassObject** in,
                                               IWbemClassObject** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR method, IWbemQualifierSet** set) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR method, BSTR* className) = 0;

 protected:
  // Protected, so code holding an interface pointer cannot delete the object and has to call
  // Release. The other interfaces do the same.
  ~IWbemClassObject() = default;
};
// This id is what __uuidof gives for the interface, and the IID constant declared below is set
// from it, so the text is kept in one place.
HVDA_DEFINE_IID(IWbemClassObject, "{DC12A681-737F-11CF-884D-00AA004B2E24}");

// Steps through the rows of one query. Calls from several threads are serialised, but they share
// one position; a thread that wants to see every row needs its own Clone.
struct IEnumWbemClassObject : IUnknown {
  // Goes back to the first of the rows already gathered; it does not run the query again, so fresh
  // values need a new ExecQuery.
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // WBEM_S_NO_ERROR when `count` objects came, WBEM_S_FALSE when fewer (the end),
  // WBEM_S_TIMEDOUT when the time-out passed first.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                                         ULONG* returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG count, IWbemObjectSink* sink) = 0;
  // The copy begins at the current position, not at the first row, and must be released
  // separately.
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** copy) = 0;
  // Stops at the end when count is larger than what is left, and then returns WBEM_S_FALSE.
  virtual HRESULT STDMETHODCALLTYPE Skip(LONG timeout, ULONG count) = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};
HVDA_DEFINE_IID(IEnumWbemClassObject, "{027947E1-D731-11CE-A357-000000000001}");

// The connection to one namespace. Only ExecQuery does any work in the implementation here; the
// rest keep their places in the vtable.
struct IWbemServices : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OpenNamespace(BSTR ns, LONG flags, IWbemContext* ctx,
                                                  IWbemServices** out, IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG flags, IWbemObjectSink** sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObject(BSTR path, LONG flags, IWbemContext* ctx, IWbemClassObject** object,
                                              IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(BSTR path, LONG flags, IWbemContext* ctx,
                                                   IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* object, LONG flags, IWbemContext* ctx,
                                             IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* object, LONG flags, IWbemContext* ctx,
                                                  IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClass(BSTR cls, LONG flags, IWbemContext* ctx,
                                                IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(BSTR cls, LONG flags, IWbemContext* ctx,
                                                     IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(BSTR superclass, LONG flags, IWbemContext* ctx,
                                                    IEnumWbemClassObject** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(BSTR superclass, LONG flags, IWbemContext* ctx,
                                                         IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* ctx,
                                                IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags, IWbemContext* ctx,
                                                     IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstance(BSTR path, LONG flags, IWbemContext* ctx,
                                                   IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(BSTR path, LONG flags, IWbemContext* ctx,
                                                        IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(BSTR cls, LONG flags, IWbemContext* ctx,
                                                       IEnumWbemClassObject** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(BSTR cls, LONG flags, IWbemContext* ctx,
                                                            IWbemObjectSink* sink) = 0;
  // The language must be "WQL". On success the enumerator belongs to the caller, even when it
  // holds no rows, so an empty result shows up at the first Next and not here. The context may be
  // null, as it is not used.
  virtual HRESULT STDMETHODCALLTYPE ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* ctx,
                                              IEnumWbemClassObject** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(BSTR language, BSTR query, LONG flags, IWbemContext* ctx,
                                                   IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(BSTR language, BSTR query, LONG flags, IWbemContext* ctx,
                                                          IEnumWbemClassObject** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(BSTR language, BSTR query, LONG flags,
                                                               IWbemContext* ctx, IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethod(BSTR path, BSTR method, LONG flags, IWbemContext* ctx,
                                               IWbemClassObject* in, IWbemClassObject** out,
                                               IWbemCallResult** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(BSTR path, BSTR method, LONG flags, IWbemContext* ctx,
                                                    IWbemClassObject* in, IWbemObjectSink* sink) = 0;

 protected:
  ~IWbemServices() = default;
};
HVDA_DEFINE_IID(IWbemServices, "{9556DC99-828C-11CF-A37E-00AA003240C7}");

// The entry point: created through COM by CLSID_WbemLocator, it turns a namespace path into a
// services object.
struct IWbemLocator : IUnknown {
  // Takes "root\cimv2" in any case, with either kind of slash and optionally led by "\\.\". The
  // services object is the caller's to release and does not need the locator to stay alive.
  virtual HRESULT STDMETHODCALLTYPE ConnectServer(BSTR networkResource, BSTR user, BSTR password, BSTR locale,
                                                  LONG securityFlags, BSTR authority, IWbemContext* ctx,
                                                  IWbemServices** services) = 0;

 protected:
  ~IWbemLocator() = default;
};
HVDA_DEFINE_IID(IWbemLocator, "{DC12A687-737F-11CF-884D-00AA004B2E24}");

// Constants with C linkage, defined once in wbem.cpp, for callers that pass ids by name instead of
// using __uuidof.
extern "C" const CLSID CLSID_WbemLocator;
extern "C" const IID IID_IWbemLocator;
extern "C" const IID IID_IWbemServices;
extern "C" const IID IID_IEnumWbemClassObject;
extern "C" const IID IID_IWbemClassObject;

namespace hvda::platform {

// A snapshot returned by value, so it stays as it is when the provider changes. A value of 0 or an
// empty list also stands for facts that could not be read.
struct HardwareFact {
  std::vector<int> chassisTypes;  // SMBIOS chassis types of the enclosure
  int pcSystemType = 0;           // the preferred power-management profile (0 unspecified)
  int portableBatteries = 0;      // SMBIOS portable-battery records
};

// The source of hardware facts, which can be replaced as a whole. Queries reach it through
// hardwareFacts, so an installed provider answers them in the same way as the built-in one.
class IHardwareFacts {
 public:
  virtual ~IHardwareFacts() = default;
  // Called afresh for each query of a class that needs it, so an implementation should expect
  // repeated calls and hold no result it wants to keep current.
  virtual HardwareFact hardware() = 0;
};

// The machine's own values, without regard to any override or installed provider.
std::shared_ptr<IHardwareFacts> hostHardwareFacts();
// The provider that queries use. The shared pointer keeps it alive for the caller even if another
// is installed meanwhile.
std::shared_ptr<IHardwareFacts> hardwareFacts();
// Affects queries run afterwards; enumerators and rows already handed out keep the values they
// were built with.
void setHardwareFacts(std::shared_ptr<IHardwareFacts> facts);

}  // namespace hvda::platform
