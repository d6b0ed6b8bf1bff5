// BSTR, VARIANT and SAFEARRAY ownership. Under the sanitizer build every case
// also proves that nothing leaks and nothing is freed twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

// An interface object that counts its references, to see VARIANT and SAFEARRAY
// copies and clears AddRef and Release exactly once each.
class CountedObject final : public IUnknown {
 public:
  // Answers for IID_IUnknown only. A refusal clears the out pointer as well, so the caller is not
  // left holding a stale address.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Never deletes the object, so instances can live on the stack and refs can still be read after
  // the last release.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // The starting 1 is the test's own reference. When every VARIANT and array has let go, the count
  // must be back at 1.
  ULONG refs = 1;
};

// Reads the four-byte length word that lies directly before the characters. The string must not be
// null; memcpy avoids assumptions about alignment.
DWORD prefixOf(BSTR b) {
  DWORD prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  return prefix;
}

// Builds a one-dimensional VT_UI1 array with lower bound 0, which the caller must destroy. The
// size comes from the string object, so embedded zeros are kept and an empty string gives an array
// of no elements.
SAFEARRAY* byteArray(const std::string& bytes) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  EXPECT_EQ(S_OK, SafeArrayAccessData(psa, &data));
  std::memcpy(data, bytes.data(), bytes.size());
  // Gives back the lock that SafeArrayAccessData took. With the lock still held, a later
  // SafeArrayDestroy or VariantClear would answer DISP_E_ARRAYISLOCKED.
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
  return psa;
}

SAFEARRAY* stringArray(const std::vector<std::wstring>& texts) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    BSTR b = SysAllocString(texts[i].c_str());
    // For VT_BSTR the element argument is the string itself, not a pointer to it, whereas
    // SafeArrayGetElement takes the address of a BSTR to fill.
    EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, b));
    SysFreeString(b);  // the array keeps its own copy
  }
  return psa;
}

// Copies the contents out under a lock and leaves the array as it was. Starting with hi = -1 means
// that failed bound calls yield a length of 0 instead of a wild read.
std::string bytesOf(SAFEARRAY* psa) {
  LONG lo = 0, hi = -1;
  EXPECT_EQ(S_OK, SafeArrayGetLBound(psa, 1, &lo));
  EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &hi));
  void* data = nullptr;
  EXPECT_EQ(S_OK, SafeArrayAccessData(psa, &data));
  // Both bounds are inclusive, hence the + 1: "xyz" has bounds 0 and 2 and gives 3 bytes, while an
  // empty array has an upper bound of -1 and gives 0.
  std::string out(static_cast<const char*>(data), static_cast<size_t>(hi - lo + 1));
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
  return out;
}

// SafeArrayGetElement hands out a fresh copy, so the string is freed here after its text is taken.
// A null element comes back as "<null>", which keeps it apart from an empty string.
std::wstring stringAt(SAFEARRAY* psa, LONG i) {
  BSTR b = nullptr;
  EXPECT_EQ(S_OK, SafeArrayGetElement(psa, &i, &b));
  std::wstring out = b == nullptr ? L"<null>" : std::wstring(b, SysStringLen(b));
  SysFreeString(b);
  return out;
}

}  // namespace

TEST(Bstr, LayoutFollowsWindows) {
  BSTR b = SysAllocString(L"abc");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(6u, prefixOf(b));  // bytes of UTF-16, in front of the characters
  EXPECT_EQ(3u, SysStringLen(b));
  EXPECT_EQ(6u, SysStringByteLen(b));
  EXPECT_EQ(L'c', b[2]);
  // The terminator is present but not counted: three characters of two bytes each make the prefix
  // 6, not 8.
  EXPECT_EQ(L'\0', b[3]);
  EXPECT_STREQ(L"abc", b);
  SysFreeString(b);

  // Embedded NULs count; a null source gives zeroed characters.
  const wchar_t withNul[] = {L'x', 0, L'y'};
  // With an explicit length the source is not scanned for a terminator, so the zero in the middle
  // is copied and the y behind it survives.
  b = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(3u, SysStringLen(b));
  EXPECT_EQ(L'y', b[2]);
  EXPECT_EQ(L'\0', b[3]);
  SysFreeString(b);
  b = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(8u, prefixOf(b));
  // Runs to 4 inclusive to cover the terminator after the four requested characters.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(L'\0', b[i]);
  SysFreeString(b);

  // The empty string is a real allocation with a zero prefix; null means "no string".
  b = SysAllocString(L"");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0u, prefixOf(b));
  EXPECT_EQ(L'\0', b[0]);
  SysFreeString(b);
  // Null passes through the whole family: no string is made from it, its lengths are 0 and freeing
  // it does nothing.
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ(0u, SysStringByteLen(nullptr));
  SysFreeString(nullptr);
}

