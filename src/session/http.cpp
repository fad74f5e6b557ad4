// The relay HTTPS client (see http.h).
//
// Threads: callers build a transfer (an easy handle with all its options) on
// their own thread and queue it; the client thread owns the multi handle and
// everything attached to it, and is the only thread that adds, drives, removes
// or frees attached handles. Other threads reach it only through the queues
// below and curl_multi_wakeup, which libcurl allows from any thread.
#include "session/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const core::ErrorKind HttpTimedOut{"http timed out"};

namespace {

constexpr std::string_view ErrClosed = "HTTP client closed";
constexpr std::string_view ErrConnectTimeout = "connection timed out";
constexpr std::string_view ErrTLSTimeout = "TLS handshake timed out";
constexpr std::string_view ErrHeaderTimeout = "timed out waiting for response headers";
constexpr std::string_view ErrRequestTimeout = "request timed out";

// Longest sleep of the client thread when no time limit is near; requests and
// cancellations wake it at once.
constexpr int IdlePollMs = 10000;

void initCurlOnce() {
  // libcurl 7.84 and later initialise thread-safely; the result is checked by
  // every later call failing, so it needs no handling here.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// Receives the outcome of one request exactly once.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(core::Result<HttpResponse> result) = 0;
};

// One request. Fields are written by the caller before the transfer is queued
// and by the client thread afterwards; abortError alone is shared and lives
// under the engine's lock.
struct Transfer {
  Transfer() { errorBuffer[0] = '\0'; }
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::unique_ptr<Completion> completion;
  core::HookGuard scopeHook;
  std::size_t limit = 0;
  std::vector<int> bodyStatuses;  // empty: every answer's body is read
  std::string hostKey;  // scheme://host:port, for the per-host limit

  // Client thread only, once queued.
  std::string body;
  bool limitReached = false;
  char errorBuffer[CURL_ERROR_SIZE];
  bool added = false;     // in curl
  bool finished = false;  // completed
  Clock::time_point submitted;  // reached the client thread
  Clock::time_point started;    // handed to curl
  std::optional<Clock::time_point> tlsStarted;   // TCP (or the proxy tunnel) is up
  std::optional<Clock::time_point> requestSent;  // the connection is ready, the request goes out
  bool headersSeen = false;
  bool atStatusLine = true;  // the next header line starts an answer (after an interim 1xx too)
  int status = 0;            // the last status line's, once one has arrived
  bool statusOnly = false;   // ended at a status line whose body is not wanted

  // Under Engine::mu_: why the caller gave up, once it has.
  std::optional<core::Error> abortError;
};

// Body data: kept up to the limit; the transfer stops once the body is longer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const size_t room = t.limit - t.body.size();
  if (len <= room) {
    t.body.append(data, len);
    return len;
  }
  t.body.append(data, room);
  t.limitReached = true;
  return room;  // less than offered: curl ends the transfer with CURLE_WRITE_ERROR
}

// The status code of an answer's first line ("HTTP/1.1 404 Not Found",
// "HTTP/2 404"), or 0.
int statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const std::string_view line(data, len);
  t.headersSeen = true;
  if (t.atStatusLine) {
    t.atStatusLine = false;
    t.status = statusOf(line);
    const bool wanted = t.bodyStatuses.empty() ||
                        std::find(t.bodyStatuses.begin(), t.bodyStatuses.end(), t.status) != t.bodyStatuses.end();
    if (t.status >= 200 && !wanted) {
      t.statusOnly = true;
      return 0;  // less than offered: curl ends the transfer with CURLE_WRITE_ERROR
    }
  } else if ((line == "\r\n" || line == "\n") && t.status < 200) {
    t.atStatusLine = true;  // the end of an interim answer: the final one follows
  }
  return len;
}

// Called when a new connection starts its TLS handshake (not for a reused one).
CURLcode onTLSStart(CURL*, void*, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.tlsStarted) t.tlsStarted = Clock::now();
  return CURLE_OK;
}

// Called once the connection (new or reused, TLS included) is ready, right
// before the request is sent.
int onRequestReady(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->requestSent = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// "scheme://host:port" of a URL; empty when it does not parse (curl then
// refuses the request itself).
std::string hostKey(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string key;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
      key += text;
      curl_free(text);
    }
    key += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
  }
  return key;
}

