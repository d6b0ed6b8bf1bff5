#include "bindings/getactions/getactions.h"

namespace tns {

LMX_DEFINE_SCHEMA("http://www.halvorn.com/pushoperations/getactions/v1/", "getactions.cpp", true)

namespace {

// Element events of the schema (one map serves every class: each looks only
// for the events of its own children).
enum {
  EV_header = 14,
  EV_EPGUID,
  EV_clientRelease,
  EV_installMask,
  EV_lastPushTimestamp,
  EV_lastPushTimestampFromServer,
  EV_actions,
  EV_action,
  EV_actionId,
  EV_actionData,
  EV_pushOperation,
  EV_id,
  EV_torvel_mask,
  EV_op_type,
  EV_scheduling,
  EV_tellimo,
  EV_torvel_xml_blob,
  EV_mergeAction,
  EV_progressReportInterval,
  EV_inform_message,
  EV_postpone_cancel_message,
  EV_product,
  EV_version,
  EV_root_getActionsRequest,
  EV_root_getActionsResponse,
  EV_root_pushOperation,
  EV_root_action,
};

const lmx::s_event_map element_map[] = {
    LMX_EVENT(NS, "header", EV_header),
    LMX_EVENT(NS, "EPGUID", EV_EPGUID),
    LMX_EVENT(NS, "clientRelease", EV_clientRelease),
    LMX_EVENT(NS, "installMask", EV_installMask),
    LMX_EVENT(NS, "lastPushTimestamp", EV_lastPushTimestamp),
    LMX_EVENT(NS, "lastPushTimestampFromServer", EV_lastPushTimestampFromServer),
    LMX_EVENT(NS, "actions", EV_actions),
    LMX_EVENT(NS, "action", EV_action),
    LMX_EVENT(NS, "actionId", EV_actionId),
    LMX_EVENT(NS, "actionData", EV_actionData),
    LMX_EVENT(NS, "pushOperation", EV_pushOperation),
    LMX_EVENT(NS, "id", EV_id),
    LMX_EVENT(NS, "torvel_mask", EV_torvel_mask),
    LMX_EVENT(NS, "op_type", EV_op_type),
    LMX_EVENT(NS, "scheduling", EV_scheduling),
    LMX_EVENT(NS, "tellimo", EV_tellimo),
    LMX_EVENT(NS, "torvel_xml_blob", EV_torvel_xml_blob),
    LMX_EVENT(NS, "mergeAction", EV_mergeAction),
    LMX_EVENT(NS, "progressReportInterval", EV_progressReportInterval),
    LMX_EVENT(NS, "inform_message", EV_inform_message),
    LMX_EVENT(NS, "postpone_cancel_message", EV_postpone_cancel_message),
    LMX_EVENT_END,
};
const lmx::s_event_map attribute_map[] = {
    LMX_EVENT(lmx::k_ns_id_none, "product", EV_product),
    LMX_EVENT(lmx::k_ns_id_none, "version", EV_version),
    LMX_EVENT_END,
};
const lmx::s_event_map root_map[] = {
    LMX_EVENT(NS, "getActionsRequest", EV_root_getActionsRequest),
    LMX_EVENT(NS, "getActionsResponse", EV_root_getActionsResponse),
    LMX_EVENT(NS, "pushOperation", EV_root_pushOperation),
    LMX_EVENT(NS, "action", EV_root_action),
    LMX_EVENT_END,
};

// Validation specs and their constants.
const std::wstring product_text = L"PushOperations";
const std::vector<std::wstring> mergeAction_texts = {L"DEFAULT", L"DUPLICATE", L"SEQUENTIAL", L"START_OVER", L"MERGE"};

const c_validation_spec<std::wstring> spec_product(lmx::k_ws_preserve, "PushOperations", {},
                                                   lmx::fixed_value_check(&product_text));
const c_validation_spec<std::wstring> spec_mergeAction(lmx::k_ws_replace, nullptr, {},
                                                       lmx::enumeration_value_check(&mergeAction_texts));
const c_validation_spec<int> spec_int(lmx::k_ws_collapse, nullptr,
                                      lmx::integer_text_check("-2147483648", "2147483647"));
const c_validation_spec<long long> spec_long(lmx::k_ws_collapse, nullptr,
                                             lmx::integer_text_check("-9223372036854775808", "9223372036854775807"));

// Writes an element with element content in the schema namespace.
template <class A, class C>
elmx_error write_complex(c_xml_writer& w, const char* name, A attributes, C children) {
  return lmx::marshal_complex(w, name, ns_map_writer_1, true, attributes, children);
}

}  // namespace

// ---- c_tellimoType and its wrappers ----

#define TNS_SIMPLE_STRING_WRAPPER(CLS, X)                                              \
  elmx_error c_tellimoType::CLS::marshal(c_xml_writer& w, const char* name) const {    \
    return write(w, name, ns_map_writer_1, lmx::string_spec());                        \
  }                                                                                    \
  elmx_error c_tellimoType::CLS::unmarshal(c_xml_reader& r, const std::string& name) { \
    return read(r, name, lmx::string_spec(), k_code_file, __LINE__);                   \
  }

TNS_SIMPLE_STRING_WRAPPER(c_inform_message, inform_message)
TNS_SIMPLE_STRING_WRAPPER(c_postpone_cancel_message, postpone_cancel_message)
#undef TNS_SIMPLE_STRING_WRAPPER

LMX_DEFINE_CHILDREN(c_tellimoType, element_map, true, LMX_OPTIONAL_CHILD(C, inform_message, "tns:inform_message"),
                    LMX_OPTIONAL_CHILD(C, postpone_cancel_message, "tns:postpone_cancel_message"))

// ---- c_header ----

const std::wstring& c_header::get_product() const { return product_text; }

elmx_error c_header::set_product() {
  m_product = product_text;
  m_product_isset = true;
  return elmx_ok;
}

void c_header::unset_product() {
  m_product = product_text;
  m_product_isset = false;
}

// Both attributes are optional.
LMX_DEFINE_ATTRIBUTES(c_header, "header", attribute_map, LMX_ATTRIBUTE(C, product, spec_product, false),
                      LMX_ATTRIBUTE(C, version, lmx::version_spec(), false))

// ---- c_torvelXmlBlobType ----

elmx_enums c_torvelXmlBlobType::getenum_mergeAction() const {
  return static_cast<elmx_enums>(lmx::get_enum(m_mergeAction, mergeAction_texts));
}

bool c_torvelXmlBlobType::setenum_mergeAction(elmx_enums v) {
  return lmx::set_enum(v, mergeAction_texts, m_mergeAction, m_mergeAction_isset);
}

LMX_DEFINE_CHILDREN(c_torvelXmlBlobType, element_map, false,
                    LMX_ELEMENT(C, mergeAction, "tns:mergeAction", spec_mergeAction),
                    LMX_ELEMENT(C, progressReportInterval, "tns:progressReportInterval", lmx::positive_integer_spec()),
                    LMX_ANY_CHILDREN(C))

// ---- c_pushOperationType and its wrappers ----

elmx_error c_pushOperationType::c_scheduling::marshal(c_xml_writer& w, const char* name) const {
  return write(w, name, ns_map_writer_1, lmx::datetime_spec());
}

elmx_error c_pushOperationType::c_scheduling::unmarshal(c_xml_reader& r, const std::string& name) {
  return read(r, name, lmx::datetime_spec(), k_code_file, __LINE__);
}

elmx_error c_pushOperationType::c_tellimo::marshal(c_xml_writer& w, const char* name) const {
  if (m_isnil) return lmx::marshal_nil(w, name, ns_map_writer_1);
  return c_tellimoType::marshal(w, name);
}

elmx_error c_pushOperationType::c_tellimo::unmarshal(c_xml_reader& r, const std::string& name) {
  r.set_item_name(name);
  lmx::c_unmarshal_helper h(r);
  h.set_steps(LMX_UNMARSHAL_STEPS(&m_isnil));
  h.set_body_can_be_empty();
  return h.unmarshal_complex_content(k_code_file, __LINE__);
}

bool c_pushOperationType::c_tellimo::unmarshal_attributes(c_xml_reader& r, elmx_error* pe) {
  return lmx::read_nil_attribute(r, m_isnil, pe);
}

LMX_DEFINE_CHILDREN(c_pushOperationType, element_map, false, LMX_ELEMENT(C, id, "tns:id", lmx::guid_spec()),
                    LMX_ELEMENT(C, torvel_mask, "tns:torvel_mask", lmx::positive_integer_spec()),
                    LMX_ELEMENT(C, op_type, "tns:op_type", lmx::positive_integer_spec()),
                    LMX_OPTIONAL_CHILD(C, scheduling, "tns:scheduling"), LMX_OPTIONAL_CHILD(C, tellimo, "tns:tellimo"),
                    LMX_CHILD(C, torvel_xml_blob, "tns:torvel_xml_blob", in_occurs))

// ---- c_actionDataType ----

LMX_DEFINE_CHILDREN(c_actionDataType, element_map, false, LMX_CHILD(C, pushOperation, "tns:pushOperation", in_occurs))

// ---- c_actionType ----

LMX_DEFINE_CHILDREN(c_actionType, element_map, false, LMX_ELEMENT(C, actionId, "tns:actionId", lmx::guid_spec()),
                    LMX_CHILD(C, actionData, "tns:actionData", in_occurs))

// ---- c_actions ----

bool c_actions::c_inner_actions::is_member(c_xml_reader& r) {
  int saved = r.get_current_event();
  if (!lmx::is_start_event(saved)) return false;
  if (r.tokenise(element_map, true) == EV_action) return true;
  r.set_current_event(saved);
  return false;
}

bool c_actions::c_inner_actions::unmarshal(c_xml_reader& r, elmx_error* pe) {
  return lmx::read_complex(r, element_map, EV_action, "tns:action", m_action, true, __LINE__, pe);
}

bool c_actions::c_inner_actions::is_occurs_ok(c_check_tracker* tracker) const {
  if (!m_action.is_present()) return lmx::report_missing(tracker, "tns:action", k_code_file, __LINE__);
  return true;
}

bool c_actions::c_inner_actions::check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  return is_occurs_ok(&me) && m_action.get()->check(&me, "tns:action");
}