TEST(Bstr, ByteLengthKeepsRawBytes) {
  struct Case {
    std::string bytes;
    // Whole two-byte characters in the byte count, rounded down: 5 bytes give 2 units and a single
    // byte gives 0.
    UINT units;
  } cases[] = {{"", 0}, {"a", 0}, {"ab", 1}, {"abcde", 2}, {std::string("\x00\xff\x10", 3), 1}};
  for (const Case& c : cases) {
    BSTR b = SysAllocStringByteLen(c.bytes.data(), static_cast<UINT>(c.bytes.size()));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.bytes.size(), prefixOf(b));
    EXPECT_EQ(c.bytes.size(), SysStringByteLen(b));
    EXPECT_EQ(c.units, SysStringLen(b));
    const char* raw = reinterpret_cast<const char*>(b);
    EXPECT_EQ(c.bytes, std::string(raw, c.bytes.size()));
    // A full wide terminator follows even an odd number of bytes. For "abcde" the zeros are at
    // offsets 5 and 6.
    for (size_t i = 0; i < sizeof(wchar_t); ++i) EXPECT_EQ('\0', raw[c.bytes.size() + i]);
    // Copies keep the byte length and the bytes.
    VARIANT v, copy;
    VariantInit(&v);
    VariantInit(&copy);
    v.vt = VT_BSTR;
    // From here v owns b, so the VariantClear of v at the end of the pass frees it and no
    // SysFreeString may follow.
    v.bstrVal = b;
    ASSERT_EQ(S_OK, VariantCopy(&copy, &v));
    // A different address shows that the copy has its own allocation; sharing one would free it
    // twice in the two clears below.
    EXPECT_NE(b, copy.bstrVal);
    EXPECT_EQ(c.bytes.size(), SysStringByteLen(copy.bstrVal));
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(copy.bstrVal), c.bytes.size()));
    EXPECT_EQ(S_OK, VariantClear(&copy));
    EXPECT_EQ(S_OK, VariantClear(&v));
  }
  BSTR zeros = SysAllocStringByteLen(nullptr, 5);
  EXPECT_EQ(5u, SysStringByteLen(zeros));
  EXPECT_EQ(0, std::memcmp(zeros, "\0\0\0\0\0", 5));
  SysFreeString(zeros);
}

TEST(Bstr, ReAllocReplacesTheString) {
  BSTR b = SysAllocString(L"first");
  // The old string is freed and the new pointer is stored through the argument, so no other copy
  // of the old pointer may be used afterwards.
  ASSERT_TRUE(SysReAllocString(&b, L"second one"));
  EXPECT_STREQ(L"second one", b);
  EXPECT_EQ(10u, SysStringLen(b));
  // The length limits how much of the source is taken: 2 of "xyz" leaves "xy", with a terminator
  // added after it.
  ASSERT_TRUE(SysReAllocStringLen(&b, L"xyz", 2));
  EXPECT_STREQ(L"xy", b);
  SysFreeString(b);
}

TEST(TaskMemory, AllocReallocFree) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(5));
  ASSERT_NE(nullptr, p);
  std::memcpy(p, "hello", 5);
  // Growing may move the block, so the result has to replace p. The five bytes written before must
  // come along.
  p = static_cast<char*>(CoTaskMemRealloc(p, 1000));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, std::memcmp(p, "hello", 5));
  p = static_cast<char*>(CoTaskMemRealloc(p, 2));
  EXPECT_EQ(0, std::memcmp(p, "he", 2));
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  // Resizing to 0 frees the block and returns null, which is why the inner allocation needs no
  // further release.
  EXPECT_EQ(nullptr, CoTaskMemRealloc(CoTaskMemAlloc(4), 0));
}

