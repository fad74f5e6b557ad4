// dev-relay: the development relay. Serves session creation and joining over
// HTTPS (and, on request, plain HTTP) on 127.0.0.1 (HTTPS, for the network
// lab, on a private address of its namespace instead) with a throwaway
// certificate, prints one JSON line with its origins when it is ready, and runs
// until SIGINT, SIGTERM or (with -exit-on-stdin-close) the end of its stdin.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/json.h"
#include "matches.h"
#include "server.h"
#include "tls.h"

namespace {

namespace asio = boost::asio;

constexpr int ExitFailure = 1;
// Returned by bad() for a wrong command line, while ExitFailure covers startup steps that fail
// later. Both must stay zero or above, because main() takes a negative result from parseOptions()
// as the sign to go on.
constexpr int ExitUsage = 2;
// Longest session lifetime -expiry accepts.
constexpr std::int64_t MaxLifetimeMs = 7LL * 24 * 3600 * 1000;
// Longest forwarding delay -forward-delay-ms accepts.
constexpr std::uint64_t MaxForwardDelayMs = 10'000;

// What the command line settles. The server receives only `config`; main() uses the rest itself.
// An empty string means the option was not given, which holds because parseOptions() refuses empty
// file names.
struct Options {
  devrelay::Config config;
  std::string certFile;
  std::string keyFile;
  std::string writeCA;
  bool exitOnStdinClose = false;
};

// Limits and defaults are written out by hand here, so a change to a check in parseOptions() or to
// a constant such as MaxForwardDelayMs needs the matching text changed too.
constexpr std::string_view Usage = R"(Usage of dev-relay:
  -port N
    	HTTPS port on 127.0.0.1 (0: any free port; default 0)
  -listen ADDRESS
    	HTTPS on this IPv4 address instead of 127.0.0.1: loopback, private or link-local only, for a lab namespace; the certificate names it
  -http-port N
    	also serve plain HTTP on 127.0.0.1:N (0: any free port; default: no plain HTTP)
  -cert FILE
    	PEM certificate (chain) to serve instead of a generated one; needs -key
  -key FILE
    	PEM private key of -cert
  -write-ca FILE
    	write the served certificate as PEM to FILE (a CA file for SSL_CERT_FILE)
  -expiry DURATION
    	session lifetime, e.g. 60m, 90s, 1500ms, 2h (default 60m)
  -rate N
    	create and join requests allowed per minute per remote address (0: no limit; default 600)
  -ws-ping DURATION
    	websocket ping interval on authenticated /ws connections (default 20s)
  -ws-idle DURATION
    	drop a /ws connection that sent nothing (not even a pong) for this long (default: the ping interval and 5s, at least 25s)
  -forward-delay-ms N
    	hold every message forwarded between the roles N milliseconds before sending it, in order (0 to 10000; default 0)
  -health-delay-ms N
    	answer every GET /api/health N milliseconds late, a distant relay to relay selection (0 to 60000; default 0)
  -test-controls
    	enable the /test/ endpoints on the plain-HTTP listener (loopback clients only)
  -exit-on-stdin-close
    	exit when standard input reaches its end
  -v
    	log requests to stderr (never tokens)
)";

// Returns the exit status so that callers can report and leave in one statement, `return
// bad(...)`.
int bad(std::string_view message) {
  std::cerr << "dev-relay: " << message << '\n' << Usage;
  return ExitUsage;
}

// Accepts decimal digits alone: a sign, a space or an empty string gives nullopt, and so does a
// value above `max`.
std::optional<std::uint64_t> parseUnsigned(std::string_view v, std::uint64_t max) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits in 64 bits, so the
  // loop below cannot wrap and the `max` test sees the true value. Leading zeros count towards the
  // length.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// "<digits><unit>" with unit ms, s, m or h; gives milliseconds.
