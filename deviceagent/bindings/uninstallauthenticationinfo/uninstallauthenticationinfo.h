// Binding of the uninstall-authentication schema (prefix "tns"): the request
// that names the endpoint, the user and the methods asked about, and the
// server's answer with its tokens, in the shape of
// bindings/lmx/binding_pattern.h. Every complex type is anonymous, so each
// class is named after its element and nested in its parent's class.
#pragma once

#include <string>

#include "bindings/lmx/binding_pattern.h"

namespace tnsUninstallAuthentication {

LMX_SCHEMA_NAMES

// The schema's namespace. Server communication writes its request with this
// same URI as the default namespace, so both use this one constant.
LMX_SCHEMA_MAPS

// The method type: "TOKEN" is its only text.
enum elmx_enums { e_none = 0, e_TOKEN = 1 };

// Both lists hold at most this many items.
constexpr unsigned k_max_list_items = 10;

class c_GetUninstallAuthInfoRequest {
 public:
  class c_identification {
   public:
    LMX_CLASS_SHAPE(c_identification)

    LMX_VALUE(std::wstring, endpointGUID)
    LMX_VALUE(std::wstring, userIdentifier)

    LMX_ATTRIBUTE_ELEMENT_MEMBERS(c_identification)
  };

  class c_authenticationMethods {
   public:
    class c_method {
     public:
      LMX_CLASS_SHAPE(c_method)

      LMX_VALUE(std::wstring, type)
      elmx_enums getenum_type() const;
      bool setenum_type(elmx_enums v);
      LMX_VALUE(std::wstring, id)

      LMX_ATTRIBUTE_ELEMENT_MEMBERS(c_method)
    };

    LMX_CLASS_SHAPE(c_authenticationMethods)

    LMX_LIST_ELEMENT(method, c_method, k_max_list_items)
  };

  LMX_CLASS_SHAPE(c_GetUninstallAuthInfoRequest)

  LMX_VALUE(std::wstring, provider)
  LMX_OPTIONAL_VALUE(unsigned short, version, 1)

  LMX_REQUIRED(identification, c_identification)

  LMX_REQUIRED(authenticationMethods, c_authenticationMethods)

  LMX_GLOBAL_ELEMENT_MEMBERS(c_GetUninstallAuthInfoRequest, "tns:GetUninstallAuthInfoRequest")

  LMX_ATTRIBUTED_ELEMENT_MEMBERS(c_GetUninstallAuthInfoRequest)
};

class c_GetUninstallAuthInfoResponse {
 public:
  class c_GetUninstallAuthInfoResponse_authenticationMethods {
   public:
    class c_tokens {
     public:
      class c_token {
       public:
        LMX_CLASS_SHAPE(c_token)

        LMX_VALUE(std::wstring, id)
        LMX_VALUE(std::wstring, serial)
        LMX_VALUE(std::wstring, challenge)
        LMX_VALUE(c_binary, response)
        c_binary& get_response() { return m_response; }

        LMX_ATTRIBUTE_ELEMENT_MEMBERS(c_token)
      };

      LMX_CLASS_SHAPE(c_tokens)

      LMX_LIST_ELEMENT(token, c_token, k_max_list_items)
    };

    LMX_CLASS_SHAPE(c_GetUninstallAuthInfoResponse_authenticationMethods)

    LMX_REQUIRED(tokens, c_tokens)

    LMX_CONTENT_ELEMENT_MEMBERS(c_GetUninstallAuthInfoResponse_authenticationMethods)
  };

  LMX_CLASS_SHAPE(c_GetUninstallAuthInfoResponse)

  LMX_OPTIONAL_VALUE(unsigned short, version, 1)

  LMX_REQUIRED(authenticationMethods, c_GetUninstallAuthInfoResponse_authenticationMethods)

  LMX_GLOBAL_ELEMENT_MEMBERS(c_GetUninstallAuthInfoResponse, "tns:GetUninstallAuthInfoResponse")

  LMX_ATTRIBUTED_ELEMENT_MEMBERS(c_GetUninstallAuthInfoResponse)
};

// ---- the root choice: either document ----

class c_tns : public lmx::c_choice<2> {
 public:
  enum elmx_chosen {
    choice_GetUninstallAuthInfoRequest = 0,
    choice_GetUninstallAuthInfoResponse = 1,
    choice_none = 2,
  };

  LMX_ROOT_CHOICE_SHAPE(c_tns)

  LMX_CHOICE_ALTERNATIVE(GetUninstallAuthInfoRequest, c_GetUninstallAuthInfoRequest)
  LMX_CHOICE_ALTERNATIVE(GetUninstallAuthInfoResponse, c_GetUninstallAuthInfoResponse)
};

// Namespace-scope forms of the document entry points.
LMX_FREE_ENTRY_POINTS(c_GetUninstallAuthInfoRequest, c_GetUninstallAuthInfoRequest, "tns:GetUninstallAuthInfoRequest",
                      ns_map_writer_1)
LMX_FREE_ENTRY_POINTS(c_GetUninstallAuthInfoResponse, c_GetUninstallAuthInfoResponse,
                      "tns:GetUninstallAuthInfoResponse", ns_map_writer_1)
LMX_FREE_ENTRY_POINTS(c_tns, c_tns, "", ns_map_writer_1)

}  // namespace tnsUninstallAuthentication
