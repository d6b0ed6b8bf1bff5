/*
 * Serves WMI-style queries in process from hardware and power facts. Control runs from the class
 * factory to a Locator, whose ConnectServer yields a Services object, whose ExecQuery parses the
 * text and gathers rows of Property values into an Enumerator, which wraps each row in a
 * ClassObject as the caller steps through. The rows are copies, so later changes of the facts do
 * not reach a query already answered. Hardware facts come from a replaceable provider that prefers
 * the configured override and falls back to the host's files. Objects start with one reference,
 * which belongs to whoever receives them.
 */
#include "platform/wbem.h"

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/facts.h"
#include "platform/power.h"
#include "platform/text.h"

// Must stay above kLocatorRegistration: objects of one source file are initialised in order of
// definition, and the registration uses this id.
extern "C" const CLSID CLSID_WbemLocator = hvda::platform::guidFromText("{4590F811-1D3A-11D0-891F-00AA004B2E24}");
extern "C" const IID IID_IWbemLocator = __uuidof(IWbemLocator);
extern "C" const IID IID_IWbemServices = __uuidof(IWbemServices);
extern "C" const IID IID_IEnumWbemClassObject = __uuidof(IEnumWbemClassObject);
extern "C" const IID IID_IWbemClassObject = __uuidof(IWbemClassObject);

namespace hvda::platform {
namespace {

// Folds only A to Z and leaves other characters alone, so comparisons do not depend on the locale.
// The argument is a copy, so the caller's string is unchanged.
std::wstring lower(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// A file that is absent or cannot be read gives an empty string, not an error.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Zero stands for a missing file, text that does not start with a number, and a number too large
// for int, because stoi throws for all of these. Text after the digits is ignored: "10 x" gives
// 10.
int numberIn(const std::string& path) {
  try {
    return std::stoi(firstLine(path));
  } catch (const std::exception&) {
    return 0;
  }
}

class HostHardwareFacts : public IHardwareFacts {
 public:
  HardwareFact hardware() override {
    HardwareFact f;
    // A result of 0 adds nothing, so an unknown chassis leaves the list empty instead of holding a
    // 0.
    if (int chassis = numberIn("/sys/class/dmi/id/chassis_type")) f.chassisTypes.push_back(chassis);
    f.pcSystemType = numberIn("/sys/firmware/acpi/pm_profile");
    if (DIR* dir = opendir("/sys/firmware/dmi/entries")) {
      // Entry names are the record type, a dash and an instance number, so "22-0" and "22-1" count
      // as 2. Comparing the dash as well keeps longer type numbers out.
      while (dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, "22-", 3) == 0) ++f.portableBatteries;
      closedir(dir);
    }
    return f;
  }
};

// The override is looked up at each call. When present it replaces the host's facts as a whole: a
// key it leaves out becomes 0 or an empty list and is not filled in from the host.
class ConfiguredHardwareFacts : public IHardwareFacts {
 public:
  HardwareFact hardware() override {
    auto tree = factsOverride("hardware");
    if (!tree) return hostHardwareFacts()->hardware();
    HardwareFact f;
    if (auto list = tree->get_child_optional("chassisTypes"))
      for (const auto& item : *list)
        if (auto type = item.second.get_value_optional<int>()) f.chassisTypes.push_back(*type);  // a typo must not throw
    // The default also covers a value that does not convert to int, so bad text here gives 0
    // without throwing.
    f.pcSystemType = tree->get<int>("pcSystemType", 0);
    f.portableBatteries = tree->get<int>("portableBatteries", 0);
    return f;
  }
};

// ---- objects ----------------------------------------------------------------------------
template <class Interface>
class Object : public Interface {
 public:
  // Virtual so that the delete in Release destroys the derived object with its members; the
  // interfaces themselves have protected, non-virtual destructors.
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Only IUnknown and the one interface of the template argument are known. A class that
    // implements a second interface would have to extend this test.
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1 for the creator, so a new object can be handed out without AddRef; one more AddRef
  // would leak it.
  std::atomic<ULONG> refs_{1};
};

// Stubs out one interface method. Commas inside the parentheses of the signature do not split the
// macro argument. Output pointers are left untouched, so callers must go by the result code.
#define HVDA_WBEM_NOT_SUPPORTED(signature) \
  HRESULT STDMETHODCALLTYPE signature override { return WBEM_E_NOT_SUPPORTED; }

// One named value of a row. The kind tells which of number, text and numbers holds it; the other
// two keep their defaults.
struct Property {
  std::wstring name;
  enum Kind { Integer, Text, IntegerArray } kind = Integer;
  LONG number = 0;
  std::wstring text;
  std::vector<LONG> numbers;
};

// One result row. Its properties are not changed after construction, so Get needs no lock, and
// being its own copy the row may outlive the enumerator it came from.
class ClassObject : public Object<IWbemClassObject> {
 public:
  explicit ClassObject(std::vector<Property> properties) : properties_(std::move(properties)) {}

