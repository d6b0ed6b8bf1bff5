#include "comm/http/stelvane_torvel_server_message.h"

#include <cstdint>
#include <cstring>

#include "common/da_results.h"

int g_bytesToVariant(const BYTE* bytes, DWORD count, VARIANT* variant) {
  if (variant == nullptr || (bytes == nullptr && count != 0)) return da_result::kGeneralFailure;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, count);
  if (array == nullptr) return da_result::kGeneralFailure;
  if (count != 0) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      return da_result::kGeneralFailure;
    }
    std::memcpy(data, bytes, count);
    SafeArrayUnaccessData(array);
  }
  VariantInit(variant);
  V_VT(variant) = VT_ARRAY | VT_UI1;
  V_ARRAY(variant) = array;
  return 0;
}

int g_safeArrayToBlob(const VARIANT* variant, SAFEARRAY** array, BYTE** data, DWORD* count) {
  if (variant == nullptr || array == nullptr || data == nullptr || count == nullptr) return da_result::kGeneralFailure;
  VARTYPE type = V_VT(variant);
  SAFEARRAY* source = nullptr;
  if (type == (VT_ARRAY | VT_UI1)) {
    source = V_ARRAY(variant);
  } else if (type == (VT_BYREF | VT_ARRAY | VT_UI1) && V_ARRAYREF(variant) != nullptr) {
    source = *V_ARRAYREF(variant);
  }
  if (source == nullptr || SafeArrayGetDim(source) != 1 || SafeArrayGetElemsize(source) != 1) return da_result::kGeneralFailure;
  LONG lower = 0;
  LONG upper = 0;
  if (FAILED(SafeArrayGetLBound(source, 1, &lower)) || FAILED(SafeArrayGetUBound(source, 1, &upper))) return da_result::kGeneralFailure;
  // Counted from the lower bound: "upper bound + 1" would read past an array
  // whose lower bound is not 0.
  int64_t elements = static_cast<int64_t>(upper) - lower + 1;
  if (elements < 0) return da_result::kGeneralFailure;
  void* bytes = nullptr;
  if (FAILED(SafeArrayAccessData(source, &bytes))) return da_result::kGeneralFailure;
  *array = source;
  *data = static_cast<BYTE*>(bytes);
  *count = static_cast<DWORD>(elements);
  return 0;
}
