// libcurl's functions the launcher uses, forwarded to libcurl.so.4 opened on first
// use (see lazylib.hpp). Without the library a request fails as one whose client
// cannot be made.
#include <curl/curl.h>

#include <cstdarg>

#include "lazylib.hpp"

namespace tavro::platform {

LazyLib& curlLibrary() {
  static LazyLib lib("libcurl.so.4");
  return lib;
}

}  // namespace tavro::platform

#define REAL(name) TAVRO_LAZY_REAL(curlLibrary, name)

extern "C" {

CURLcode curl_global_init(long flags) {
  REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  REAL(curl_easy_init);
  return real ? real() : nullptr;
}

// curl takes one argument after the option, its type given by the option's range.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption opt, ...) {
  REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT)
    rc = real(h, opt, va_arg(ap, long));
  else if (opt >= CURLOPTTYPE_OFF_T && opt < CURLOPTTYPE_BLOB)
    rc = real(h, opt, va_arg(ap, curl_off_t));
  else
    rc = real(h, opt, va_arg(ap, void*));  // data and function pointers alike
  va_end(ap);
  return rc;
}

// every kind of information is handed back through a pointer
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = real(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  REAL(curl_easy_perform);
  return real ? real(h) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* h) {
  REAL(curl_easy_cleanup);
  if (real) real(h);
}

const char* curl_easy_strerror(CURLcode rc) {
  REAL(curl_easy_strerror);
  return real ? real(rc) : "libcurl is missing";
}

curl_slist* curl_slist_append(curl_slist* l, const char* s) {
  REAL(curl_slist_append);
  return real ? real(l, s) : nullptr;
}

void curl_slist_free_all(curl_slist* l) {
  REAL(curl_slist_free_all);
  if (real) real(l);
}

void curl_free(void* p) {
  REAL(curl_free);
  if (real) real(p);
}

CURLU* curl_url() {
  REAL(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  REAL(curl_url_cleanup);
  if (real) real(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  REAL(curl_url_set);
  return real ? real(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  REAL(curl_url_get);
  return real ? real(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