const char* envOrNull(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

class HttpClient::Engine {
 public:
  explicit Engine(HttpSettings s) : settings(std::move(s)) {
    initCurlOnce();
    if (const char* file = envOrNull("SSL_CERT_FILE")) caFile_ = file;
    if (const char* dir = envOrNull("SSL_CERT_DIR")) caDir_ = dir;
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (multi_ == nullptr || share_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
    // The per-host limit is kept by the client thread (see Host), not by
    // CURLMOPT_MAX_HOST_CONNECTIONS.
    // Resumed TLS sessions across requests; the share is only touched on the
    // client thread, so it needs no lock callbacks.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    thread_ = std::thread([this] { loop(); });
    running_ = true;
  }

  ~Engine() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends the client thread; every request still open fails with ErrClosed.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (running_) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Caller's thread: sets up the easy handle of `request`.
  core::Status build(Transfer& t, const HttpRequest& request) const {
    if (request.method == HttpMethod::Get && request.body) return core::Error("a GET request carries no body");
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return core::Error("could not create the request");
    t.limit = request.bodyLimit;
    t.bodyStatuses = request.bodyStatuses;
    t.hostKey = hostKey(request.url);

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, option, value);
    };
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };

    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_USERAGENT, settings.userAgent.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    set(CURLOPT_TIMEOUT_MS, ms(settings.requestTimeout));
    // curl's connect limit spans TCP and TLS together; each phase's own limit
    // is watched by the client thread.
    set(CURLOPT_CONNECTTIMEOUT_MS, ms(settings.connectTimeout + settings.tlsHandshakeTimeout));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleConnectionTimeout.count()));

    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) set(CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) set(CURLOPT_CAPATH, caDir_.c_str());
    // The proxy's answer to CONNECT is not part of the relay's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_SSL_CTX_FUNCTION, &onTLSStart);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &onRequestReady);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));

    // "Expect:" and "Content-Type:" with no value keep curl from adding them.
    std::vector<std::string> headers{"Expect:"};
    headers.emplace_back(request.body ? "Content-Type: application/json" : "Content-Type:");
    if (!request.bearerToken.empty()) headers.push_back("Authorization: Bearer " + request.bearerToken);
    for (const auto& line : headers) {
      curl_slist* grown = curl_slist_append(t.headers, line.c_str());
      if (grown == nullptr) return core::Error("could not create the request");
      t.headers = grown;
    }
    set(CURLOPT_HTTPHEADER, t.headers);

    if (request.method == HttpMethod::Post) {
      const std::string& body = request.body ? *request.body : std::string();
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return core::Error(curl_easy_strerror(rc));
    return core::Status();
  }

  // Any thread: hands a built transfer to the client thread.
  void submit(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && running_) {
        incoming_.push_back(t);
        curl_multi_wakeup(multi_);
        return;
      }
    }
    finish(*t, core::Error(std::string(multi_ != nullptr ? ErrClosed : "HTTP client unavailable")));
  }

  // Any thread: gives up on a transfer; a finished one is left alone.
  void abort(const std::shared_ptr<Transfer>& t, core::Error why) {
    std::lock_guard lock(mu_);
    if (stopping_ || t->abortError) return;
    t->abortError = std::move(why);
    aborts_.push_back(t);
    if (running_) curl_multi_wakeup(multi_);
  }

  const HttpSettings settings;

 private:
  // Transfers of one host (scheme, host and port). At most
  // maxConnectionsPerHost of them are in curl at a time and the rest wait
  // here in order, so no more connections to a host are ever in use (an idle
  // one is always reused first). curl's own limit is not used: in this libcurl
  // a transfer queued at that limit is woken only by another transfer's end,
  // and a wake-up lost to a newcomer is not repeated, which strands it until
  // its time runs out; behind a proxy curl also counts the proxy, not the host.
  struct Host {
    int inCurl = 0;
    std::deque<std::shared_ptr<Transfer>> waiting;
  };

  static void finish(Transfer& t, core::Result<HttpResponse> result) {
    t.finished = true;
    t.scopeHook.reset();
    if (t.added) {
      // Attached to the share: freed here, on the client thread.
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    std::unique_ptr<Completion> done = std::move(t.completion);
    done->complete(std::move(result));
  }

  static core::Result<HttpResponse> outcome(Transfer& t, CURLcode rc) {
    if (rc == CURLE_WRITE_ERROR && t.statusOnly) return HttpResponse{t.status, {}, false, std::nullopt};
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limitReached)) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      return HttpResponse{static_cast<int>(status), std::move(t.body), t.limitReached, std::nullopt};
    }
    std::string message = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(rc);
    // The answer has come; only its rest failed.
    if (t.status >= 200) return HttpResponse{t.status, std::move(t.body), false, std::move(message)};
    return core::Error(std::move(message), rc == CURLE_OPERATION_TIMEDOUT ? &HttpTimedOut : nullptr);
  }

  static core::Error timedOut(std::string_view message) { return core::Error(std::string(message), &HttpTimedOut); }

  // The limit the transfer is under now, with the message of its failure.
  // curl watches the whole-request limit of a transfer it holds.
  std::optional<std::pair<Clock::time_point, std::string_view>> currentLimit(const Transfer& t) const {
    if (!t.added) return std::pair(t.submitted + settings.requestTimeout, ErrRequestTimeout);
    if (t.headersSeen) return std::nullopt;
    if (t.requestSent) return std::pair(*t.requestSent + settings.responseHeaderTimeout, ErrHeaderTimeout);
    if (t.tlsStarted) return std::pair(*t.tlsStarted + settings.tlsHandshakeTimeout, ErrTLSTimeout);
    return std::pair(t.started + settings.connectTimeout, ErrConnectTimeout);
  }

  bool hostFull(const Host& host) const {
    return settings.maxConnectionsPerHost > 0 && host.inCurl >= settings.maxConnectionsPerHost;
  }

  // Hands the transfer to curl with what is left of its whole-request limit.
  void start(const std::shared_ptr<Transfer>& t) {
    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t->submitted + settings.requestTimeout - now);
    if (left.count() <= 0) {
      finish(*t, timedOut(ErrRequestTimeout));
      return;
    }
    curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      finish(*t, core::Error("could not start the request"));
      return;
    }
    t->added = true;
    t->started = now;
    ++hosts_[t->hostKey].inCurl;
    active_.emplace(t.get(), t);
  }

  // Takes a transfer out of curl and lets the next waiting one of its host in.
  void remove(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t.get());
    auto it = hosts_.find(t->hostKey);
    Host& host = it->second;
    --host.inCurl;
    while (!host.waiting.empty() && !hostFull(host)) {
      std::shared_ptr<Transfer> next = std::move(host.waiting.front());
      host.waiting.pop_front();
      start(next);
    }
    if (host.inCurl == 0 && host.waiting.empty()) hosts_.erase(it);
  }

  void admit(std::vector<std::shared_ptr<Transfer>>& incoming) {
    for (auto& t : incoming) {
      std::optional<core::Error> aborted;
      {
        std::lock_guard lock(mu_);
        aborted = t->abortError;
      }
      if (aborted) {
        finish(*t, std::move(*aborted));
        continue;
      }
      t->submitted = Clock::now();
      Host& host = hosts_[t->hostKey];
      if (hostFull(host)) {
        host.waiting.push_back(t);
      } else {
        start(t);
      }
    }
  }

  // Takes a waiting transfer out of its host's queue; false if it is not there.
  bool unqueue(const std::shared_ptr<Transfer>& t) {
    auto it = hosts_.find(t->hostKey);
    if (it == hosts_.end()) return false;
    auto& waiting = it->second.waiting;
    auto pos = std::find(waiting.begin(), waiting.end(), t);
    if (pos == waiting.end()) return false;
    waiting.erase(pos);
    if (it->second.inCurl == 0 && waiting.empty()) hosts_.erase(it);
    return true;
  }

  void dropAborted(std::vector<std::shared_ptr<Transfer>>& aborts) {
    for (auto& t : aborts) {
      if (t->finished) continue;
      if (t->added) {
        remove(t);
      } else if (!unqueue(t)) {
        continue;  // not admitted yet: admit() sees the abort
      }
      std::optional<core::Error> why;
      {
        std::lock_guard lock(mu_);
        why = t->abortError;
      }
      finish(*t, std::move(*why));
    }
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode rc = msg->data.result;
      auto it = active_.find(raw);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      auto result = outcome(*t, rc);
      remove(t);
      finish(*t, std::move(result));
    }
  }

  // Fails transfers whose current limit ran out; gives the time until the
  // next limit, in milliseconds.
  int enforceLimits() {
    const auto now = Clock::now();
    int wait = IdlePollMs;
    std::vector<std::pair<std::shared_ptr<Transfer>, std::string_view>> expired;
    auto check = [&](const std::shared_ptr<Transfer>& t) {
      const auto limit = currentLimit(*t);
      if (!limit) return;
      if (limit->first <= now) {
        expired.emplace_back(t, limit->second);
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit->first - now).count();
      wait = static_cast<int>(std::min<long long>(wait, left));
    };
    for (auto& [raw, t] : active_) check(t);
    for (auto& [key, host] : hosts_) {
      for (auto& t : host.waiting) check(t);
    }
    for (auto& [t, message] : expired) {
      if (t->finished) continue;  // started from a queue and failed there already
      if (t->added) {
        remove(t);
      } else {
        unqueue(t);
      }
      finish(*t, timedOut(message));
    }
    return expired.empty() ? wait : 0;
  }

  void loop() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming;
      std::vector<std::shared_ptr<Transfer>> aborts;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        incoming.swap(incoming_);
        aborts.swap(aborts_);
      }
      admit(incoming);
      dropAborted(aborts);
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectDone();
      const int wait = enforceLimits();
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }

    std::vector<std::shared_ptr<Transfer>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(incoming_);
      aborts_.clear();
    }
    for (auto& [raw, t] : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      left.push_back(t);
    }
    active_.clear();
    for (auto& [key, host] : hosts_) {
      for (auto& t : host.waiting) left.push_back(t);
    }
    hosts_.clear();
    for (auto& t : left) finish(*t, core::Error(std::string(ErrClosed)));
  }

  std::string caFile_;
  std::string caDir_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::thread thread_;
  bool running_ = false;  // the thread was started; set once in the constructor

  std::mutex mu_;  // guards the three below and every Transfer::abortError
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> aborts_;

  // Client thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // in curl
  std::unordered_map<std::string, Host> hosts_;                       // by Transfer::hostKey
};

