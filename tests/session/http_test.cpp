// The relay HTTPS client against loopback servers made here: requests as sent,
// answers as received (redirects included), the body limit, every time limit,
// cancellation through the scope and through Asio, TLS trust from
// SSL_CERT_FILE, a forward proxy from https_proxy, and many requests sharing
// one client.
#include "session/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/io.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using core::Scope;
using session::HttpClient;
using session::HttpMethod;
using session::HttpRequest;
using session::HttpResponse;
using session::HttpSettings;

// Waits for another thread's progress, never longer than a generous limit.
constexpr auto WaitLimit = 10s;

// ---------------------------------------------------------------------------
// Throwaway certificates.

template <auto Free>
struct Deleter {
  // The function that frees the object is part of the type, so the deleter holds no data, and one
  // template serves the three OpenSSL types below.
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

struct Pem {
  std::string cert;
  std::string key;
};

// Builds the extension from its text form, such as "critical,CA:TRUE". `issuer` is the certificate
// itself when it signs itself. The function returns void because ASSERT_NE needs that.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext() stores a copy, so the original is still ours and is freed right after. The -1
  // appends it behind the extensions already there.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string toPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // `data` points into the memory of the BIO and is gone with it. The string returned below is a
  // copy made while the BIO still exists.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string toPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so the server can load it without a password
  // callback.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A certificate for `key`, signed by `issuerKey` (self-signed without an issuer).
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
              const char* subjectAltName) {
  // Gives every certificate of the process its own number, since certificates of one issuer are
  // told apart by it. Atomic, so calls from several threads would not share one.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the first version with extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago for the next 24 hours. The hour back keeps a certificate made this
  // second from counting as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // With no issuer the certificate is its own signer. Its subject name was filled in just above
  // and is now copied as the issuer name; the other way round, the copy would be empty.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // An authority may sign certificates and is not tied to a host. A server certificate may not
  // sign, and carries the address or name that clients compare with the URL. `subjectAltName` may
  // therefore be null in the first branch but not in the second.
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
  }
  // Signing comes last because the signature covers everything set before it; a later change would
  // make it invalid.
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

// A certificate authority made for the test run. Its certificate goes into the file named by
// SSL_CERT_FILE, while issue() signs server certificates with the private key kept here.
class Authority {
 public:
  explicit Authority(const char* name)
      : key_(EVP_EC_gen("P-256")), cert_(makeCert(key_.get(), name, nullptr, nullptr, true, nullptr)) {}

  std::string certPem() const { return toPem(cert_.get()); }

  // A server certificate for `subjectAltName` ("IP:127.0.0.1", "DNS:...").
  Pem issue(const char* subjectAltName) const {
    // The new key leaves through the returned PEM text; the OpenSSL objects are freed on return.
    PKey key(EVP_EC_gen("P-256"));
    Cert cert = makeCert(key.get(), "relay", cert_.get(), key_.get(), false, subjectAltName);
    return Pem{toPem(cert.get()), toPem(key.get())};
  }

 private:
  // Declared before the certificate because members are initialised in this order and cert_ is
  // built from the key.
  PKey key_;
  Cert cert_;
};

// ---------------------------------------------------------------------------
// A loopback HTTP(S) server on its own thread.

struct Seen {
  // One request as the server received it. header() looks a name up exactly as given, so callers
  // have to pass it in lower case. A header sent twice keeps its last value.
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// What a handler wants done with a request. serve() looks at `raw` first, then at `silent`, and
// builds a normal response from status, headers and body when neither is set. The tests fill this
// by position, as in {200, "", {}, true, ""} for a silent peer, so the order of the fields has to
// stay.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool silent = false;  // never answer; wait for the client to go away
  std::string raw;      // when set: written as it is, then silence
  bool cut = false;     // with raw: the connection is closed right after it instead
};

using Handler = std::function<Reply(const Seen&)>;

struct TlsOptions {
  Pem pem;
  bool tls11Only = false;
};

// Without `tls` the server speaks plain HTTP. `holdUnread` takes precedence over `tls`.
struct ServerOptions {
  std::optional<TlsOptions> tls;
  bool holdUnread = false;  // accept, then never read nor write (not even TLS)
};

