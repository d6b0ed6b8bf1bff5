// The shape every schema binding class is written in, as shared templates.
//
// How to write a binding with it (see bindings/getactions/ for a whole one):
//  - The schema's .cpp starts with LMX_DEFINE_SCHEMA(uri, code file, whether
//    elements declare their namespace): the namespace and its reader and
//    writer maps. Its event maps are lmx::s_event_map arrays of LMX_EVENT
//    entries ended by LMX_EVENT_END (events above 12; the event of member X
//    is named EV_X). Simple types the schemas share have one set of
//    validation rules each
//    (lmx::guid_spec(), string_spec(), version_spec(), positive_integer_spec(),
//    datetime_spec()); others are lmx::c_validation_spec<V> objects.
//  - A class is LMX_CLASS_SHAPE(CLS) (construction, deep copy, swap, clone,
//    reset), then its members with their accessors in one line each:
//    LMX_VALUE / LMX_OPTIONAL_VALUE (simple), LMX_REQUIRED / LMX_OPTIONAL
//    (complex; a required one is created with the class), LMX_ANY_ACCESSORS
//    over an lmx::c_any_list for xs:any; the _AS forms take the accessor
//    names of a schema written with other names.
//  - Then what it is: LMX_ATTRIBUTE_ELEMENT_MEMBERS(CLS) (attributes only),
//    LMX_CONTENT_ELEMENT_MEMBERS(CLS) (children only),
//    LMX_ATTRIBUTED_ELEMENT_MEMBERS(CLS) (both), LMX_LIST_ELEMENT (one bounded,
//    repeated item), lmx::c_nillable<V> (a nillable simple wrapper). Their
//    checks, writing and reading run over the class's tables, which its .cpp
//    defines: LMX_DEFINE_ATTRIBUTES (LMX_ATTRIBUTE entries), LMX_DEFINE_CHILDREN
//    (LMX_ELEMENT, LMX_CHILD with its presence rule, LMX_OPTIONAL_CHILD,
//    LMX_ANY_CHILDREN), LMX_DEFINE_LIST.
//  - Global elements: a class derived from the type's class (or the type's
//    class itself, LMX_GLOBAL_ELEMENT_MEMBERS) adds `unmarshal(c_xml_reader&)`
//    = lmx::unmarshal_root(...) and LMX_DOCUMENT_ENTRY_POINTS(class,
//    "tns:qname", marshal, unmarshal, const), which gives the reading
//    constructors and every file, memory, string, stream and xs:any form
//    (capitalised names: pass Marshal, Unmarshal). LMX_FREE_ENTRY_POINTS gives
//    the namespace-scope functions. A root choice is an lmx::c_choice with
//    LMX_ROOT_CHOICE_SHAPE and LMX_CHOICE_ALTERNATIVE.
//  - Classes with a shape of their own (get-actions' c_actions, the nillable
//    c_tellimo) still use the hooks directly: lmx::marshal_complex,
//    c_unmarshal_helper with LMX_UNMARSHAL_STEPS, read_complex, read_element,
//    read_bounded_list (tests/bindings/test_pattern.cpp shows them).
#pragma once

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "bindings/lmx/lmx.h"
#include "platform/text.h"

namespace lmx {

// ---- what every schema declares alike ----

// The event map entry of an element or attribute NAME in namespace NS, and
// the entry that ends a map.
#define LMX_EVENT(NS, NAME, EVENT) {NS, NAME, sizeof(NAME) - 1, EVENT}
#define LMX_EVENT_END {0, nullptr, 0, 0}

// The simple types the schemas share, each checked alike wherever it is used.
inline const c_validation_spec<std::wstring>& string_spec() {
  static const c_validation_spec<std::wstring> spec(k_ws_preserve, nullptr, {});
  return spec;
}
inline const c_validation_spec<std::wstring>& guid_spec() {
  static const c_pattern pattern(
      "(\\{{0,1}([0-9a-fA-F]){8}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){12}\\}{0,1})");
  static const c_validation_spec<std::wstring> spec(k_ws_preserve, nullptr, pattern_text_check(&pattern));
  return spec;
}
inline const c_validation_spec<unsigned short>& version_spec() {
  static const c_validation_spec<unsigned short> spec(k_ws_collapse, "1", integer_text_check("0", "65535"));
  return spec;
}
inline const c_validation_spec<c_big_int>& positive_integer_spec() {
  static const c_validation_spec<c_big_int> spec(k_ws_collapse, nullptr, integer_text_check("1", nullptr));
  return spec;
}
inline const c_validation_spec<c_datetime>& datetime_spec() {
  static const c_validation_spec<c_datetime> spec(k_ws_collapse, nullptr, datetime_text_check());
  return spec;
}

// ---- owning holders ----

template <class T>
class c_owned {
 public:
  c_owned() = default;
  c_owned(const c_owned& o) : m_p(o.m_p ? o.m_p->clone() : nullptr) {}
  c_owned(c_owned&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  // Copy and move alike: the argument is the copy (or the moved value).
  c_owned& operator=(c_owned o) noexcept {
    swap(o);
    return *this;
  }
  ~c_owned() { delete m_p; }
  void swap(c_owned& o) noexcept { std::swap(m_p, o.m_p); }

  bool is_present() const { return m_p != nullptr; }
  T* get() const { return m_p; }
  T& create() {
    if (!m_p) m_p = new T;
    return *m_p;
  }
  // Only for a present member (the const getters of the shape).
  const T& ref() const { return *m_p; }
  T& assign(const T& value) {
    T& target = create();
    target = value;
    return target;
  }
  // Takes ownership of a non-null `p`; null releases the member to the caller.
  T* replace(T* p) {
    if (p) {
      if (p != m_p) delete m_p;
      m_p = p;
      return p;
    }
    T* old = m_p;
    m_p = nullptr;
    return old;
  }
  void destroy() {
    delete m_p;
    m_p = nullptr;
  }

 private:
  T* m_p = nullptr;
};

// A required complex member: created with its class, so a fresh object
// already holds one (it can still be released through `replace(nullptr)`).
template <class T>
class c_required : public c_owned<T> {
 public:
  c_required() { this->create(); }
};

// A list of owned items (null slots are possible after a release).
template <class T>
class c_owned_list {
 public:
  c_owned_list() = default;
  c_owned_list(const c_owned_list& o) {
    m_items.reserve(o.m_items.size());
    for (T* p : o.m_items) m_items.push_back(p ? p->clone() : nullptr);
  }
  c_owned_list(c_owned_list&& o) noexcept : m_items(std::move(o.m_items)) {}
  c_owned_list& operator=(c_owned_list o) noexcept {
    m_items.swap(o.m_items);
    return *this;
  }
  ~c_owned_list() { clear(); }
  void swap(c_owned_list& o) noexcept { m_items.swap(o.m_items); }

  unsigned size() const { return static_cast<unsigned>(m_items.size()); }
  T& append_new() {
    m_items.push_back(new T);
    return *m_items.back();
  }
  T& push_back(T* p) {
    m_items.push_back(p);
    return *p;
  }
  T& insert(unsigned index, T* p) {
    if (index >= m_items.size()) return push_back(p);
    m_items.insert(m_items.begin() + index, p);
    return *p;
  }
  const T& get_checked(unsigned index) const {
    if (index >= m_items.size() || !m_items[index]) throw std::out_of_range("invalid vector<T> subscript");
    return *m_items[index];
  }
  T& get_checked(unsigned index) {
    if (index >= m_items.size() || !m_items[index]) throw std::out_of_range("invalid vector<T> subscript");
    return *m_items[index];
  }
  T* slot(unsigned index) const { return index < m_items.size() ? m_items[index] : nullptr; }
  // Appends default items until `index` exists (a released slot gets a new one).
  T& get_growing(unsigned index) {
    while (m_items.size() <= index) m_items.push_back(new T);
    if (!m_items[index]) m_items[index] = new T;
    return *m_items[index];
  }
  T& assign(unsigned index, const T& value) {
    T& target = get_growing(index);
    target = value;
    return target;
  }
  T* replace(unsigned index, T* p) {
    if (index >= m_items.size()) {
      m_items.push_back(p);
      return p;
    }
    if (p) {
      if (p != m_items[index]) delete m_items[index];
      m_items[index] = p;
      return p;
    }
    T* old = m_items[index];
    m_items[index] = nullptr;
    return old;
  }
  T& back() { return *m_items.back(); }
  void erase(unsigned index) {
    delete m_items[index];
    m_items.erase(m_items.begin() + index);
  }
  void clear() {
    for (T* p : m_items) delete p;
    m_items.clear();
  }

 private:
  std::vector<T*> m_items;
};

// The xs:any entries of a class.
class c_any_list : public c_owned_list<c_any_info> {
 public:
  elmx_error append(const std::string& xml) {
    push_back(new c_any_info(xml));
    return elmx_ok;
  }
  elmx_error insert_text(unsigned index, const std::string& xml) {
    insert(index, new c_any_info(xml));
    return elmx_ok;
  }
  void get(unsigned index, std::string* ns, std::string* name, std::string* xml) const {
    const c_any_info& a = get_checked(index);
    if (ns) *ns = a.get_namespace();
    if (name) *name = a.get_name();
    if (xml) *xml = a.get_value();
  }
};

// The chosen alternative of a root choice: the object and its deleter and copier.
class c_choice_holder {
 public:
  c_choice_holder() = default;
  template <class T>
  explicit c_choice_holder(T* p) { reset(p); }
  c_choice_holder(const c_choice_holder& o)
      : m_p(o.m_p ? o.m_clone(o.m_p) : nullptr), m_delete(o.m_delete), m_clone(o.m_clone) {}
  c_choice_holder& operator=(const c_choice_holder&) = delete;
  ~c_choice_holder() {
    if (m_p) m_delete(m_p);
  }
  template <class T>
  void reset(T* p) {
    if (m_p) m_delete(m_p);
    m_p = p;
    m_delete = [](void* q) { delete static_cast<T*>(q); };
    m_clone = [](const void* q) -> void* { return static_cast<const T*>(q)->clone(); };
  }
  template <class T>
  T* get() const { return static_cast<T*>(m_p); }
  template <class T>
  T& create() {
    if (!m_p) reset<T>(new T);
    return *static_cast<T*>(m_p);
  }
  template <class T>
  T* replace(T* p) {
    if (p) {
      reset<T>(p == m_p ? release<T>() : p);
      return p;
    }
    return release<T>();
  }
  template <class T>
  T* release() {
    T* old = static_cast<T*>(m_p);
    m_p = nullptr;
    return old;
  }

