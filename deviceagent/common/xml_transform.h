// XSLT transforms of the policy documents the feature modules answer with, and
// the built-in stylesheets that check and convert those answers.
#pragma once

#include "platform/win32.h"

class XMLTransform {
 public:
  // Applies `xslt` to `xml` and returns the result as a new BSTR (the caller
  // frees it with SysFreeString), or nullptr when a step failed; the failure is
  // logged. Neither text may reach outside: DTDs, external entities,
  // document(), xsl:import/include and writes of files are all refused.
  static BSTR transform(const wchar_t* xml, const wchar_t* xslt);
};

// The enforced-policy and supported-policy checks: an "errors" element with one
// "error" per fault of a module's "files" answer.
extern const wchar_t g_xsltEnforcedPoliciesCheck[];
extern const wchar_t g_xsltSupportedPoliciesCheck[];
// The enforced-policy and supported-policy conversions: the "enforcedPolicies"
// and "supportedPolicies" elements of the synchronisation request.
extern const wchar_t g_xsltEnforcedPoliciesConvert[];
extern const wchar_t g_xsltSupportedPoliciesConvert[];