// Each case builds a VARIANT that owns something; the table copies it, copies
// the copy, clears in both orders and checks the contents survive their source.
TEST(Variant, CopyAndClearTable) {
  // Declared ahead of the table because the lambdas capture it by reference and it must outlive
  // them.
  CountedObject object;
  LONG byRefTarget = 41;
  // make receives an initialised VARIANT and leaves in it whatever that VARIANT is to own. check
  // must only look: it runs twice in each round, on different VARIANTs, and has to release
  // anything it fetches.
  struct Case {
    const char* name;
    std::function<void(VARIANT&)> make;
    std::function<void(const VARIANT&)> check;
  };
  const std::vector<Case> cases = {
      {"empty", [](VARIANT&) {}, [](const VARIANT& v) { EXPECT_EQ(VT_EMPTY, v.vt); }},
      {"null", [](VARIANT& v) { v.vt = VT_NULL; }, [](const VARIANT& v) { EXPECT_EQ(VT_NULL, v.vt); }},
      {"i4",
       [](VARIANT& v) {
         v.vt = VT_I4;
         v.lVal = -7;
       },
       [](const VARIANT& v) { EXPECT_EQ(-7, v.lVal); }},
      {"ui4",
       [](VARIANT& v) {
         v.vt = VT_UI4;
         v.ulVal = 0xFFFFFFFEu;
       },
       [](const VARIANT& v) { EXPECT_EQ(0xFFFFFFFEu, v.ulVal); }},
      {"bool",
       [](VARIANT& v) {
         v.vt = VT_BOOL;
         v.boolVal = VARIANT_TRUE;
       },
       [](const VARIANT& v) { EXPECT_EQ(VARIANT_TRUE, v.boolVal); }},
      {"i8",
       [](VARIANT& v) {
         v.vt = VT_I8;
         // Needs more than 32 bits, so a copy that moved only the lower half of the value would be
         // noticed.
         v.llVal = -(1LL << 40);
       },
       [](const VARIANT& v) { EXPECT_EQ(-(1LL << 40), v.llVal); }},
      {"bstr",
       [](VARIANT& v) {
         v.vt = VT_BSTR;
         v.bstrVal = SysAllocString(L"text");
       },
       [](const VARIANT& v) { EXPECT_STREQ(L"text", v.bstrVal); }},
      {"null bstr", [](VARIANT& v) { v.vt = VT_BSTR; }, [](const VARIANT& v) { EXPECT_EQ(nullptr, v.bstrVal); }},
      {"byte array",
       [](VARIANT& v) {
         v.vt = VT_ARRAY | VT_UI1;
         // The explicit length 4 is needed; built from the literal alone, the string would end at
         // the first zero and hold just "a".
         v.parray = byteArray(std::string("a\0bc", 4));
       },
       [](const VARIANT& v) { EXPECT_EQ(std::string("a\0bc", 4), bytesOf(v.parray)); }},
      {"empty byte array",
       [](VARIANT& v) {
         v.vt = VT_ARRAY | VT_UI1;
         v.parray = byteArray("");
       },
       [](const VARIANT& v) { EXPECT_EQ("", bytesOf(v.parray)); }},
      {"string array",
       [](VARIANT& v) {
         v.vt = VT_ARRAY | VT_BSTR;
         v.parray = stringArray({L"one", L"", L"three"});
       },
       [](const VARIANT& v) {
         EXPECT_EQ(L"one", stringAt(v.parray, 0));
         EXPECT_EQ(L"", stringAt(v.parray, 1));
         EXPECT_EQ(L"three", stringAt(v.parray, 2));
       }},
      {"variant array holding strings, arrays and an object",
       [&object](VARIANT& v) {
         v.vt = VT_ARRAY | VT_VARIANT;
         v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 4);
         VARIANT cell;
         VariantInit(&cell);
         LONG i = 0;
         cell.vt = VT_BSTR;
         cell.bstrVal = SysAllocString(L"inner");
         // For VT_VARIANT elements the argument is the address of the VARIANT, and the array
         // stores a deep copy. The cell therefore keeps its own content and is cleared after each
         // put, which also makes it ready for the next one.
         EXPECT_EQ(S_OK, SafeArrayPutElement(v.parray, &i, &cell));
         VariantClear(&cell);
         i = 1;
         cell.vt = VT_ARRAY | VT_UI1;
         cell.parray = byteArray("xyz");
         EXPECT_EQ(S_OK, SafeArrayPutElement(v.parray, &i, &cell));
         VariantClear(&cell);
         i = 2;
         cell.vt = VT_UNKNOWN;
         cell.punkVal = &object;
         // The cell needs a reference of its own for VariantClear to give back. In the first round
         // the count goes from 1 to 2 here, to 3 when the array stores its copy, and back to 2
         // after the clear.
         object.AddRef();
         EXPECT_EQ(S_OK, SafeArrayPutElement(v.parray, &i, &cell));
         VariantClear(&cell);
         // cell 3 stays VT_EMPTY
       },
       [](const VARIANT& v) {
         VARIANT cell;
         LONG i = 0;
         ASSERT_EQ(S_OK, SafeArrayGetElement(v.parray, &i, &cell));
         EXPECT_STREQ(L"inner", cell.bstrVal);
         // The fetched cell is an independent copy, so it has to be cleared although the array
         // still holds its own string.
         VariantClear(&cell);
         i = 1;
         ASSERT_EQ(S_OK, SafeArrayGetElement(v.parray, &i, &cell));
         EXPECT_EQ("xyz", bytesOf(cell.parray));
         VariantClear(&cell);
         // Element 2, the object, is not read back here; the reference count compared after both
         // rounds covers it. Element 3 was never written and owns nothing, so it needs no clear.
         i = 3;
         ASSERT_EQ(S_OK, SafeArrayGetElement(v.parray, &i, &cell));
         EXPECT_EQ(VT_EMPTY, cell.vt);
       }},
      {"unknown",
       [&object](VARIANT& v) {
         v.vt = VT_UNKNOWN;
         v.punkVal = &object;
         // Matches the Release that VariantClear will do. Without it the clear would take away the
         // test's own reference.
         object.AddRef();
       },
       [&object](const VARIANT& v) { EXPECT_EQ(&object, v.punkVal); }},
      {"by reference (not owned)",
       [&byRefTarget](VARIANT& v) {
         v.vt = VT_BYREF | VT_I4;
         // A by-reference VARIANT carries just the address: copies must point at the same
         // variable, and clearing them must leave it alone.
         v.plVal = &byRefTarget;
       },
       [&byRefTarget](const VARIANT& v) { EXPECT_EQ(&byRefTarget, v.plVal); }},
      {"by reference to a byte array",
       [](VARIANT& v) {
         // Static because make runs more than once and every VARIANT has to point at a variable
         // that outlives the call. Later calls reuse the array made by the first, and the end of
         // the test destroys it.
         static SAFEARRAY* held = nullptr;
         if (held == nullptr) held = byteArray("kept");
         v.vt = VT_BYREF | VT_ARRAY | VT_UI1;
         v.pparray = &held;
       },
       [](const VARIANT& v) { EXPECT_EQ("kept", bytesOf(*v.pparray)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG refsBefore = object.refs;
    // Round 0 clears the original first and checks the copy; round 1 does the reverse. A shallow
    // copy would leave the survivor pointing at freed content in either round.
    for (int order = 0; order < 2; ++order) {
      VARIANT original, copy, second;
      VariantInit(&original);
      VariantInit(&copy);
      VariantInit(&second);
      c.make(original);
      ASSERT_EQ(S_OK, VariantCopy(&copy, &original));
      EXPECT_EQ(original.vt, copy.vt);
      ASSERT_EQ(S_OK, VariantCopy(&second, &copy));
      // Copying over a destination that owns something releases it first.
      ASSERT_EQ(S_OK, VariantCopy(&second, &original));
      if (order == 0) {
        ASSERT_EQ(S_OK, VariantClear(&original));
        c.check(copy);
        ASSERT_EQ(S_OK, VariantClear(&copy));
      } else {
        ASSERT_EQ(S_OK, VariantClear(&copy));
        c.check(original);
        ASSERT_EQ(S_OK, VariantClear(&original));
      }
      // Both other VARIANTs are gone by now, so second can pass only if its content was its own or
      // was never owned.
      c.check(second);
      ASSERT_EQ(S_OK, VariantClear(&second));
      EXPECT_EQ(VT_EMPTY, second.vt);
      EXPECT_EQ(S_OK, VariantClear(&second));  // clearing twice is harmless
    }
    // Checked for each case, so an unbalanced AddRef or Release is reported under the name of the
    // case that caused it.
    EXPECT_EQ(refsBefore, object.refs);
  }
  EXPECT_EQ(1u, object.refs);
  // The array behind the by-reference case belongs to the case itself.
  VARIANT v;
  VariantInit(&v);
  // Relies on the by-reference array being the last entry of the table: its make returns the
  // address of the array already held. A new case must go before it, or this would destroy the
  // wrong thing.
  cases.back().make(v);
  EXPECT_EQ(S_OK, SafeArrayDestroy(*v.pparray));
}

TEST(Variant, BadTypesAreRefused) {
  VARIANT v, copy;
  VariantInit(&v);
  VariantInit(&copy);
  for (VARTYPE vt : {VARTYPE(0x0FFF), VARTYPE(VT_VARIANT), VARTYPE(VT_BYREF | VT_EMPTY), VARTYPE(0x8000 | VT_I4)}) {
    // Only the type is set and no content is attached, so a refused VariantClear leaves nothing
    // behind to release.
    v.vt = vt;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&copy, &v)) << vt;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v)) << vt;
    // A refused copy must not leave a half-written destination.
    EXPECT_EQ(VT_EMPTY, copy.vt);
  }
  EXPECT_EQ(E_INVALIDARG, VariantClear(nullptr));
}

