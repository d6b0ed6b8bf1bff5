// The interface of the test in-process server: a calculator object that the COM
// tests create through CoCreateInstance and call.
#pragma once

#include "platform/win32.h"

struct ITestCalc : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;
  // A new BSTR "echo: " + text, owned by the caller.
  virtual HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* answer) = 0;
  // The sum of the bytes of a one-dimensional byte array.
  virtual HRESULT STDMETHODCALLTYPE SumBytes(SAFEARRAY* bytes, ULONG* total) = 0;
  // Live objects and server locks of the library.
  virtual HRESULT STDMETHODCALLTYPE Counts(LONG* objects, LONG* locks) = 0;

 protected:
  ~ITestCalc() = default;
};
HVDA_DEFINE_IID(ITestCalc, "{5D0C8E0A-3B7E-4C21-9A44-6E2D1F0B7C11}");

// The class the tests register under HKCR\CLSID\{...}\InProcServer32.
inline constexpr CLSID CLSID_TestCalc = hvda::platform::guidFromText("{9E4B2A61-0C3D-4F8E-B5A7-1D2C3E4F5A6B}");
