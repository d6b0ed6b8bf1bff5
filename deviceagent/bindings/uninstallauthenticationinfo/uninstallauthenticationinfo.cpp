#include "bindings/uninstallauthenticationinfo/uninstallauthenticationinfo.h"

namespace tnsUninstallAuthentication {

LMX_DEFINE_SCHEMA("http://www.halvorn.com/ccs/payload/v1/", "uninstallauthenticationinfo.cpp", false)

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

}  // namespace

// ---- c_identification ----

LMX_DEFINE_ATTRIBUTES(c_identification, "identification", identification_attributes,
                      LMX_ATTRIBUTE(C, endpointGUID, lmx::guid_spec(), true),
                      LMX_ATTRIBUTE(C, userIdentifier, lmx::string_spec(), true))

// ---- c_method ----

elmx_enums c_method::getenum_type() const { return static_cast<elmx_enums>(lmx::get_enum(m_type, method_type_texts)); }

bool c_method::setenum_type(elmx_enums v) { return lmx::set_enum(v, method_type_texts, m_type, m_type_isset); }

LMX_DEFINE_ATTRIBUTES(c_method, "method", method_attributes, LMX_ATTRIBUTE(C, type, spec_method_type, true),
                      LMX_ATTRIBUTE(C, id, lmx::guid_spec(), true))

// ---- c_authenticationMethods (request): at least one method ----

LMX_DEFINE_LIST(c_authenticationMethods, "tns:method", method, request_methods_children, 1, k_max_list_items)

// ---- c_GetUninstallAuthInfoRequest ----

LMX_DEFINE_ATTRIBUTES(c_GetUninstallAuthInfoRequest, "GetUninstallAuthInfoRequest", request_attributes,
                      LMX_ATTRIBUTE(C, provider, lmx::string_spec(), true),
                      LMX_ATTRIBUTE(C, version, lmx::version_spec(), false))

LMX_DEFINE_CHILDREN(c_GetUninstallAuthInfoRequest, request_children, false,
                    LMX_CHILD(C, identification, "tns:identification", in_check),
                    LMX_CHILD(C, authenticationMethods, "tns:authenticationMethods", in_occurs))

elmx_error c_GetUninstallAuthInfoRequest::unmarshal(c_xml_reader& r) {
  return lmx::unmarshal_root(r, ns_map_reader, k_code_file, "GetUninstallAuthInfoRequest", __LINE__,
                             [&](const std::string& name) { return unmarshal(r, name); });
}

// ---- c_token ----

LMX_DEFINE_ATTRIBUTES(c_token, "token", token_attributes, LMX_ATTRIBUTE(C, id, lmx::guid_spec(), true),
                      LMX_ATTRIBUTE(C, serial, lmx::string_spec(), true),
                      LMX_ATTRIBUTE(C, challenge, lmx::string_spec(), true),
                      LMX_ATTRIBUTE(C, response, spec_base64, true))

// ---- c_tokens: any number of tokens up to the bound ----

LMX_DEFINE_LIST(c_tokens, "tns:token", token, tokens_children, 0, k_max_list_items)

// ---- c_GetUninstallAuthInfoResponse_authenticationMethods ----

LMX_DEFINE_CHILDREN(c_response_methods, response_methods_children, false, LMX_CHILD(C, tokens, "tns:tokens", in_check))

// ---- c_GetUninstallAuthInfoResponse ----

LMX_DEFINE_ATTRIBUTES(c_GetUninstallAuthInfoResponse, "GetUninstallAuthInfoResponse", response_attributes,
                      LMX_ATTRIBUTE(C, version, lmx::version_spec(), false))

LMX_DEFINE_CHILDREN(c_GetUninstallAuthInfoResponse, response_children, false,
                    LMX_CHILD(C, authenticationMethods, "tns:authenticationMethods", in_occurs))

elmx_error c_GetUninstallAuthInfoResponse::unmarshal(c_xml_reader& r) {
  return lmx::unmarshal_root(r, ns_map_reader, k_code_file, "GetUninstallAuthInfoResponse", __LINE__,
                             [&](const std::string& name) { return unmarshal(r, name); });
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
