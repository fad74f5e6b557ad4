// Helper pairing and the helper link against bare TLS on the same loopback
// path, in one run (wall time: these are latencies).
//
//   BM_Pairing            newOffer on 127.0.0.1, dialHelper with its code, until
//                         both sides hold the authenticated link (the HOST's
//                         offer done and its link taken, the helper's returned)
//   BM_BareHandshake      a TLS 1.3 handshake with a P-256 certificate from
//                         newCredential, trusting only it, and one round trip of
//                         the AUTH and ACCEPTED frames' bytes: the least that
//                         pairing has to do
//   BM_BareHandshakeFresh the same, making afresh what every offer makes: the
//                         key and certificate, both TLS contexts, the listener
//   BM_NewCredential, BM_TLSContexts  parts of that set-up alone (CPU time)
//   BM_LinkCommand        on one established link: the HOST sends "COMMAND"
//                         with Link::send, the helper end reads it with
//                         Link::read, checks it with classify and answers
//                         "RESULT" with Link::send, the HOST reads and checks it
//   BM_BareFrameRoundTrip the same bytes on the same TLS streams, written and
//                         read raw (length prefix and body, nothing decoded)
//   BM_ControllerCommand  the whole path: a Controller in HOST mode forwards
//                         END_SESSION to a paired Controller in helper mode,
//                         whose agent runs it (no session, so no network) and
//                         publishes a state that goes back as "STATE"; Execute
//                         returns on the helper's "RESULT"
//
// The run closes with the ratios pairing / (bare handshake + frame round trip)
// (target at most 1.5x) and command / bare frame round trip (target at most
// 1.2x), each over the medians of the repetitions.
//
// Everything stays on 127.0.0.1; the address filter admits loopback only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "figures.h"
#include "bridgecontrol/controller.h"
#include "bridgecontrol/link.h"
#include "bridgecontrol/pairing.h"
#include "core/scope.h"
#include "core/strand.h"
#include "session/agent.h"
#include "session/command.h"

namespace {

namespace asio = boost::asio;
namespace bc = bridgecontrol;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = bc::Link::Stream;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pairing_bench: %s\n", what);
    std::abort();
  }
}

// Two threads run the io_context, as in the agent; the benchmark thread waits.
struct Runtime {
  Runtime() : work(asio::make_work_guard(io)), root(core::Scope::root(io.get_executor())) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<core::Scope> root;
  std::vector<std::thread> threads;
};

// Never destroyed: the run ends with _exit (see main).
Runtime& runtime() {
  static Runtime* rt = new Runtime;
  return *rt;
}

// Starts `op` on the runtime; the future holds its value.
template <class T>
std::future<T> start(asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto run = [](std::shared_ptr<std::promise<T>> out, asio::awaitable<T> inner) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      out->set_value();
    } else {
      out->set_value(co_await std::move(inner));
    }
  };
  asio::co_spawn(runtime().io, run(promise, std::move(op)), [promise](std::exception_ptr e) {
    if (e) promise->set_exception(e);
  });
  return future;
}

bool loopbackOnly(const asio::ip::address& ip) { return ip.is_loopback(); }

const asio::ip::address loopback = asio::ip::address_v4::loopback();

// The bytes of one frame on the wire: length prefix and JSON body.
std::string wireOf(const bc::Frame& f) {
  const std::string body = bc::encodeFrame(f).value();
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

const std::string authWire = wireOf({.Type = std::string(bc::frame::Auth), .Token = std::string(64, 'a')});
const std::string acceptedWire = wireOf({.Type = std::string(bc::frame::Accepted)});
const bc::Frame commandFrame{.Type = std::string(bc::frame::Command), .ID = "cmd-000042",
                             .Command = std::string(session::command::EndSession)};
const bc::Frame resultFrame{.Type = std::string(bc::frame::Result), .ID = "cmd-000042"};
const std::string commandWire = wireOf(commandFrame);
const std::string resultWire = wireOf(resultFrame);

// Reads one raw frame (prefix, then body) into `buf`.
asio::awaitable<bool> readRaw(Stream& s, std::string& buf) {
  std::uint8_t prefix[bc::FramePrefixBytes];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), useTuple);
  if (ec) co_return false;
  const std::uint32_t len = (std::uint32_t{prefix[2]} << 8) | prefix[3];
  buf.resize(len);
  std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(buf), useTuple);
  co_return !ec;
}

asio::awaitable<bool> writeRaw(Stream& s, const std::string& wire) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(wire), useTuple);
  co_return !ec && n == wire.size();
}

