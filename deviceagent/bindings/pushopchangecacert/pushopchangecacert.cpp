#include "bindings/pushopchangecacert/pushopchangecacert.h"

namespace pushOpChangeCa {

LMX_DEFINE_SCHEMA("http://www.halvorn.com/pushoperations/getactions/v1/", "pushopchangecacert.cpp", true)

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

}  // namespace

// ---- failTimeoutDate ----

elmx_error failTimeoutDate::marshal(c_xml_writer& w, const char* name) {
  return write(w, name, ns_map_writer_1, lmx::datetime_spec());
}

elmx_error failTimeoutDate::unmarshal(c_xml_reader& r, const std::string& name) {
  return read(r, name, lmx::datetime_spec(), k_code_file, __LINE__);
}

// ---- epPushCert ----

LMX_DEFINE_CHILDREN(epPushCert, cert_children, false,
                    LMX_ELEMENT(C, certificateGuid, "certificateGuid", lmx::guid_spec(), cert_from_poll),
                    LMX_ELEMENT(C, pollIntervalSeconds, "pollIntervalSeconds", lmx::positive_integer_spec(),
                                cert_from_timeout),
                    LMX_OPTIONAL_CHILD(C, failTimeoutDate, "failTimeoutDate", cert_after_timeout),
                    LMX_ANY_CHILDREN(C, cert_after_timeout))

// ---- torvelXmlBlobType ----

elmx_enums torvelXmlBlobType::GetenummergeAction() {
  return static_cast<elmx_enums>(lmx::get_enum(m_mergeAction, mergeAction_texts));
}

bool torvelXmlBlobType::SetenummergeAction(elmx_enums v) {
  return lmx::set_enum(v, mergeAction_texts, m_mergeAction, m_mergeAction_isset);
}

LMX_DEFINE_CHILDREN(torvelXmlBlobType, blob_children, false,
                    LMX_ELEMENT(C, mergeAction, "tns:mergeAction", spec_mergeAction, blob_from_progress),
                    LMX_ELEMENT(C, progressReportInterval, "tns:progressReportInterval", lmx::positive_integer_spec(),
                                blob_from_cert),
                    LMX_CHILD(C, epPushCert, "epPushCert", in_occurs, blob_from_cert))

elmx_error torvelXmlBlobType::unmarshal(c_xml_reader& r) {
  return lmx::unmarshal_root(r, ns_map_reader, k_code_file, "torvelXmlBlobType", __LINE__,
                             [&](const std::string& name) { return unmarshal(r, name); });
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