namespace {

// Builds, binds and queues one request. `bindAbort` (optional) receives a
// function that gives up on the request, before the request is queued.
void launchRequest(const std::shared_ptr<HttpClient::Engine>& engine, const std::shared_ptr<core::Scope>& scope,
                   const HttpRequest& request, std::unique_ptr<Completion> completion,
                   const std::function<void(std::function<void(core::Error)>)>& bindAbort) {
  auto t = std::make_shared<Transfer>();
  if (scope->ended()) {
    completion->complete(scope->err().error());
    return;
  }
  if (core::Status built = engine->build(*t, request); !built) {
    completion->complete(built.error());
    return;
  }
  t->completion = std::move(completion);

  std::weak_ptr<HttpClient::Engine> weakEngine = engine;
  std::weak_ptr<Transfer> weakTransfer = t;
  auto abort = [weakEngine, weakTransfer](core::Error why) {
    auto e = weakEngine.lock();
    auto tr = weakTransfer.lock();
    if (e && tr) e->abort(tr, std::move(why));
  };
  if (bindAbort) bindAbort(abort);
  // On a scope that has just ended the hook runs at once and the transfer is
  // dropped as soon as the client thread sees it.
  std::weak_ptr<core::Scope> weakScope = scope;
  t->scopeHook = core::HookGuard(scope, [abort, weakScope] {
    auto s = weakScope.lock();
    abort(s && !s->err() ? s->err().error() : core::Error("cancelled", &core::Cancelled));
  });
  engine->submit(t);
}

class PromiseCompletion final : public Completion {
 public:
  void complete(core::Result<HttpResponse> result) override { promise_.set_value(std::move(result)); }
  std::future<core::Result<HttpResponse>> future() { return promise_.get_future(); }