TEST(Variant, LockedArrayIsNotDestroyed) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = byteArray("abc");
  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(v.parray, &data));
  // The lock from SafeArrayAccessData is still held, so the clear has to fail as a whole: data
  // stays readable and v keeps its type, which lets the clear after the unlock succeed.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&v));
  EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);  // still owns the array: nothing leaked
  EXPECT_EQ(0, std::memcmp(data, "abc", 3));
  ASSERT_EQ(S_OK, SafeArrayUnaccessData(v.parray));
  EXPECT_EQ(S_OK, VariantClear(&v));
}

TEST(SafeArray, LockCountsAndDestroy) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(nullptr, psa);
  EXPECT_EQ(0u, psa->cLocks);
  ASSERT_EQ(S_OK, SafeArrayLock(psa));
  void* data = nullptr;
  // Accessing the data takes a lock of its own on top of the explicit one, hence the count of 2
  // below.
  ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &data));
  EXPECT_EQ(psa->pvData, data);
  EXPECT_EQ(2u, psa->cLocks);
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroyData(psa));
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
  // One of the two locks is left, and a single one is enough to refuse the destroy.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
  EXPECT_EQ(S_OK, SafeArrayUnlock(psa));
  EXPECT_EQ(E_UNEXPECTED, SafeArrayUnlock(psa));  // more unlocks than locks
  EXPECT_EQ(E_UNEXPECTED, SafeArrayUnaccessData(psa));
  // The refused unlocks must not push the unsigned count below zero; a wrapped value would make
  // the array look locked for good.
  EXPECT_EQ(0u, psa->cLocks);
  // Elements can still be put while the array is locked by a reader.
  ASSERT_EQ(S_OK, SafeArrayLock(psa));
  LONG i = 1;
  BSTR b = SysAllocString(L"while locked");
  EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, b));
  EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, b));  // replaces (and frees) the first copy
  SysFreeString(b);
  EXPECT_EQ(S_OK, SafeArrayUnlock(psa));
  // Also frees the string left in element 1. Element 0 was never set and is still null.
  EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
  // Null is accepted by the destroy call but is an invalid argument for the lock call.
  EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
  EXPECT_EQ(E_INVALIDARG, SafeArrayLock(nullptr));
}

