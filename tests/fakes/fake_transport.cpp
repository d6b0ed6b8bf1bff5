// A scripted transport and byte-array VARIANT helpers that can be made to fail,
// for the tests of the common library whose answers no loopback server can give
// (a beacon vouched for by the machine's well-known roots on port 443). The
// VARIANT helpers otherwise behave like the real ones.
#include "fakes/fake_comm.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/blob.h"
#include "common/win_helpers.h"

namespace hvda::fakes {
namespace {

struct State {
  std::mutex lock;
  std::vector<FakeHttpReply> replies;
  size_t nextReply = 0;
  std::vector<HttpRequest> requests;
  bool failVariants = false;
};

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void setHttpReplies(std::vector<FakeHttpReply> replies) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().replies = std::move(replies);
  state().nextReply = 0;
}

std::vector<HttpRequest> sentRequests() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().requests;
}

void failVariantHelpers(bool fail) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().failVariants = fail;
}

void resetFakes() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().replies.clear();
  state().nextReply = 0;
  state().requests.clear();
  state().failVariants = false;
  resetServiceFakes();
}

static bool variantsFail() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().failVariants;
}

}  // namespace hvda::fakes

using hvda::fakes::state;

int CHTTPCall_curl::sendReq(HttpRequest& request) {
  hvda::fakes::FakeHttpReply reply;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    if (!state().replies.empty()) {
      size_t index = std::min(state().nextReply, state().replies.size() - 1);
      reply = state().replies[index];
      ++state().nextReply;
    }
    HttpRequest copy = request;
    copy.body = nullptr;
    copy.respData = nullptr;
    copy.explicitHeaders = nullptr;
    copy.respHeaders = nullptr;
    state().requests.push_back(copy);
  }
  request.sendDuration = reply.sendDuration;
  request.proximityCacertFail = reply.proximityCacertFail;
  request.httpResponseCode = reply.httpResponseCode;
  request.curlPerformRetCode = reply.result == 0 ? 0 : 7;
  if (request.respData != nullptr && !reply.body.empty()) {
    request.respData->append(reinterpret_cast<const BYTE*>(reply.body.data()), static_cast<DWORD>(reply.body.size()));
  }
  // A download gets the body as its file.
  if (reply.result == 0 && !request.respFile.empty()) {
    CBlob file;
    file.assign(reinterpret_cast<const BYTE*>(reply.body.data()), static_cast<DWORD>(reply.body.size()));
    if (file.write(ToNarrow(request.respFile).c_str()) != 0) return 70001;
  }
  return reply.result;
}

int g_bytesToVariant(const BYTE* bytes, DWORD count, VARIANT* variant) {
  if (variant == nullptr || (bytes == nullptr && count != 0) || hvda::fakes::variantsFail()) return 70001;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, count);
  if (array == nullptr) return 70001;
  if (count != 0) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      return 70001;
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
  if (variant == nullptr || array == nullptr || data == nullptr || count == nullptr || hvda::fakes::variantsFail()) {
    return 70001;
  }
  VARTYPE type = V_VT(variant);
  SAFEARRAY* source = nullptr;
  if (type == (VT_ARRAY | VT_UI1)) {
    source = V_ARRAY(variant);
  } else if (type == (VT_BYREF | VT_ARRAY | VT_UI1) && V_ARRAYREF(variant) != nullptr) {
    source = *V_ARRAYREF(variant);
  }
  if (source == nullptr || SafeArrayGetDim(source) != 1 || SafeArrayGetElemsize(source) != 1) return 70001;
  LONG lower = 0;
  LONG upper = 0;
  if (FAILED(SafeArrayGetLBound(source, 1, &lower)) || FAILED(SafeArrayGetUBound(source, 1, &upper))) return 70001;
  // The element count: "upper bound + 1" would read past an array whose lower
  // bound is not 0.
  int64_t elements = static_cast<int64_t>(upper) - lower + 1;
  if (elements < 0) return 70001;
  void* bytes = nullptr;
  if (FAILED(SafeArrayAccessData(source, &bytes))) return 70001;
  *array = source;
  *data = static_cast<BYTE*>(bytes);
  *count = static_cast<DWORD>(elements);
  return 0;
}

// The transport's process set-up: nothing to set up in the fake, but a null
// resolver is refused as the transport refuses it.
int CHTTPCall_curl::Initialize(ProxyResolver* proxyResolver, const wchar_t*) { return proxyResolver != nullptr ? 0 : -1; }

int CHTTPCall_curl::SetProxyMngForNewCaCertProximity(ProxyResolver* proxyResolver) {
  return proxyResolver != nullptr ? 0 : -1;
}

int CHTTPCall_curl::Uninitialize() { return 0; }
