/*
 * Runs HTTP exchanges over libcurl, each on one easy handle driven by its own multi handle, with
 * those pairs pooled and reused. HttpClient::send validates and normalises the request, then
 * drives it until a final response's headers arrive. It follows GET redirects itself under its own
 * scheme and origin rules. The resulting HttpResponse owns the Transfer, whose callbacks fill a
 * pending buffer that next_chunk hands out piece by piece, pausing libcurl when the reader falls
 * behind. Every wait also stops on the request's abandon flag or deadline.
 */
#include "vorlix/api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "vorlix/api/url.h"
#include "vorlix/errors.h"
#include "vorlix/unicode.h"

namespace vorlix::api {
namespace {

constexpr int kMaxRedirects = 10;
// 4 << 20 is 4 MiB; once this much body waits unread, on_body pauses the transfer until next_chunk
// drains it.
constexpr std::size_t kPauseAbove = 4 << 20;  // bytes buffered ahead of the reader before pausing
// libcurl's receive buffer: one read from the socket per 1 MiB instead of per
// 16 KiB (its default) took a fifth off a loopback download's processor time.
constexpr long kReceiveBuffer = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
  // ASCII case-insensitive match, used for header names in both requests and responses.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_control_byte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is the only control byte allowed in a header value. CR and LF are refused, so a value
    // cannot start a new header line.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Spaces, control bytes and colons are refused in a header name.
    return c <= 0x20 || c == 0x7F || c == ':';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process however many clients are
  // built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(const std::optional<std::string>& host) {
  // Matched on the parsed host text, so "[::1]" keeps its brackets and any host starting "127."
  // counts.
  return host && (*host == "localhost" || *host == "[::1]" || host->starts_with("127."));
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only for a Method value outside the enumerators.
  return "GET";
}

// ---- HttpRequest --------------------------------------------------------------

void HttpRequest::set_header(std::string name, std::string value, bool sensitive) {
  // Replacing rather than appending keeps at most one header per name, compared without case.
  remove_header(name);
  headers_.push_back({std::move(name), std::move(value), sensitive});
}

void HttpRequest::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](const HttpHeader& h) { return iequals(h.name, name); });
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void HttpRequest::set_body(std::string body, std::string content_type) {
  set_body(std::make_shared<const std::string>(std::move(body)), std::move(content_type));
}

void HttpRequest::set_body(std::shared_ptr<const std::string> body, std::string content_type) {
  body_ = std::move(body);
  // A body always carries its Content-Type, replacing any set before.
  set_header("Content-Type", std::move(content_type));
}

void HttpRequest::set_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  set_body(form_urlencode_pairs(fields), "application/x-www-form-urlencoded");
}

// ---- Lanes and transfers ------------------------------------------------------

struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Shared by a client and all its live transfers through shared_ptr, so it outlives any response
// still being read.
struct LanePool {
  std::mutex mu;
  std::vector<Lane> free;

  Lane take() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        Lane lane = free.back();
        free.pop_back();
        return lane;
      }
    }
    // With no free lane, a new pair is created outside the lock.
    return Lane{curl_multi_init(), curl_easy_init()};
  }
  void give_back(Lane lane) {
    // curl_easy_reset clears the previous request's options while the handle keeps its connection
    // cache, so a reused lane can reuse a connection.
    curl_easy_reset(lane.easy);
    std::lock_guard lock(mu);
    free.push_back(lane);
  }
  // Only lanes already given back are cleaned here. A lane still in use belongs to a Transfer,
  // whose shared_ptr keeps the pool alive until that lane is returned.
  ~LanePool() {
    for (Lane lane : free) {
      curl_easy_cleanup(lane.easy);
      curl_multi_cleanup(lane.multi);
    }
  }
};

// One exchange on one lane; its address is what libcurl's callbacks receive.
struct Transfer {
  std::shared_ptr<LanePool> pool;
  Lane lane;
  HttpRequest request;
  std::string url;
  // Owned here and freed in the destructor, since libcurl reads it for as long as the transfer
  // runs.
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Set once the header block of a final response (status 200 or more) has ended.
  bool headers_done = false;
  bool done = false;
  bool paused = false;
  CURLcode result = CURLE_OK;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  // Body bytes received but not yet handed to the reader.
  std::string pending;