 private:
  void* m_p = nullptr;
  void (*m_delete)(void*) = nullptr;
  void* (*m_clone)(const void*) = nullptr;
};

// A choice class's document entry: reads the root element's start, then the
// alternative it names (`read_alternative`).
template <class ReadAlternative>
elmx_error unmarshal_choice_root(c_xml_reader& r, const char* code_file, const s_ns_map* ns_map,
                                 const s_event_map* root_map, ReadAlternative read_alternative) {
  c_xml_reader_local scope(r);
  r.set_code_file(code_file);
  r.set_ns_map(ns_map);
  elmx_error e = elmx_ok;
  std::string name;
  r.get_element_event(root_map, &e, &name);
  if (e != elmx_ok) return e;  // already answered by the handler
  read_alternative(&e);
  return e;
}

// ---- choice classes ----
// The state every choice class shares: which alternative is chosen (the
// class's own enumeration, held as a number; `None` when nothing is) and the
// object of that alternative. The class adds its alternatives with
// LMX_CHOICE_ALTERNATIVE and its own reading, checking and writing.
template <int None>
class c_choice {
 public:
  c_choice() = default;
  c_choice(const c_choice& o) {
    if (o.m_chosen != None) {
      m_choice = o.m_choice ? new c_choice_holder(*o.m_choice) : nullptr;
      m_chosen = o.m_chosen;
    }
  }
  c_choice& operator=(const c_choice& o) {
    c_choice t(o);
    swap_choice(t);
    return *this;
  }
  ~c_choice() { release_choice(); }

 protected:
  void swap_choice(c_choice& o) {
    std::swap(m_chosen, o.m_chosen);
    std::swap(m_choice, o.m_choice);
  }
  void release_choice() {
    delete m_choice;
    m_choice = nullptr;
    m_chosen = None;
  }
  template <class T>
  T& chosen_object() const {
    if (!m_choice) const_cast<c_choice*>(this)->m_choice = new c_choice_holder;
    return m_choice->create<T>();
  }
  template <class T>
  void select(int which) {
    if (m_chosen == which) return;
    release_choice();
    m_choice = new c_choice_holder(new T);
    m_chosen = which;
  }
  template <class T>
  T& assign_copy(int which, const T& v) {
    // `v` may be part of the alternative that choosing releases: copy it first.
    T copy(v);
    select<T>(which);
    T& target = chosen_object<T>();
    target.swap(copy);
    return target;
  }
  template <class T>
  T* assign_owned(int which, T* p) {
    select<T>(which);
    if (!m_choice) m_choice = new c_choice_holder;
    return m_choice->replace<T>(p);
  }
  int chosen() const { return m_chosen; }

 public:
  // One alternative of a root choice: the event its element tokenises to, the
  // name it is written and checked under, and how its object is read, checked
  // and written. The table of a class lists them in the order of its choices.
  struct s_alternative {
    int event;
    const char* qname;
    elmx_error (*read)(c_choice&, c_xml_reader&, const std::string&);
    bool (*check)(const c_choice&, c_check_tracker*, const char*);
    elmx_error (*write)(const c_choice&, c_xml_writer&, const char*);
  };
  // What the shared root reading and writing need of a root choice class.
  struct s_root {
    const char* code_file;
    const s_ns_map* ns_map;
    const s_event_map* root_map;
    const s_alternative* alternatives;  // `None` of them
  };
  template <class T>
  static bool check_object(const T& o, c_check_tracker* me, const char* qname) {
    return o.check(me, qname);
  }
  // Alternative `Which` of type T; CHECK replaces the object's own check
  // where the alternative is checked otherwise.
  template <class T, int Which, bool (*Check)(const T&, c_check_tracker*, const char*) = &check_object<T>>
  static constexpr s_alternative alternative(int event, const char* qname) {
    return {event, qname, &read_alternative<T, Which>, &check_alternative<T, Check>, &write_alternative<T>};
  }

 protected:
  bool root_is_occurs_ok(const s_root& d, c_check_tracker* tracker) const {
    if (m_chosen == None) return report_missing(tracker, "<choice not set>", d.code_file, __LINE__);
    return true;
  }
  bool root_check(const s_root& d, c_check_tracker* parent, const char* name) const {
    c_check_tracker me(parent, name);
    if (m_chosen == None) return report_missing(&me, "<choice not set>", d.code_file, __LINE__);
    const s_alternative& a = d.alternatives[m_chosen];
    return a.check(*this, &me, a.qname);
  }
  static bool root_is_member(const s_root& d, c_xml_reader& r) {
    int saved = r.get_current_event();
    if (!is_start_event(saved)) return false;
    if (find_alternative(d, r.tokenise(d.root_map, true))) return true;
    r.set_current_event(saved);
    return false;
  }
  bool root_unmarshal(const s_root& d, c_xml_reader& r, elmx_error* result) {
    const std::string name = r.get_full_name();
    if (const s_alternative* a = find_alternative(d, r.tokenise(d.root_map, true))) {
      r.set_code_line(__LINE__);
      *result = a->read(*this, r, name);
    } else {
      *result = r.handle_error(elmx_no_such_alternative, __LINE__);
    }
    return *result == elmx_ok;
  }
  elmx_error root_unmarshal(const s_root& d, c_xml_reader& r) {
    return unmarshal_choice_root(r, d.code_file, d.ns_map, d.root_map,
                                 [&](elmx_error* e) { return root_unmarshal(d, r, e); });
  }
  elmx_error root_marshal(const s_root& d, c_xml_writer& w) const {
    if (m_chosen == None)
      return w.handle_error(elmx_choice_not_set, "{anonymous compositor}", d.code_file, __LINE__);
    const s_alternative& a = d.alternatives[m_chosen];
    return a.write(*this, w, a.qname);
  }

 private:
  static const s_alternative* find_alternative(const s_root& d, int event) {
    for (int i = 0; i < None; ++i)
      if (d.alternatives[i].event == event) return &d.alternatives[i];
    return nullptr;
  }
  template <class T, int Which>
  static elmx_error read_alternative(c_choice& c, c_xml_reader& r, const std::string& name) {
    // A new document replaces whatever was chosen before.
    c.release_choice();
    c.template select<T>(Which);
    return c.template chosen_object<T>().unmarshal(r, name);
  }
  template <class T, bool (*Check)(const T&, c_check_tracker*, const char*)>
  static bool check_alternative(const c_choice& c, c_check_tracker* me, const char* qname) {
    return Check(c.template chosen_object<T>(), me, qname);
  }
  template <class T>
  static elmx_error write_alternative(const c_choice& c, c_xml_writer& w, const char* qname) {
    return c.template chosen_object<T>().marshal(w, qname);
  }