// A TLS 1.3 listener on 127.0.0.1 with a P-256 certificate made like an
// offer's, and a client that trusts only that certificate.
class BareTLS {
 public:
  BareTLS() : server_(asio::ssl::context::tls_server), client_(asio::ssl::context::tls_client) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    auto credential = bc::newCredential({.ips = {loopback}, .nowSeconds = now});
    require(credential.ok(), "certificate creation failed");
    require(SSL_CTX_set_min_proto_version(server_.native_handle(), TLS1_3_VERSION) == 1 &&
                SSL_CTX_use_certificate(server_.native_handle(), credential->certificate.get()) == 1 &&
                SSL_CTX_use_PrivateKey(server_.native_handle(), credential->key.get()) == 1,
            "server TLS settings");
    X509_STORE* anchors = X509_STORE_new();
    require(anchors && X509_STORE_add_cert(anchors, credential->certificate.get()) == 1, "trust anchor");
    SSL_CTX_set_cert_store(client_.native_handle(), anchors);
    require(SSL_CTX_set_min_proto_version(client_.native_handle(), TLS1_3_VERSION) == 1, "client TLS settings");
    client_.set_verify_mode(asio::ssl::verify_peer);
    acceptor_.emplace(asio::make_strand(runtime().io), tcp::endpoint(loopback, 0));
  }

  struct Pair {
    std::shared_ptr<Stream> server, client;
  };

  // One connection: TCP, both handshakes and, with `roundTrip`, the AUTH
  // bytes there and the ACCEPTED bytes back.
  Pair connect(bool roundTrip) {
    auto served = start(serve(roundTrip));
    auto dialled = start(dial(roundTrip));
    Pair p{served.get(), dialled.get()};
    require(p.server && p.client, "bare TLS connection failed");
    return p;
  }

 private:
  asio::awaitable<std::shared_ptr<Stream>> serve(bool roundTrip) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::make_strand(runtime().io), useTuple);
    if (ec) co_return nullptr;
    auto s = std::make_shared<Stream>(std::move(socket), server_);
    auto [hs] = co_await s->async_handshake(asio::ssl::stream_base::server, useTuple);
    if (hs) co_return nullptr;
    if (roundTrip) {
      std::string buf;
      if (!co_await readRaw(*s, buf) || !co_await writeRaw(*s, acceptedWire)) co_return nullptr;
    }
    co_return s;
  }

  asio::awaitable<std::shared_ptr<Stream>> dial(bool roundTrip) {
    auto s = std::make_shared<Stream>(asio::make_strand(runtime().io), client_);
    auto [ec] = co_await s->lowest_layer().async_connect(acceptor_->local_endpoint(), useTuple);
    if (ec) co_return nullptr;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->native_handle()), "127.0.0.1");
    auto [hs] = co_await s->async_handshake(asio::ssl::stream_base::client, useTuple);
    if (hs) co_return nullptr;
    if (roundTrip) {
      std::string buf;
      if (!co_await writeRaw(*s, authWire) || !co_await readRaw(*s, buf)) co_return nullptr;
    }
    co_return s;
  }

  asio::ssl::context server_;
  asio::ssl::context client_;
  std::optional<tcp::acceptor> acceptor_;
};

BareTLS& bareTLS() {
  static BareTLS tls;
  return tls;
}

void close(const std::shared_ptr<Stream>& s) {
  asio::post(s->get_executor(), [s] {
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
  });
}

// ---------------------------------------------------------------------------
// (a) pairing against a bare handshake

asio::awaitable<std::shared_ptr<bc::Link>> hostSide(std::shared_ptr<bc::Offer> offer) {
  co_await offer->waitDone();
  co_return offer->takeAccepted();
}

void BM_Pairing(benchmark::State& st) {
  const std::vector<asio::ip::address> addresses{loopback};
  const bc::Permit permit = loopbackOnly;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto offer = bc::newOffer(runtime().root, addresses, permit);
    require(offer.ok(), "newOffer failed");
    auto host = start(hostSide(*offer));
    auto helper = start(bc::dialHelper(runtime().root, (*offer)->code(), permit));
    auto helperLink = helper.get();
    auto hostLink = host.get();
    const auto t1 = Clock::now();
    require(helperLink.ok() && hostLink != nullptr, "pairing failed");
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    (*helperLink)->close();
    hostLink->close();
  }
}
BENCHMARK(BM_Pairing)->UseManualTime()->Repetitions(5)->MinTime(0.3)->Unit(benchmark::kMicrosecond);

