#include "bindings/pushopchangecacert/pushopchangecacert.h"

namespace pushOpChangeCa {

using lmx::c_validation_spec;
using lmx::elmx_ok;

const char k_namespace_uri[] = "http://www.halvorn.com/pushoperations/getactions/v1/";
const s_ns_map ns_map_reader[] = {{lmx::k_ns_id_schema, "tns", k_namespace_uri}, {0, nullptr, nullptr}};
const s_ns_map ns_map_writer_1[] = {{lmx::k_ns_id_schema, "tns", k_namespace_uri}, {0, nullptr, nullptr}};

namespace {

const char k_code_file[] = "pushopchangecacert.cpp";
constexpr int NS = lmx::k_ns_id_schema;
constexpr int NONE = lmx::k_ns_id_none;

enum {
  EV_mergeAction = 15,
  EV_progressReportInterval = 16,
  EV_epPushCert = 17,
  EV_certificateGuid = 18,
  EV_pollIntervalSeconds = 19,
  EV_failTimeoutDate = 20,
};

// Each map is also used from one of its entries onward, so that once a child
// is read only the children that may follow it are matched.
#define ENTRY(ns, name, event) \
  { ns, name, sizeof(name) - 1, event }
const lmx::s_event_map blob_children[] = {ENTRY(NS, "mergeAction", EV_mergeAction),
                                          ENTRY(NS, "progressReportInterval", EV_progressReportInterval),
                                          ENTRY(NONE, "epPushCert", EV_epPushCert),
                                          {0, nullptr, 0, 0}};
const lmx::s_event_map cert_children[] = {ENTRY(NONE, "certificateGuid", EV_certificateGuid),
                                          ENTRY(NONE, "pollIntervalSeconds", EV_pollIntervalSeconds),
                                          ENTRY(NONE, "failTimeoutDate", EV_failTimeoutDate),
                                          {0, nullptr, 0, 0}};
#undef ENTRY
const lmx::s_event_map* const blob_from_progress = blob_children + 1;
const lmx::s_event_map* const blob_from_cert = blob_children + 2;
const lmx::s_event_map* const cert_from_poll = cert_children + 1;
const lmx::s_event_map* const cert_from_timeout = cert_children + 2;
const lmx::s_event_map* const cert_after_timeout = cert_children + 3;

// Validation specs and their constants.
const lmx::c_pattern guid_pattern(
    "(\\{{0,1}([0-9a-fA-F]){8}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){12}\\}{0,1})");
const std::vector<std::wstring> mergeAction_texts = {lmx::vtostring("DEFAULT"), lmx::vtostring("DUPLICATE"),
                                                     lmx::vtostring("SEQUENTIAL"), lmx::vtostring("START_OVER"),
                                                     lmx::vtostring("MERGE")};

const c_validation_spec<std::wstring> spec_mergeAction(lmx::k_ws_replace, nullptr, {},
                                                       lmx::enumeration_value_check(&mergeAction_texts));
const c_validation_spec<c_big_int> spec_positive(lmx::k_ws_collapse, nullptr, lmx::integer_text_check("1", nullptr));
const c_validation_spec<std::wstring> spec_guid(lmx::k_ws_preserve, nullptr, lmx::pattern_text_check(&guid_pattern));
const c_validation_spec<c_datetime> spec_datetime(lmx::k_ws_collapse, nullptr, lmx::datetime_text_check());

template <class A, class C>
elmx_error write_complex(c_xml_writer& w, const char* name, A attributes, C children) {
  return lmx::marshal_complex(w, name, ns_map_writer_1, true, attributes, children);
}

}  // namespace

// ---- failTimeoutDate ----

elmx_error failTimeoutDate::marshal(c_xml_writer& w, const char* name) {
  return write(w, name, ns_map_writer_1, spec_datetime);
}

elmx_error failTimeoutDate::unmarshal(c_xml_reader& r, const std::string& name) {
  return read(r, name, spec_datetime, k_code_file, __LINE__);
}

// ---- epPushCert ----

bool epPushCert::IsOccursOk(c_check_tracker* tracker) const {
  if (!m_certificateGuid_isset) return lmx::report_missing(tracker, "certificateGuid", k_code_file, __LINE__);
  if (!m_pollIntervalSeconds_isset) return lmx::report_missing(tracker, "pollIntervalSeconds", k_code_file, __LINE__);
  return true;
}

bool epPushCert::Check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  return IsOccursOk(&me);
}

elmx_error epPushCert::marshal(c_xml_writer& w, const char* name) {
  return write_complex(
      w, name, [&] { marshal_attributes(w); }, [&] { return marshal_child_elements(w); });
}

elmx_error epPushCert::marshal_child_elements(c_xml_writer& w) {
  if (elmx_error e = lmx::write_element(w, "certificateGuid", spec_guid, m_certificateGuid)) return e;
  if (elmx_error e = lmx::write_element(w, "pollIntervalSeconds", spec_positive, m_pollIntervalSeconds)) return e;
  if (m_failTimeoutDate.is_present()) {
    if (elmx_error e = m_failTimeoutDate.get()->marshal(w, "failTimeoutDate")) return e;
  }
  return lmx::write_any_list(w, m_any);
}

