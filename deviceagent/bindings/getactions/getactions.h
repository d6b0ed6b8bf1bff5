// Binding of the get-actions schema (prefix "tns"): the request the agent
// sends for its push operations, the server's answer with its actions, and
// the push operation and action documents, in the shape of
// bindings/lmx/binding_pattern.h.
#pragma once

#include <string>

#include "bindings/lmx/binding_pattern.h"

namespace tns {

LMX_SCHEMA_NAMES

// The schema's namespace; the host is the one the management servers use.
LMX_SCHEMA_MAPS

// mergeAction texts.
enum elmx_enums { e_none = 0, e_DEFAULT = 1, e_DUPLICATE = 2, e_SEQUENTIAL = 3, e_START_OVER = 4, e_MERGE = 5 };

class c_tellimoType {
 public:
  // A nillable text element: its value, whether it is set, and xsi:nil.
#define TNS_NILLABLE_TEXT_CLASS(CLS, X)                                                                 \
  class CLS : public lmx::c_nillable<std::wstring> {                                                    \
   public:                                                                                              \
    LMX_CLASS_SHAPE(CLS)                                                                                \
    LMX_NILLABLE_ACCESSORS(std::wstring, get_##X, set_##X, isset_##X, unset_##X, isnil_##X, setnil_##X) \
    elmx_error marshal(c_xml_writer& w, const char* name) const;                                        \
    elmx_error unmarshal(c_xml_reader& r, const std::string& name);                                     \
  };

  TNS_NILLABLE_TEXT_CLASS(c_inform_message, inform_message)
  TNS_NILLABLE_TEXT_CLASS(c_postpone_cancel_message, postpone_cancel_message)
#undef TNS_NILLABLE_TEXT_CLASS

  LMX_CLASS_SHAPE(c_tellimoType)

  LMX_OPTIONAL(inform_message, c_inform_message)

  LMX_OPTIONAL(postpone_cancel_message, c_postpone_cancel_message)

  LMX_CONTENT_ELEMENT_MEMBERS(c_tellimoType)
};

class c_header {
 public:
  LMX_CLASS_SHAPE(c_header)

  // The product is fixed: whatever is stored, it reads as "PushOperations".
  const std::wstring& get_product() const;
  elmx_error set_product();
  bool isset_product() const { return m_product_isset; }
  void unset_product();
  LMX_OPTIONAL_VALUE(unsigned short, version, 1)

  LMX_ATTRIBUTE_ELEMENT_MEMBERS(c_header)

 private:
  LMX_VALUE_MEMBER(std::wstring, product, L"PushOperations")
};

class c_torvelXmlBlobType {
 public:
  LMX_CLASS_SHAPE(c_torvelXmlBlobType)

  LMX_VALUE(std::wstring, mergeAction)
  elmx_enums getenum_mergeAction() const;
  bool setenum_mergeAction(elmx_enums v);
  LMX_VALUE(c_big_int, progressReportInterval)
  c_big_int& get_progressReportInterval() { return m_progressReportInterval; }

  LMX_ANY_ACCESSORS(append_any, insert_any, get_any, delete_any, clear_any, size_any)

  LMX_CONTENT_ELEMENT_MEMBERS(c_torvelXmlBlobType)

 private:
  lmx::c_any_list m_any;
};

class c_pushOperationType {
 public:
  class c_scheduling : public lmx::c_nillable<c_datetime> {
   public:
    LMX_CLASS_SHAPE(c_scheduling)
    LMX_NILLABLE_ACCESSORS(c_datetime, get_scheduling, set_scheduling, isset_scheduling, unset_scheduling,
                           isnil_scheduling, setnil_scheduling)
    elmx_error marshal(c_xml_writer& w, const char* name) const;
    elmx_error unmarshal(c_xml_reader& r, const std::string& name);
  };

  // The nillable tellimo element: a tellimoType with a nil flag.
  class c_tellimo : public c_tellimoType {
   public:
    LMX_CLASS_SHAPE_OF(c_tellimo, override)

    bool isnil_tellimo() const { return m_isnil; }
    void setnil_tellimo() { m_isnil = true; }

    elmx_error marshal(c_xml_writer& w, const char* name) const;
    elmx_error unmarshal(c_xml_reader& r, const std::string& name);

   protected:
    bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe);
    elmx_error unmarshal_attributes_check(c_xml_reader&) { return lmx::elmx_ok; }
    bool unmarshal_body(c_xml_reader& r, elmx_error* pe) { return c_tellimoType::unmarshal_body(r, pe); }

   private:
    bool m_isnil = false;
  };

  LMX_CLASS_SHAPE(c_pushOperationType)

  LMX_VALUE(std::wstring, id)
  LMX_VALUE(c_big_int, torvel_mask)
  c_big_int& get_torvel_mask() { return m_torvel_mask; }
  LMX_VALUE(c_big_int, op_type)
  c_big_int& get_op_type() { return m_op_type; }

  LMX_OPTIONAL(scheduling, c_scheduling)

  LMX_OPTIONAL(tellimo, c_tellimo)

  LMX_REQUIRED(torvel_xml_blob, c_torvelXmlBlobType)

  LMX_CONTENT_ELEMENT_MEMBERS(c_pushOperationType)
};

class c_actionDataType {
 public:
  LMX_CLASS_SHAPE(c_actionDataType)

  LMX_REQUIRED(pushOperation, c_pushOperationType)