  int m_chosen = None;
  c_choice_holder* m_choice = nullptr;
};

// One alternative E of type T of a choice class: select_E, get_E and assign_E.
#define LMX_CHOICE_ALTERNATIVE(E, T)                                                 \
  void select_##E() { this->template select<T>(choice_##E); }                        \
  const T& get_##E() const { return this->template chosen_object<T>(); }             \
  T& get_##E() {                                                                     \
    select_##E();                                                                    \
    return this->template chosen_object<T>();                                        \
  }                                                                                  \
  T& assign_##E(const T& v) { return this->template assign_copy<T>(choice_##E, v); } \
  T* assign_##E(T* p) { return this->template assign_owned<T>(choice_##E, p); }

// A required value's setter: the value, and that it is now set.
template <class V>
elmx_error set_value(V& member, bool& isset, const V& v) {
  member = v;
  isset = true;
  return elmx_ok;
}

// The standard members of a binding class CLS: its members start at their
// defaults (their own initialisers), copies are deep (the members own what
// they hold), assignment is copy-and-swap, and swap and reset move whole
// objects, so no class lists its members again for them.
#define LMX_CLASS_SHAPE(CLS) LMX_CLASS_SHAPE_OF(CLS, )
// The same for a class derived from another binding class (OVERRIDE: override).
#define LMX_CLASS_SHAPE_OF(CLS, OVERRIDE)                      \
  CLS() = default;                                             \
  CLS(const CLS&) = default;                                   \
  CLS(CLS&&) = default;                                        \
  CLS& operator=(const CLS& o) {                               \
    CLS t(o);                                                  \
    swap(t);                                                   \
    return *this;                                              \
  }                                                            \
  CLS& operator=(CLS&&) = default;                             \
  void swap(CLS& o) { std::swap(*this, o); }                   \
  virtual CLS* clone() const OVERRIDE { return new CLS(*this); } \
  virtual ~CLS() OVERRIDE = default;                           \
  void reset() { *this = CLS(); }

// The members every root choice class CLS declares alike, after its
// `elmx_chosen` enumeration. The class's .cpp defines `root()`, the table of
// its alternatives; the class adds them with LMX_CHOICE_ALTERNATIVE.
#define LMX_ROOT_CHOICE_SHAPE(CLS)                                                                 \
 public:                                                                                            \
  CLS() = default;                                                                                  \
  void swap(CLS& o) { swap_choice(o); }                                                             \
  virtual CLS* clone() const { return new CLS(*this); }                                             \
  virtual ~CLS() = default;                                                                         \
  void reset() { release_choice(); }                                                                \
  elmx_chosen getchosen() const { return static_cast<elmx_chosen>(chosen()); }                      \
  bool is_occurs_ok(::lmx::c_check_tracker* tracker) const { return root_is_occurs_ok(root(), tracker); } \
  bool check(::lmx::c_check_tracker* parent, const char* name) const {                              \
    return root_check(root(), parent, name);                                                        \
  }                                                                                                 \
  static bool is_member(::lmx::c_xml_reader& r) { return root_is_member(root(), r); }               \
  bool unmarshal(::lmx::c_xml_reader& r, ::lmx::elmx_error* result) {                               \
    return root_unmarshal(root(), r, result);                                                       \
  }                                                                                                 \
  ::lmx::elmx_error unmarshal(::lmx::c_xml_reader& r) { return root_unmarshal(root(), r); }         \
  /* Writes the chosen alternative as its root element; `name` is not used. */                      \
  ::lmx::elmx_error marshal(::lmx::c_xml_writer& w, const char*) const { return marshal_child_elements(w); } \
  static const ::lmx::s_ns_map* ns_map() { return root().ns_map; }                                  \
                                                                                                    \
 protected:                                                                                         \
  void marshal_attributes(::lmx::c_xml_writer&) const {}                                            \
  ::lmx::elmx_error marshal_child_elements(::lmx::c_xml_writer& w) const { return root_marshal(root(), w); } \
                                                                                                    \
 private:                                                                                           \
  static const s_root& root();                                                                      \
  LMX_DOCUMENT_ENTRY_POINTS(CLS, "", marshal, unmarshal, const)

// ---- hooks of classes without attributes ----
// The reader's and writer's hooks of a class whose element carries no
// attributes: nothing to write or read there; the children are its own.
#define LMX_NO_ATTRIBUTE_HOOKS(WRITE_CONST)                                                   \
  void marshal_attributes(::lmx::c_xml_writer&) const {}                                      \
  ::lmx::elmx_error marshal_child_elements(::lmx::c_xml_writer& w) WRITE_CONST;               \
  bool unmarshal_attributes(::lmx::c_xml_reader&, ::lmx::elmx_error*) { return false; }       \
  ::lmx::elmx_error unmarshal_attributes_check(::lmx::c_xml_reader&) { return ::lmx::elmx_ok; } \
  bool unmarshal_body(::lmx::c_xml_reader& r, ::lmx::elmx_error* pe);

// What every element class declares for checking, writing and reading.
#define LMX_ELEMENT_DECLARATIONS                                                         \
  bool is_occurs_ok(::lmx::c_check_tracker* tracker) const;                              \
  bool check(::lmx::c_check_tracker* parent, const char* name) const;                    \
  ::lmx::elmx_error marshal(::lmx::c_xml_writer& w, const char* name) const;             \
  ::lmx::elmx_error unmarshal(::lmx::c_xml_reader& r, const std::string& name);

// The declarations of a class written as an element with children and no
// attributes; its .cpp defines them and the hooks' body functions. Leaves
// the class in its protected part.
#define LMX_ELEMENT_MEMBERS \
  LMX_ELEMENT_DECLARATIONS  \
                            \
 protected:                 \
  LMX_NO_ATTRIBUTE_HOOKS(const)

// A global element whose class is its type's (the schema has no separate
// type): the reading of the root and the document entry points. Leaves the
// class in its public part.
#define LMX_GLOBAL_ELEMENT_MEMBERS(CLS, QNAME)                          \
  static const ::lmx::s_ns_map* ns_map() { return ns_map_reader; }     \
  /* The root element read from the reader. */                          \
  ::lmx::elmx_error unmarshal(::lmx::c_xml_reader& r);                  \
  LMX_DOCUMENT_ENTRY_POINTS(CLS, QNAME, marshal, unmarshal, const)

// The members of a required or optional simple member `m_X` of type V, with
// its flag; INIT, when given, is its value while unset.
#define LMX_VALUE_MEMBER(V, X, ...) \
  V m_##X{__VA_ARGS__};             \
  bool m_##X##_isset = false;

// The attribute hooks of a class CLS whose attributes are the table its
// .cpp defines as `attributes()` (see lmx::s_attributes).
#define LMX_ATTRIBUTE_HOOKS(CLS)                                                                            \
  static const ::lmx::s_attributes<CLS>& attributes();                                                      \
  void marshal_attributes(::lmx::c_xml_writer& w) const { ::lmx::marshal_attributes_of(attributes(), *this, w); } \
  bool unmarshal_attributes(::lmx::c_xml_reader& r, ::lmx::elmx_error* pe) {                                 \
    return ::lmx::unmarshal_attribute_of(attributes(), *this, r, pe);                                       \
  }                                                                                                         \
  ::lmx::elmx_error unmarshal_attributes_check(::lmx::c_xml_reader& r) {                                    \
    return ::lmx::check_attributes_of(attributes(), *this, r);                                              \
  }

// The children hooks of a class CLS whose children are the table its .cpp
// defines as `children()` (see lmx::s_children).
#define LMX_CHILDREN_HOOKS(CLS, WRITE_CONST)                                                   \
  static const ::lmx::s_children<CLS>& children();                                             \
  ::lmx::elmx_error marshal_child_elements(::lmx::c_xml_writer& w) WRITE_CONST {               \
    return ::lmx::marshal_children(children(), *this, w);                                      \
  }                                                                                            \
  bool unmarshal_body(::lmx::c_xml_reader& r, ::lmx::elmx_error* pe) {                         \
    return ::lmx::unmarshal_children(children(), *this, r, pe);                                \
  }

// Entries of the tables: a simple child m_X (its flag m_X_isset) of CLS, a
// complex child m_X (PRESENCE: unchecked, in_occurs or in_check), open
// content m_any; each may end with the map after it. Their events are EV_X.
#define LMX_ELEMENT(CLS, X, QNAME, SPEC, ...)                                                                \
  ::lmx::element<CLS, std::remove_cvref_t<decltype(CLS::m_##X)>, &CLS::m_##X, &CLS::m_##X##_isset>(QNAME, EV_##X, \
                                                                                                   SPEC __VA_OPT__(, ) __VA_ARGS__)
#define LMX_CHILD(CLS, X, QNAME, PRESENCE, ...)                                                   \
  ::lmx::child<CLS, decltype(CLS::m_##X), &CLS::m_##X>(QNAME, EV_##X, true, ::lmx::k_presence_##PRESENCE \
                                                       __VA_OPT__(, ) __VA_ARGS__)
#define LMX_OPTIONAL_CHILD(CLS, X, QNAME, ...)                                                   \
  ::lmx::child<CLS, decltype(CLS::m_##X), &CLS::m_##X>(QNAME, EV_##X, false, ::lmx::k_presence_unchecked \
                                                       __VA_OPT__(, ) __VA_ARGS__)
#define LMX_ANY_CHILDREN(CLS, ...) ::lmx::any_children<CLS, &CLS::m_any>(__VA_ARGS__)

// In a schema's .cpp: CLS::children(), read from MAP on (EMPTY: the content
// may be empty), the entries naming the class C.
#define LMX_DEFINE_CHILDREN(CLS, MAP, EMPTY, ...)                                                          \
  const ::lmx::s_children<CLS>& CLS::children() {                                                          \
    using C = CLS;                                                                                         \
    static const ::lmx::s_children<C> d{MAP, k_code_file, ns_map_writer_1, k_declare_ns, EMPTY, {__VA_ARGS__}}; \
    return d;                                                                                              \
  }

// In a schema's .cpp: CLS::list_spec() of a list element whose items ITEM
// (their event EV_ITEM) are read from MAP, at least MIN of them.
#define LMX_DEFINE_LIST(CLS, QNAME, ITEM, MAP, MIN, MAX)                                                   \
  const ::lmx::s_list_spec& CLS::list_spec() {                                                             \
    static const ::lmx::s_list_spec d{QNAME, EV_##ITEM, MAP, MIN, MAX, k_code_file, ns_map_writer_1, k_declare_ns}; \
    return d;                                                                                              \
  }

// The whole of a class CLS from its tables (TABLES: the expression that
// gives its lmx::s_tables). Leaves the class in its protected part.
#define LMX_TABLE_ELEMENT_MEMBERS(CLS, TABLES)                                                      \
  bool is_occurs_ok(::lmx::c_check_tracker* tracker) const { return ::lmx::occurs_ok(TABLES, *this, tracker); } \
  bool check(::lmx::c_check_tracker* parent, const char* name) const {                             \
    return ::lmx::check_element(TABLES, *this, parent, name);                                      \
  }                                                                                                \
  ::lmx::elmx_error marshal(::lmx::c_xml_writer& w, const char* name) const {                      \
    return ::lmx::marshal_element(TABLES, *this, w, name);                                         \
  }                                                                                                \
  ::lmx::elmx_error unmarshal(::lmx::c_xml_reader& r, const std::string& name) {                   \
    return ::lmx::unmarshal_element(TABLES, *this, r, name);                                       \
  }                                                                                                \
                                                                                                   \
 protected:

// A class written as an element with attributes only (its table, see
// LMX_ATTRIBUTE_HOOKS).
#define LMX_ATTRIBUTE_ELEMENT_MEMBERS(CLS)                                                      \
  LMX_TABLE_ELEMENT_MEMBERS(CLS, (::lmx::s_tables<CLS>{&attributes(), nullptr}))             \
  LMX_ATTRIBUTE_HOOKS(CLS)                                                                     \
  ::lmx::elmx_error marshal_child_elements(::lmx::c_xml_writer&) const { return ::lmx::elmx_ok; } \
  bool unmarshal_body(::lmx::c_xml_reader&, ::lmx::elmx_error*) { return true; }

// A class written as an element with children and no attributes (its
// table, see LMX_CHILDREN_HOOKS).
#define LMX_CONTENT_ELEMENT_MEMBERS(CLS)                                                        \
  LMX_TABLE_ELEMENT_MEMBERS(CLS, (::lmx::s_tables<CLS>{nullptr, &children()}))               \
  void marshal_attributes(::lmx::c_xml_writer&) const {}                                       \
  bool unmarshal_attributes(::lmx::c_xml_reader&, ::lmx::elmx_error*) { return false; }        \
  ::lmx::elmx_error unmarshal_attributes_check(::lmx::c_xml_reader&) { return ::lmx::elmx_ok; } \
  LMX_CHILDREN_HOOKS(CLS, const)

// A class written as an element with attributes and children.
#define LMX_ATTRIBUTED_ELEMENT_MEMBERS(CLS)                                         \
  LMX_TABLE_ELEMENT_MEMBERS(CLS, (::lmx::s_tables<CLS>{&attributes(), &children()})) \
  LMX_ATTRIBUTE_HOOKS(CLS)                                                         \
  LMX_CHILDREN_HOOKS(CLS, const)

// One entry of a class's table of attributes: member m_X of CLS, whose
// event in the schema's maps is EV_X.
#define LMX_ATTRIBUTE(CLS, X, SPEC, REQUIRED)                                                                \
  ::lmx::attribute<CLS, std::remove_cvref_t<decltype(CLS::m_##X)>, &CLS::m_##X, &CLS::m_##X##_isset>(#X, EV_##X, \
                                                                                                     SPEC, REQUIRED)

// In a schema's .cpp: CLS::attributes(), written as ELEMENT's attributes
// (MAP: their events), the entries naming the class C.
#define LMX_DEFINE_ATTRIBUTES(CLS, ELEMENT, MAP, ...)                                                      \
  const ::lmx::s_attributes<CLS>& CLS::attributes() {                                                      \
    using C = CLS;                                                                                         \
    static const ::lmx::s_attributes<C> d{ELEMENT, MAP, k_code_file, ns_map_writer_1, k_declare_ns, {__VA_ARGS__}}; \
    return d;                                                                                              \
  }

// The accessors of a required simple member `m_X` of type V (with its flag
// `m_X_isset`): the value, and the setter that also marks it set.
#define LMX_VALUE_ACCESSORS(V, X) LMX_VALUE_ACCESSORS_AS(V, X, get_##X, set_##X)
#define LMX_VALUE_ACCESSORS_AS(V, X, GET, SET)          \
  const V& GET() const { return m_##X; }                \
  ::lmx::elmx_error SET(const V& v) { return ::lmx::set_value(m_##X, m_##X##_isset, v); }

// The accessors of an optional simple member `m_X` whose unset value is DEFAULT.
#define LMX_OPTIONAL_VALUE_ACCESSORS(V, X, DEFAULT)  \
  LMX_VALUE_ACCESSORS(V, X)                          \
  bool isset_##X() const { return m_##X##_isset; }   \
  void unset_##X() {                                 \
    m_##X = DEFAULT;                                 \
    m_##X##_isset = false;                           \
  }

// A simple member m_X of type V (INIT, when given, its value while unset)
// with its flag and its accessors, required or optional; the members are
// private, the accessors public.
#define LMX_VALUE_AS(V, X, GET, SET, ...)  \
  LMX_VALUE_ACCESSORS_AS(V, X, GET, SET)   \
                                           \
 private:                                  \
  LMX_VALUE_MEMBER(V, X, __VA_ARGS__)      \
                                           \
 public:
#define LMX_VALUE(V, X, ...) LMX_VALUE_AS(V, X, get_##X, set_##X, __VA_ARGS__)
#define LMX_OPTIONAL_VALUE(V, X, DEFAULT)      \
  LMX_OPTIONAL_VALUE_ACCESSORS(V, X, DEFAULT)  \
                                               \
 private:                                      \
  LMX_VALUE_MEMBER(V, X, DEFAULT)              \
                                               \
 public:

// The accessors of a complex member `m_X` of type T held in an lmx::c_owned:
// the const form needs a present member, the other creates one.
#define LMX_OWNED_ACCESSORS(X, T) LMX_OWNED_ACCESSORS_AS(X, T, get_##X, assign_##X)
#define LMX_OWNED_ACCESSORS_AS(X, T, GET, ASSIGN)              \
  const T& GET() const { return m_##X.ref(); }                 \
  T& GET() { return m_##X.create(); }                          \
  T& ASSIGN(const T& v) { return m_##X.assign(v); }            \
  /* Takes ownership; null releases the member to the caller. */ \
  T* ASSIGN(T* p) { return m_##X.replace(p); }

// The same for an optional member, with its presence and its removal.
#define LMX_OPTIONAL_OWNED_ACCESSORS(X, T) \
  LMX_OPTIONAL_OWNED_ACCESSORS_AS(X, T, get_##X, assign_##X, isset_##X, unset_##X)
#define LMX_OPTIONAL_OWNED_ACCESSORS_AS(X, T, GET, ASSIGN, ISSET, UNSET) \
  LMX_OWNED_ACCESSORS_AS(X, T, GET, ASSIGN)                              \
  bool ISSET() const { return m_##X.is_present(); }                      \
  void UNSET() { m_##X.destroy(); }

// A complex member m_X of class T with its accessors: required (created
// with the class, an lmx::c_required) or optional (an lmx::c_owned); the
// member is private, the accessors public.
#define LMX_REQUIRED_AS(X, T, GET, ASSIGN) \
  LMX_OWNED_ACCESSORS_AS(X, T, GET, ASSIGN) \
                                            \
 private:                                   \
  ::lmx::c_required<T> m_##X;               \
                                            \
 public:
#define LMX_REQUIRED(X, T) LMX_REQUIRED_AS(X, T, get_##X, assign_##X)
#define LMX_OPTIONAL_AS(X, T, GET, ASSIGN, ISSET, UNSET)     \
  LMX_OPTIONAL_OWNED_ACCESSORS_AS(X, T, GET, ASSIGN, ISSET, UNSET) \
                                                             \
 private:                                                    \
  ::lmx::c_owned<T> m_##X;                                   \
                                                             \
 public:
#define LMX_OPTIONAL(X, T) LMX_OPTIONAL_AS(X, T, get_##X, assign_##X, isset_##X, unset_##X)

// The lmx names a schema's classes use unqualified.
#define LMX_SCHEMA_NAMES         \
  using ::lmx::c_any_info;       \
  using ::lmx::c_big_int;        \
  using ::lmx::c_binary;         \
  using ::lmx::c_check_tracker;  \
  using ::lmx::c_datetime;       \
  using ::lmx::c_xml_reader;     \
  using ::lmx::c_xml_writer;     \
  using ::lmx::elmx_error;       \
  using ::lmx::s_debug_error;    \
  using ::lmx::s_ns_map;

// A schema's namespace and its reader's and writer's maps (its .cpp defines
// them with LMX_DEFINE_SCHEMA).
#define LMX_SCHEMA_MAPS                  \
  extern const char k_namespace_uri[];   \
  extern const s_ns_map ns_map_reader[]; \
  extern const s_ns_map ns_map_writer_1[];

// In a schema's .cpp, inside its namespace: the namespace URI and the maps
// (prefix "tns"), and for the file's own use its name in error reports,
// whether its elements declare their namespace and the namespace ids of its
// event maps.
#define LMX_DEFINE_SCHEMA(URI, CODE_FILE, DECLARE_NS)                                                                  \
  const char k_namespace_uri[] = URI;                                                                      \
  const s_ns_map ns_map_reader[] = {{::lmx::k_ns_id_schema, "tns", k_namespace_uri}, {0, nullptr, nullptr}}; \
  const s_ns_map ns_map_writer_1[] = {{::lmx::k_ns_id_schema, "tns", k_namespace_uri}, {0, nullptr, nullptr}}; \
  namespace {                                                                                              \
  using ::lmx::c_validation_spec;                                                                          \
  using ::lmx::elmx_ok;                                                                                    \
  const char k_code_file[] = CODE_FILE;                                                                    \
  /* whether an element writes its namespace declarations */                                               \
  constexpr bool k_declare_ns = DECLARE_NS;                                                                \
  [[maybe_unused]] constexpr int NS = ::lmx::k_ns_id_schema;                                               \
  [[maybe_unused]] constexpr int NONE = ::lmx::k_ns_id_none;                                               \
  }

// The accessors of the captured elements `m_any` of an open content, under
// the names the schema's generator gave them (append, insert, get, delete,
// clear, size).
#define LMX_ANY_ACCESSORS(APPEND, INSERT, GET, ERASE, CLEAR, SIZE)                                          \
  ::lmx::elmx_error APPEND(const std::string& xml) { return m_any.append(xml); }                            \
  ::lmx::elmx_error INSERT(unsigned index, const std::string& xml) { return m_any.insert_text(index, xml); } \
  const ::lmx::c_any_info& GET(unsigned index) const { return m_any.get_checked(index); }                    \
  ::lmx::c_any_info& GET(unsigned index) { return m_any.get_growing(index); }                                \
  void GET(unsigned index, std::string* ns, std::string* name, std::string* xml) const {                    \
    m_any.get(index, ns, name, xml);                                                                         \
  }                                                                                                          \
  void ERASE(unsigned index) { m_any.erase(index); }                                                        \
  void CLEAR() { m_any.clear(); }                                                                            \
  unsigned SIZE() const { return m_any.size(); }

// ---- list members ----
// The accessors every list member `m_X` of items T shares.
#define LMX_LIST_ACCESSORS(X, T)                                                      \
  const T& get_##X(unsigned index) const { return m_##X.get_checked(index); }         \
  T& get_##X(unsigned index) { return m_##X.get_growing(index); }                     \
  T& assign_##X(unsigned index, const T& v) { return m_##X.assign(index, v); }        \
  T* assign_##X(unsigned index, T* p) { return m_##X.replace(index, p); }             \
  T& back_##X() { return m_##X.back(); }                                              \
  void delete_##X(unsigned index) { m_##X.erase(index); }                             \
  void clear_##X() { m_##X.clear(); }                                                 \
  unsigned size_##X() const { return m_##X.size(); }

// A list member of at most MAX items: appending or inserting into a full list
// returns 26 and deletes the item offered.
#define LMX_BOUNDED_LIST(X, T, MAX)                                                                        \
  elmx_error append_##X() { return ::lmx::append_bounded(m_##X, MAX, new T); }                             \
  elmx_error append_##X(T* p) { return ::lmx::append_bounded(m_##X, MAX, p); }                             \
  elmx_error insert_##X(unsigned index) { return ::lmx::insert_bounded(m_##X, MAX, index, new T); }        \
  elmx_error insert_##X(unsigned index, T* p) { return ::lmx::insert_bounded(m_##X, MAX, index, p); }      \
  LMX_LIST_ACCESSORS(X, T)

// The whole of a list element class whose items X are of class T (see
// lmx::s_list_spec). Leaves the class in its private part.
#define LMX_LIST_ELEMENT(X, T, MAX)                                                                         \
  LMX_BOUNDED_LIST(X, T, MAX)                                                                               \
  bool is_occurs_ok(::lmx::c_check_tracker* tracker) const {                                                \
    return ::lmx::list_is_occurs_ok(list_spec(), m_##X, tracker);                                           \
  }                                                                                                         \
  bool check(::lmx::c_check_tracker* parent, const char* name) const {                                      \
    return ::lmx::list_check(list_spec(), m_##X, parent, name);                                             \
  }                                                                                                         \
  ::lmx::elmx_error marshal(::lmx::c_xml_writer& w, const char* name) const {                               \
    return ::lmx::list_marshal(list_spec(), m_##X, w, name);                                                \
  }                                                                                                         \
  ::lmx::elmx_error unmarshal(::lmx::c_xml_reader& r, const std::string& name) {                            \
    return ::lmx::list_unmarshal(list_spec(), m_##X, r, name);                                              \
  }                                                                                                         \
                                                                                                            \
 private:                                                                                                   \
  static const ::lmx::s_list_spec& list_spec();                                                             \
  ::lmx::c_owned_list<T> m_##X;

// ---- enumerations ----

// 1 + the index of the first text equal to `value`, 0 when none is.
inline int get_enum(const std::wstring& value, const std::vector<std::wstring>& texts) {
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == value) return static_cast<int>(i) + 1;
  return 0;
}

inline bool set_enum(int v, const std::vector<std::wstring>& texts, std::wstring& value, bool& set) {
  if (v < 1 || v > static_cast<int>(texts.size())) return false;
  value = texts[v - 1];
  set = true;
  return true;
}

// ---- presence checks ----

inline bool report_missing(const c_check_tracker* tracker, const char* item, const char* code_file, int code_line) {
  c_check_tracker top(nullptr, nullptr);
  if (tracker)
    tracker->report(item, code_file, code_line);
  else
    global_check_exception::record(std::string("/") + item, code_file, code_line);
  return false;
}

// ---- writing ----

template <class AttributesFn, class ChildrenFn>
elmx_error marshal_complex(c_xml_writer& w, const char* name, const s_ns_map* map, bool declare, AttributesFn attributes,
                           ChildrenFn children) {
  c_xml_writer_local scope(w);
  w.start_element(name);
  w.conditionally_select_ns_map(map);
  w.conditionally_write_ns_attrs(declare);
  attributes();
  if (elmx_error e = w.get_error()) return e;
  if (elmx_error e = children()) return e;
  w.end_element();
  return w.get_error();
}

template <class AttributesFn>
elmx_error marshal_empty(c_xml_writer& w, const char* name, const s_ns_map* map, bool declare, AttributesFn attributes) {
  return marshal_complex(w, name, map, declare, attributes, [] { return elmx_ok; });
}

// A nil element: its start tag with xsi:nil="true", and no content.
inline elmx_error marshal_nil(c_xml_writer& w, const char* name, const s_ns_map* map) {
  c_xml_writer_local scope(w);
  w.start_element(name);
  w.conditionally_select_ns_map(map);
  w.conditionally_write_ns_attrs(true);
  w.write_xsi_nil();
  w.end_element();
  return w.get_error();
}

template <class V>
elmx_error marshal_simple_wrapper(c_xml_writer& w, const char* name, const s_ns_map* map, bool nil,
                                  const c_validation_spec<V>& spec, const V& value) {
  if (nil) return marshal_nil(w, name, map);
  c_xml_writer_local scope(w);
  w.start_element(name);
  w.conditionally_select_ns_map(map);
  w.conditionally_write_ns_attrs(true);
  c_atomic_marshal_bridge<V> bridge(w, spec, value, true);
  if (elmx_error e = w.marshal_element_body_impl(name, bridge)) return e;
  w.end_element();
  return w.get_error();
}

template <class V>
void write_attribute(c_xml_writer& w, const char* name, const c_validation_spec<V>& spec, const V& value, bool set) {
  c_atomic_marshal_bridge<V> bridge(w, spec, value, set);
  w.marshal_attribute_impl(name, bridge);
}

// A simple child element, written whether set or not.
template <class V>
elmx_error write_element(c_xml_writer& w, const char* qname, const c_validation_spec<V>& spec, const V& value) {
  c_atomic_marshal_bridge<V> bridge(w, spec, value, true);
  return w.marshal_element_impl(qname, bridge, nullptr);
}

// A required complex child; one released and not replaced is refused.
template <class T>
elmx_error write_required(c_xml_writer& w, const c_owned<T>& member, const char* qname, const char* code_file,
                          int code_line) {
  if (!member.is_present()) return w.handle_error(elmx_element_missing, qname, code_file, code_line);
  return member.get()->marshal(w, qname);
}

template <class T>
elmx_error write_optional(c_xml_writer& w, const c_owned<T>& member, const char* qname) {
  return member.is_present() ? member.get()->marshal(w, qname) : elmx_ok;
}

inline elmx_error write_any_list(c_xml_writer& w, const c_any_list& list) {
  for (unsigned i = 0; i < list.size(); ++i)
    if (const c_any_info* a = list.slot(i)) w.write_any(a->get_value());
  return w.get_error();
}

// `CLS::unmarshal(r, name)` of a class read with its own steps; NIL is the
// nil flag's address or nullptr, CONTENT complex, simple or empty. The
// schema's .cpp supplies `k_code_file`.
#define LMX_DEFINE_UNMARSHAL(CLS, NIL, CONTENT)                                          \
  ::lmx::elmx_error CLS::unmarshal(::lmx::c_xml_reader& r, const std::string& name) {  \
    r.set_item_name(name);                                                              \
    ::lmx::c_unmarshal_helper h(r);                                                     \
    h.set_steps(LMX_UNMARSHAL_STEPS(NIL));                                              \
    return h.unmarshal_##CONTENT##_content(k_code_file, __LINE__);                      \
  }

// ---- reading ----

#define LMX_UNMARSHAL_STEPS(nil_flag)                                                                             \
  [this](::lmx::c_xml_reader& r_, ::lmx::elmx_error* e_) { return this->unmarshal_attributes(r_, e_); },          \
      [this](::lmx::c_xml_reader& r_) { return this->unmarshal_attributes_check(r_); },                          \
      [this](::lmx::c_xml_reader& r_, ::lmx::elmx_error* e_) { return this->unmarshal_body(r_, e_); }, (nil_flag)

// Raises `error` for `item`; true when the handler lets reading go on.
inline bool raise(c_xml_reader& r, elmx_error error, const char* item, int code_line, elmx_error* pe) {
  if (item) r.set_item_name(item);
  elmx_error e = r.handle_error(error, code_line);
  if (e != elmx_ok) *pe = e;
  return e == elmx_ok;
}

// A simple child element at `event` in schema order; a required one that is
// not the current element raises 21.
template <class V>
bool read_element(c_xml_reader& r, const s_event_map* map, int event, const char* qname,
                  const c_validation_spec<V>& spec, V& value, bool& set, bool required, int code_line,
                  elmx_error* pe) {
  if (r.get_current_event() == event) {
    r.set_code_line(code_line);
    c_atomic_unmarshal_bridge<V> bridge(r, spec, &value, &set);
    elmx_error e = r.unmarshal_child_element_impl(bridge, map);
    if (e != elmx_ok) *pe = e;
    return e == elmx_ok;
  }
  return !required || raise(r, elmx_element_missing, qname, code_line, pe);
}

// A complex child (created when read), then the move to the next element.
template <class T>
bool read_complex(c_xml_reader& r, const s_event_map* map, int event, const char* qname, c_owned<T>& member,
                  bool required, int code_line, elmx_error* pe) {
  if (r.get_current_event() == event) {
    r.set_code_line(code_line);
    elmx_error e = member.create().unmarshal(r, r.get_full_name());
    if (e == elmx_ok) r.get_element_event(map, &e, nullptr);
    if (e != elmx_ok) *pe = e;
    return e == elmx_ok;
  }
  return !required || raise(r, elmx_element_missing, qname, code_line, pe);
}

// Every further child element, whatever its name, as one xs:any entry.
inline bool read_any_list(c_xml_reader& r, const s_event_map* map, c_any_list& list, int code_line, elmx_error* pe) {
  while (is_start_event(r.get_current_event())) {
    std::string ns = r.get_namespace();
    c_any_info::namespace_context context = r.extract_namespace_context();
    std::string name, xml;
    if (!r.get_any_element(&name, &xml, k_ws_preserve, false)) {
      if (!raise(r, elmx_bad_any_element, nullptr, code_line, pe)) return false;
      r.skip_element();
    } else {
      list.push_back(new c_any_info(ns, name, xml, std::move(context)));
    }
    elmx_error e = elmx_ok;
    r.get_element_event(map, &e, nullptr);
    if (e != elmx_ok) {
      *pe = e;
      return false;
    }
  }
  return true;
}

// One attribute of the class: read through its spec.
template <class V>
bool read_attribute(c_xml_reader& r, const c_validation_spec<V>& spec, V& value, bool& set, elmx_error* pe) {
  c_atomic_unmarshal_bridge<V> bridge(r, spec, &value, &set);
  *pe = r.unmarshal_attribute_value_impl(bridge);
  return true;
}

// xsi:nil of a nillable wrapper: "true" or "1" sets the flag, other text clears it.
inline bool read_nil_attribute(c_xml_reader& r, bool& nil, elmx_error* pe) {
  if (r.tokenise(nullptr, false) != EXE_XSI_NIL) return false;
  std::string text;
  if (!r.get_attribute_value(&text, k_ws_collapse)) {
    *pe = r.handle_error(elmx_bad_attribute_value);
    return true;
  }
  nil = text == "true" || text == "1";
  *pe = elmx_ok;
  return true;
}

// After the attributes: every required one must have been read (25 with the
// element's name otherwise).
inline elmx_error check_required_attributes(c_xml_reader& r, const char* element_name,
                                            std::initializer_list<bool> set_flags, int code_line) {
  for (bool set : set_flags) {
    if (!set) {
      r.set_item_name(element_name);
      return r.handle_error(elmx_attribute_missing, code_line);
    }
  }
  return elmx_ok;
}

// Appending to a list with a maximum: 26 and nothing changed when it is full
// (the offered item is deleted, so the caller never keeps it).
template <class T>
elmx_error append_bounded(c_owned_list<T>& list, unsigned max_items, T* p) {
  if (list.size() >= max_items) {
    delete p;
    return elmx_too_many_items;
  }
  list.push_back(p);
  return elmx_ok;
}

template <class T>
elmx_error insert_bounded(c_owned_list<T>& list, unsigned max_items, unsigned index, T* p) {
  if (list.size() >= max_items) {
    delete p;
    return elmx_too_many_items;
  }
  list.insert(index, p);
  return elmx_ok;
}

// A repeated element read while the list holds fewer than `max_items`; one
// beyond the bound is left to the content model (17). Fewer than `min_items`
// raises 21.
template <class T>
bool read_bounded_list(c_xml_reader& r, const s_event_map* map, int event, const char* qname,
                       c_owned_list<T>& list, unsigned min_items, unsigned max_items, int code_line,
                       elmx_error* pe) {
  if (min_items > 0 && r.get_current_event() != event && !raise(r, elmx_element_missing, qname, code_line, pe))
    return false;
  while (list.size() < max_items && r.get_current_event() == event) {
    r.set_code_line(code_line);
    elmx_error e = list.append_new().unmarshal(r, r.get_full_name());
    if (e == elmx_ok) r.get_element_event(map, &e, nullptr);
    if (e != elmx_ok) {
      *pe = e;
      return false;
    }
  }
  if (list.size() < min_items) return raise(r, elmx_element_missing, qname, code_line, pe);
  return true;
}

// The root element of a document: the global element's name in the schema
// namespace (16 otherwise, through the handler), then its type's reading.
template <class ReadFn>
elmx_error unmarshal_root(c_xml_reader& r, const s_ns_map* map, const char* code_file, const char* local_name,
                          int code_line, ReadFn read_type) {
  c_xml_reader_local scope(r);
  r.set_code_file(code_file);
  r.set_ns_map(map);
  elmx_error e = elmx_ok;
  r.get_element_event(&e);
  if (e != elmx_ok) return e;
  if (!(r.get_element_ns_id() == k_ns_id_schema && r.get_local_name() == local_name)) {
    e = r.handle_error(elmx_unexpected_root, code_line);
    if (e != elmx_ok) return e;
  }
  return read_type(r.get_full_name());
}

// ---- attributes ----
// The attributes of a class C as one table, which its writing, reading and
// checks share: each attribute's name and event, its validation rules, its member and
// flag, and whether it is required. A required attribute is written whether
// set or not; an optional one only when set.
template <class C>
struct s_attribute {
  const char* name;
  int event;
  bool required;
  void (*write)(const C&, c_xml_writer&, const s_attribute&);
  bool (*read)(C&, c_xml_reader&, const s_attribute&, elmx_error*);
  bool (*isset)(const C&);
  const void* spec;
};

template <class C>
struct s_attributes {
  const char* element;  // named when a required attribute is missing
  const s_event_map* map;
  const char* code_file;
  const s_ns_map* writer_map;  // of an element with attributes only
  bool declare_ns;
  std::vector<s_attribute<C>> items;
};

// The entry of member M (flag F) of C, validated by `spec`.
template <class C, class V, V C::*M, bool C::*F>
s_attribute<C> attribute(const char* name, int event, const c_validation_spec<V>& spec, bool required) {
  return {name, event, required,
          [](const C& o, c_xml_writer& w, const s_attribute<C>& a) {
            write_attribute(w, a.name, *static_cast<const c_validation_spec<V>*>(a.spec), o.*M,
                            a.required || o.*F);
          },
          [](C& o, c_xml_reader& r, const s_attribute<C>& a, elmx_error* pe) {
            return read_attribute(r, *static_cast<const c_validation_spec<V>*>(a.spec), o.*M, o.*F, pe);
          },
          [](const C& o) { return o.*F; }, &spec};
}

template <class C>
bool attributes_occurs_ok(const s_attributes<C>& d, const C& o, c_check_tracker* tracker) {
  for (const s_attribute<C>& a : d.items)
    if (a.required && !a.isset(o)) return report_missing(tracker, a.name, d.code_file, __LINE__);
  return true;
}

template <class C>
void marshal_attributes_of(const s_attributes<C>& d, const C& o, c_xml_writer& w) {
  for (const s_attribute<C>& a : d.items) a.write(o, w, a);
}

// The current attribute, when it is one of the class's (false otherwise).
template <class C>
bool unmarshal_attribute_of(const s_attributes<C>& d, C& o, c_xml_reader& r, elmx_error* pe) {
  int event = r.tokenise(d.map, false);
  for (const s_attribute<C>& a : d.items)
    if (a.event == event) return a.read(o, r, a, pe);
  return false;
}

// After the attributes: every required one must have been read (25 with the
// element's name otherwise).
template <class C>
elmx_error check_attributes_of(const s_attributes<C>& d, const C& o, c_xml_reader& r) {
  for (const s_attribute<C>& a : d.items) {
    if (a.required && !a.isset(o)) {
      r.set_item_name(d.element);
      return r.handle_error(elmx_attribute_missing, __LINE__);
    }
  }
  return elmx_ok;
}

// ---- child elements ----
// The children of a class C as one table, in schema order, which its
// writing, reading and checks share. A simple child is always required and
// written whether set or not; a complex one is required or optional, its
// presence is checked with the class's occurrences, with its check, or not
// at all, and `descend` has the class's check go on into it.
enum e_presence { k_presence_unchecked, k_presence_in_occurs, k_presence_in_check };

template <class C>
struct s_child {
  const char* qname;
  int event;
  const s_event_map* next;  // the map after this child (null: the table's)
  bool required;
  e_presence presence;
  bool descend;
  bool (*present)(const C&);
  bool (*check)(const C&, c_check_tracker*, const char*);
  elmx_error (*write)(const C&, c_xml_writer&, const s_child&, const char*);
  bool (*read)(C&, c_xml_reader&, const s_child&, const s_event_map*, int, elmx_error*);
  const void* spec;
};

template <class C>
struct s_children {
  const s_event_map* map;  // what the first child tokenises with
  const char* code_file;
  const s_ns_map* writer_map;
  bool declare_ns;
  bool body_can_be_empty;
  std::vector<s_child<C>> items;
};

// A simple child: member M of C with flag F, validated by `spec`.
template <class C, class V, V C::*M, bool C::*F>
s_child<C> element(const char* qname, int event, const c_validation_spec<V>& spec, const s_event_map* next = nullptr) {
  return {qname, event, next, true, k_presence_in_occurs, false, [](const C& o) { return o.*F; }, nullptr,
          [](const C& o, c_xml_writer& w, const s_child<C>& c, const char*) {
            return write_element(w, c.qname, *static_cast<const c_validation_spec<V>*>(c.spec), o.*M);
          },
          [](C& o, c_xml_reader& r, const s_child<C>& c, const s_event_map* map, int line, elmx_error* pe) {
            return read_element(r, map, c.event, c.qname, *static_cast<const c_validation_spec<V>*>(c.spec), o.*M,
                                o.*F, true, line, pe);
          },
          &spec};
}

// A complex child: member M of C, an lmx::c_owned (or c_required) of T.
// A required child whose presence is checked is also checked itself; an
// optional one is neither.
template <class C, class M, M C::*P>
s_child<C> child(const char* qname, int event, bool required, e_presence presence, const s_event_map* next = nullptr) {
  return {qname, event, next, required, presence, presence != k_presence_unchecked,
          [](const C& o) { return (o.*P).is_present(); },
          [](const C& o, c_check_tracker* me, const char* qname) {
            const auto& x = *(o.*P).get();
            if constexpr (requires { x.check(me, qname); })
              return x.check(me, qname);
            else
              return x.Check(me, qname);  // the capitalised schema
          },
          [](const C& o, c_xml_writer& w, const s_child<C>& c, const char* code_file) {
            if (c.required) return write_required(w, o.*P, c.qname, code_file, __LINE__);
            return write_optional(w, o.*P, c.qname);
          },
          [](C& o, c_xml_reader& r, const s_child<C>& c, const s_event_map* map, int line, elmx_error* pe) {
            return read_complex(r, map, c.event, c.qname, o.*P, c.required, line, pe);
          },
          nullptr};
}

// Open content: every further child element, captured in member M of C.
template <class C, c_any_list C::*M>
s_child<C> any_children(const s_event_map* next = nullptr) {
  return {"", 0, next, false, k_presence_unchecked, false, [](const C&) { return true; }, nullptr,
          [](const C& o, c_xml_writer& w, const s_child<C>&, const char*) { return write_any_list(w, o.*M); },
          [](C& o, c_xml_reader& r, const s_child<C>&, const s_event_map* map, int line, elmx_error* pe) {
            return read_any_list(r, map, o.*M, line, pe);
          },
          nullptr};
}

template <class C>
bool children_occurs_ok(const s_children<C>& d, const C& o, c_check_tracker* tracker) {
  for (const s_child<C>& c : d.items)
    if (c.presence == k_presence_in_occurs && !c.present(o))
      return report_missing(tracker, c.qname, d.code_file, __LINE__);
  return true;
}

// The part of the class's check after its occurrences.
template <class C>
bool children_check(const s_children<C>& d, const C& o, c_check_tracker* me) {
  for (const s_child<C>& c : d.items) {
    if (!c.present(o)) {
      if (c.presence == k_presence_in_check) return report_missing(me, c.qname, d.code_file, __LINE__);
      continue;
    }
    if (c.descend && !c.check(o, me, c.qname)) return false;
  }
  return true;
}

template <class C>
elmx_error marshal_children(const s_children<C>& d, const C& o, c_xml_writer& w) {
  for (const s_child<C>& c : d.items)
    if (elmx_error e = c.write(o, w, c, d.code_file)) return e;
  return elmx_ok;
}

template <class C>
bool unmarshal_children(const s_children<C>& d, C& o, c_xml_reader& r, elmx_error* pe) {
  r.tokenise(d.map, true);
  for (const s_child<C>& c : d.items)
    if (!c.read(o, r, c, c.next ? c.next : d.map, __LINE__, pe)) return false;
  return true;
}

// ---- one reading, writing and checking over the tables ----
// A class's tables: its attributes, its children, or both.
template <class C>
struct s_tables {
  const s_attributes<C>* attributes;
  const s_children<C>* children;
};

template <class C>
bool occurs_ok(const s_tables<C>& t, const C& o, c_check_tracker* tracker) {
  return (!t.attributes || attributes_occurs_ok(*t.attributes, o, tracker)) &&
         (!t.children || children_occurs_ok(*t.children, o, tracker));
}

template <class C>
bool check_element(const s_tables<C>& t, const C& o, c_check_tracker* parent, const char* name) {
  c_check_tracker me(parent, name);
  return occurs_ok(t, o, &me) && (!t.children || children_check(*t.children, o, &me));
}

template <class C>
elmx_error marshal_element(const s_tables<C>& t, const C& o, c_xml_writer& w, const char* name) {
  const s_ns_map* map = t.children ? t.children->writer_map : t.attributes->writer_map;
  bool declare = t.children ? t.children->declare_ns : t.attributes->declare_ns;
  return marshal_complex(
      w, name, map, declare, [&] { if (t.attributes) marshal_attributes_of(*t.attributes, o, w); },
      [&] { return t.children ? marshal_children(*t.children, o, w) : elmx_ok; });
}

template <class C>
elmx_error unmarshal_element(const s_tables<C>& t, C& o, c_xml_reader& r, const std::string& name) {
  r.set_item_name(name);
  c_unmarshal_helper h(r);
  h.set_steps(
      [&](c_xml_reader& x, elmx_error* pe) { return t.attributes && unmarshal_attribute_of(*t.attributes, o, x, pe); },
      [&](c_xml_reader& x) { return t.attributes ? check_attributes_of(*t.attributes, o, x) : elmx_ok; },
      [&](c_xml_reader& x, elmx_error* pe) { return !t.children || unmarshal_children(*t.children, o, x, pe); });
  if (!t.children) return h.unmarshal_empty_content(t.attributes->code_file, __LINE__);
  if (t.children->body_can_be_empty) h.set_body_can_be_empty();
  return h.unmarshal_complex_content(t.children->code_file, __LINE__);
}

// ---- list elements ----
// An element whose content is one repeated item element, at least
// `min_items` and at most `max_items` of them, and no attributes. The class
// declares itself with LMX_LIST_ELEMENT; its .cpp defines `list_spec()`.
struct s_list_spec {
  const char* item_qname;
  int item_event;
  const s_event_map* children;  // the map the items tokenise with
  unsigned min_items;
  unsigned max_items;
  const char* code_file;
  const s_ns_map* writer_map;
  bool declare_ns;  // whether the element writes its namespace declarations
};

template <class T>
bool list_is_occurs_ok(const s_list_spec& d, const c_owned_list<T>& list, c_check_tracker* tracker) {
  if (list.size() > d.max_items) return report_missing(tracker, d.item_qname, d.code_file, __LINE__);
  return true;
}

// Every item present and sound; a released slot is reported missing.
template <class T>
bool list_check(const s_list_spec& d, const c_owned_list<T>& list, c_check_tracker* parent, const char* name) {
  c_check_tracker me(parent, name);
  if (!list_is_occurs_ok(d, list, &me)) return false;
  for (unsigned i = 0; i < list.size(); ++i) {
    const T* item = list.slot(i);
    if (!item) return report_missing(&me, d.item_qname, d.code_file, __LINE__);
    if (!item->check(&me, d.item_qname)) return false;
  }
  return true;
}

// Writes every item; a released slot cannot be written.
template <class T>
elmx_error list_marshal(const s_list_spec& d, const c_owned_list<T>& list, c_xml_writer& w, const char* name) {
  return marshal_complex(w, name, d.writer_map, d.declare_ns, [] {}, [&]() -> elmx_error {
    for (unsigned i = 0; i < list.size(); ++i) {
      const T* item = list.slot(i);
      if (!item) return w.handle_error(elmx_element_missing, d.item_qname, d.code_file, __LINE__);
      if (elmx_error e = item->marshal(w, d.item_qname)) return e;
    }
    return elmx_ok;
  });
}

template <class T>
elmx_error list_unmarshal(const s_list_spec& d, c_owned_list<T>& list, c_xml_reader& r, const std::string& name) {
  r.set_item_name(name);
  c_unmarshal_helper h(r);
  h.set_steps([](c_xml_reader&, elmx_error*) { return false; }, [](c_xml_reader&) { return elmx_ok; },
              [&](c_xml_reader& x, elmx_error* pe) {
                x.tokenise(d.children, true);
                return read_bounded_list(x, d.children, d.item_event, d.item_qname, list, d.min_items, d.max_items,
                                         __LINE__, pe);
              });
  if (d.min_items == 0) h.set_body_can_be_empty();
  return h.unmarshal_complex_content(d.code_file, __LINE__);
}

// ---- nillable simple wrappers ----
// An element of a simple type V that may be xsi:nil: its value, whether it
// is set, and the nil flag, read and written through the validation rules of V. The
// wrapper class adds its accessors with LMX_NILLABLE_ACCESSORS and its
// marshal/unmarshal as write/read with its schema's validation rules and map.
template <class V>
class c_nillable {
 public:
  bool is_occurs_ok(c_check_tracker*) const { return true; }
  bool check(c_check_tracker*, const char*) const { return true; }

 protected:
  elmx_error assign_value(const V& v) {
    m_value = v;
    m_isset = true;
    m_isnil = false;
    return elmx_ok;
  }
  void unset_value() {
    m_isset = false;
    m_value = V();
  }
  elmx_error write(c_xml_writer& w, const char* name, const s_ns_map* map, const c_validation_spec<V>& spec) const {
    return marshal_simple_wrapper(w, name, map, m_isnil, spec, m_value);
  }
  elmx_error read(c_xml_reader& r, const std::string& name, const c_validation_spec<V>& spec, const char* code_file,
                  int code_line) {
    r.set_item_name(name);
    c_unmarshal_helper h(r);
    h.set_steps([this](c_xml_reader& x, elmx_error* pe) { return read_nil_attribute(x, m_isnil, pe); },
                [](c_xml_reader&) { return elmx_ok; },
                [this, &spec](c_xml_reader& x, elmx_error* pe) {
                  c_atomic_unmarshal_bridge<V> bridge(x, spec, &m_value, &m_isset);
                  *pe = x.unmarshal_element_value_impl(bridge);
                  return *pe == elmx_ok;
                },
                &m_isnil);
    return h.unmarshal_simple_content(code_file, code_line);
  }

  bool m_isnil = false;
  V m_value{};
  bool m_isset = false;
};

// The accessors of a nillable wrapper, under the names its schema gave them.
#define LMX_NILLABLE_ACCESSORS(V, GET, SET, ISSET, UNSET, ISNIL, SETNIL) \
  const V& GET() const { return this->m_value; }                      \
  ::lmx::elmx_error SET(const V& v) { return this->assign_value(v); } \
  bool ISSET() const { return this->m_isset; }                        \
  void UNSET() { this->unset_value(); }                               \
  bool ISNIL() const { return this->m_isnil; }                        \
  void SETNIL() { this->m_isnil = true; }

// ---- document entry points ----

template <class WriteFn>
elmx_error marshal_to_stream(std::ostream& os, s_debug_error* debug, WriteFn write) {
  c_xml_writer w(os, c_xml_writer::get_convenience_options(), nullptr, nullptr, nullptr, nullptr);
  elmx_error e = write(w);
  if (e == elmx_ok) e = w.get_error();
  if (e == elmx_ok && !os.flush()) e = elmx_write_failed;
  if (debug) *debug = w.get_debug_error();
  return e;
}

template <class WriteFn>
elmx_error marshal_to_string(std::string* text, s_debug_error* debug, WriteFn write) {
  std::ostringstream os;
  elmx_error e = marshal_to_stream(os, debug, write);
  if (e == elmx_ok && text) *text = std::move(os).str();
  return e;
}

template <class WriteFn>
elmx_error marshal_to_file(const std::string& path, s_debug_error* debug, WriteFn write) {
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  if (!os.is_open()) return elmx_file_not_open;
  elmx_error e = marshal_to_stream(os, debug, write);
  os.close();
  if (e == elmx_ok && os.fail()) e = elmx_write_failed;
  if (e != elmx_ok) std::remove(path.c_str());
  return e;
}

// A whole document from a reader of our own: the root, then the rest of the
// text, which must be well-formed and hold no further element.
template <class ReadFn>
elmx_error unmarshal_document(c_xml_reader& r, s_debug_error* debug, ReadFn read) {
  elmx_error e = read(r);
  if (e == elmx_ok) e = r.read_to_end();
  if (debug) *debug = r.get_debug_error();
  return e;
}

template <class ReadFn>
elmx_error unmarshal_from_file(c_xml_reader_file& r, s_debug_error* debug, ReadFn read) {
  if (!r.is_open()) return elmx_file_not_open;
  return unmarshal_document(r, debug, read);
}

template <class ReadFn>
elmx_error unmarshal_from_any(const c_any_info& entry, s_debug_error* debug, ReadFn read) {
  c_xml_reader_memory r(entry.get_value());
  for (const auto& ns : entry.get_namespace_context()) r.add_namespace_mapping(ns.first, ns.second);
  return unmarshal_document(r, debug, read);
}

}  // namespace lmx

// The document entry points of a global element's class (or of a root
// choice). The class defines `U(c_xml_reader&)` (the root reading) and
// `M(c_xml_writer&, const char*)`; QNAME is the element name written.
#define LMX_DOCUMENT_ENTRY_POINTS(CLS, QNAME, M, U, CONST)                                                           \
 public:                                                                                                             \
  CLS(::lmx::c_xml_reader& reader, ::lmx::elmx_error* result) : CLS() {                                             \
    if (result) *result = ::lmx::elmx_reading_not_ended;                                                                         \
    ::lmx::elmx_error e_ = U(reader);               \
    if (result) *result = e_;                                                                                             \
  }                                                                                                                  \
  CLS(const char* path, ::lmx::elmx_error* result, ::lmx::s_debug_error* debug = nullptr) : CLS() {                \
    if (result) *result = ::lmx::elmx_reading_not_ended;                                                                         \
    ::lmx::elmx_error e_ = U(path, debug);               \
    if (result) *result = e_;                                                                                        \
  }                                                                                                                  \
  CLS(const wchar_t* path, ::lmx::elmx_error* result, ::lmx::s_debug_error* debug = nullptr) : CLS() {             \
    if (result) *result = ::lmx::elmx_reading_not_ended;                                                                         \
    ::lmx::elmx_error e_ = U(path, debug);               \
    if (result) *result = e_;                                                                                        \
  }                                                                                                                  \
  CLS(const char* data, unsigned length, ::lmx::elmx_error* result, ::lmx::s_debug_error* debug = nullptr)          \
      : CLS() {                                                                                                      \
    if (result) *result = ::lmx::elmx_reading_not_ended;                                                                         \
    ::lmx::elmx_error e_ = U(data, length, debug);               \
    if (result) *result = e_;                                                                                \
  }                                                                                                                  \
  CLS(const std::string& text, ::lmx::elmx_error* result, ::lmx::s_debug_error* debug = nullptr) : CLS() {         \
    if (result) *result = ::lmx::elmx_reading_not_ended;                                                                         \
    ::lmx::elmx_error e_ = U(text, debug);               \
    if (result) *result = e_;                                                                                        \
  }                                                                                                                  \
  CLS(const ::lmx::c_any_info& entry, ::lmx::elmx_error* result, ::lmx::s_debug_error* debug = nullptr) : CLS() {  \
    if (result) *result = ::lmx::elmx_reading_not_ended;                                                                         \
    ::lmx::elmx_error e_ = U(entry, debug);               \
    if (result) *result = e_;                                                                                       \
  }                                                                                                                  \
  ::lmx::elmx_error U(const char* path, ::lmx::s_debug_error* debug = nullptr) {                                    \
    ::lmx::c_xml_reader_file r(path);                                                                                \
    return ::lmx::unmarshal_from_file(r, debug, [this](::lmx::c_xml_reader& x) { return U(x); });                   \
  }                                                                                                                  \
  ::lmx::elmx_error U(const wchar_t* path, ::lmx::s_debug_error* debug = nullptr) {                                 \
    ::lmx::c_xml_reader_file r(path);                                                                                \
    return ::lmx::unmarshal_from_file(r, debug, [this](::lmx::c_xml_reader& x) { return U(x); });                   \
  }                                                                                                                  \
  ::lmx::elmx_error U(const char* data, unsigned length, ::lmx::s_debug_error* debug = nullptr) {                  \
    ::lmx::c_xml_reader_memory r(data, length);                                                                      \
    return ::lmx::unmarshal_document(r, debug, [this](::lmx::c_xml_reader& x) { return U(x); });                    \
  }                                                                                                                  \
  ::lmx::elmx_error U(const std::string& text, ::lmx::s_debug_error* debug = nullptr) {                            \
    return U(text.data(), static_cast<unsigned>(text.size()), debug);                                                \
  }                                                                                                                  \
  ::lmx::elmx_error U(const ::lmx::c_any_info& entry, ::lmx::s_debug_error* debug = nullptr) {                     \
    return ::lmx::unmarshal_from_any(entry, debug, [this](::lmx::c_xml_reader& x) { return U(x); });                \
  }                                                                                                                  \
  ::lmx::elmx_error M(const char* path, ::lmx::s_debug_error* debug = nullptr) CONST {                              \
    return ::lmx::marshal_to_file(path ? path : "", debug, [this](::lmx::c_xml_writer& w) { return M(w, QNAME); }); \
  }                                                                                                                  \
  ::lmx::elmx_error M(const wchar_t* path, ::lmx::s_debug_error* debug = nullptr) CONST {                           \
    return ::lmx::marshal_to_file(path ? ::hvda::platform::nativePath(path) : std::string(), debug,                  \
                                  [this](::lmx::c_xml_writer& w) { return M(w, QNAME); });                           \
  }                                                                                                                  \
  ::lmx::elmx_error M(std::string* text, ::lmx::s_debug_error* debug = nullptr) CONST {                             \
    return ::lmx::marshal_to_string(text, debug, [this](::lmx::c_xml_writer& w) { return M(w, QNAME); });           \
  }                                                                                                                  \
  ::lmx::elmx_error M(std::ostream& os, ::lmx::s_debug_error* debug = nullptr) CONST {                              \
    return ::lmx::marshal_to_stream(os, debug, [this](::lmx::c_xml_writer& w) { return M(w, QNAME); });             \
  }

// Namespace-scope forms of the entry points: writing takes the type's object
// (TYPE, written as QNAME after selecting MAP), reading the element's (ELEM).
#define LMX_FREE_ENTRY_POINTS(TYPE, ELEM, QNAME, MAP)                                                               \
  inline ::lmx::elmx_error marshal(const TYPE& o, std::ostream& os, ::lmx::s_debug_error* debug = nullptr) {        \
    return ::lmx::marshal_to_stream(os, debug, [&](::lmx::c_xml_writer& w) {                                        \
      w.conditionally_select_ns_map(MAP);                                                                            \
      return o.marshal(w, QNAME);                                                                                    \
    });                                                                                                              \
  }                                                                                                                  \
  inline ::lmx::elmx_error marshal(const TYPE& o, std::string* text, ::lmx::s_debug_error* debug = nullptr) {       \
    return ::lmx::marshal_to_string(text, debug, [&](::lmx::c_xml_writer& w) {                                      \
      w.conditionally_select_ns_map(MAP);                                                                            \
      return o.marshal(w, QNAME);                                                                                    \
    });                                                                                                              \
  }                                                                                                                  \
  inline ::lmx::elmx_error marshal(const TYPE& o, const wchar_t* path, ::lmx::s_debug_error* debug = nullptr) {     \
    return ::lmx::marshal_to_file(path ? ::hvda::platform::nativePath(path) : std::string(), debug,                  \
                                  [&](::lmx::c_xml_writer& w) {                                                      \
                                    w.conditionally_select_ns_map(MAP);                                              \
                                    return o.marshal(w, QNAME);                                                      \
                                  });                                                                                \
  }                                                                                                                  \
  inline ::lmx::elmx_error marshal(const TYPE& o, const char* path, ::lmx::s_debug_error* debug = nullptr) {        \
    return ::lmx::marshal_to_file(path ? path : "", debug, [&](::lmx::c_xml_writer& w) {                             \
      w.conditionally_select_ns_map(MAP);                                                                            \
      return o.marshal(w, QNAME);                                                                                    \
    });                                                                                                              \
  }                                                                                                                  \
  inline ::lmx::elmx_error unmarshal(ELEM& o, const ::lmx::c_any_info& entry,                                       \
                                     ::lmx::s_debug_error* debug = nullptr) {                                       \
    return o.unmarshal(entry, debug);                                                                                \
  }                                                                                                                  \
  inline ::lmx::elmx_error unmarshal(ELEM& o, const char* data, unsigned length,                                    \
                                     ::lmx::s_debug_error* debug = nullptr) {                                       \
    return o.unmarshal(data, length, debug);                                                                         \
  }                                                                                                                  \
  inline ::lmx::elmx_error unmarshal(ELEM& o, const wchar_t* path, ::lmx::s_debug_error* debug = nullptr) {         \
    return o.unmarshal(path, debug);                                                                                 \
  }                                                                                                                  \
  inline ::lmx::elmx_error unmarshal(ELEM& o, const char* path, ::lmx::s_debug_error* debug = nullptr) {            \
    return o.unmarshal(path, debug);                                                                                 \
  }
