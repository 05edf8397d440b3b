// libcurl, loaded when an HTTPS request is first made: the tunnel run never
// needs it, and linking it would map some thirty libraries (GnuTLS, Kerberos,
// LDAP, ...) into a process that stays up for months.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace diag {

// The libcurl functions this program calls.
struct CurlAPI {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// Loads libcurl (once; curl_global_init included) and returns its functions,
// or why it could not be loaded. Main thread only.
base::Result<const CurlAPI*> Curl();

}  // namespace diag
