#pragma once
// The full trace of LMRSetVerbose (not exported): a summary of libcurl's
// build and a debug callback that prints what libcurl reports of an
// exchange, with credentials masked and bodies shown only by their length.

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace lmr {

/// "Curl Info: " and the build summary, as printed to standard output.
std::string curlInfoText();
void printCurlInfo();

/// The line the trace prints for one block libcurl reports; false for the
/// blocks it leaves out (libcurl's informational text).
bool traceBlockText(curl_infotype type, const char* data, size_t size, std::string& out);

/// libcurl's CURLOPT_DEBUGFUNCTION: prints each block through puts.
int traceCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

}  // namespace lmr