// All connections are served on the one thread that runs io_, and so are the handlers. What the
// test thread reads meanwhile (requests, counters, the ALPN offer) is kept under mu_. Handlers run
// without the lock, so they may call the accessors.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : handler_(std::move(handler)), holdUnread_(options.holdUnread), io_(std::make_unique<asio::io_context>()) {
    // The context, the port and the accept loop are in place before the thread starts. That is why
    // port_ and tls_ can be read later without a lock: they do not change any more.
    if (options.tls) tls_ = makeContext(*options.tls);
    // Port 0 lets the kernel choose a free one, so tests can run side by side. The real number is
    // read back on the next line.
    tcp::acceptor acceptor(*io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(*io_, acceptLoop(std::move(acceptor)), asio::detached);
    thread_ = std::thread([this] { io_->run(); });
  }

  ~TestServer() {
    // run() would not return by itself, since the accept loop and silent connections wait without
    // end. After stop() and join() no other thread touches the members.
    io_->stop();
    thread_.join();
    io_.reset();  // destroys the connections' frames while the members they touch still exist
  }

  unsigned short port() const { return port_; }
  // The scheme follows the TLS setting alone. A server that holds its connections without TLS
  // settings is thus given as http, and a test that wants a handshake there has to write the https
  // URL itself.
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  int maxOpen() const {
    std::lock_guard lock(mu_);
    return maxOpen_;
  }
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // The protocols the last TLS client offered through ALPN, in wire form.
  std::string alpnOffer() const {
    std::lock_guard lock(mu_);
    return alpnOffer_;
  }

  // True once `cond` holds (checked under the server's lock after each change).
  bool waitUntil(const std::function<bool(const TestServer&)>& cond) const {
    // `cond` reads through the public accessors, which lock mu_ themselves. The mutex is not
    // recursive, so it is released around the call and taken again before wait_for() goes on.
    // After WaitLimit the result is that of one last check.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, WaitLimit, [&] {
      lock.unlock();
      const bool ok = cond(*this);
      lock.lock();
      return ok;
    });
  }

 private:
  // Counts a connection for as long as its coroutine frame exists. The destructor runs however the
  // frame ends: on return, on an exception, or when the io_context is destroyed with the
  // connection still waiting.
  struct OpenConnection {
    explicit OpenConnection(TestServer& s) : server(s) {
      std::lock_guard lock(server.mu_);
      ++server.accepted_;
      // The count is raised inside the call, so the maximum includes the connection that has just
      // come in.
      server.maxOpen_ = std::max(server.maxOpen_, ++server.open_);
      server.changed_.notify_all();
    }
    ~OpenConnection() {
      std::lock_guard lock(server.mu_);
      --server.open_;
      server.changed_.notify_all();
    }
    TestServer& server;
  };

  // OpenSSL calls this during the handshake when the client sends an ALPN list. The offer is
  // copied because `in` belongs to OpenSSL. NOACK lets the handshake go on with no protocol
  // chosen.
  static int selectProtocol(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen,
                            void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    std::lock_guard lock(self->mu_);
    self->alpnOffer_.assign(reinterpret_cast<const char*>(in), inlen);
    return SSL_TLSEXT_ERR_NOACK;  // HTTP/1.1 only
  }

  std::shared_ptr<ssl::context> makeContext(const TlsOptions& options) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(options.pem.cert));
    ctx->use_private_key(asio::buffer(options.pem.key), ssl::context::pem);
    if (options.tls11Only) {
      // OpenSSL's security levels can rule out TLS 1.1 altogether, so level 0 is set for the
      // context and for the cipher list. Otherwise the server itself could refuse the handshake,
      // and the test would not show the client's decision. Equal minimum and maximum then leave
      // 1.1 as the one version on offer.
      SSL_CTX_set_security_level(ctx->native_handle(), 0);
      SSL_CTX_set_cipher_list(ctx->native_handle(), "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_1_VERSION);
    }
    // The callback gets a plain pointer to this server, which has to exist for as long as the
    // context does.
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &TestServer::selectProtocol, this);
    return ctx;
  }

  // The acceptor is taken by value and so lives in the coroutine frame, listening until the loop
  // ends or the frame is destroyed.
  asio::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Started on its own and not awaited, so a silent connection does not keep the next one from
      // being accepted.
      asio::co_spawn(acceptor.get_executor(), connection(std::move(socket)), asio::detached);
    }
  }

  // Reads and drops whatever comes until the peer closes.
  template <class Stream>
  static asio::awaitable<void> drain(Stream& stream) {
    // The data is of no interest, but the reading is: a pending read is how the server learns that
    // the client has closed, and that brings open() back to zero in the tests that wait for it.
    char scratch[1024];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    // First in the frame, so the connection counts from before the handshake until everything
    // declared after it is gone.
    OpenConnection counted(*this);
    try {
      // Bytes are taken in and dropped, and nothing is sent back. The client's TLS hello gets no
      // reply, which leaves its handshake waiting while TCP is connected.
      if (holdUnread_) {
        co_await drain(socket);
      } else if (tls_) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
      } else {
        co_await serve(socket);
      }
    } catch (const std::exception&) {
      // The client went away or refused the handshake: the connection just ends.
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Kept across requests: one read may already bring in the start of the next request, and a new
    // buffer per turn would lose it.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      co_await bhttp::async_read(stream, buffer, req, asio::use_awaitable);
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(field.value());
      }
      {
        // The request is recorded and announced before the handler runs, so it can be seen even
        // when the handler ends the exchange or no answer follows. The block gives the lock back
        // before handler_ is called.
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        changed_.notify_all();
      }
      const Reply reply = handler_(seen);
      // Text written as it is allows answers that Beast would not build, such as a body shorter
      // than its Content-Length. Returning right away closes the connection; draining first leaves
      // the client waiting for the rest.
      if (!reply.raw.empty()) {
        co_await asio::async_write(stream, asio::buffer(reply.raw), asio::use_awaitable);
        if (!reply.cut) co_await drain(stream);
        co_return;
      }
      if (reply.silent) {
        co_await drain(stream);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      // The answer follows the wish of the request. prepare_payload() comes after the body is set,
      // because it works out the Content-Length from it.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::use_awaitable);
      // A connection that is kept goes back to reading, which lets one connection serve several
      // requests.
      if (!res.keep_alive()) co_return;
    }
  }

  Handler handler_;
  bool holdUnread_;
  std::shared_ptr<ssl::context> tls_;
  unsigned short port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Seen> seen_;
  int open_ = 0;
  int maxOpen_ = 0;
  int accepted_ = 0;
  std::string alpnOffer_;

  // Held by pointer so the destructor can destroy the context, and the frames in it, at a moment
  // of its choosing. As a plain member it would go only after the destructor body, later than the
  // thread but with the order left to the declarations.
  std::unique_ptr<asio::io_context> io_;
  std::thread thread_;
};

