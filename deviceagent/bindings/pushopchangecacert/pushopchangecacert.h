// Binding of the change-CA-certificate payload: the torvel XML blob of a push
// operation that asks for a new CA certificate. It is the get-actions blob
// type with one required "epPushCert" element in place of its open content.
// The classes follow bindings/lmx/binding_pattern.h, but as this schema's
// generator wrote them: no c_ prefix, classes at namespace scope, and
// capitalised accessors and entry points (GetmergeAction, Marshal, ...).
#pragma once

#include <iosfwd>
#include <string>

#include "bindings/lmx/binding_pattern.h"

namespace pushOpChangeCa {

LMX_SCHEMA_NAMES

// The get-actions namespace, with this schema's own maps.
LMX_SCHEMA_MAPS

// mergeAction texts (the get-actions ones, as constants of this namespace).
enum elmx_enums { e_none = 0, e_DEFAULT = 1, e_DUPLICATE = 2, e_SEQUENTIAL = 3, e_START_OVER = 4, e_MERGE = 5 };

// The checks, writing and reading of a class of this schema with element
// content, from its table of children, under this schema's names.
#define PUSHOPCA_CONTENT_ELEMENT(CLS)                                                                              \
  bool IsOccursOk(c_check_tracker* tracker) const { return lmx::occurs_ok(tables(), *this, tracker); }             \
  bool Check(c_check_tracker* parent, const char* name) const {                                                    \
    return lmx::check_element(tables(), *this, parent, name);                                                      \
  }                                                                                                                \
  elmx_error Marshal(c_xml_writer& w, const char* name) { return marshal(w, name); }                               \
  elmx_error marshal(c_xml_writer& w, const char* name) { return lmx::marshal_element(tables(), *this, w, name); } \
  elmx_error unmarshal(c_xml_reader& r, const std::string& name) {                                                 \
    return lmx::unmarshal_element(tables(), *this, r, name);                                                       \
  }                                                                                                                \
                                                                                                                   \
 private:                                                                                                          \
  static lmx::s_tables<CLS> tables() { return {nullptr, &children()}; }                                            \
  static const lmx::s_children<CLS>& children();                                                                   \
                                                                                                                   \
 public:

// The nillable time limit: a dateTime and a nil flag.
class failTimeoutDate : public lmx::c_nillable<c_datetime> {
 public:
  LMX_CLASS_SHAPE(failTimeoutDate)

  LMX_NILLABLE_ACCESSORS(c_datetime, GetfailTimeoutDate, SetfailTimeoutDate, IssetfailTimeoutDate, UnsetfailTimeoutDate,
                         IsnilfailTimeoutDate, SetnilfailTimeoutDate)
  c_datetime& GetfailTimeoutDate() { return m_value; }

  bool IsOccursOk(c_check_tracker*) const { return true; }
  bool Check(c_check_tracker*, const char*) const { return true; }
  elmx_error Marshal(c_xml_writer& w, const char* name) { return marshal(w, name); }
  elmx_error marshal(c_xml_writer& w, const char* name);
  elmx_error unmarshal(c_xml_reader& r, const std::string& name);
};

// The certificate request: which certificate, how often to poll, until when.
class epPushCert {
 public:
  LMX_CLASS_SHAPE(epPushCert)

  LMX_VALUE_AS(std::wstring, certificateGuid, GetcertificateGuid, SetcertificateGuid)
  LMX_VALUE_AS(c_big_int, pollIntervalSeconds, GetpollIntervalSeconds, SetpollIntervalSeconds)
  c_big_int& GetpollIntervalSeconds() { return m_pollIntervalSeconds; }

  // The const form needs a present wrapper; the other creates one.
  LMX_OPTIONAL_AS(failTimeoutDate, failTimeoutDate, GetfailTimeoutDate, AssignfailTimeoutDate, IssetfailTimeoutDate,
                  UnsetfailTimeoutDate)

  LMX_ANY_ACCESSORS(Appendany, Insertany, Getany, Deleteany, Clearany, Sizeany)

  PUSHOPCA_CONTENT_ELEMENT(epPushCert)

 private:
  lmx::c_any_list m_any;
};

// The payload and the document's root element "tns:torvelXmlBlobType".
class torvelXmlBlobType {
 public:
  LMX_CLASS_SHAPE(torvelXmlBlobType)

  LMX_VALUE_AS(std::wstring, mergeAction, GetmergeAction, SetmergeAction)
  elmx_enums GetenummergeAction();
  bool SetenummergeAction(elmx_enums v);
  LMX_VALUE_AS(c_big_int, progressReportInterval, GetprogressReportInterval, SetprogressReportInterval)
  c_big_int& GetprogressReportInterval() { return m_progressReportInterval; }

  // A released member is handed back as a pointer, never as a null reference.
  LMX_REQUIRED_AS(epPushCert, epPushCert, GetepPushCert, AssignepPushCert)

  static const s_ns_map* ns_map() { return ns_map_reader; }

  PUSHOPCA_CONTENT_ELEMENT(torvelXmlBlobType)
  // The root element read from the reader.
  elmx_error unmarshal(c_xml_reader& r);
  elmx_error Unmarshal(c_xml_reader& r) { return unmarshal(r); }

  LMX_DOCUMENT_ENTRY_POINTS(torvelXmlBlobType, "tns:torvelXmlBlobType", Marshal, Unmarshal, )
};

// Namespace-scope forms of the document entry points.
elmx_error Marshal(torvelXmlBlobType& o, std::ostream& os, s_debug_error* debug = nullptr);
elmx_error Marshal(torvelXmlBlobType& o, std::string* text, s_debug_error* debug = nullptr);
elmx_error Marshal(torvelXmlBlobType& o, const wchar_t* path, s_debug_error* debug = nullptr);
elmx_error Marshal(torvelXmlBlobType& o, const char* path, s_debug_error* debug = nullptr);
elmx_error Unmarshal(torvelXmlBlobType& o, const c_any_info& entry, s_debug_error* debug = nullptr);
elmx_error Unmarshal(torvelXmlBlobType& o, const char* data, unsigned length, s_debug_error* debug = nullptr);
elmx_error Unmarshal(torvelXmlBlobType& o, const wchar_t* path, s_debug_error* debug = nullptr);
elmx_error Unmarshal(torvelXmlBlobType& o, const char* path, s_debug_error* debug = nullptr);

#undef PUSHOPCA_CONTENT_ELEMENT

}  // namespace pushOpChangeCa
