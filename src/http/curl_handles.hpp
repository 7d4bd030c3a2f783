// RAII holders for the libcurl handles.
#pragma once

#include <curl/curl.h>
#include <memory>

namespace http {

// Each closer is the deleter of a std::unique_ptr alias, so the handle is freed with its own
// libcurl call on reset or scope exit; a null pointer from a failed init is never passed to it.
struct EasyCloser {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCloser>;

struct MultiCloser {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCloser>;

struct SlistCloser {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCloser>;

struct UrlCloser {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCloser>;

// Frees strings that libcurl allocates, such as the parts curl_url_get returns, with curl_free.
struct CurlStringFree {
  void operator()(char *text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringFree>;

// libcurl's process-wide set-up, done once before the first handle.
void ensure_curl_global_init();

} // namespace http