// Times bare connections, on the one listener with its contexts or, with
// `fresh`, making afresh what every offer makes: key, certificate, both TLS
// contexts and the listener (how much of pairing is that set-up).
void timeBareHandshakes(benchmark::State& st, bool fresh) {
  for (auto _ : st) {
    const auto t0 = Clock::now();
    std::optional<BareTLS> own;
    if (fresh) own.emplace();
    auto p = (fresh ? *own : bareTLS()).connect(true);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    close(p.server);
    close(p.client);
  }
}

void BM_BareHandshake(benchmark::State& st) { timeBareHandshakes(st, false); }
BENCHMARK(BM_BareHandshake)->UseManualTime()->Repetitions(5)->MinTime(0.3)->Unit(benchmark::kMicrosecond);

void BM_BareHandshakeFresh(benchmark::State& st) { timeBareHandshakes(st, true); }
BENCHMARK(BM_BareHandshakeFresh)->UseManualTime()->Repetitions(5)->MinTime(0.3)->Unit(benchmark::kMicrosecond);

// Parts of that set-up on their own.
void BM_NewCredential(benchmark::State& st) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (auto _ : st) {
    auto credential = bc::newCredential({.ips = {loopback}, .nowSeconds = now});
    require(credential.ok(), "certificate creation failed");
  }
}
BENCHMARK(BM_NewCredential)->Unit(benchmark::kMicrosecond);

void BM_TLSContexts(benchmark::State& st) {
  for (auto _ : st) {
    asio::ssl::context server(asio::ssl::context::tls_server), client(asio::ssl::context::tls_client);
    benchmark::DoNotOptimize(server.native_handle());
    benchmark::DoNotOptimize(client.native_handle());
  }
}
BENCHMARK(BM_TLSContexts)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// (b) a command and its result against a bare frame round trip

// One established connection, used both raw and through two Links.
struct LinkPair {
  LinkPair() : tls(bareTLS().connect(false)) {
    host = std::make_shared<bc::Link>(tls.server);
    helper = std::make_shared<bc::Link>(tls.client);
  }
  BareTLS::Pair tls;
  std::shared_ptr<bc::Link> host, helper;
};

LinkPair& linkPair() {
  static LinkPair pair;
  return pair;
}

// The helper end: reads one frame, accepts it as a command, answers.
asio::awaitable<bool> answerCommand(std::shared_ptr<bc::Link> helper) {
  auto f = co_await helper->read();
  session::State ignored;
  if (!f || bc::classify(bc::Side::Helper, *f, ignored) != bc::Verdict::Command) co_return false;
  const bc::Frame result{.Type = std::string(bc::frame::Result), .ID = f->ID, .Failed = false};
  co_return (co_await helper->send(result)).ok();
}

// The HOST end: sends the command, reads and checks the result.
asio::awaitable<bool> sendCommand(std::shared_ptr<bc::Link> host) {
  if (!(co_await host->send(commandFrame)).ok()) co_return false;
  auto f = co_await host->read();
  session::State ignored;
  co_return f && bc::classify(bc::Side::Host, *f, ignored) == bc::Verdict::Result && f->ID == commandFrame.ID &&
      !f->Failed;
}

void BM_LinkCommand(benchmark::State& st) {
  LinkPair& p = linkPair();
  for (auto _ : st) {
    auto helper = start(answerCommand(p.helper));
    auto host = start(sendCommand(p.host));
    require(host.get() && helper.get(), "link command failed");
  }
}
BENCHMARK(BM_LinkCommand)->UseRealTime()->Repetitions(5)->MinTime(0.3)->Unit(benchmark::kMicrosecond);

asio::awaitable<bool> rawAnswer(std::shared_ptr<Stream> s) {
  std::string buf;
  co_return co_await readRaw(*s, buf) && co_await writeRaw(*s, resultWire);
}

asio::awaitable<bool> rawCommand(std::shared_ptr<Stream> s) {
  std::string buf;
  co_return co_await writeRaw(*s, commandWire) && co_await readRaw(*s, buf);
}

void BM_BareFrameRoundTrip(benchmark::State& st) {
  LinkPair& p = linkPair();
  // On each stream's own strand, as the Links use them.
  for (auto _ : st) {
    auto helper = start(core::onStrand(core::Strand(p.tls.client->get_executor()), rawAnswer(p.tls.client)));
    auto host = start(core::onStrand(core::Strand(p.tls.server->get_executor()), rawCommand(p.tls.server)));
    require(host.get() && helper.get(), "bare round trip failed");
  }
}
BENCHMARK(BM_BareFrameRoundTrip)->UseRealTime()->Repetitions(5)->MinTime(0.3)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The whole controller path