  // Finds the property by name without regard to ASCII case. Each output pointer may be null, so a
  // caller can ask for the type alone or merely test whether the name exists.
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    for (const Property& p : properties_) {
      if (lower(p.name) != lower(name)) continue;
      if (flavor != nullptr) *flavor = 0;
      // The reported type is the schema's, not the VARIANT's: a uint16 property is announced as
      // CIM_UINT16 but travels as VT_I4, so readers should switch on the VARIANT's own type.
      if (type != nullptr)
        *type = p.kind == Property::Text ? CIM_STRING
                : p.kind == Property::IntegerArray ? (CIM_UINT16 | CIM_FLAG_ARRAY) : CIM_UINT16;
      if (value == nullptr) return WBEM_S_NO_ERROR;
      // VariantInit does not free what the VARIANT held, so the caller must pass one that is empty
      // or already cleared. It also leaves a valid VT_EMPTY behind if the array below cannot be
      // allocated.
      VariantInit(value);
      if (p.kind == Property::Integer) {
        V_VT(value) = VT_I4;
        V_I4(value) = p.number;
      } else if (p.kind == Property::Text) {
        V_VT(value) = VT_BSTR;
        // A fresh string that passes to the caller, who frees it with VariantClear; the same goes
        // for the array below.
        V_BSTR(value) = SysAllocString(p.text.c_str());
      } else {
        SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(p.numbers.size()));
        if (array == nullptr) return E_OUTOFMEMORY;
        // The counter doubles as the array index, which SafeArrayPutElement takes by address; the
        // array starts at 0, so both agree. An empty list gives an array of no elements.
        for (LONG i = 0; i < static_cast<LONG>(p.numbers.size()); ++i) {
          LONG element = p.numbers[static_cast<size_t>(i)];
          SafeArrayPutElement(array, &i, &element);
        }
        V_VT(value) = VT_ARRAY | VT_I4;
        V_ARRAY(value) = array;
      }
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

  HVDA_WBEM_NOT_SUPPORTED(GetQualifierSet(IWbemQualifierSet**))
  HVDA_WBEM_NOT_SUPPORTED(Put(LPCWSTR, LONG, VARIANT*, CIMTYPE))
  HVDA_WBEM_NOT_SUPPORTED(Delete(LPCWSTR))
  HVDA_WBEM_NOT_SUPPORTED(GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**))
  HVDA_WBEM_NOT_SUPPORTED(BeginEnumeration(LONG))
  HVDA_WBEM_NOT_SUPPORTED(Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*))
  HVDA_WBEM_NOT_SUPPORTED(EndEnumeration())
  HVDA_WBEM_NOT_SUPPORTED(GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**))
  HVDA_WBEM_NOT_SUPPORTED(Clone(IWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(GetObjectText(LONG, BSTR*))
  HVDA_WBEM_NOT_SUPPORTED(SpawnDerivedClass(LONG, IWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(SpawnInstance(LONG, IWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(CompareTo(LONG, IWbemClassObject*))
  HVDA_WBEM_NOT_SUPPORTED(GetPropertyOrigin(LPCWSTR, BSTR*))
  HVDA_WBEM_NOT_SUPPORTED(InheritsFrom(LPCWSTR))
  HVDA_WBEM_NOT_SUPPORTED(GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*))
  HVDA_WBEM_NOT_SUPPORTED(DeleteMethod(LPCWSTR))
  HVDA_WBEM_NOT_SUPPORTED(BeginMethodEnumeration(LONG))
  HVDA_WBEM_NOT_SUPPORTED(NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(EndMethodEnumeration())
  HVDA_WBEM_NOT_SUPPORTED(GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**))
  HVDA_WBEM_NOT_SUPPORTED(GetMethodOrigin(LPCWSTR, BSTR*))

 private:
  std::vector<Property> properties_;
};

// Holds the rows of one query and a position in them. The rows stay fixed after construction; the
// mutex guards next_, which never passes the number of rows.
class Enumerator : public Object<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<std::vector<Property>> objects) : objects_(std::move(objects)) {}

  HRESULT STDMETHODCALLTYPE Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }
  // The timeout is ignored, since the rows are already there. With 3 rows, asking for 2 gives 2
  // and WBEM_S_NO_ERROR, asking again gives 1 and WBEM_S_FALSE, and a third call gives 0 and
  // WBEM_S_FALSE. The caller must release each object it receives.
  HRESULT STDMETHODCALLTYPE Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mutex_);
    *returned = 0;
    while (*returned < count && next_ < objects_.size()) objects[(*returned)++] = new ClassObject(objects_[next_++]);
    return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cannot wrap, as next_ is at most the size. With 3 rows and next_ at 1, skipping 5 finds 2
    // left, moves to 3 and returns WBEM_S_FALSE.
    const size_t left = objects_.size() - next_;
    next_ += count < left ? count : left;
    return count <= left ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** copy) override {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy starts at the same position and then moves on its own. Its own mutex need not be
    // taken, because no other thread can see it yet.
    auto* e = new Enumerator(objects_);
    e->next_ = next_;
    *copy = e;
    return WBEM_S_NO_ERROR;
  }
  HVDA_WBEM_NOT_SUPPORTED(NextAsync(ULONG, IWbemObjectSink*))

 private:
  std::mutex mutex_;
  std::vector<std::vector<Property>> objects_;
  size_t next_ = 0;
};