TEST(SafeArray, TwoDimensionsAndBounds) {
  // Three columns by N rows, lower bounds 0: element (c, r) is addressed [c, r].
  const LONG rows = 4;
  // Each bound is an element count followed by the lower bound, so {3, 0} covers the indexes 0 to
  // 2.
  SAFEARRAYBOUND bounds[2] = {{3, 0}, {static_cast<ULONG>(rows), 0}};
  SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 2, bounds);
  ASSERT_NE(nullptr, psa);
  EXPECT_EQ(2u, SafeArrayGetDim(psa));
  EXPECT_EQ(sizeof(BSTR), SafeArrayGetElemsize(psa));
  LONG lo = -1, hi = -1;
  EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &hi));
  EXPECT_EQ(2, hi);
  EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 2, &hi));
  EXPECT_EQ(rows - 1, hi);
  EXPECT_EQ(S_OK, SafeArrayGetLBound(psa, 2, &lo));
  EXPECT_EQ(0, lo);
  // Dimensions are numbered from 1, so with two of them both 3 and 0 are out of range.
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(psa, 3, &hi));
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(psa, 0, &lo));
  // Windows keeps the bounds last dimension first.
  EXPECT_EQ(static_cast<ULONG>(rows), psa->rgsabound[0].cElements);
  EXPECT_EQ(3u, psa->rgsabound[1].cElements);

  for (LONG r = 0; r < rows; ++r)
    for (LONG c = 0; c < 3; ++c) {
      // Indexes go first dimension first, the opposite of the stored order of rgsabound.
      LONG index[2] = {c, r};
      std::wstring text = std::to_wstring(c) + L"," + std::to_wstring(r);
      BSTR b = SysAllocString(text.c_str());
      ASSERT_EQ(S_OK, SafeArrayPutElement(psa, index, b));
      SysFreeString(b);
    }
  // Dimension 1 varies fastest in memory.
  auto* cells = static_cast<BSTR*>(psa->pvData);
  EXPECT_STREQ(L"1,0", cells[1]);
  EXPECT_STREQ(L"0,1", cells[3]);
  EXPECT_STREQ(L"2,3", cells[11]);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(S_OK, SafeArrayCopy(psa, &copy));
  // The source goes first, so the reads below succeed only if the copy duplicated the strings and
  // not just their pointers.
  ASSERT_EQ(S_OK, SafeArrayDestroy(psa));
  LONG index[2] = {2, 1};
  BSTR b = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(copy, index, &b));
  EXPECT_STREQ(L"2,1", b);
  SysFreeString(b);
  // One step past the end of each dimension, and one below the lower bound.
  LONG outside[][2] = {{3, 0}, {0, rows}, {-1, 0}};
  for (auto& bad : outside) {
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(copy, bad, &b));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(copy, bad, nullptr));
  }
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(S_OK, SafeArrayGetVartype(copy, &vt));
  EXPECT_EQ(VT_BSTR, vt);
  EXPECT_EQ(0u, copy->cLocks);
  EXPECT_EQ(S_OK, SafeArrayDestroy(copy));
}

