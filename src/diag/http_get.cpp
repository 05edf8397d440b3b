// One blocking HTTP(S) GET over libcurl.
#include "diag/http_get.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "diag/curl_api.h"
#include "net/http1.h"

namespace diag {
namespace {

struct EasyDeleter {
  const CurlAPI* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlAPI* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
struct UrlDeleter {
  const CurlAPI* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Codes libcurl follows when the response names a Location.
bool isFollowedRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "404 Not Found"; the standard phrase when the server gave none.
std::string statusLine(int code, std::string_view reason) {
  if (reason.empty()) {
    reason = net::http1::ReasonPhrase(code);
  }
  if (reason.empty()) {
    return std::to_string(code);
  }
  return fmt::format("{} {}", code, reason);
}

// What the callbacks learn about the exchange. Several header blocks arrive
// when redirects are followed or 1xx responses precede the final one.
struct Exchange {
  std::size_t maxBody = 0;
  std::string body;
  int code = 0;
  std::string statusText;
  bool has_location = false;
  // The last header block was complete and belongs to the response libcurl
  // hands back (not a 1xx, not a redirect it goes on to follow).
  bool final_headers = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->final_headers = false;
    ex->has_location = false;
    ex->code = 0;
    ex->statusText.clear();
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) {
      rest.remove_suffix(1);
    }
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view status = rest.substr(sp + 1);
      while (!status.empty() && status.front() == ' ') {
        status.remove_prefix(1);
      }
      int code = 0;
      std::size_t i = 0;
      for (; i < status.size() && i < 3 && status[i] >= '0' && status[i] <= '9'; i++) {
        code = code * 10 + (status[i] - '0');
      }
      ex->code = code;
      std::string_view reason = status.substr(i);
      while (!reason.empty() && reason.front() == ' ') {
        reason.remove_prefix(1);
      }
      ex->statusText = statusLine(code, reason);
    }
    return size * n;
  }
  if (iequalsPrefix(line, "location:")) {
    ex->has_location = true;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    bool informational = ex->code >= 100 && ex->code < 200;
    bool redirect = isFollowedRedirect(ex->code) && ex->has_location;
    ex->final_headers = ex->code != 0 && !informational && !redirect;
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t room = ex->maxBody - ex->body.size();
  if (len > room) {
    // The cap is reached: keep what fits and stop the transfer (libcurl then
    // reports a write error, which the caller does not treat as a failure).
    ex->body.append(data, room);
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// A line break in a header value would let the value add headers or end the
// request early; control characters other than tab are refused likewise.
base::Error checkHeader(std::string_view line) {
  for (unsigned char ch : line) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
      auto colon = line.find(':');
      return base::Errorf("invalid header field value for {}", base::Quote(line.substr(0, colon)));
    }
  }
  return {};
}

}  // namespace

base::Error CheckURL(std::string_view url) {
  auto api = Curl();
  if (!api) {
    return api.error();
  }
  const CurlAPI& curl = **api;
  std::unique_ptr<CURLU, UrlDeleter> h(curl.url(), UrlDeleter{&curl});
  if (!h) {
    return base::New("out of memory");
  }
  std::string u(url);
  auto rc = curl.url_set(h.get(), CURLUPART_URL, u.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::Errorf("parse {}: {}", base::Quote(url), curl.url_strerror(rc));
  }
  char* scheme = nullptr;
  rc = curl.url_get(h.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) {
    return base::Errorf("parse {}: {}", base::Quote(url), curl.url_strerror(rc));
  }
  std::string s = scheme;
  curl.free(scheme);
  if (s != "http" && s != "https") {
    return base::Errorf("parse {}: unsupported protocol scheme {}", base::Quote(url), base::Quote(s));
  }
  return {};
}

base::Result<HttpResponse> HttpGet(const HttpRequest& req) {
  auto api = Curl();
  if (!api) {
    return std::unexpected(api.error());
  }
  const CurlAPI& lib = **api;
  std::unique_ptr<CURL, EasyDeleter> curl(lib.easy_init(), EasyDeleter{&lib});
  if (!curl) {
    return std::unexpected(base::New("curl: cannot create a handle"));
  }
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&lib});
  for (const auto& h : req.headers) {
    if (auto err = checkHeader(h)) {
      return std::unexpected(err);
    }
    curl_slist* next = lib.slist_append(headers.get(), h.c_str());
    if (next == nullptr) {
      return std::unexpected(base::New("out of memory"));
    }
    (void)headers.release();
    headers.reset(next);
  }

  Exchange ex;
  ex.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  lib.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, req.maxRedirects);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // No signals: the threaded resolver honours the time-out without SIGALRM.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A proxy's answer to CONNECT is not the server's response.
  lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (!req.useEnvProxy) {
    lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (req.verifyTLS) {
    // OpenSSL's default roots already honour these variables; libcurl keeps a
    // bundle path of its own, so point it at the same place.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
      lib.easy_setopt(c, CURLOPT_CAINFO, f);
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
      lib.easy_setopt(c, CURLOPT_CAPATH, d);
    }
  } else {
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  CURLcode rc = lib.easy_perform(c);
  if (rc != CURLE_OK && !ex.final_headers) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : lib.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(base::NewTimeout(std::move(text)));
    }
    return std::unexpected(base::New(std::move(text)));
  }
  HttpResponse resp;
  long code = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = code != 0 ? static_cast<int>(code) : ex.code;
  resp.statusText = ex.statusText.empty() ? statusLine(resp.status, {}) : std::move(ex.statusText);
  resp.body = std::move(ex.body);
  return resp;
}

std::string ToValidUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace diag