// The kind is not set because a new Property is already an Integer.
Property integer(const wchar_t* name, LONG value) {
  Property p;
  p.name = name;
  p.number = value;
  return p;
}

Property text(const wchar_t* name, std::wstring value) {
  Property p;
  p.name = name;
  p.kind = Property::Text;
  p.text = std::move(value);
  return p;
}

// The objects of one class; false for a class we do not know.
bool objectsOf(const std::wstring& cls, std::vector<std::vector<Property>>* out) {
  // Appends to out. True with no rows is a proper answer, as for a machine without batteries: the
  // query succeeds and the first Next reports the end.
  const std::wstring c = lower(cls);
  if (c == L"win32_systemenclosure") {
    Property chassis;
    chassis.name = L"ChassisTypes";
    chassis.kind = Property::IntegerArray;
    // The loop keeps the returned HardwareFact alive because chassisTypes is named directly as its
    // member. Reaching the list through a function that returns a reference would leave it
    // dangling.
    for (int type : hardwareFacts()->hardware().chassisTypes) chassis.numbers.push_back(type);
    out->push_back({chassis, text(L"Tag", L"System Enclosure 0")});
    return true;
  }
  if (c == L"win32_computersystem") {
    out->push_back({integer(L"PCSystemType", hardwareFacts()->hardware().pcSystemType)});
    return true;
  }
  if (c == L"win32_battery") {
    int index = 0;
    for (const BatteryFact& b : powerFacts()->power().batteries) {
      const std::wstring id = L"BAT" + std::to_wstring(index++);
      // A negative percentage is reported as 0, so here an unknown charge looks like an empty
      // battery.
      out->push_back({text(L"DeviceID", id), text(L"Name", id),
                      integer(L"EstimatedChargeRemaining", b.percent < 0 ? 0 : b.percent)});
    }
    return true;
  }
  if (c == L"win32_portablebattery") {
    const int count = hardwareFacts()->hardware().portableBatteries;
    // A count of 0 or less yields no rows.
    for (int i = 0; i < count; ++i) {
      const std::wstring id = L"Portable Battery " + std::to_wstring(i);
      out->push_back({text(L"DeviceID", id), text(L"Name", id)});
    }
    return true;
  }
  return false;
}

