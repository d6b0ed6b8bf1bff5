#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"

namespace tnsUninstallAuthentication {

LMX_DEFINE_SCHEMA("http://www.halvorn.com/ccs/payload/v1/", "uninstallauthenticationinfo.cpp")

namespace {

using c_identification = c_GetUninstallAuthInfoRequest::c_identification;
using c_authenticationMethods = c_GetUninstallAuthInfoRequest::c_authenticationMethods;
using c_method = c_authenticationMethods::c_method;
using c_response_methods = c_GetUninstallAuthInfoResponse::c_GetUninstallAuthInfoResponse_authenticationMethods;
using c_tokens = c_response_methods::c_tokens;
using c_token = c_tokens::c_token;

enum {
  EV_GetUninstallAuthInfoRequest = 14,
  EV_provider,
  EV_version,
  EV_identification,
  EV_endpointGUID,
  EV_userIdentifier,
  EV_authenticationMethods,
  EV_method,
  EV_type,
  EV_id,
  EV_GetUninstallAuthInfoResponse,
  EV_tokens,
  EV_token,
  EV_serial,
  EV_challenge,
  EV_response,
};

const lmx::s_event_map root_map[] = {LMX_EVENT(NS, "GetUninstallAuthInfoRequest", EV_GetUninstallAuthInfoRequest),
                                     LMX_EVENT(NS, "GetUninstallAuthInfoResponse", EV_GetUninstallAuthInfoResponse),
                                     LMX_EVENT_END};
const lmx::s_event_map request_attributes[] = {LMX_EVENT(NONE, "provider", EV_provider),
                                               LMX_EVENT(NONE, "version", EV_version), LMX_EVENT_END};
const lmx::s_event_map request_children[] = {LMX_EVENT(NS, "identification", EV_identification),
                                             LMX_EVENT(NS, "authenticationMethods", EV_authenticationMethods),
                                             LMX_EVENT_END};
const lmx::s_event_map identification_attributes[] = {LMX_EVENT(NONE, "endpointGUID", EV_endpointGUID),
                                                      LMX_EVENT(NONE, "userIdentifier", EV_userIdentifier),
                                                      LMX_EVENT_END};
const lmx::s_event_map request_methods_children[] = {LMX_EVENT(NS, "method", EV_method), LMX_EVENT_END};
const lmx::s_event_map method_attributes[] = {LMX_EVENT(NONE, "type", EV_type), LMX_EVENT(NONE, "id", EV_id),
                                              LMX_EVENT_END};
const lmx::s_event_map response_attributes[] = {LMX_EVENT(NONE, "version", EV_version), LMX_EVENT_END};
const lmx::s_event_map response_children[] = {LMX_EVENT(NS, "authenticationMethods", EV_authenticationMethods),
                                              LMX_EVENT_END};
const lmx::s_event_map response_methods_children[] = {LMX_EVENT(NS, "tokens", EV_tokens), LMX_EVENT_END};
const lmx::s_event_map tokens_children[] = {LMX_EVENT(NS, "token", EV_token), LMX_EVENT_END};
const lmx::s_event_map token_attributes[] = {LMX_EVENT(NONE, "id", EV_id), LMX_EVENT(NONE, "serial", EV_serial),
                                             LMX_EVENT(NONE, "challenge", EV_challenge),
                                             LMX_EVENT(NONE, "response", EV_response), LMX_EVENT_END};

// Validation specs and their constants.
const std::vector<std::wstring> method_type_texts = {lmx::vtostring("TOKEN")};

const c_validation_spec<std::wstring> spec_method_type(lmx::k_ws_replace, nullptr, {},
                                                       lmx::enumeration_value_check(&method_type_texts));
const c_validation_spec<c_binary> spec_base64(lmx::k_ws_collapse, nullptr, lmx::base64_text_check());

template <class A, class C>
elmx_error write_complex(c_xml_writer& w, const char* name, A attributes, C children) {
  return lmx::marshal_complex(w, name, ns_map_writer_1, false, attributes, children);
}

}  // namespace

// ---- c_identification ----

const lmx::s_attributes<c_identification>& c_identification::attributes() {
  static const lmx::s_attributes<c_identification> d{
      "identification",
      identification_attributes,
      k_code_file,
      ns_map_writer_1,
      false,
      {
          LMX_ATTRIBUTE(c_identification, endpointGUID, EV_endpointGUID, lmx::guid_spec(), true),
          LMX_ATTRIBUTE(c_identification, userIdentifier, EV_userIdentifier, lmx::string_spec(), true),
      }};
  return d;
}

// ---- c_method ----

elmx_enums c_method::getenum_type() const { return static_cast<elmx_enums>(lmx::get_enum(m_type, method_type_texts)); }

bool c_method::setenum_type(elmx_enums v) { return lmx::set_enum(v, method_type_texts, m_type, m_type_isset); }

const lmx::s_attributes<c_method>& c_method::attributes() {
  static const lmx::s_attributes<c_method> d{"method",
                                             method_attributes,
                                             k_code_file,
                                             ns_map_writer_1,
                                             false,
                                             {
                                                 LMX_ATTRIBUTE(c_method, type, EV_type, spec_method_type, true),
                                                 LMX_ATTRIBUTE(c_method, id, EV_id, lmx::guid_spec(), true),
                                             }};
  return d;
}

// ---- c_authenticationMethods (request): at least one method ----

const lmx::s_list_spec& c_authenticationMethods::list_spec() {
  static const lmx::s_list_spec d{"tns:method",     EV_method,   request_methods_children, 1,
                                  k_max_list_items, k_code_file, ns_map_writer_1,          false};
  return d;
}

// ---- c_GetUninstallAuthInfoRequest ----

const lmx::s_attributes<c_GetUninstallAuthInfoRequest>& c_GetUninstallAuthInfoRequest::attributes() {
  static const lmx::s_attributes<c_GetUninstallAuthInfoRequest> d{
      "GetUninstallAuthInfoRequest",
      request_attributes,
      k_code_file,
      ns_map_writer_1,
      false,
      {
          LMX_ATTRIBUTE(c_GetUninstallAuthInfoRequest, provider, EV_provider, lmx::string_spec(), true),
          LMX_ATTRIBUTE(c_GetUninstallAuthInfoRequest, version, EV_version, lmx::version_spec(), false),
      }};
  return d;
}

bool c_GetUninstallAuthInfoRequest::is_occurs_ok(c_check_tracker* tracker) const {
  if (!lmx::attributes_occurs_ok(attributes(), *this, tracker)) return false;
  if (!m_authenticationMethods.is_present())
    return lmx::report_missing(tracker, "tns:authenticationMethods", k_code_file, __LINE__);
  return true;
}

bool c_GetUninstallAuthInfoRequest::check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  if (!is_occurs_ok(&me)) return false;
  if (!m_identification.is_present()) return lmx::report_missing(&me, "tns:identification", k_code_file, __LINE__);
  return m_identification.get()->check(&me, "tns:identification") &&
         m_authenticationMethods.get()->check(&me, "tns:authenticationMethods");
}