  LMX_CONTENT_ELEMENT_MEMBERS(c_actionDataType)
};

class c_actionType {
 public:
  LMX_CLASS_SHAPE(c_actionType)

  LMX_VALUE(std::wstring, actionId)
  LMX_REQUIRED(actionData, c_actionDataType)

  LMX_CONTENT_ELEMENT_MEMBERS(c_actionType)
};

class c_actions {
 public:
  // One repetition of the schema's sequence: one action.
  class c_inner_actions {
   public:
    LMX_CLASS_SHAPE(c_inner_actions)

    LMX_REQUIRED(action, c_actionType)

    static bool is_member(c_xml_reader& r);
    bool unmarshal(c_xml_reader& r, elmx_error* pe);
    bool is_occurs_ok(c_check_tracker* tracker) const;
    bool check(c_check_tracker* parent, const char* name) const;
    // Writes the action element only: the item has no element of its own.
    elmx_error marshal(c_xml_writer& w) const;
  };

  LMX_CLASS_SHAPE(c_actions)

  c_inner_actions& append_inner_actions() { return m_inner_actions.append_new(); }
  c_inner_actions& append_inner_actions(c_inner_actions* p) { return m_inner_actions.push_back(p); }
  c_inner_actions& insert_inner_actions(unsigned index) { return m_inner_actions.insert(index, new c_inner_actions); }
  c_inner_actions& insert_inner_actions(unsigned index, c_inner_actions* p) { return m_inner_actions.insert(index, p); }
  LMX_LIST_ACCESSORS(inner_actions, c_inner_actions)

  LMX_ELEMENT_MEMBERS

 private:
  lmx::c_owned_list<c_inner_actions> m_inner_actions;
};

class c_getActionsResponse_2 {
 public:
  LMX_CLASS_SHAPE(c_getActionsResponse_2)

  LMX_REQUIRED(header, c_header)
  LMX_VALUE(long long, lastPushTimestampFromServer, 0)
  LMX_REQUIRED(actions, c_actions)

  LMX_CONTENT_ELEMENT_MEMBERS(c_getActionsResponse_2)
};

class c_getActionsRequest_2 {
 public:
  LMX_CLASS_SHAPE(c_getActionsRequest_2)

  LMX_REQUIRED(header, c_header)
  LMX_VALUE(std::wstring, EPGUID)
  LMX_VALUE(std::wstring, clientRelease)
  LMX_VALUE(int, installMask, 0)
  LMX_VALUE(long long, lastPushTimestamp, 0)

  LMX_CONTENT_ELEMENT_MEMBERS(c_getActionsRequest_2)
};

// ---- global elements ----

#define TNS_GLOBAL_ELEMENT(CLS, BASE, LOCAL, QNAME)                               \
  class CLS : public BASE {                                                       \
   public:                                                                        \
    CLS() = default;                                                              \
    CLS(const CLS&) = default;                                                    \
    CLS& operator=(const CLS& o) {                                                \
      BASE::operator=(o);                                                         \
      return *this;                                                               \
    }                                                                             \
    CLS* clone() const override { return new CLS(*this); }                        \
    ~CLS() override = default;                                                    \
    using BASE::marshal;                                                          \
    using BASE::unmarshal;                                                        \
    static const s_ns_map* ns_map() { return ns_map_reader; }                     \
    /* The root element read from the reader. */                                  \
    elmx_error unmarshal(c_xml_reader& r);                                        \
    /* Selects the schema's writer map unless one is, then writes as the type. */ \
    elmx_error marshal(c_xml_writer& w, const char* name) const {                 \
      w.conditionally_select_ns_map(ns_map_writer_1);                             \
      return BASE::marshal(w, name);                                              \
    }                                                                             \
    LMX_DOCUMENT_ENTRY_POINTS(CLS, QNAME, marshal, unmarshal, const)              \
  };                                                                              \
  LMX_FREE_ENTRY_POINTS(BASE, CLS, QNAME, ns_map_writer_1)

TNS_GLOBAL_ELEMENT(c_getActionsRequest, c_getActionsRequest_2, "getActionsRequest", "tns:getActionsRequest")
TNS_GLOBAL_ELEMENT(c_getActionsResponse, c_getActionsResponse_2, "getActionsResponse", "tns:getActionsResponse")
TNS_GLOBAL_ELEMENT(c_pushOperation, c_pushOperationType, "pushOperation", "tns:pushOperation")
TNS_GLOBAL_ELEMENT(c_action, c_actionType, "action", "tns:action")

#undef TNS_GLOBAL_ELEMENT

// ---- the root choice: any one of the four documents ----

class c_tns : public lmx::c_choice<4> {
 public:
  enum elmx_chosen {
    choice_getActionsRequest = 0,
    choice_getActionsResponse = 1,
    choice_pushOperation = 2,
    choice_action = 3,
    choice_none = 4,
  };

  LMX_ROOT_CHOICE_SHAPE(c_tns)

  LMX_CHOICE_ALTERNATIVE(getActionsRequest, c_getActionsRequest_2)
  LMX_CHOICE_ALTERNATIVE(getActionsResponse, c_getActionsResponse_2)
  LMX_CHOICE_ALTERNATIVE(pushOperation, c_pushOperationType)
  LMX_CHOICE_ALTERNATIVE(action, c_actionType)
};

LMX_FREE_ENTRY_POINTS(c_tns, c_tns, "", ns_map_writer_1)

}  // namespace tns