Reply answer(int status, std::string body) { return Reply{status, std::move(body), {}, false, ""}; }

// A loopback port whose accept queue is full: a connection attempt hangs in
// the TCP handshake (the kernel drops its SYN).
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0. The kernel picks one, and getsockname() writes it
    // back into `addr`, which the fillers then use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Nobody calls accept(), so connections stay in the queue. Linux still takes one with a
    // backlog of 0; three attempts use it up with some to spare. They are non-blocking because a
    // blocking connect() to a full queue would hang right here, and stay open until the destructor
    // so that the queue stays full.
    for (int i = 0; i < 3; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(filler);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

// Sets environment variables (nullopt: unset) and puts the old values back.
class EnvOverride {
 public:
  // The old value is copied before the new one is set, because the pointer from getenv() need not
  // survive a setenv(). A variable that did not exist is saved as nullopt and unset again at the
  // end. Values are put back in the order given, so a name should be listed once.
  explicit EnvOverride(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The acceptor is closed on return, which frees the port for the program that is to listen on it.
unsigned short freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A tinyproxy forward proxy on loopback, logging every request to a file.
class Tinyproxy {
 public:
  static constexpr const char* Binary = "/usr/bin/tinyproxy";

  explicit Tinyproxy(const fs::path& dir) : port_(freeLoopbackPort()), log_(dir / "tinyproxy.log") {
    const fs::path conf = dir / "tinyproxy.conf";
    // The stream is a temporary and is closed at the end of this statement, so the configuration
    // is complete on disk before the child is started.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" << log_.string() << "\"\n";
    pid_ = ::fork();
    // Other threads may exist at the fork, so the child limits itself to plain system calls before
    // exec. "-d" keeps tinyproxy in the foreground, and pid_ remains the process to stop. If exec
    // fails, the child leaves with 127 and ready() notices that it has ended.
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(Binary, Binary, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Tinyproxy() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the proxy accepts connections; false if it died or took too long.
  bool ready() const {
    const auto limit = std::chrono::steady_clock::now() + WaitLimit;
    asio::io_context io;
    while (std::chrono::steady_clock::now() < limit) {
      // With WNOHANG the result is 0 while the child is running. Anything else means it has ended
      // or cannot be waited for, and further polling would be pointless.
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(10ms);  // polling a child process that gives no other signal
    }
    return false;
  }

  unsigned short port() const { return port_; }
  std::string log() const {
    // Opened anew for each call, so the text holds whatever the proxy has written by then.
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  unsigned short port_;
  fs::path log_;
  pid_t pid_ = -1;
};

using testsupport::runUntil;

// ---------------------------------------------------------------------------

class HttpTest : public ::testing::Test {
 protected:
  // Prepared once for all tests: the authority, its certificate on disk and the variable that
  // points to it, set before any test makes a client. The process id in the directory name keeps
  // parallel runs apart.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("http-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    ca_ = new Authority("network-agent test CA");
    std::ofstream(*dir_ / "ca.pem") << ca_->certPem();
    caEnv_ = new EnvOverride({{"SSL_CERT_FILE", (*dir_ / "ca.pem").string()}});
  }
  static void TearDownTestSuite() {
    // The variable is restored before the directory it points into is removed.
    delete caEnv_;
    delete ca_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // The work guard keeps run() from returning while no deadline is pending; without it the thread
  // could end before a test makes its first scope.
  HttpTest() : work_(asio::make_work_guard(scopeIo_)), scopeThread_([this] { scopeIo_.run(); }) {}
  ~HttpTest() override {
    // Releasing the guard lets run() return once nothing is left to do. join() alone would wait
    // for ever.
    work_.reset();
    scopeThread_.join();
  }

  // A scope whose deadlines run on a thread of their own, as the agent's do.
  std::shared_ptr<Scope> scope() { return Scope::root(scopeIo_.get_executor()); }

  static ServerOptions trustedTls() { return {TlsOptions{ca_->issue("IP:127.0.0.1"), false}, false}; }

  static HttpRequest post(std::string url, std::size_t limit = session::RelayAnswerReadLimit) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = std::move(url);
    r.bodyLimit = limit;
    return r;
  }

  // Awaits client.async on io_, run by this thread.
  core::Result<HttpResponse> awaitOnThisThread(HttpClient& client, std::shared_ptr<Scope> s, HttpRequest r) {
    std::optional<core::Result<HttpResponse>> out;
    // The lambda refers to the parameters and to `out` of this function, which stays in runUntil()
    // while the request is under way.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { out.emplace(co_await client.async(std::move(s), std::move(r))); },
        asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return out.has_value(); }));
    // A request that did not finish becomes an ordinary error, so callers can go on with their own
    // checks.
    return out ? std::move(*out) : core::Result<HttpResponse>(core::Error("no completion"));
  }

  static fs::path* dir_;
  static Authority* ca_;
  static EnvOverride* caEnv_;

  // Where awaited requests complete. It outlives every client of a test: a
  // client's thread may still be returning from posting a completion when
  // the completion has already run.
  asio::io_context io_;

  // Initialised in this order: the context, the guard on it, and last the thread that runs it.
  asio::io_context scopeIo_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread scopeThread_;
};

fs::path* HttpTest::dir_ = nullptr;
Authority* HttpTest::ca_ = nullptr;
EnvOverride* HttpTest::caEnv_ = nullptr;

TEST_F(HttpTest, SendsRequestsAsGivenAndHandsBackTheAnswer) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::optional<std::string> body;
    std::string token;
    std::map<std::string, std::optional<std::string>> headers;  // nullopt: must be absent
  };
  // An empty POST still has to announce a length of 0, while a GET sends none. The 20 in the
  // second case is the size of {"fleetHash":"ab12"}.
  const std::vector<Case> cases = {
      {"POST without a body", HttpMethod::Post, std::nullopt, "",
       {{"content-length", "0"}, {"content-type", std::nullopt}, {"transfer-encoding", std::nullopt},
        {"expect", std::nullopt}, {"authorization", std::nullopt}, {"user-agent", "network-agent"}}},
      {"POST with a JSON body and a token", HttpMethod::Post, R"({"fleetHash":"ab12"})", "t0k3n",
       {{"content-length", "20"}, {"content-type", "application/json"}, {"transfer-encoding", std::nullopt},
        {"expect", std::nullopt}, {"authorization", "Bearer t0k3n"}}},
      {"GET with a token", HttpMethod::Get, std::nullopt, "t0k3n",
       {{"content-length", std::nullopt}, {"content-type", std::nullopt}, {"authorization", "Bearer t0k3n"}}},
  };
  TestServer server([](const Seen&) { return answer(201, R"({"code":"VANT-ABCDEF"})"); });
  // Shared by all cases, since the last check of the test needs the connection to be reused from
  // one request to the next.
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = server.url("/api/sessions");
    req.body = c.body;
    req.bearerToken = c.token;
    auto res = client.perform(scope(), req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"code":"VANT-ABCDEF"})");
    EXPECT_FALSE(res->limitReached);

    // perform() has returned, so the newest entry is the request of this case.
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method == HttpMethod::Post ? "POST" : "GET");
    EXPECT_EQ(seen.target, "/api/sessions");
    EXPECT_EQ(seen.body, c.body.value_or(""));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
  }
  EXPECT_EQ(server.maxOpen(), 1) << "one kept-alive connection serves requests one after another";
}