elmx_error c_actions::c_inner_actions::marshal(c_xml_writer& w) const {
  return lmx::write_required(w, m_action, "tns:action", k_code_file, __LINE__);
}

// Any number of actions.
bool c_actions::is_occurs_ok(c_check_tracker*) const { return true; }

bool c_actions::check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  for (unsigned i = 0; i < m_inner_actions.size(); ++i) {
    const c_inner_actions* item = m_inner_actions.slot(i);
    if (!item) return lmx::report_missing(&me, "tns:action", k_code_file, __LINE__);
    if (!item->check(&me, "tns:actions")) return false;
  }
  return true;
}

elmx_error c_actions::marshal(c_xml_writer& w, const char* name) const {
  return write_complex(
      w, name, [&] { marshal_attributes(w); }, [&] { return marshal_child_elements(w); });
}

elmx_error c_actions::marshal_child_elements(c_xml_writer& w) const {
  for (unsigned i = 0; i < m_inner_actions.size(); ++i) {
    const c_inner_actions* item = m_inner_actions.slot(i);
    if (!item) return w.handle_error(lmx::elmx_element_missing, "tns:action", k_code_file, __LINE__);
    if (elmx_error e = item->marshal(w)) return e;
  }
  return elmx_ok;
}

elmx_error c_actions::unmarshal(c_xml_reader& r, const std::string& name) {
  r.set_item_name(name);
  lmx::c_unmarshal_helper h(r);
  h.set_steps(LMX_UNMARSHAL_STEPS(nullptr));
  h.set_body_can_be_empty();
  return h.unmarshal_complex_content(k_code_file, __LINE__);
}

