// OLE automation: BSTR, VARIANT, SAFEARRAY and the COM task allocator, with the
// Windows ownership rules. Every block that held data is zeroed before it is freed.
//
// BSTR layout. A BSTR points at its first character; the 32-bit word right in
// front of it holds the length in BYTES as Windows counts it (UTF-16 units x 2
// for SysAllocString/SysAllocStringLen, the count given to
// SysAllocStringByteLen), so SysStringLen is that word / 2 and SysStringByteLen
// the word itself. In memory a character is one wchar_t (4 bytes here) holding
// one UTF-16 unit, followed by a wchar_t NUL. SysAllocStringByteLen keeps the
// caller's raw bytes at the start of the block, readable through a (char*) or
// (BYTE*) cast exactly as on Windows, followed by at least one whole wchar_t of
// zeros; the block is also large enough to be read as SysStringLen wchar_t units
// plus a terminator. In front of the length word sits a private header (marker,
// block size) that the layer uses to copy and wipe the block.
#pragma once

#include "platform/base.h"

struct IUnknown;
struct IDispatch;

typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef short VARIANT_BOOL;
typedef unsigned short VARTYPE;
typedef LONG SCODE;
typedef double DATE;
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

// ---- BSTR ----------------------------------------------------------------------
extern "C" BSTR SysAllocString(const OLECHAR* text);
extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT units);
extern "C" BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
extern "C" INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
extern "C" INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT units);
extern "C" void SysFreeString(BSTR bstr);
extern "C" UINT SysStringLen(BSTR bstr);
extern "C" UINT SysStringByteLen(BSTR bstr);

// ---- COM task allocator ----------------------------------------------------------
extern "C" LPVOID CoTaskMemAlloc(SIZE_T size);
extern "C" LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
extern "C" void CoTaskMemFree(LPVOID block);

// ---- VARIANT types -------------------------------------------------------------------
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

// ---- SAFEARRAY -------------------------------------------------------------------------
typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

// rgsabound is stored in reverse order, as on Windows: rgsabound[0] is the last
// (rightmost) dimension; dimension 1 is rgsabound[cDims - 1] and varies fastest.
typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
extern "C" HRESULT SafeArrayAllocDescriptor(UINT dims, SAFEARRAY** out);
extern "C" HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT dims, SAFEARRAY** out);
extern "C" HRESULT SafeArrayAllocData(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayLock(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
extern "C" UINT SafeArrayGetDim(SAFEARRAY* psa);
extern "C" UINT SafeArrayGetElemsize(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound);
extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound);
extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
extern "C" HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element);
// Put copies: a BSTR is duplicated, a VARIANT copied with VariantCopy, an
// interface AddRef'ed (the element it replaces is released).
extern "C" HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value);
// Get hands out copies the caller owns (BSTR, VARIANT, AddRef'ed interface).
extern "C" HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value);
extern "C" HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);

// ---- VARIANT ---------------------------------------------------------------------------
typedef struct tagVARIANT VARIANT;
typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    CHAR cVal;
    BYTE bVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    ULONG* pulVal;
    LONGLONG* pllVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    PVOID byref;
  };
} VARIANT, *LPVARIANT, VARIANTARG, *LPVARIANTARG;

#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (V_VT(v) & VT_BYREF)
#define V_ISARRAY(v) (V_VT(v) & VT_ARRAY)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I2(v) ((v)->iVal)
#define V_UI1(v) ((v)->bVal)
#define V_I8(v) ((v)->llVal)
#define V_UI8(v) ((v)->ullVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_ARRAYREF(v) ((v)->pparray)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)

extern "C" void VariantInit(VARIANTARG* v);
// Frees what the VARIANT owns (BSTR, array, interface reference; nothing behind
// VT_BYREF) and leaves it VT_EMPTY. A locked array is refused with
// DISP_E_ARRAYISLOCKED and the VARIANT is left as it was, so nothing leaks.
extern "C" HRESULT VariantClear(VARIANTARG* v);
// Clears the destination, then makes a deep copy (BSTR duplicated, array copied,
// interface AddRef'ed; a VT_BYREF pointer is copied as it is).
extern "C" HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);

namespace hvda::debug {
// Called with each block of the layer (a BSTR, an array's descriptor or data, a
// task-memory block) just before it is freed (after its wipe); for tests.
using OleReleaseHook = void (*)(const void* block, size_t bytes);
void setOleReleaseHook(OleReleaseHook hook);
}  // namespace hvda::debug