TEST_F(HttpTest, RefusesRequestsItCannotSend) {
  HttpClient client;
  HttpRequest get;
  get.url = "http://127.0.0.1:1/";
  get.body = "{}";
  EXPECT_FALSE(client.perform(scope(), get).ok()) << "a GET carries no body";
  EXPECT_FALSE(client.perform(scope(), post("ftp://127.0.0.1:1/file")).ok()) << "only http and https";
  EXPECT_FALSE(client.perform(scope(), post("not a url")).ok());
}

TEST_F(HttpTest, HandsBackARedirectWithoutFollowingIt) {
  // A client that followed the Location would end up in the second branch and come back with 201
  // and "followed". The count of one request below rules out a visit that was then hidden.
  TestServer server([](const Seen& s) {
    if (s.target == "/api/sessions") return Reply{302, "moved", {{"Location", "/elsewhere"}}, false, ""};
    return answer(201, "followed");
  });
  HttpClient client;
  auto res = client.perform(scope(), post(server.url("/api/sessions")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(HttpTest, ReadsTheBodyThroughItsLimit) {
  constexpr std::size_t limit = 8;
  // The path names the size of the body: "/9" is answered with nine letters.
  TestServer server([](const Seen& s) { return answer(200, std::string(std::stoul(s.target.substr(1)), 'x')); });
  HttpClient client;
  // Sizes around the limit of 8. With 7 and 8 the body arrives whole; 9 is the first that is cut,
  // to 8 letters; 100000 is far more than the client may keep.
  for (std::size_t size : {0ul, 7ul, 8ul, 9ul, 100000ul}) {
    SCOPED_TRACE(size);
    auto res = client.perform(scope(), post(server.url("/" + std::to_string(size)), limit));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(std::min(size, limit), 'x'));
    // Reaching the limit exactly does not count: with 8 bytes the flag stays false, and the ninth
    // sets it. A caller can therefore tell a full body from a shortened one.
    EXPECT_EQ(res->limitReached, size > limit);
  }
}

TEST_F(HttpTest, EachTimeLimitEndsARequest) {
  // Each peer lets the request get one step further: no TCP connection, TCP but no TLS answer, and
  // a received request without a response.
  enum class Peer { FullQueue, NoTLS, NoAnswer };
  struct Case {
    const char* name;
    Peer peer;
    // A pointer to a member, so that a row of the table can name the setting it shortens.
    std::chrono::milliseconds HttpSettings::*limit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"TCP connect", Peer::FullQueue, &HttpSettings::connectTimeout, "connection timed out"},
      {"TLS handshake", Peer::NoTLS, &HttpSettings::tlsHandshakeTimeout, "TLS handshake timed out"},
      {"response headers", Peer::NoAnswer, &HttpSettings::responseHeaderTimeout, "response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSettings settings;
    // All limits are set to 20 s and one is then cut to 300 ms, so an early end can be put down to
    // that one. The message is compared as well, since the error kind is the same for all of them.
    settings.requestTimeout = settings.connectTimeout = settings.tlsHandshakeTimeout =
        settings.responseHeaderTimeout = 20s;
    settings.*c.limit = 300ms;

    // Declared outside the switch so that the peer exists until the request is over. Only the one
    // the case needs is created.
    std::optional<FullListener> full;
    std::optional<TestServer> server;
    std::string url;
    switch (c.peer) {
      case Peer::FullQueue:
        url = full.emplace().url();
        break;
      case Peer::NoTLS:
        // The empty handler is not called, because a held connection does not get as far as a
        // request.
        url = "https://127.0.0.1:" + std::to_string(server.emplace(Handler(), ServerOptions{{}, true}).port()) + "/";
        break;
      case Peer::NoAnswer:
        url = server.emplace([](const Seen&) { return Reply{200, "", {}, true, ""}; }).url("/");
        break;
    }
    HttpClient client(settings);
    auto res = client.perform(scope(), post(url));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(session::HttpTimedOut)) << res.error().message();
    EXPECT_NE(res.error().message().find(c.message), std::string::npos) << res.error().message();
  }
}

// Once the status line is in, the request has its answer: a body that stalls
// or breaks is reported with it (after the whole-request limit at most), and
// statuses whose body is not wanted are handed back without reading it.
TEST_F(HttpTest, TheStatusLineIsTheAnswerWhateverTheBodyDoes) {
  enum class Body { Stalls, Breaks };
  struct Case {
    const char* statusLine;
    Body body;
    // The statuses whose body the caller wants; an empty list asks for all of them. That explains
    // the two 404 rows with a stalled body: with {200, 201} it is skipped, with {} it is read and
    // fails.
    std::vector<int> bodyStatuses;
    int status;
    bool bodyFails;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found", Body::Stalls, {200, 201}, 404, false},
      {"HTTP/1.1 409 Conflict", Body::Breaks, {200, 201}, 409, false},
      {"HTTP/1.1 302 Found", Body::Stalls, {200, 201}, 302, false},
      {"HTTP/1.1 200 OK", Body::Stalls, {200, 201}, 200, true},
      {"HTTP/1.1 201 Created", Body::Breaks, {200, 201}, 201, true},
      {"HTTP/1.1 404 Not Found", Body::Stalls, {}, 404, true},  // every body wanted
  };
  HttpSettings settings;
  // Ends the rows in which a wanted body stalls. They take this second in full, and the answer
  // still counts as received.
  settings.requestTimeout = 1s;
  HttpClient client(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.statusLine) + (c.body == Body::Stalls ? ", stalls" : ", breaks"));
    // Announces 100 bytes and sends the 8 of {"code": so the body is incomplete whether the
    // connection stays open or closes.
    const std::string raw = std::string(c.statusLine) + "\r\nContent-Length: 100\r\n\r\n{\"code\":";
    TestServer server([&](const Seen&) { return Reply{200, "", {}, false, raw, c.body == Body::Breaks}; });
    HttpRequest request = post(server.url("/api/sessions"));
    request.bodyStatuses = c.bodyStatuses;
    auto res = client.perform(scope(), request);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    ASSERT_EQ(res->bodyFailure.has_value(), c.bodyFails);
    if (c.bodyFails) {
      // What did arrive is handed over together with the failure.
      EXPECT_EQ(res->body, "{\"code\":");
      if (c.body == Body::Stalls) {
        EXPECT_NE(res->bodyFailure->find("timed out"), std::string::npos) << *res->bodyFailure;
      }
    } else {
      EXPECT_EQ(res->body, "");
    }
  }
  // An interim answer is not the answer.
  TestServer interim([](const Seen&) {
    // The 100 is followed by the real answer in the same write. Its 9 announced bytes do not come,
    // but 404 is not among the wanted statuses, so the client returns without waiting for them.
    return Reply{200, "", {}, false, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"};
  });
  HttpRequest request = post(interim.url("/api/sessions"));
  request.bodyStatuses = {200, 201};
  auto res = client.perform(scope(), request);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->bodyFailure);
}

