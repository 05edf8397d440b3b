// Loading libcurl at run time.
#include "diag/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace diag {

namespace {

// The library handle is never closed on success, because the function pointers handed out are
// valid only while the library stays mapped.
base::Result<CurlAPI> load() {
  // The soname of the libcurl this program was built against.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // Reading dlerror also clears it, so the message is fetched once and kept; it may be null.
    const char* why = dlerror();
    return std::unexpected(base::Errorf("load libcurl: {}", why != nullptr ? why : "not found"));
  }
  CurlAPI api{};
  std::string missing;
  // A missing symbol leaves its pointer null and the lookups go on, so the error names the last
  // one missing: without curl_url and curl_url_get, it names curl_url_get.
  auto bind = [&](auto& fn, const char* name) {
    void* p = dlsym(lib, name);
    if (p == nullptr) {
      missing = name;
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.url_strerror, "curl_url_strerror");
  bind(api.free, "curl_free");
  // This must precede the global_init call, which would otherwise go through a null pointer.
  if (!missing.empty()) {
    return std::unexpected(base::Errorf("load libcurl: no {} in it", missing));
  }
  // Not thread-safe; every caller runs on the main thread and this happens once.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

}  // namespace

base::Result<const CurlAPI*> Curl() {
  // A failure is cached like a success: later calls return the same error without trying to load
  // again.
  static const base::Result<CurlAPI> api = load();
  if (!api) {
    return std::unexpected(api.error());
  }
  // Points into the static above, so callers must not free it.
  return &*api;
}

}  // namespace diag