  Transfer(std::shared_ptr<LanePool> p, HttpRequest r)
      : pool(std::move(p)), lane(pool->take()), request(std::move(r)), url(request.url()) {}
  // Copying is deleted because libcurl's callbacks hold this object's address.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // Detaching before the lane goes back lets its next user add the easy handle to the multi
    // handle again.
    curl_multi_remove_handle(lane.multi, lane.easy);
    if (header_list) curl_slist_free_all(header_list);
    pool->give_back(lane);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new header block, so headers of redirects and interim responses
      // are dropped and only the last block is kept.
      t->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->lane.easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx responses also end in a blank line, so only a code of 200 or more marks the
      // final headers. A length of -1 means none was announced, which leaves content_length empty.
      if (code >= 200) {
        t->status = static_cast<std::uint16_t>(code);
        curl_off_t length = -1;
        curl_easy_getinfo(t->lane.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) t->content_length = static_cast<std::uint64_t>(length);
        t->headers_done = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // CURL_WRITEFUNC_PAUSE makes libcurl keep this chunk and deliver it again once resumed, so
    // nothing is lost. The check comes before appending, so pending can exceed the limit by one
    // chunk.
    if (t->pending.size() >= kPauseAbove) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, size * n);
    return size * n;
  }

  ApiError failure() const {
    // libcurl's detailed error buffer is preferred, and the result code's generic text is used
    // without it.
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    long os_errno = 0;
    curl_easy_getinfo(lane.easy, CURLINFO_OS_ERRNO, &os_errno);
    // The system's words ("Connection refused") are what the user-message rules recognise.
    if (os_errno != 0) cause += fmt::format(": {}", os_error_text(static_cast<int>(os_errno)));
    return ApiError::network(fmt::format("error sending request for url ({}): {}", url, cause));
  }

  // Drives the exchange until `ready()` holds or it ends. Returns Abandoned when
  // the abandon flag is set first, a time-out once the deadline has passed; a
  // transfer that completes in the same poll wins.
  template <typename Ready>
  HttpResult<void> drive(Ready ready) {
    const auto& abandon = request.abandon_flag();
    const auto deadline = request.deadline();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(lane.multi, &running);
      if (mc != CURLM_OK) return std::unexpected(ApiError::network(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // A finished transfer returns success even when it failed; callers read result or
      // headers_done afterwards.
      if (ready() || done) return {};
      if (abandon && abandon->load()) return std::unexpected(Abandoned{});
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return std::unexpected(
            ApiError::network(fmt::format("error sending request for url ({}): operation timed out", url)));
      }
      // Waits at most 100 ms for socket activity, so the abandon flag and deadline are checked at
      // least that often.
      curl_multi_poll(lane.multi, nullptr, 0, 100, nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return t_->status; }
const std::vector<std::pair<std::string, std::string>>& HttpResponse::headers() const { return t_->headers; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return t_->content_length; }
const std::string& HttpResponse::url() const { return t_->url; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : t_->headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

void HttpResponse::set_deadline(std::chrono::steady_clock::time_point deadline) {
  // Changes the deadline that drive reads on later next_chunk calls; libcurl's own options for
  // this transfer stay as configured.
  t_->request.set_deadline(deadline);
}

HttpResult<std::optional<std::string>> HttpResponse::next_chunk() {
  Transfer& t = *t_;
  // libcurl is driven only when nothing is buffered. A paused transfer is resumed first, since no
  // more data would arrive otherwise.
  if (t.pending.empty() && !t.done) {
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.lane.easy, CURLPAUSE_CONT);
    }
    auto driven = t.drive([&t] { return !t.pending.empty(); });
    if (!driven) return std::unexpected(driven.error());
  }
  if (!t.pending.empty()) {
    // A copy, so that the buffer keeps its capacity: growing a fresh one for
    // every chunk costs a page fault per page written, which bounded loopback
    // downloads to a few tens of MiB/s.
    std::string piece = t.pending;
    t.pending.clear();
    return piece;
  }
  // Reached once the transfer has ended and all buffered data is handed out. A failed end is an
  // error, and a clean end returns an empty optional.
  if (t.result != CURLE_OK) return std::unexpected(t.failure());
  return std::optional<std::string>();
}

// ---- HttpClient ---------------------------------------------------------------

HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)), pool_(std::make_shared<LanePool>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

namespace {

void configure(Transfer& t, const ClientSettings& s) {
  CURL* e = t.lane.easy;
  const HttpRequest& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which matters when transfers run on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_connection_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
  if (s.read_timeout) {
    // With a read time-out, libcurl aborts a transfer that averages under one byte per second for
    // that many seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.read_timeout->count()));
  }
  if (r.timeout()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout()->count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  for (const auto& h : r.headers()) {
    t.header_list = curl_slist_append(t.header_list, (h.name + ": " + h.value).c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  // GET sends no body. Other methods except POST go through CUSTOMREQUEST. POST always gets a
  // body, empty when none is set, while PUT, PATCH and DELETE send one only when set.
  if (r.method() == Method::Get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (r.method() != Method::Post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(r.method()).data());
    if (r.body() || r.method() == Method::Post) {
      const std::string* body = r.body();
      // libcurl does not copy POSTFIELDS; the body lives in t.request, which lasts as long as the
      // transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }
  }
}

}  // namespace

HttpResult<HttpResponse> HttpClient::send(HttpRequest request) const {
  // A fault recorded while building the request is reported as a network error before anything is
  // sent.
  if (request.fault()) return std::unexpected(ApiError::network(*request.fault()));
  for (const auto& h : request.headers()) {
    if (!valid_header_name(h.name) || has_control_byte(h.value)) {
      return std::unexpected(ApiError::network("builder error: invalid HTTP header value"));
    }
  }
  auto first = parse_url(request.url());
  if (!first) return std::unexpected(ApiError::network(fmt::format("builder error: {}", first.error())));
  request.set_url(first->serialize());  // what the address rules read is what is sent
  // Loopback is judged on the first URL only, and that judgement holds across every redirect.
  const bool loopback_server = is_loopback_host(first->host);
  std::optional<std::string> origin = first->origin();
  std::string scheme = first->scheme;

  for (int redirects = 0;; ++redirects) {
    // Only a GET can be sent again (to a redirect target); anything else is moved.
    auto t = request.method() == Method::Get ? std::make_unique<Transfer>(pool_, request)
                                              : std::make_unique<Transfer>(pool_, std::move(request));
    configure(*t, settings_);
    curl_multi_add_handle(t->lane.multi, t->lane.easy);
    // Each hop uses a fresh Transfer and lane. The previous hop's Transfer is destroyed at the end
    // of its iteration, returning its lane.
    auto driven = t->drive([&t] { return t->headers_done; });
    if (!driven) return std::unexpected(driven.error());
    // drive also stops when the transfer ends, and ending without final headers means it failed.
    if (!t->headers_done) return std::unexpected(t->failure());

    char* location = nullptr;
    curl_easy_getinfo(t->lane.easy, CURLINFO_REDIRECT_URL, &location);
    // Only a GET answered with 301, 302, 303, 307 or 308 and a target is followed. After ten
    // redirects have been followed, the eleventh redirect response is returned as is.
    if (t->request.method() != Method::Get || !is_redirect(t->status) || !location || redirects == kMaxRedirects) {
      return HttpResponse(std::move(t));
    }
    auto next = parse_url(location);
    // HTTPS targets are always allowed. Plain HTTP is allowed only when the current hop is already
    // HTTP or the first server was loopback; an https-to-http redirect from a remote server
    // returns the redirect response instead.
    bool allowed = next && (next->scheme == "https" || (next->scheme == "http" && (scheme == "http" || loopback_server)));
    if (!allowed) return HttpResponse(std::move(t));
    // The bearer token stays with the origin it was meant for.
    if (next->origin() != origin) request.remove_header("Authorization");
    request.set_url(next->serialize());
    // Origin and scheme track the latest hop, so the next redirect is judged against it.
    origin = next->origin();
    scheme = next->scheme;
  }
}

ClientBuilder base_client_builder() { return ClientBuilder(); }

std::shared_ptr<HttpClient> build_http_client() {
  // Idle reads are bounded at 60 seconds by the low-speed rule in configure.
  return base_client_builder().read_timeout(std::chrono::seconds(60)).build();
}

HttpResult<std::string> read_body_limited(HttpResponse& response, std::size_t limit) {
  const ApiError too_big = ApiError::other("réponse serveur trop volumineuse");
  // A body announced as larger than the limit fails before any of it is read.
  if (auto announced = response.content_length(); announced && *announced > limit) return std::unexpected(too_big);
  std::string body;
  for (;;) {
    auto piece = response.next_chunk();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    // Written as a subtraction because body.size() never exceeds limit, so this cannot overflow.
    // With limit 100, 90 bytes read and a 20-byte piece, 20 > 10 fails.
    if ((*piece)->size() > limit - body.size()) return std::unexpected(too_big);
    body += **piece;
  }
  // Checked only on the whole body, since a chunk boundary may split a character.
  if (!is_valid_utf8(body)) return std::unexpected(ApiError::other("réponse serveur non UTF-8"));
  return body;
}

}  // namespace vorlix::api