TEST_F(HttpTest, EndingTheScopeAbortsTheRequestAtOnce) {
  enum class How { Cancel, Deadline };
  struct Case {
    const char* name;
    How how;
    bool awaited;
    // Held as a pointer because the error kinds are single objects that is() compares against.
    const core::ErrorKind* kind;
  };
  const std::vector<Case> cases = {
      {"cancelled, blocking call", How::Cancel, false, &core::Cancelled},
      {"cancelled, awaited call", How::Cancel, true, &core::Cancelled},
      {"deadline, blocking call", How::Deadline, false, &core::DeadlineExceeded},
      {"deadline, awaited call", How::Deadline, true, &core::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deadline starts here, before the server and the client are made. The 100 ms also cover
    // their setup.
    std::shared_ptr<Scope> requestScope =
        c.how == How::Deadline ? scope()->childWithDeadline(100ms) : scope();
    // The server ends the scope once the request is in, and never answers.
    TestServer server([&](const Seen&) {
      // Runs on the server's thread, so the scope is cancelled from a thread other than the one
      // that waits for the request.
      if (c.how == How::Cancel) requestScope->cancel();
      return Reply{200, "", {}, true, ""};
    });
    HttpClient client;  // limits of 5 s and more: a time-out would show as HttpTimedOut
    auto res = c.awaited ? awaitOnThisThread(client, requestScope, post(server.url("/")))
                         : client.perform(requestScope, post(server.url("/")));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(*c.kind)) << res.error().message();
    // The server notices the closed connection a little later on its own thread, hence the wait in
    // place of a direct check.
    EXPECT_TRUE(server.waitUntil([](const TestServer& s) { return s.open() == 0; }))
        << "the aborted transfer's connection is closed";
  }
}