TEST(SafeArray, VectorsAndTypes) {
  // A non-zero lower bound and each element type the agent's arrays use.
  struct Case {
    VARTYPE vt;
    ULONG size;
    // The flag expected in fFeatures for types whose elements own something; 0 means that no flag
    // is checked.
    USHORT feature;
  } cases[] = {{VT_UI1, 1, 0},      {VT_I2, 2, 0},     {VT_BOOL, 2, 0}, {VT_I4, 4, 0},
               {VT_UI4, 4, 0},      {VT_I8, 8, 0},     {VT_UI8, 8, 0},  {VT_BSTR, sizeof(BSTR), FADF_BSTR},
               {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT}, {VT_UNKNOWN, sizeof(void*), FADF_UNKNOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 5, 3);
    ASSERT_NE(nullptr, psa);
    EXPECT_EQ(c.size, psa->cbElements);
    if (c.feature != 0) {
      EXPECT_TRUE(psa->fFeatures & c.feature);
    }
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(c.vt, vt);
    LONG lo = 0, hi = 0;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(psa, 1, &lo));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &hi));
    EXPECT_EQ(5, lo);
    // Three elements starting at 5 end at 5 + 3 - 1 = 7.
    EXPECT_EQ(7, hi);
    // New arrays are zeroed.
    EXPECT_EQ(std::string(3 * c.size, '\0'), std::string(static_cast<char*>(psa->pvData), 3 * c.size));
    // One below the lower bound: the index must be checked against 5, not against 0.
    LONG below = 4;
    void* cell = nullptr;
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPtrOfIndex(psa, &below, &cell));
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
  }
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_EMPTY, 0, 1));
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_NULL, 0, 1));
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 0, nullptr));
  // 0x10000 times 0x10000 is 2^32 elements, which wraps to 0 in 32 bits. The size must be refused,
  // not mistaken for an empty array.
  SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 2, huge));

  // Put and get of plain values copy the bytes.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
  LONG i = 1, value = 0x12345678, got = 0;
  // Plain values are passed by address, unlike strings and interface pointers, which are passed as
  // they are.
  EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, &value));
  EXPECT_EQ(S_OK, SafeArrayGetElement(psa, &i, &got));
  EXPECT_EQ(value, got);
  EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
}