elmx_error c_GetUninstallAuthInfoRequest::marshal(c_xml_writer& w, const char* name) const {
  return write_complex(
      w, name, [&] { marshal_attributes(w); }, [&] { return marshal_child_elements(w); });
}

elmx_error c_GetUninstallAuthInfoRequest::marshal_child_elements(c_xml_writer& w) const {
  if (elmx_error e = lmx::write_required(w, m_identification, "tns:identification", k_code_file, __LINE__)) return e;
  return lmx::write_required(w, m_authenticationMethods, "tns:authenticationMethods", k_code_file, __LINE__);
}

LMX_DEFINE_UNMARSHAL(c_GetUninstallAuthInfoRequest, nullptr, complex)

elmx_error c_GetUninstallAuthInfoRequest::unmarshal(c_xml_reader& r) {
  return lmx::unmarshal_root(r, ns_map_reader, k_code_file, "GetUninstallAuthInfoRequest", __LINE__,
                             [&](const std::string& name) { return unmarshal(r, name); });
}

bool c_GetUninstallAuthInfoRequest::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  r.tokenise(request_children, true);
  return lmx::read_complex(r, request_children, EV_identification, "tns:identification", m_identification, true,
                           __LINE__, pe) &&
         lmx::read_complex(r, request_children, EV_authenticationMethods, "tns:authenticationMethods",
                           m_authenticationMethods, true, __LINE__, pe);
}

// ---- c_token ----

const lmx::s_attributes<c_token>& c_token::attributes() {
  static const lmx::s_attributes<c_token> d{
      "token",
      token_attributes,
      k_code_file,
      ns_map_writer_1,
      false,
      {
          LMX_ATTRIBUTE(c_token, id, EV_id, lmx::guid_spec(), true),
          LMX_ATTRIBUTE(c_token, serial, EV_serial, lmx::string_spec(), true),
          LMX_ATTRIBUTE(c_token, challenge, EV_challenge, lmx::string_spec(), true),
          LMX_ATTRIBUTE(c_token, response, EV_response, spec_base64, true),
      }};
  return d;
}

// ---- c_tokens: any number of tokens up to the bound ----