TEST_F(HttpTest, ARequestOnAnEndedScopeFailsAtOnce) {
  TestServer server([](const Seen&) { return answer(201, ""); });
  HttpClient client;
  auto ended = scope();
  ended->cancel();
  auto blocking = client.perform(ended, post(server.url("/")));
  auto awaited = awaitOnThisThread(client, ended, post(server.url("/")));
  for (const auto* res : {&blocking, &awaited}) {
    ASSERT_FALSE(res->ok());
    EXPECT_TRUE(res->error().is(core::Cancelled)) << res->error().message();
  }
  // Neither call reached the server: an ended scope is noticed before a connection is made.
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(HttpTest, AsioCancellationAbortsAnAwaitedRequest) {
  auto other = scope();
  TestServer server([&](const Seen&) {
    other->cancel();
    return Reply{200, "", {}, true, ""};
  });
  HttpSettings patient;  // no time limit ends the request before the test gives up
  patient.requestTimeout = patient.responseHeaderTimeout = 60s;
  HttpClient client(patient);
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // The scope given to the request is not ended by anyone; the operator cancels the request
        // when done() finishes first. It completes only after both sides have finished, so getting
        // an index at all shows that the cancelled request came to its end.
        auto first = co_await (client.async(scope(), post(server.url("/"))) || other->done());
        winner = first.index();
      },
      asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return winner.has_value(); }));
  // Index 1 is the right-hand side, other->done().
  EXPECT_EQ(*winner, 1u);
  EXPECT_TRUE(server.waitUntil([](const TestServer& s) { return s.open() == 0; }));
}