LMX_DEFINE_UNMARSHAL(epPushCert, nullptr, complex)

bool epPushCert::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  r.tokenise(cert_children, true);
  return lmx::read_element(r, cert_from_poll, EV_certificateGuid, "certificateGuid", spec_guid, m_certificateGuid,
                           m_certificateGuid_isset, true, __LINE__, pe) &&
         lmx::read_element(r, cert_from_timeout, EV_pollIntervalSeconds, "pollIntervalSeconds", spec_positive,
                           m_pollIntervalSeconds, m_pollIntervalSeconds_isset, true, __LINE__, pe) &&
         lmx::read_complex(r, cert_after_timeout, EV_failTimeoutDate, "failTimeoutDate", m_failTimeoutDate, false,
                           __LINE__, pe) &&
         lmx::read_any_list(r, cert_after_timeout, m_any, __LINE__, pe);
}

// ---- torvelXmlBlobType ----

elmx_enums torvelXmlBlobType::GetenummergeAction() {
  return static_cast<elmx_enums>(lmx::get_enum(m_mergeAction, mergeAction_texts));
}

bool torvelXmlBlobType::SetenummergeAction(elmx_enums v) {
  return lmx::set_enum(v, mergeAction_texts, m_mergeAction, m_mergeAction_isset);
}

bool torvelXmlBlobType::IsOccursOk(c_check_tracker* tracker) const {
  if (!m_mergeAction_isset) return lmx::report_missing(tracker, "tns:mergeAction", k_code_file, __LINE__);
  if (!m_progressReportInterval_isset)
    return lmx::report_missing(tracker, "tns:progressReportInterval", k_code_file, __LINE__);
  if (!m_epPushCert.is_present()) return lmx::report_missing(tracker, "epPushCert", k_code_file, __LINE__);
  return true;
}

bool torvelXmlBlobType::Check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  return IsOccursOk(&me) && m_epPushCert.get()->Check(&me, "epPushCert");
}

elmx_error torvelXmlBlobType::marshal(c_xml_writer& w, const char* name) {
  return write_complex(
      w, name, [&] { marshal_attributes(w); }, [&] { return marshal_child_elements(w); });
}

elmx_error torvelXmlBlobType::marshal_child_elements(c_xml_writer& w) {
  if (elmx_error e = lmx::write_element(w, "tns:mergeAction", spec_mergeAction, m_mergeAction)) return e;
  if (elmx_error e = lmx::write_element(w, "tns:progressReportInterval", spec_positive, m_progressReportInterval))
    return e;
  // A member released and not replaced cannot be written.
  if (!m_epPushCert.is_present()) return w.handle_error(lmx::elmx_element_missing, "epPushCert", k_code_file, __LINE__);
  return m_epPushCert.get()->marshal(w, "epPushCert");
}

LMX_DEFINE_UNMARSHAL(torvelXmlBlobType, nullptr, complex)

elmx_error torvelXmlBlobType::unmarshal(c_xml_reader& r) {
  return lmx::unmarshal_root(r, ns_map_reader, k_code_file, "torvelXmlBlobType", __LINE__,
                             [&](const std::string& name) { return unmarshal(r, name); });
}

bool torvelXmlBlobType::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  r.tokenise(blob_children, true);
  // Past epPushCert nothing belongs to the payload: what follows is left to
  // the content model.
  return lmx::read_element(r, blob_from_progress, EV_mergeAction, "tns:mergeAction", spec_mergeAction, m_mergeAction,
                           m_mergeAction_isset, true, __LINE__, pe) &&
         lmx::read_element(r, blob_from_cert, EV_progressReportInterval, "tns:progressReportInterval", spec_positive,
                           m_progressReportInterval, m_progressReportInterval_isset, true, __LINE__, pe) &&
         lmx::read_complex(r, blob_from_cert, EV_epPushCert, "epPushCert", m_epPushCert, true, __LINE__, pe);
}

// ---- namespace-scope entry points ----

elmx_error Marshal(torvelXmlBlobType& o, std::ostream& os, s_debug_error* debug) { return o.Marshal(os, debug); }
elmx_error Marshal(torvelXmlBlobType& o, std::string* text, s_debug_error* debug) { return o.Marshal(text, debug); }
elmx_error Marshal(torvelXmlBlobType& o, const wchar_t* path, s_debug_error* debug) { return o.Marshal(path, debug); }
elmx_error Marshal(torvelXmlBlobType& o, const char* path, s_debug_error* debug) { return o.Marshal(path, debug); }
elmx_error Unmarshal(torvelXmlBlobType& o, const c_any_info& entry, s_debug_error* debug) {
  return o.Unmarshal(entry, debug);
}
elmx_error Unmarshal(torvelXmlBlobType& o, const char* data, unsigned length, s_debug_error* debug) {
  return o.Unmarshal(data, length, debug);
}
elmx_error Unmarshal(torvelXmlBlobType& o, const wchar_t* path, s_debug_error* debug) {
  return o.Unmarshal(path, debug);
}
elmx_error Unmarshal(torvelXmlBlobType& o, const char* path, s_debug_error* debug) { return o.Unmarshal(path, debug); }

}  // namespace pushOpChangeCa