TEST(SafeArray, InterfaceElementsAreCounted) {
  CountedObject a, b;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  LONG i = 0;
  ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&a)));
  EXPECT_EQ(2u, a.refs);
  ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&b)));  // replaces a
  EXPECT_EQ(1u, a.refs);
  EXPECT_EQ(2u, b.refs);
  IUnknown* got = nullptr;
  // The caller receives a counted reference: one for the test, one for the array and one for got
  // make 3, and the Release below returns the last.
  ASSERT_EQ(S_OK, SafeArrayGetElement(psa, &i, &got));
  EXPECT_EQ(&b, got);
  EXPECT_EQ(3u, b.refs);
  got->Release();
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(S_OK, SafeArrayCopy(psa, &copy));
  // The copied array holds its own reference, so the count rises from 2 to 3 and each destroy
  // takes one away.
  EXPECT_EQ(3u, b.refs);
  EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
  EXPECT_EQ(S_OK, SafeArrayDestroy(copy));
  EXPECT_EQ(1u, a.refs);
  EXPECT_EQ(1u, b.refs);
}

TEST(SafeArray, DescriptorAndDataSeparately) {
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(VT_BSTR, 1, &psa));
  // The descriptor comes without data, and the bounds must be filled in before SafeArrayAllocData,
  // which sizes the block from them.
  psa->rgsabound[0] = {2, 0};
  ASSERT_EQ(S_OK, SafeArrayAllocData(psa));
  LONG i = 0;
  BSTR b = SysAllocString(L"x");
  ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &i, b));
  SysFreeString(b);
  EXPECT_EQ(S_OK, SafeArrayDestroyData(psa));  // frees the string with the data
  EXPECT_EQ(nullptr, psa->pvData);
  EXPECT_EQ(S_OK, SafeArrayDestroyDescriptor(psa));
  EXPECT_EQ(DISP_E_BADVARTYPE, SafeArrayAllocDescriptorEx(VT_EMPTY, 1, &psa));
  // A refused call clears the out pointer, which until then still held the address of the
  // destroyed descriptor.
  EXPECT_EQ(nullptr, psa);
}

namespace {

// What the release hook saw: each block the layer handed back to the heap, and
// whether every byte of it was zero at that moment.
struct Released {
  uintptr_t begin;
  size_t bytes;
  bool zero;
};

// Shared by the hook and the test. The hook is a plain function and cannot capture, so its results
// have to be reachable from outside.
std::vector<Released>& released() {
  static std::vector<Released> blocks;
  return blocks;
}

// Reads every byte of the block, so it has to be called while the memory is still allocated.
void recordRelease(const void* block, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(block);
  bool zero = true;
  for (size_t i = 0; i < bytes; ++i) zero = zero && p[i] == 0;
  released().push_back({reinterpret_cast<uintptr_t>(block), bytes, zero});
}

// Where secret bytes lay while their owner was alive.
struct Span {
  const void* at;
  size_t bytes;
};

// Covers the length word and the characters without the terminator: "secret text" has 11
// characters, which gives 4 + 22 = 26 bytes. The string must not be null.
Span charactersOf(BSTR b) {
  // The length word in front of the characters belongs to the string as well.
  return {reinterpret_cast<const char*>(b) - 4, 4 + size_t{SysStringLen(b)} * sizeof(OLECHAR)};
}

// Looks at rgsabound[0] alone, so it fits one-dimensional arrays. For strings it covers the
// pointers, not the characters they lead to.
Span dataOf(SAFEARRAY* psa) { return {psa->pvData, size_t{psa->rgsabound[0].cElements} * psa->cbElements}; }

}  // namespace