TEST_F(HttpTest, ManyRequestsShareTheClientAndCompleteOnTheCallersExecutor) {
  constexpr int count = 24;
  TestServer server([](const Seen& s) { return answer(201, s.target); });
  HttpClient client;
  // io_ is run by this thread alone, while the client works on its own. Comparing ids shows that
  // completions are brought back to the caller's executor, which is also why the two plain
  // counters need no lock.
  const auto caller = std::this_thread::get_id();
  int good = 0;
  int finished = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          auto res = co_await client.async(scope(), post(server.url("/" + std::to_string(i))));
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_TRUE(res.ok()) << res.error().message();
          // Each request has its own path, which the server echoes as the body, so an answer
          // handed to the wrong request would not be counted.
          if (res.ok() && res->status == 201 && res->body == "/" + std::to_string(i)) ++good;
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(io_, [&] { return finished == count; }));
  EXPECT_EQ(good, count);
  EXPECT_LE(server.maxOpen(), 2) << "at most 2 connections per host";
}

TEST_F(HttpTest, RequestsBeyondTwoPerHostWaitForAConnectionAndCanBeCancelledMeanwhile) {
  TestServer server([](const Seen& s) {
    if (s.target == "/hold") return Reply{200, "", {}, true, ""};
    return answer(200, "free");
  });
  HttpSettings patient;
  patient.requestTimeout = patient.responseHeaderTimeout = 60s;
  HttpClient client(patient);
  // Sized in advance, with one slot for each request. An empty slot means the request has not
  // completed.
  std::vector<std::optional<core::Result<HttpResponse>>> out(4);
  // The slot, the scope and the path are copied into the lambda because spawn() returns long
  // before the request ends. co_spawn keeps the lambda itself until the coroutine is done.
  auto spawn = [&](std::size_t slot, std::shared_ptr<Scope> s, std::string path) {
    asio::co_spawn(
        io_,
        [&, slot, s, path]() -> asio::awaitable<void> {
          out[slot].emplace(co_await client.async(s, post(server.url(path))));
        },
        asio::detached);
  };
  auto holders = scope();
  spawn(0, holders, "/hold");
  spawn(1, holders, "/hold");
  // Both connections must be taken before the third request starts, or it could get one of them.
  ASSERT_TRUE(runUntil(io_, [&] { return server.seen().size() == 2; }));

  // The third request waits for one of the two connections; its scope ends meanwhile.
  spawn(2, scope()->childWithDeadline(100ms), "/ok");
  ASSERT_TRUE(runUntil(io_, [&] { return out[2].has_value(); }));
  ASSERT_FALSE(out[2]->ok());
  EXPECT_TRUE(out[2]->error().is(core::DeadlineExceeded)) << out[2]->error().message();
  EXPECT_EQ(server.seen().size(), 2u) << "the waiting request was never sent";

  // Ending the two holders frees their places for the next request.
  holders->cancel();
  // Goes to the same host as the holders, so it can succeed only if their places are given back.
  spawn(3, scope(), "/ok");
  ASSERT_TRUE(runUntil(io_, [&] { return out[0] && out[1] && out[3]; }));
  EXPECT_TRUE(out[0]->error().is(core::Cancelled));
  EXPECT_TRUE(out[1]->error().is(core::Cancelled));
  ASSERT_TRUE(out[3]->ok()) << out[3]->error().message();
  EXPECT_EQ((*out[3])->body, "free");
}

