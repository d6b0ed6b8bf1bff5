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

    const std::wstring& get_endpointGUID() const { return m_endpointGUID; }
    elmx_error set_endpointGUID(const std::wstring& v);
    const std::wstring& get_userIdentifier() const { return m_userIdentifier; }
    elmx_error set_userIdentifier(const std::wstring& v);

    bool is_occurs_ok(c_check_tracker* tracker) const;
    bool check(c_check_tracker* parent, const char* name) const;
    elmx_error marshal(c_xml_writer& w, const char* name) const;
    elmx_error unmarshal(c_xml_reader& r, const std::string& name);

   protected:
    void marshal_attributes(c_xml_writer& w) const;
    elmx_error marshal_child_elements(c_xml_writer&) const { return lmx::elmx_ok; }
    bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe);
    elmx_error unmarshal_attributes_check(c_xml_reader& r);
    bool unmarshal_body(c_xml_reader&, elmx_error*) { return true; }

   private:
    void init();
    std::wstring m_endpointGUID;
    bool m_endpointGUID_isset;
    std::wstring m_userIdentifier;
    bool m_userIdentifier_isset;
  };

  class c_authenticationMethods {
   public:
    class c_method {
     public:
      LMX_CLASS_SHAPE(c_method)

      const std::wstring& get_type() const { return m_type; }
      elmx_error set_type(const std::wstring& v);
      elmx_enums getenum_type() const;
      bool setenum_type(elmx_enums v);
      const std::wstring& get_id() const { return m_id; }
      elmx_error set_id(const std::wstring& v);

      bool is_occurs_ok(c_check_tracker* tracker) const;
      bool check(c_check_tracker* parent, const char* name) const;
      elmx_error marshal(c_xml_writer& w, const char* name) const;
      elmx_error unmarshal(c_xml_reader& r, const std::string& name);

     protected:
      void marshal_attributes(c_xml_writer& w) const;
      elmx_error marshal_child_elements(c_xml_writer&) const { return lmx::elmx_ok; }
      bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe);
      elmx_error unmarshal_attributes_check(c_xml_reader& r);
      bool unmarshal_body(c_xml_reader&, elmx_error*) { return true; }

     private:
      void init();
      std::wstring m_type;
      bool m_type_isset;
      std::wstring m_id;
      bool m_id_isset;
    };

    LMX_CLASS_SHAPE(c_authenticationMethods)

    LMX_BOUNDED_LIST(method, c_method, k_max_list_items)

    LMX_ELEMENT_MEMBERS

   private:
    void init() {}
    lmx::c_owned_list<c_method> m_method;
  };

  LMX_CLASS_SHAPE(c_GetUninstallAuthInfoRequest)

  const std::wstring& get_provider() const { return m_provider; }
  elmx_error set_provider(const std::wstring& v);
  const unsigned short& get_version() const { return m_version; }
  elmx_error set_version(const unsigned short& v);
  bool isset_version() const { return m_version_isset; }
  void unset_version();

  LMX_OWNED_ACCESSORS(identification, c_identification)

  const c_authenticationMethods& get_authenticationMethods() const { return m_authenticationMethods.ref(); }
  c_authenticationMethods& get_authenticationMethods() { return m_authenticationMethods.create(); }
  c_authenticationMethods& assign_authenticationMethods(const c_authenticationMethods& v) {
    return m_authenticationMethods.assign(v);
  }
  c_authenticationMethods* assign_authenticationMethods(c_authenticationMethods* p) {
    return m_authenticationMethods.replace(p);
  }

  static const s_ns_map* ns_map() { return ns_map_reader; }

  bool is_occurs_ok(c_check_tracker* tracker) const;
  bool check(c_check_tracker* parent, const char* name) const;
  elmx_error marshal(c_xml_writer& w, const char* name) const;
  elmx_error unmarshal(c_xml_reader& r, const std::string& name);
  // The root element read from the reader.
  elmx_error unmarshal(c_xml_reader& r);

  LMX_DOCUMENT_ENTRY_POINTS(c_GetUninstallAuthInfoRequest, "tns:GetUninstallAuthInfoRequest", marshal, unmarshal, const)

 protected:
  void marshal_attributes(c_xml_writer& w) const;
  elmx_error marshal_child_elements(c_xml_writer& w) const;
  bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe);
  elmx_error unmarshal_attributes_check(c_xml_reader& r);
  bool unmarshal_body(c_xml_reader& r, elmx_error* pe);

 private:
  void init();
  std::wstring m_provider;
  bool m_provider_isset;
  unsigned short m_version;
  bool m_version_isset;
  lmx::c_owned<c_identification> m_identification;
  lmx::c_owned<c_authenticationMethods> m_authenticationMethods;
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

        const std::wstring& get_id() const { return m_id; }
        elmx_error set_id(const std::wstring& v);
        const std::wstring& get_serial() const { return m_serial; }
        elmx_error set_serial(const std::wstring& v);
        const std::wstring& get_challenge() const { return m_challenge; }
        elmx_error set_challenge(const std::wstring& v);
        const c_binary& get_response() const { return m_response; }
        c_binary& get_response() { return m_response; }
        elmx_error set_response(const c_binary& v);

        bool is_occurs_ok(c_check_tracker* tracker) const;
        bool check(c_check_tracker* parent, const char* name) const;
        elmx_error marshal(c_xml_writer& w, const char* name) const;
        elmx_error unmarshal(c_xml_reader& r, const std::string& name);

       protected:
        void marshal_attributes(c_xml_writer& w) const;
        elmx_error marshal_child_elements(c_xml_writer&) const { return lmx::elmx_ok; }
        bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe);
        elmx_error unmarshal_attributes_check(c_xml_reader& r);
        bool unmarshal_body(c_xml_reader&, elmx_error*) { return true; }

       private:
        void init();
        std::wstring m_id;
        bool m_id_isset;
        std::wstring m_serial;
        bool m_serial_isset;
        std::wstring m_challenge;
        bool m_challenge_isset;
        c_binary m_response;
        bool m_response_isset;
      };

      LMX_CLASS_SHAPE(c_tokens)

      LMX_BOUNDED_LIST(token, c_token, k_max_list_items)

      LMX_ELEMENT_MEMBERS

     private:
      void init() {}
      lmx::c_owned_list<c_token> m_token;
    };

    LMX_CLASS_SHAPE(c_GetUninstallAuthInfoResponse_authenticationMethods)

    LMX_OWNED_ACCESSORS(tokens, c_tokens)

    bool is_occurs_ok(c_check_tracker*) const { return true; }
    bool check(c_check_tracker* parent, const char* name) const;
    elmx_error marshal(c_xml_writer& w, const char* name) const;
    elmx_error unmarshal(c_xml_reader& r, const std::string& name);

   protected:
    LMX_NO_ATTRIBUTE_HOOKS(const)

   private:
    void init() { m_tokens.create(); }
    lmx::c_owned<c_tokens> m_tokens;
  };

  LMX_CLASS_SHAPE(c_GetUninstallAuthInfoResponse)

  const unsigned short& get_version() const { return m_version; }
  elmx_error set_version(const unsigned short& v);
  bool isset_version() const { return m_version_isset; }
  void unset_version();

  const c_GetUninstallAuthInfoResponse_authenticationMethods& get_authenticationMethods() const {
    return m_authenticationMethods.ref();
  }
  c_GetUninstallAuthInfoResponse_authenticationMethods& get_authenticationMethods() {
    return m_authenticationMethods.create();
  }
  c_GetUninstallAuthInfoResponse_authenticationMethods& assign_authenticationMethods(
      const c_GetUninstallAuthInfoResponse_authenticationMethods& v) {
    return m_authenticationMethods.assign(v);
  }
  c_GetUninstallAuthInfoResponse_authenticationMethods* assign_authenticationMethods(
      c_GetUninstallAuthInfoResponse_authenticationMethods* p) {
    return m_authenticationMethods.replace(p);
  }

  static const s_ns_map* ns_map() { return ns_map_reader; }

  bool is_occurs_ok(c_check_tracker* tracker) const;
  bool check(c_check_tracker* parent, const char* name) const;
  elmx_error marshal(c_xml_writer& w, const char* name) const;
  elmx_error unmarshal(c_xml_reader& r, const std::string& name);
  // The root element read from the reader.
  elmx_error unmarshal(c_xml_reader& r);

  LMX_DOCUMENT_ENTRY_POINTS(c_GetUninstallAuthInfoResponse, "tns:GetUninstallAuthInfoResponse", marshal, unmarshal,
                            const)

 protected:
  void marshal_attributes(c_xml_writer& w) const;
  elmx_error marshal_child_elements(c_xml_writer& w) const;
  bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe);
  elmx_error unmarshal_attributes_check(c_xml_reader&) { return lmx::elmx_ok; }
  bool unmarshal_body(c_xml_reader& r, elmx_error* pe);

 private:
  void init();
  unsigned short m_version;
  bool m_version_isset;
  lmx::c_owned<c_GetUninstallAuthInfoResponse_authenticationMethods> m_authenticationMethods;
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
