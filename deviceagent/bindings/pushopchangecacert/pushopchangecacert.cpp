#include "bindings/pushopchangecacert/pushopchangecacert.h"

namespace pushOpChangeCa {

LMX_DEFINE_SCHEMA("http://www.halvorn.com/pushoperations/getactions/v1/", "pushopchangecacert.cpp")

namespace {

enum {
  EV_mergeAction = 15,
  EV_progressReportInterval,
  EV_epPushCert,
  EV_certificateGuid,
  EV_pollIntervalSeconds,
  EV_failTimeoutDate,
};

// Each map is also used from one of its entries onward, so that once a child
// is read only the children that may follow it are matched.
const lmx::s_event_map blob_children[] = {LMX_EVENT(NS, "mergeAction", EV_mergeAction),
                                          LMX_EVENT(NS, "progressReportInterval", EV_progressReportInterval),
                                          LMX_EVENT(NONE, "epPushCert", EV_epPushCert), LMX_EVENT_END};
const lmx::s_event_map cert_children[] = {LMX_EVENT(NONE, "certificateGuid", EV_certificateGuid),
                                          LMX_EVENT(NONE, "pollIntervalSeconds", EV_pollIntervalSeconds),
                                          LMX_EVENT(NONE, "failTimeoutDate", EV_failTimeoutDate), LMX_EVENT_END};
const lmx::s_event_map* const blob_from_progress = blob_children + 1;
const lmx::s_event_map* const blob_from_cert = blob_children + 2;
const lmx::s_event_map* const cert_from_poll = cert_children + 1;
const lmx::s_event_map* const cert_from_timeout = cert_children + 2;
const lmx::s_event_map* const cert_after_timeout = cert_children + 3;

// Validation specs and their constants.
const std::vector<std::wstring> mergeAction_texts = {lmx::vtostring("DEFAULT"), lmx::vtostring("DUPLICATE"),
                                                     lmx::vtostring("SEQUENTIAL"), lmx::vtostring("START_OVER"),
                                                     lmx::vtostring("MERGE")};

const c_validation_spec<std::wstring> spec_mergeAction(lmx::k_ws_replace, nullptr, {},
                                                       lmx::enumeration_value_check(&mergeAction_texts));

template <class A, class C>
elmx_error write_complex(c_xml_writer& w, const char* name, A attributes, C children) {
  return lmx::marshal_complex(w, name, ns_map_writer_1, true, attributes, children);
}

}  // namespace

// ---- failTimeoutDate ----

elmx_error failTimeoutDate::marshal(c_xml_writer& w, const char* name) {
  return write(w, name, ns_map_writer_1, lmx::datetime_spec());
}

elmx_error failTimeoutDate::unmarshal(c_xml_reader& r, const std::string& name) {
  return read(r, name, lmx::datetime_spec(), k_code_file, __LINE__);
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
  if (elmx_error e = lmx::write_element(w, "certificateGuid", lmx::guid_spec(), m_certificateGuid)) return e;
  if (elmx_error e = lmx::write_element(w, "pollIntervalSeconds", lmx::positive_integer_spec(), m_pollIntervalSeconds))
    return e;
  if (m_failTimeoutDate.is_present()) {
    if (elmx_error e = m_failTimeoutDate.get()->marshal(w, "failTimeoutDate")) return e;
  }
  return lmx::write_any_list(w, m_any);
}

LMX_DEFINE_UNMARSHAL(epPushCert, nullptr, complex)

bool epPushCert::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  r.tokenise(cert_children, true);
  return lmx::read_element(r, cert_from_poll, EV_certificateGuid, "certificateGuid", lmx::guid_spec(),
                           m_certificateGuid, m_certificateGuid_isset, true, __LINE__, pe) &&
         lmx::read_element(r, cert_from_timeout, EV_pollIntervalSeconds, "pollIntervalSeconds",
                           lmx::positive_integer_spec(), m_pollIntervalSeconds, m_pollIntervalSeconds_isset, true,
                           __LINE__, pe) &&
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
  if (elmx_error e =
          lmx::write_element(w, "tns:progressReportInterval", lmx::positive_integer_spec(), m_progressReportInterval))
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
         lmx::read_element(r, blob_from_cert, EV_progressReportInterval, "tns:progressReportInterval",
                           lmx::positive_integer_spec(), m_progressReportInterval, m_progressReportInterval_isset, true,
                           __LINE__, pe) &&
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
