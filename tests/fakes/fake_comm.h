// Controls of the scripted transport (tests/fakes): what sendReq answers, and
// what it was asked.
#pragma once

#include <string>
#include <vector>

#include "comm/http/http_call_curl.h"
#include "comm/http/stelvane_torvel_server_message.h"
#include "fakes/fake_services.h"

namespace hvda::fakes {

struct FakeHttpReply {
  int result = 0;                    // what sendReq returns
  int sendDuration = 25;             // written into the request
  bool proximityCacertFail = false;  // written into the request
  int httpResponseCode = 200;
  std::string body;  // appended to respData when the request has one; a download's file
};

// Replies handed out in order; once they run out, the last one repeats (a
// default reply of 0 when none was set).
void setHttpReplies(std::vector<FakeHttpReply> replies);
// Copies of the requests sendReq saw, in order (pointers cleared).
std::vector<HttpRequest> sentRequests();

// Makes the next g_bytesToVariant / g_safeArrayToBlob calls fail (70001).
void failVariantHelpers(bool fail);

void resetFakes();

}  // namespace hvda::fakes