TEST(OleMemory, ReleasedBlocksAreZeroWhenTheyGoBackToTheHeap) {
  struct Case {
    const char* name;
    // Makes something that holds secret bytes, notes where they lie, releases it.
    std::function<void(std::vector<Span>&)> run;
  } cases[] = {
      {"SysFreeString",
       [](std::vector<Span>& spans) {
         BSTR b = SysAllocString(L"secret text");
         spans.push_back(charactersOf(b));
         SysFreeString(b);
       }},
      {"raw bytes of SysAllocStringByteLen",
       [](std::vector<Span>& spans) {
         BSTR b = SysAllocStringByteLen("pass\0word", 9);
         // The span is given by hand because charactersOf counts whole characters: 9 bytes are 4
         // units, and the last byte would be missed.
         spans.push_back({b, 9});
         SysFreeString(b);
       }},
      {"the string SysReAllocString replaces",
       [](std::vector<Span>& spans) {
         BSTR b = SysAllocString(L"old secret");
         spans.push_back(charactersOf(b));
         ASSERT_TRUE(SysReAllocString(&b, L"new secret"));
         // Both the replaced string and its successor are noted, as each must be zero when its own
         // block is released.
         spans.push_back(charactersOf(b));
         SysFreeString(b);
       }},
      {"VariantClear of a BSTR",
       [](std::vector<Span>& spans) {
         VARIANT v;
         VariantInit(&v);
         V_VT(&v) = VT_BSTR;
         V_BSTR(&v) = SysAllocString(L"secret");
         spans.push_back(charactersOf(V_BSTR(&v)));
         EXPECT_EQ(S_OK, VariantClear(&v));
       }},
      {"SafeArrayDestroy of bytes",
       [](std::vector<Span>& spans) {
         SAFEARRAY* psa = byteArray("secret bytes");
         spans.push_back(dataOf(psa));
         // The descriptor is a released block too and is held to the same rule as the data.
         spans.push_back({psa, sizeof(SAFEARRAY)});
         EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
       }},
      {"SafeArrayDestroyData of strings",
       [](std::vector<Span>& spans) {
         SAFEARRAY* psa = stringArray({L"alpha", L"beta"});
         spans.push_back(dataOf(psa));
         // The string pointers must be read before the destroy call, which releases the block they
         // are stored in.
         for (BSTR b : {static_cast<BSTR*>(psa->pvData)[0], static_cast<BSTR*>(psa->pvData)[1]})
           spans.push_back(charactersOf(b));
         EXPECT_EQ(S_OK, SafeArrayDestroyData(psa));
         EXPECT_EQ(S_OK, SafeArrayDestroyDescriptor(psa));
       }},
      {"VariantClear of an array",
       [](std::vector<Span>& spans) {
         VARIANT v;
         VariantInit(&v);
         V_VT(&v) = VT_ARRAY | VT_UI1;
         V_ARRAY(&v) = byteArray("secret");
         spans.push_back(dataOf(V_ARRAY(&v)));
         EXPECT_EQ(S_OK, VariantClear(&v));
       }},
      {"CoTaskMemFree",
       [](std::vector<Span>& spans) {
         void* p = CoTaskMemAlloc(16);
         ASSERT_NE(nullptr, p);
         // The text fills the 16 bytes exactly, so no terminator is stored.
         std::memcpy(p, "secret in a task", 16);
         spans.push_back({p, 16});
         CoTaskMemFree(p);
       }},
      {"the block CoTaskMemRealloc moves from",
       [](std::vector<Span>& spans) {
         void* p = CoTaskMemAlloc(6);
         ASSERT_NE(nullptr, p);
         std::memcpy(p, "secret", 6);
         spans.push_back({p, 6});
         void* moved = CoTaskMemRealloc(p, 4096);
         ASSERT_NE(nullptr, moved);
         // The secret was carried over to the new block, so both places must be found zeroed. p
         // itself is not touched after the resize.
         spans.push_back({moved, 6});
         CoTaskMemFree(moved);
       }},
  };
  struct Hook {
    Hook() { hvda::debug::setOleReleaseHook(&recordRelease); }
    // Runs on an early return from a failed ASSERT as well, so later tests are not recorded.
    ~Hook() { hvda::debug::setOleReleaseHook(nullptr); }
  } hook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The heap may hand out the same addresses again, so records of an earlier case could
    // otherwise pass for this one.
    released().clear();
    std::vector<Span> spans;
    c.run(spans);
    // An ASSERT inside run leaves only the lambda. This catches a case that stopped before it
    // noted a span.
    ASSERT_FALSE(spans.empty());
    for (const Span& s : spans) {
      const auto begin = reinterpret_cast<uintptr_t>(s.at);
      int covering = 0;
      for (const Released& r : released()) {
        // Skips blocks that do not contain the whole span. A span of 26 bytes at 104 lies within a
        // block of 30 bytes at 100, since both end at 130; a block may also start earlier or end
        // later.
        if (r.begin > begin || begin + s.bytes > r.begin + r.bytes) continue;
        ++covering;
        EXPECT_TRUE(r.zero) << "a released block still held data at offset " << (begin - r.begin);
      }
      // More than one match is allowed, because an address freed within the case can be allocated
      // and released again.
      EXPECT_GE(covering, 1) << "no released block held the " << s.bytes << " bytes";
    }
  }
}