// A HOST-mode controller paired with a helper-mode one, each around its own
// agent. The agents' relay is never reached: END_SESSION without a session
// does not talk to it.
struct PairedControllers {
  struct Side {
    explicit Side(bool helperMode) {
      auto a = session::Agent::New(
          "HOST", "https://127.0.0.1:9", false,
          [this](const session::State& s) {
            if (auto* c = controller.load()) c->LocalState(s);
          },
          runtime().io.get_executor());
      require(a.ok(), "agent creation failed");
      agent = std::move(*a);
      ctrl = std::make_unique<bc::Controller>(helperMode, *agent, [](const session::State&) {});
      ctrl->SetPermitForTesting(loopbackOnly);
      ctrl->SetAddressesForTesting([] { return core::Result<std::vector<asio::ip::address>>(
                                            std::vector<asio::ip::address>{loopback}); });
      controller.store(ctrl.get());
    }
    ~Side() {
      ctrl->Shutdown();
      controller.store(nullptr);
      ctrl.reset();
    }
    std::unique_ptr<session::Agent> agent;
    std::unique_ptr<bc::Controller> ctrl;
    std::atomic<bc::Controller*> controller{nullptr};
  };

  PairedControllers() : host(false), helper(true) {
    require(host.ctrl->Execute(runtime().root, {"p1", "START_HELPER_PAIRING", ""}).ok(), "offer failed");
    const std::string code = host.ctrl->Snapshot().HelperPairingCode;
    require(helper.ctrl->Execute(runtime().root, {"p2", "PAIR_HELPER", code}).ok(), "pairing failed");
    // The HOST attaches its end once the offer is done.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (host.ctrl->Snapshot().HelperStatus != bc::helper::Connected) {
      require(Clock::now() < deadline, "the HOST did not attach the link");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Side host, helper;
};

// The HOST ends a link that brings more than 100 frames within a second, and
// each forwarded command brings two (the helper's STATE and RESULT), so the
// commands are paced; only the command itself is timed.
constexpr auto commandPacing = std::chrono::milliseconds(30);

void BM_ControllerCommand(benchmark::State& st) {
  // Left to the process's end: a controller whose link is stuck cannot be
  // shut down, and the run should still report what it measured.
  static PairedControllers* pair = new PairedControllers;
  const session::Command end{"cmd-000042", std::string(session::command::EndSession), ""};
  for (auto _ : st) {
    std::this_thread::sleep_for(commandPacing);
    const auto t0 = Clock::now();
    const core::Status outcome = pair->host.ctrl->Execute(runtime().root, end);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!outcome) {
      st.SkipWithError(("forwarded command failed: " + outcome.message()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ControllerCommand)->UseManualTime()->Iterations(30)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// The console output, then the ratios of the medians of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      cpu_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double pairing = median("BM_Pairing"), handshake = median("BM_BareHandshake");
    const double link = median("BM_LinkCommand"), bare = median("BM_BareFrameRoundTrip");
    const double controller = median("BM_ControllerCommand");
    if (pairing > 0 || link > 0) {
      std::printf("medians (wall, us): pairing %.1f, bare handshake + round trip %.1f, link command %.1f, "
                  "bare frame round trip %.1f, controller command %.1f\n",
                  pairing, handshake, link, bare, controller);
    }
    if (pairing > 0 && handshake > 0) {
      std::printf("pairing / (bare TLS 1.3 handshake + frame round trip) = %.2fx (target <= 1.5x)\n",
                  pairing / handshake);
    }
    const double fresh = median("BM_BareHandshakeFresh");
    if (pairing > 0 && fresh > 0) {
      std::printf("pairing / (the same with a fresh key, certificate, contexts and listener) = %.2fx\n",
                  pairing / fresh);
    }
    if (cpu_.count("BM_NewCredential") && cpu_.count("BM_TLSContexts")) {
      std::printf("made for each offer: a key and certificate %.1f us, a server and a client TLS context %.1f us (CPU)\n",
                  cpu_["BM_NewCredential"], cpu_["BM_TLSContexts"]);
    }
    if (link > 0 && bare > 0) {
      std::printf("link command+result / bare frame round trip = %.2fx (target <= 1.2x)\n", link / bare);
    }
    if (controller > 0 && bare > 0) {
      std::printf("controller forwarded command / bare frame round trip = %.2fx\n", controller / bare);
    }
  }

 private:
  double median(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : benchfigures::median(it->second);
  }
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The io_context's threads and the paired controllers are left running:
  // ending the process at once is the one safe way down for all of them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