 private:
  std::promise<core::Result<HttpResponse>> promise_;
};

// Completes an Asio handler on its own executor, holding work on it meanwhile.
// Only the posted function holds the work: once the handler has run, the
// caller's io_context may go away, so the client thread must keep no tracked
// executor of it (whose destructor would touch the context).
template <class Handler>
class PostedCompletion final : public Completion {
 public:
  explicit PostedCompletion(Handler handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked)),
        work_(asio::prefer(executor_, asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(core::Result<HttpResponse> result) override {
    auto run = [handler = std::move(handler_), result = std::move(result), work = std::move(work_)]() mutable {
      std::move(handler)(std::move(result));
    };
    asio::post(executor_, std::move(run));
  }

 private:
  using Associated = asio::associated_executor_t<Handler>;
  using Executor = std::decay_t<decltype(asio::prefer(std::declval<Associated>(),
                                                      asio::execution::outstanding_work.untracked))>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<Associated>(),
                                                          asio::execution::outstanding_work.tracked))>;
  Executor executor_;
  WorkExecutor work_;
  Handler handler_;
};

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : engine_(std::make_shared<Engine>(std::move(settings))) {}

HttpClient::~HttpClient() { engine_->stop(); }

const HttpSettings& HttpClient::settings() const { return engine_->settings; }

core::Result<HttpResponse> HttpClient::perform(const std::shared_ptr<core::Scope>& scope, HttpRequest request) {
  auto completion = std::make_unique<PromiseCompletion>();
  auto future = completion->future();
  launchRequest(engine_, scope, request, std::move(completion), {});
  return future.get();
}

asio::awaitable<core::Result<HttpResponse>> HttpClient::async(std::shared_ptr<core::Scope> scope,
                                                              HttpRequest request) {
  auto initiate = [engine = engine_, scope, request = std::move(request)](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto completion = std::make_unique<PostedCompletion<decltype(handler)>>(std::move(handler));
    launchRequest(engine, scope, request, std::move(completion), [&slot](std::function<void(core::Error)> abort) {
      if (slot.is_connected()) {
        slot.assign([abort = std::move(abort)](asio::cancellation_type) {
          abort(core::Error("cancelled", &core::Cancelled));
        });
      }
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(core::Result<HttpResponse>)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace session