std::optional<std::int64_t> parseDuration(std::string_view v) {
  struct Unit {
    std::string_view suffix;
    std::int64_t ms;
  };
  // "ms" before "s" and "m": the longest suffix wins.
  static constexpr Unit units[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  for (const Unit& u : units) {
    // With "s" tried first, "1500ms" would leave "1500m", which parseUnsigned() refuses. With this
    // order it leaves "1500" and a factor of 1.
    if (!v.ends_with(u.suffix)) continue;
    std::optional<std::uint64_t> n =
        parseUnsigned(v.substr(0, v.size() - u.suffix.size()), MaxLifetimeMs);
    if (!n) return std::nullopt;
    // The count is already capped at 604,800,000, so even with the hour factor the product is
    // about 2.2e15 and cannot overflow. The real limit is applied to the product: "168h" is
    // exactly seven days and passes, "169h" fails.
    const std::int64_t ms = static_cast<std::int64_t>(*n) * u.ms;
    // Zero is refused for every duration option, so "-ws-idle 0s" is an error; the default is
    // chosen by leaving the option out.
    if (ms <= 0 || ms > MaxLifetimeMs) return std::nullopt;
    return ms;
  }
  return std::nullopt;
}

// An address that never faces the internet: the relay serves only loopback and
// the network lab's namespaces.
bool labAddress(const asio::ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  return a.is_loopback() || (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
         (v >> 16) == (169u << 8 | 254);
}

// Single-dash options; a value after "=" or as the next argument.
// Returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return bad("unexpected argument: " + std::string(arg));
    std::string_view name = arg.substr(1);
    // Stays unset without "=", which keeps "-cert" (take the next argument) apart from "-cert="
    // (an empty value, refused below).
    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Handled before any other check on the name, so help ends parsing at once with status 0,
    // whatever arguments follow.
    if (name == "h" || name == "help") {
      std::cerr << Usage;
      return 0;
    }
    const bool isSwitch =
        name == "test-controls" || name == "exit-on-stdin-close" || name == "v";
    if (isSwitch) {
      // A switch never consumes the next argument, so "-v=1" is refused, and in "-v 1" the "1"
      // fails as an unexpected argument.
      if (value) return bad("-" + std::string(name) + " takes no value");
      if (name == "test-controls") o.config.testControls = true;
      if (name == "exit-on-stdin-close") o.exitOnStdinClose = true;
      if (name == "v") o.config.verbose = true;
      continue;
    }
    // Names are checked before a value is fetched, so an unknown option is reported as such and
    // not as lacking an argument. A new option must be added here as well as to the chain below,
    // whose final else takes every remaining name as -write-ca.
    const bool known = name == "port" || name == "listen" || name == "http-port" || name == "cert" || name == "key" ||
                       name == "write-ca" || name == "expiry" || name == "rate" || name == "ws-ping" ||
                       name == "ws-idle" || name == "forward-delay-ms" || name == "health-delay-ms";
    if (!known) return bad("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= argc) return bad("flag needs an argument: -" + std::string(name));
      // The next argument is taken even when it starts with a dash: "-port -v" reads "-v" as the
      // port and fails. Advancing `i` keeps the loop from parsing the value again as an option.
      value = argv[++i];
    }
    const std::string invalid =
        "invalid value \"" + std::string(*value) + "\" for -" + std::string(name);
    if (name == "port" || name == "http-port") {
      // Zero passes and asks for any free port; the port really bound is reported by readyLine().
      // A repeated option overwrites the earlier value.
      std::optional<std::uint64_t> port = parseUnsigned(*value, 65535);
      if (!port) return bad(invalid);
      if (name == "port") {
        o.config.httpsPort = static_cast<std::uint16_t>(*port);
      } else {
        o.config.httpPort = static_cast<std::uint16_t>(*port);
      }
    } else if (name == "listen") {
      boost::system::error_code ec;
      const asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(*value), ec);
      if (ec || !labAddress(address)) return bad(invalid + " (a loopback, private or link-local IPv4 address)");
      o.config.httpsAddress = address;
    } else if (name == "rate") {
      std::optional<std::uint64_t> rate = parseUnsigned(*value, 1'000'000);
      if (!rate) return bad(invalid);
      o.config.ratePerMinute = static_cast<std::uint32_t>(*rate);
    } else if (name == "expiry") {
      std::optional<std::int64_t> ms = parseDuration(*value);
      if (!ms) return bad(invalid);
      o.config.sessionLifetimeMs = *ms;
    } else if (name == "forward-delay-ms") {
      std::optional<std::uint64_t> ms = parseUnsigned(*value, MaxForwardDelayMs);
      if (!ms) return bad(invalid);
      o.config.forwardDelay = std::chrono::milliseconds(*ms);
    } else if (name == "health-delay-ms") {
      std::optional<std::uint64_t> ms = parseUnsigned(*value, devrelay::MaxHealthDelayMs);
      if (!ms) return bad(invalid);
      o.config.healthDelayMs = static_cast<std::int64_t>(*ms);
    } else if (name == "ws-idle") {
      std::optional<std::int64_t> ms = parseDuration(*value);
      if (!ms) return bad(invalid);
      o.config.wsIdleTimeout = std::chrono::milliseconds(*ms);
    } else if (name == "ws-ping") {
      std::optional<std::int64_t> ms = parseDuration(*value);
      if (!ms) return bad(invalid);
      // The -ws-idle default is described in terms of this interval, so raising the ping interval
      // beyond 20 s also lengthens the default idle limit: 30 s gives 35 s.
      o.config.wsPingInterval = std::chrono::milliseconds(*ms);
    } else if (value->empty()) {
      // Covers the three file options that follow; the numeric, duration and address options have
      // rejected an empty value in their own parsers.
      return bad(invalid);
    } else if (name == "cert") {
      o.certFile = std::string(*value);
    } else if (name == "key") {
      o.keyFile = std::string(*value);
    } else {
      o.writeCA = std::string(*value);
    }
  }
  // Checked after the loop, since the two options may come in either order.
  if (o.certFile.empty() != o.keyFile.empty()) return bad("-cert and -key go together");
  return -1;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a write that fails only then, on a full disk for
  // instance, still shows in the returned state. A failed open sets the same state, which is why
  // one test at the end is enough.
  out.close();
  return static_cast<bool>(out);
}