bool c_actions::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  while (c_inner_actions::is_member(r)) {
    if (!m_inner_actions.append_new().unmarshal(r, pe)) return false;
  }
  return true;
}

// ---- c_getActionsResponse_2 ----

LMX_DEFINE_CHILDREN(c_getActionsResponse_2, element_map, false, LMX_CHILD(C, header, "tns:header", unchecked),
                    LMX_ELEMENT(C, lastPushTimestampFromServer, "tns:lastPushTimestampFromServer", spec_long),
                    LMX_CHILD(C, actions, "tns:actions", in_check))

// ---- c_getActionsRequest_2 ----

LMX_DEFINE_CHILDREN(c_getActionsRequest_2, element_map, false, LMX_CHILD(C, header, "tns:header", unchecked),
                    LMX_ELEMENT(C, EPGUID, "tns:EPGUID", lmx::guid_spec()),
                    LMX_ELEMENT(C, clientRelease, "tns:clientRelease", lmx::string_spec()),
                    LMX_ELEMENT(C, installMask, "tns:installMask", spec_int),
                    LMX_ELEMENT(C, lastPushTimestamp, "tns:lastPushTimestamp", spec_long))

// ---- global elements: reading the root ----

#define TNS_ROOT_READER(CLS, BASE, LOCAL)                                                          \
  elmx_error CLS::unmarshal(c_xml_reader& r) {                                                     \
    return lmx::unmarshal_root(r, ns_map_reader, k_code_file, LOCAL, __LINE__,                     \
                               [&](const std::string& name) { return BASE::unmarshal(r, name); }); \
  }

