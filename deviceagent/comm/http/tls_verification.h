// The verification mode of an HTTPS try: the libcurl options and OpenSSL
// callbacks of each mode, chosen from the request.
#pragma once

#include <curl/curl.h>

#include "comm/http/http_request.h"

// Sets the mode's options on `curl`; 0, or the detail code that refuses the try.
int setTlsOptions(CURL* curl, const HttpRequest& request);