// {"http":"http://127.0.0.1:P","https":"https://ADDRESS:P"}; "http" only
// with a plain-HTTP listener.
std::string readyLine(const devrelay::Server& server, const devrelay::Config& config) {
  core::json::Writer w;
  w.beginObject();
  // Ports come from the server and not from `config`, where 0 may stand for any free port, so this
  // must run after a successful Start().
  if (std::optional<std::uint16_t> http = server.httpPort()) {
    w.key("http");
    w.string("http://127.0.0.1:" + std::to_string(*http));
  }
  w.key("https");
  w.string("https://" + config.httpsAddress.to_string() + ":" + std::to_string(server.httpsPort()));
  w.endObject();
  return std::move(w.text());
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout or socket must show up as a write error, not kill the relay.
  std::signal(SIGPIPE, SIG_IGN);

  Options opts;
  if (int status = parseOptions(argc, argv, opts); status >= 0) return status;

  // A loopback relay passes an empty name to the generator; with -listen on another address that
  // address is passed, so that clients connecting to it can match the certificate.
  core::Result<devrelay::TLSIdentity> identity =
      opts.certFile.empty()
          ? devrelay::GenerateSelfSigned(opts.config.httpsAddress.is_loopback() ? std::string()
                                                                                : opts.config.httpsAddress.to_string())
          : devrelay::LoadIdentity(opts.certFile, opts.keyFile);
  if (!identity) {
    std::cerr << "dev-relay: " << identity.error().message() << '\n';
    return ExitFailure;
  }
  core::Result<asio::ssl::context> tls = devrelay::ServerContext(*identity);
  if (!tls) {
    std::cerr << "dev-relay: " << tls.error().message() << '\n';
    return ExitFailure;
  }
  // Done before the ready line is printed, so a program that waits for that line finds the CA file
  // complete. With -cert it is the supplied certificate that is written.
  if (!opts.writeCA.empty() && !writeFile(opts.writeCA, identity->CertificatePEM)) {
    std::cerr << "dev-relay: cannot write " << opts.writeCA << '\n';
    return ExitFailure;
  }

  // Declared ahead of the server, the signal set and the stdin descriptor, so it is destroyed
  // after them, as asio objects require. The hint of 1 matches the single thread that calls run().
  asio::io_context io(1);
  devrelay::Server server(io, *tls, opts.config);
  // The listeners must be up before readyLine() asks for their ports.
  if (core::Status st = server.Start(); !st) {
    std::cerr << "dev-relay: " << st.error().message() << '\n';
    return ExitFailure;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::optional<asio::posix::stream_descriptor> input;
  std::array<char, 256> inputBuffer{};

  // Shared by the signal handler and the stdin reader. io.run() returns only once no work is
  // pending, so besides the server it must end the signal wait and the stdin read; leaving either
  // out would keep the process alive.
  auto shutdown = [&] {
    server.Stop();
    boost::system::error_code ec;
    signals.cancel(ec);
    if (input) input->close(ec);
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // A cancelled wait arrives with an error, which means shutdown has already run from the stdin
    // side.
    if (!ec) shutdown();
  });

  if (opts.exitOnStdinClose) {
    // The descriptor object closes what it owns, so it gets a duplicate and the process's own
    // stdin stays open.
    const int fd = ::dup(STDIN_FILENO);
    boost::system::error_code ec;
    if (fd >= 0) {
      input.emplace(io);
      input->assign(fd, ec);
    }
    if (fd < 0 || ec) {
      // Closes the duplicate only if assign() did not take it over; otherwise the descriptor's
      // destructor does, and closing it here too would close it twice. `input` is set whenever fd
      // is valid, so the dereference holds.
      if (fd >= 0 && !input->is_open()) ::close(fd);
      std::cerr << "dev-relay: -exit-on-stdin-close needs a pipe or terminal on stdin\n";
      return ExitFailure;
    }
    // Reads until the end of stdin (or an error) and then shuts down.
    struct Drain {
      // References only, because asio copies the handler for each read. They point at locals of
      // main(), which outlive io.run().
      asio::posix::stream_descriptor& in;
      std::array<char, 256>& buf;
      decltype(shutdown)& done;
      void operator()(const boost::system::error_code& ec, std::size_t) {
        if (ec) {
          // An aborted read comes from shutdown closing the descriptor, so calling it again would
          // be pointless. End of input arrives here as an error too, and that is what triggers the
          // exit.
          if (ec != asio::error::operation_aborted) done();
          return;
        }
        // The bytes read are discarded, so every read can reuse the same buffer.
        in.async_read_some(asio::buffer(buf), *this);
      }
    };
    input->async_read_some(asio::buffer(inputBuffer), Drain{*input, inputBuffer, shutdown});
  }

  // The flush matters: io.run() blocks next, and a parent reading through a pipe would otherwise
  // wait for a line still in the buffer.
  std::cout << readyLine(server, opts.config) << std::endl;
  if (!std::cout) {
    std::cerr << "dev-relay: cannot write the ready line\n";
    return ExitFailure;
  }

  // Handlers run only inside this call, on this thread. It returns after shutdown has let the
  // pending work finish.
  io.run();
  return 0;
}