TNS_ROOT_READER(c_getActionsRequest, c_getActionsRequest_2, "getActionsRequest")
TNS_ROOT_READER(c_getActionsResponse, c_getActionsResponse_2, "getActionsResponse")
TNS_ROOT_READER(c_pushOperation, c_pushOperationType, "pushOperation")
TNS_ROOT_READER(c_action, c_actionType, "action")
#undef TNS_ROOT_READER

// ---- c_tns ----

namespace {
// These two alternatives are checked differently from their objects' own
// check: the request for its occurrences alone, the push operation with its
// payload.
bool check_request(const c_getActionsRequest_2& o, c_check_tracker* me, const char* qname) {
  c_check_tracker alt(me, qname);
  return o.is_occurs_ok(&alt);
}
bool check_push_operation(const c_pushOperationType& op, c_check_tracker* me, const char* qname) {
  c_check_tracker alt(me, qname);
  return op.is_occurs_ok(&alt) && op.get_torvel_xml_blob().check(&alt, "tns:torvel_xml_blob");
}

const c_tns::s_alternative root_alternatives[] = {
    c_tns::alternative<c_getActionsRequest_2, c_tns::choice_getActionsRequest, &check_request>(
        EV_root_getActionsRequest, "tns:getActionsRequest"),
    c_tns::alternative<c_getActionsResponse_2, c_tns::choice_getActionsResponse>(EV_root_getActionsResponse,
                                                                                 "tns:getActionsResponse"),
    c_tns::alternative<c_pushOperationType, c_tns::choice_pushOperation, &check_push_operation>(EV_root_pushOperation,
                                                                                                "tns:pushOperation"),
    c_tns::alternative<c_actionType, c_tns::choice_action>(EV_root_action, "tns:action"),
};
static_assert(std::size(root_alternatives) == c_tns::choice_none);
}  // namespace

const c_tns::s_root& c_tns::root() {
  static const s_root r{k_code_file, ns_map_reader, root_map, root_alternatives};
  return r;
}

}  // namespace tns