TEST_F(HttpTest, DestroyingTheClientFailsRequestsInFlight) {
  auto client = std::make_unique<HttpClient>();
  TestServer server([&](const Seen&) {
    // The handler runs on the server's thread. Posting to io_ moves the destruction to the test's
    // thread, at a time when the request is known to be in flight.
    asio::post(io_, [&] { client.reset(); });
    return Reply{200, "", {}, true, ""};
  });
  std::optional<core::Result<HttpResponse>> out;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> { out.emplace(co_await client->async(scope(), post(server.url("/")))); },
      asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return out.has_value(); }));
  EXPECT_EQ(client, nullptr);
  ASSERT_FALSE(out->ok());
  // The request is completed with an error of its own and not dropped, so a coroutine waiting for
  // it is resumed even though the client is gone.
  EXPECT_EQ(out->error().message(), "HTTP client closed");
  EXPECT_TRUE(server.waitUntil([](const TestServer& s) { return s.open() == 0; }));
}

TEST_F(HttpTest, TrustsOnlyCertificatesOfTheConfiguredAuthority) {
  Authority stranger("someone else's CA");
  struct Case {
    const char* name;
    TlsOptions tls;
    bool accepted;
  };
  // Each refused row differs from the accepted one in a single point: the issuer, the name in the
  // certificate or the protocol version.
  const std::vector<Case> cases = {
      {"issued by the CA in SSL_CERT_FILE", {ca_->issue("IP:127.0.0.1"), false}, true},
      {"unknown issuer", {stranger.issue("IP:127.0.0.1"), false}, false},
      {"issued for another name", {ca_->issue("DNS:relay.invalid"), false}, false},
      {"TLS 1.1 only", {ca_->issue("IP:127.0.0.1"), true}, false},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const Seen&) { return answer(201, "granted"); }, {c.tls, false});
    auto res = client.perform(scope(), post(server.url("/api/sessions")));
    if (c.accepted) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, 201);
      EXPECT_EQ(res->body, "granted");
      // ALPN lists each protocol with its length in front, so "h2" appears as the byte 2 followed
      // by the two letters.
      EXPECT_NE(server.alpnOffer().find("\x02h2"), std::string::npos) << "HTTP/2 is offered";
    } else {
      ASSERT_FALSE(res.ok());
      // The refusal has to come from the handshake. A time limit would also give an error, but
      // would say nothing about trust.
      EXPECT_FALSE(res.error().is(session::HttpTimedOut)) << res.error().message();
      // No request was received, so a token or a body would not have reached a server the client
      // does not trust.
      EXPECT_TRUE(server.seen().empty());
    }
  }
}

TEST_F(HttpTest, GoesThroughTheProxyNamedByHttpsProxy) {
  if (::access(Tinyproxy::Binary, X_OK) != 0) {
    GTEST_SKIP() << Tinyproxy::Binary << " is missing; scripts/install-deps.sh installs tinyproxy";
  }
  // The target speaks HTTPS, for which a client asks the proxy to open a tunnel with CONNECT. TLS
  // runs through it to the server, whose certificate is checked as usual.
  TestServer server([](const Seen&) { return answer(200, "through the proxy"); }, trustedTls());
  Tinyproxy proxy(*dir_);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings are set, so it does not matter which one is looked at. The no_proxy pair is
  // cleared because a value from the surrounding environment could exempt 127.0.0.1. The client is
  // made after this, with the variables already in place.
  EnvOverride env({{"https_proxy", proxyUrl},
                   {"HTTPS_PROXY", proxyUrl},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}});
  HttpClient client;
  auto res = client.perform(scope(), post(server.url("/api/sessions")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "through the proxy");
  // The body alone would also match a direct connection. The proxy's log, with the server's port
  // in it, shows the way the request took.
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << proxy.log();
}

}  // namespace