// "SELECT * FROM <class>" with any spacing and case; the class name, or empty.
std::wstring selectAllFrom(const std::wstring& query) {
  std::vector<std::wstring> words;
  std::wstring word;
  // The added blank closes the last word, which would otherwise never be stored.
  for (wchar_t ch : query + L" ") {
    if (ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  // Exactly four words are accepted, so a query with a WHERE clause is refused rather than
  // answered without its filter.
  if (words.size() != 4 || lower(words[0]) != L"select" || words[1] != L"*" || lower(words[2]) != L"from")
    return {};
  // Returned as the caller spelled it; objectsOf folds the case.
  return words[3];
}

// Keeps no state of its own, so one connection can serve any number of queries.
class Services : public Object<IWbemServices> {
 public:
  HRESULT STDMETHODCALLTYPE ExecQuery(BSTR language, BSTR query, LONG, IWbemContext*,
                                      IEnumWbemClassObject** out) override {
    if (out == nullptr || language == nullptr || query == nullptr) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    // The checks run from language to query form to class, and the first that fails decides the
    // code. From here on a failure leaves the output null.
    if (lower(language) != L"wql") return WBEM_E_INVALID_QUERY_TYPE;
    const std::wstring cls = selectAllFrom(query);
    if (cls.empty()) return WBEM_E_INVALID_QUERY;
    std::vector<std::vector<Property>> objects;
    if (!objectsOf(cls, &objects)) return WBEM_E_INVALID_CLASS;
    *out = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
  }

  HVDA_WBEM_NOT_SUPPORTED(OpenNamespace(BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(CancelAsyncCall(IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(QueryObjectSink(LONG, IWbemObjectSink**))
  HVDA_WBEM_NOT_SUPPORTED(GetObject(BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(GetObjectAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(DeleteClass(BSTR, LONG, IWbemContext*, IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(DeleteClassAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(CreateClassEnum(BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(CreateClassEnumAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(DeleteInstance(BSTR, LONG, IWbemContext*, IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(DeleteInstanceAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(CreateInstanceEnum(BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(CreateInstanceEnumAsync(BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(ExecQueryAsync(BSTR, BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(ExecNotificationQuery(BSTR, BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  HVDA_WBEM_NOT_SUPPORTED(ExecNotificationQueryAsync(BSTR, BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  HVDA_WBEM_NOT_SUPPORTED(ExecMethod(BSTR, BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
                                     IWbemCallResult**))
  HVDA_WBEM_NOT_SUPPORTED(ExecMethodAsync(BSTR, BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*))
};

class Locator : public Object<IWbemLocator> {
 public:
  // User, password, locale, flags and context are accepted and ignored, as the connection stays
  // within the process.
  HRESULT STDMETHODCALLTYPE ConnectServer(BSTR resource, BSTR, BSTR, BSTR, LONG, BSTR, IWbemContext*,
                                          IWbemServices** services) override {
    if (services == nullptr || resource == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    std::wstring ns = lower(resource);
    // Slashes are unified before the prefix is tested, so "//./ROOT/CIMV2" becomes
    // "\\.\root\cimv2" and then "root\cimv2". A path naming a computer other than "." keeps its
    // prefix and is refused below.
    for (auto& c : ns)
      if (c == L'/') c = L'\\';
    // A local path may name the computer: "\\.\root\cimv2".
    if (ns.rfind(L"\\\\.\\", 0) == 0) ns = ns.substr(4);
    if (ns != L"root\\cimv2") return WBEM_E_INVALID_NAMESPACE;
    *services = new Services;
    return WBEM_S_NO_ERROR;
  }
};

// Lives in static storage and must never be deleted, so it does not use Object and its counts are
// fixed numbers.
class LocatorFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // A static object: counting is not needed.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* locator = new Locator;
    // On success this adds the caller's reference, and the Release below drops the creator's,
    // leaving 1. On failure that Release destroys the locator, and the output stays null.
    HRESULT hr = locator->QueryInterface(iid, object);
    locator->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

HRESULT STDMETHODCALLTYPE locatorClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  // Built at the first call, so it does not depend on the order in which static objects are
  // initialised.
  static LocatorFactory factory;
  if (clsid != CLSID_WbemLocator) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

// Its constructor registers the locator class during static initialisation; no explicit set-up
// call is needed.
const struct LocatorRegistration {
  LocatorRegistration() { registerBuiltInClass(CLSID_WbemLocator, &locatorClassObject); }
} kLocatorRegistration;

}  // namespace

// Reads the host directly and knows nothing of the override, which is why ConfiguredHardwareFacts
// can fall back to it without calling itself.
std::shared_ptr<IHardwareFacts> hostHardwareFacts() { return hostFacts<HostHardwareFacts>(); }

// Getter and setter must name the same FactsSlot arguments: another pair would be a different
// class and would not share what was installed.
std::shared_ptr<IHardwareFacts> hardwareFacts() { return FactsSlot<IHardwareFacts, ConfiguredHardwareFacts>::inForce(); }

void setHardwareFacts(std::shared_ptr<IHardwareFacts> facts) { FactsSlot<IHardwareFacts, ConfiguredHardwareFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

extern "C" HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, RPC_AUTH_IDENTITY_HANDLE,
                                     DWORD) {
  if (proxy == nullptr) return E_INVALIDARG;
  IWbemServices* services = nullptr;
  // The query only tests whether this is a services object; the reference it takes is given back
  // at once.
  if (FAILED(proxy->QueryInterface(IID_IWbemServices, reinterpret_cast<void**>(&services)))) return E_NOINTERFACE;
  services->Release();
  return S_OK;
}