const lmx::s_list_spec& c_tokens::list_spec() {
  static const lmx::s_list_spec d{"tns:token",      EV_token,    tokens_children, 0,
                                  k_max_list_items, k_code_file, ns_map_writer_1, false};
  return d;
}

// ---- c_GetUninstallAuthInfoResponse_authenticationMethods ----

// Its one child is checked with the class (check).
bool c_response_methods::is_occurs_ok(c_check_tracker*) const { return true; }

bool c_response_methods::check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  if (!m_tokens.is_present()) return lmx::report_missing(&me, "tns:tokens", k_code_file, __LINE__);
  return m_tokens.get()->check(&me, "tns:tokens");
}

elmx_error c_response_methods::marshal(c_xml_writer& w, const char* name) const {
  return write_complex(
      w, name, [&] { marshal_attributes(w); }, [&] { return marshal_child_elements(w); });
}

elmx_error c_response_methods::marshal_child_elements(c_xml_writer& w) const {
  return lmx::write_required(w, m_tokens, "tns:tokens", k_code_file, __LINE__);
}

LMX_DEFINE_UNMARSHAL(c_response_methods, nullptr, complex)

bool c_response_methods::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  r.tokenise(response_methods_children, true);
  return lmx::read_complex(r, response_methods_children, EV_tokens, "tns:tokens", m_tokens, true, __LINE__, pe);
}

// ---- c_GetUninstallAuthInfoResponse ----

const lmx::s_attributes<c_GetUninstallAuthInfoResponse>& c_GetUninstallAuthInfoResponse::attributes() {
  static const lmx::s_attributes<c_GetUninstallAuthInfoResponse> d{
      "GetUninstallAuthInfoResponse",
      response_attributes,
      k_code_file,
      ns_map_writer_1,
      false,
      {
          LMX_ATTRIBUTE(c_GetUninstallAuthInfoResponse, version, EV_version, lmx::version_spec(), false),
      }};
  return d;
}

bool c_GetUninstallAuthInfoResponse::is_occurs_ok(c_check_tracker* tracker) const {
  if (!m_authenticationMethods.is_present())
    return lmx::report_missing(tracker, "tns:authenticationMethods", k_code_file, __LINE__);
  return true;
}

bool c_GetUninstallAuthInfoResponse::check(c_check_tracker* parent, const char* name) const {
  c_check_tracker me(parent, name);
  return is_occurs_ok(&me) && m_authenticationMethods.get()->check(&me, "tns:authenticationMethods");
}

elmx_error c_GetUninstallAuthInfoResponse::marshal(c_xml_writer& w, const char* name) const {
  return write_complex(
      w, name, [&] { marshal_attributes(w); }, [&] { return marshal_child_elements(w); });
}

elmx_error c_GetUninstallAuthInfoResponse::marshal_child_elements(c_xml_writer& w) const {
  return lmx::write_required(w, m_authenticationMethods, "tns:authenticationMethods", k_code_file, __LINE__);
}

LMX_DEFINE_UNMARSHAL(c_GetUninstallAuthInfoResponse, nullptr, complex)

elmx_error c_GetUninstallAuthInfoResponse::unmarshal(c_xml_reader& r) {
  return lmx::unmarshal_root(r, ns_map_reader, k_code_file, "GetUninstallAuthInfoResponse", __LINE__,
                             [&](const std::string& name) { return unmarshal(r, name); });
}

bool c_GetUninstallAuthInfoResponse::unmarshal_body(c_xml_reader& r, elmx_error* pe) {
  r.tokenise(response_children, true);
  return lmx::read_complex(r, response_children, EV_authenticationMethods, "tns:authenticationMethods",
                           m_authenticationMethods, true, __LINE__, pe);
}

// ---- c_tns ----

namespace {
const c_tns::s_alternative root_alternatives[] = {
    c_tns::alternative<c_GetUninstallAuthInfoRequest, c_tns::choice_GetUninstallAuthInfoRequest>(
        EV_GetUninstallAuthInfoRequest, "tns:GetUninstallAuthInfoRequest"),
    c_tns::alternative<c_GetUninstallAuthInfoResponse, c_tns::choice_GetUninstallAuthInfoResponse>(
        EV_GetUninstallAuthInfoResponse, "tns:GetUninstallAuthInfoResponse"),
};
static_assert(std::size(root_alternatives) == c_tns::choice_none);
}  // namespace

const c_tns::s_root& c_tns::root() {
  static const s_root r{k_code_file, ns_map_reader, root_map, root_alternatives};
  return r;
}

}  // namespace tnsUninstallAuthentication
