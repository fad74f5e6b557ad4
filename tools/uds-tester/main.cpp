// uds-tester: sends one UDS request as an HSFZ diagnostic message over TCP and
// prints what the gateway answers, the way diagnostic software on the HOST
// would talk to the loopback gateway bridge of build/network-agent-dev.
//
//   uds-tester [-host ADDR] [-port N] [-source HEX] [-target HEX]
//              [-timeout DUR] [-hold DUR] [-expect-vin VIN] [UDS HEX]
//
// Every frame sent and received is printed in hex with what it means; the
// answer to ReadDataByIdentifier F190 is decoded as the VIN. The exchange
// follows the diagnostic channel's rules: alive checks are answered, the
// acknowledgement must echo the start of the request, response-pending
// answers are skipped, anything else ends it.
//
// Exit status: 0 for a positive response (carrying the -expect-vin VIN when
// given), 1 for anything else (negative response, gateway error, a frame that
// does not fit, time-out, closed connection), 2 for bad options.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "enet/vehicle_transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int ExitAnswered = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr std::uint16_t ControlDiagnostic = 0x0001;
constexpr std::uint16_t ControlAck = 0x0002;
constexpr std::uint16_t ControlAliveCheck = 0x0012;
constexpr std::uint16_t ControlAliveCheckResponse = 0x0013;
// exchange() takes every control word from here up as a gateway error, including those
// gatewayErrorName has no text for.
constexpr std::uint16_t ControlGatewayErrorFirst = 0x0040;
constexpr std::uint8_t NegativeResponse = 0x7F;
constexpr std::uint8_t ResponsePending = 0x78;
constexpr std::uint8_t ReadDataByIdentifier = 0x22;
constexpr std::uint16_t VinDid = 0xF190;
constexpr std::size_t VinLength = 17;
// Frames read for one request before giving up (alive checks, the
// acknowledgement and response-pending answers count).
constexpr int MaxFrames = 16;
// The largest frame payload taken from the gateway.
constexpr std::size_t MaxPayload = 4096;

constexpr std::string_view Usage = R"(Usage of uds-tester:
  -host ADDR        IPv4 address of the gateway or bridge (default 127.0.0.1)
  -port N           its TCP port (default 6801)
  -source HEX       tester address (default F4)
  -target HEX       ECU address (default 10, the gateway)
  -timeout DUR      wait for each frame at most this long: digits and ms or s (default 5s)
  -hold DUR         keep the connection open this long after the answer (default 0s)
  -expect-vin VIN   the answer must be the VIN (ReadDataByIdentifier F190) and equal VIN
  UDS HEX           the request, hex digits with optional blanks (default 22 F1 90)
Exit status: 0 for a positive response, 1 otherwise, 2 for bad options.
)";

// The defaults repeat those in the usage text. `request` holds the UDS bytes alone; exchange()
// puts the two addresses in front.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6801;
  std::uint8_t source = 0xF4;
  std::uint8_t target = 0x10;
  milliseconds timeout{5000};
  milliseconds hold{0};
  std::optional<std::string> expectVin;
  Bytes request = {0x22, 0xF1, 0x90};
};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

std::string hexByte(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

std::string hexWord(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// Blanks and colons are skipped wherever they stand, even between the two digits of a byte. An odd
// number of digits fails, but empty text succeeds with no bytes, so callers check for that
// themselves.
std::optional<Bytes> parseHex(std::string_view text) {
  Bytes out;
  // The first digit of a byte waits here, -1 meaning none. For "F1" it holds 15, then 15 * 16 + 1
  // = 241 is stored.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

// Takes exactly two hex digits with an optional 0x prefix: "F4" and "0xF4" give the same address,
// while "4" fails for its odd digit count.
std::optional<std::uint8_t> parseAddress(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  auto bytes = parseHex(text);
  if (!bytes || bytes->size() != 1 || (*bytes)[0] == 0) return std::nullopt;
  return (*bytes)[0];
}

// "250ms", "5s", "0s"; at most ten minutes.
std::optional<milliseconds> parseDuration(std::string_view text) {
  // "ms" has to be tested before "s", because "250ms" ends with both; cutting only the "s" would
  // leave "250m", which fails the digit check. Text without a unit keeps scale 0 and is refused.
  long long scale = 0;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    scale = 1000;
    text.remove_suffix(1);
  }
  // Six digits bound n at 999999, so n * scale cannot overflow.
  if (scale == 0 || text.empty() || text.size() > 6) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The limit is compared in milliseconds whatever the unit: "600s" and "600000ms" pass, "601s"
  // does not.
  if (n * scale > 600'000) return std::nullopt;
  return milliseconds(n * scale);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits give at most 99999, which fits an unsigned, so the range check below sees the true
  // number.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// The options, or a message saying what is wrong; `help` set for -h/-help.
std::optional<Options> parseOptions(const std::vector<std::string_view>& args, std::string& error, bool& help) {
  Options o;
  std::string udsText;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "-help") {
      help = true;
      return std::nullopt;
    }
    // The first argument without a dash ends the options, so the request may come as one quoted
    // argument or as several: 22 F1 90 is joined to "22 F1 90 ". An option placed after it is read
    // as hex and refused.
    if (!a.starts_with("-")) {
      // Everything from here on is the request.
      for (; i < args.size(); ++i) udsText.append(args[i]).append(" ");
      break;
    }
    std::string_view name = a.substr(1);
    // Both "-port=6801" and "-port 6801" work. The split is at the first '=', and in the second
    // form the next argument is taken as the value even if it starts with a dash.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (!value) {
      error = "option -" + std::string(name) + " needs a value";
      return std::nullopt;
    }
    const std::string bad = "invalid value \"" + std::string(*value) + "\" for -" + std::string(name);
    if (name == "host") {
      // Only numeric IPv4 addresses pass, as no name is looked up. Connection::open relies on this
      // check and ignores the result of its own conversion.
      in_addr addr{};
      if (inet_pton(AF_INET, std::string(*value).c_str(), &addr) != 1) {
        error = bad + ": an IPv4 address";
        return std::nullopt;
      }
      o.host = *value;
    } else if (name == "port") {
      auto p = parsePort(*value);
      if (!p) {
        error = bad + ": 1 to 65535";
        return std::nullopt;
      }
      o.port = *p;
    } else if (name == "source" || name == "target") {
      auto addr = parseAddress(*value);
      if (!addr) {
        error = bad + ": one byte in hex, not 00";
        return std::nullopt;
      }
      (name == "source" ? o.source : o.target) = *addr;
    } else if (name == "timeout" || name == "hold") {
      auto d = parseDuration(*value);
      // With a zero timeout every wait would fail at once; a zero hold just means no holding.
      if (!d || (name == "timeout" && d->count() == 0)) {
        error = bad + ": digits and ms or s, at most 600s" + (name == "timeout" ? ", not 0" : "");
        return std::nullopt;
      }
      (name == "timeout" ? o.timeout : o.hold) = *d;
    } else if (name == "expect-vin") {
      if (value->size() != VinLength) {
        error = bad + ": 17 characters";
        return std::nullopt;
      }
      o.expectVin = std::string(*value);
    } else {
      error = "unknown option " + std::string(a);
      return std::nullopt;
    }
  }
  if (!udsText.empty()) {
    auto uds = parseHex(udsText);
    // Two bytes are kept back for the addresses that exchange() adds, so the whole message stays
    // within MaxPayload.
    if (!uds || uds->empty() || uds->size() > MaxPayload - 2) {
      // Leaves out the blank that the loop appended after the last argument.
      error = "invalid request \"" + udsText.substr(0, udsText.size() - 1) + "\": hex digits, two per byte";
      return std::nullopt;
    }
    o.request = *uds;
  }
  // With equal addresses, the check of the answer's addresses in exchange() could not tell an
  // answer from the request coming back.
  if (o.source == o.target) {
    error = "the tester and the ECU must have different addresses";
    return std::nullopt;
  }
  // Tested only after the loop, since the request follows the options on the command line. The two
  // halves of VinDid are 0xF1 and 0x90.
  if (o.expectVin && o.request != Bytes{ReadDataByIdentifier, VinDid >> 8, VinDid & 0xFF}) {
    error = "-expect-vin needs the request 22 F1 90";
    return std::nullopt;
  }
  return o;
}

// An unlisted code gives an empty text, and the caller then prints the bytes without a name in
// parentheses.
std::string_view negativeName(std::uint8_t code) {
  switch (code) {
    case 0x10: return "general reject";
    case 0x11: return "service not supported";
    case 0x12: return "sub-function not supported";
    case 0x13: return "incorrect message length or invalid format";
    case 0x14: return "response too long";
    case 0x21: return "busy, repeat request";
    case 0x22: return "conditions not correct";
    case 0x31: return "request out of range";
    case 0x33: return "security access denied";
    case 0x78: return "response pending";
    case 0x7F: return "service not supported in active session";
    default: return "";
  }
}

std::string_view gatewayErrorName(std::uint16_t control) {
  switch (control) {
    case 0x0040: return "general gateway error";
    case 0x0041: return "incorrect control word";
    case 0x0042: return "incorrect format";
    case 0x0043: return "incorrect destination";
    case 0x0044: return "message too large";
    default: return "";
  }
}

// The tester's side of one TCP connection, with a deadline on every wait.
class Connection {
 public:
  // Closes the socket on the early returns of exchange(), which do not call close() themselves.
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty on success, else why it failed.
  std::string open(const Options& o) {
    // The socket is non-blocking so that connect, send and recv return at once and wait() alone
    // decides how long to stay.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    // Sends small frames right away instead of holding them back to be merged with later data.
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    (void)inet_pton(AF_INET, o.host.c_str(), &to.sin_addr);
    const std::string where = o.host + ":" + std::to_string(o.port);
    // A non-blocking connect normally reports EINPROGRESS, meaning the attempt goes on; other
    // errors are final.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      return "connect " + where + ": " + std::strerror(errno);
    }
    // The socket becomes writable when the attempt ends, whether it succeeded or failed, so
    // SO_ERROR has to be read afterwards to learn which.
    if (!wait(POLLOUT, Clock::now() + o.timeout)) return "connect " + where + ": timed out";
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return "connect " + where + ": " + std::strerror(err);
    return "";
  }

  std::string send(std::span<const std::uint8_t> bytes, milliseconds timeout) {
    // One deadline covers the whole buffer, so a peer that takes a few bytes at a time cannot
    // extend it.
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE and
      // end the program instead of returning an error to report.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT, deadline)) return "send: timed out";
      } else {
        return std::string("send: ") + std::strerror(errno);
      }
    }
    return "";
  }

  // Exactly `n` more bytes into `out`; empty on success, else why not.
  std::string read(std::size_t n, Bytes& out, Clock::time_point deadline) {
    // `out` may already hold bytes: readFrame passes the same buffer for the header and then the
    // payload. An empty `out` thus means that no frame had begun, which selects the wording of the
    // errors below. With n = 0 the loop is skipped and the call succeeds.
    std::size_t want = out.size() + n;
    while (out.size() < want) {
      std::uint8_t chunk[4096];
      // Never asks for more than is wanted, so the start of a following frame stays in the socket
      // for the next call.
      ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, want - out.size()), 0);
      if (got > 0) {
        out.insert(out.end(), chunk, chunk + got);
      } else if (got == 0) {
        return out.empty() ? "the gateway closed the connection"
                           : "the gateway closed the connection in the middle of a frame (" + hex(out) + ")";
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLIN, deadline)) {
          return out.empty() ? "no frame arrived in time"
                             : "a frame stopped arriving in the middle (" + hex(out) + ")";
        }
      } else {
        return std::string("read: ") + std::strerror(errno);
      }
    }
    return "";
  }

  // Whether the peer ends the connection before `deadline` (anything it sends is dropped).
  bool endsBefore(Clock::time_point deadline) {
    // Data has to be read even though it is dropped: unread bytes would keep the socket readable,
    // and the end of the connection, seen as a recv of 0, comes only after them.
    while (wait(POLLIN, deadline)) {
      std::uint8_t chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }

  void close() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      // Keeps the destructor from closing the same descriptor number a second time.
      fd_ = -1;
    }
  }

 private:
  // True on any poll event, including an error or hang-up, which the caller's next socket call
  // then reports. False once the deadline has passed or poll itself fails; an interrupted poll is
  // repeated with the time left.
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      // Rounded up: a wait truncated to whole milliseconds would end up to
      // one millisecond before its deadline.
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      // Each poll lasts at most a second and the loop works out the remainder again, so 5 s is
      // waited in several slices. The cap also keeps the value within int.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
};

// `raw` is the frame as received, header included, for printing; `payload` repeats the part after
// the header.
struct Frame {
  std::uint16_t control = 0;
  Bytes payload;
  Bytes raw;
};

std::string readFrame(Connection& c, milliseconds timeout, Frame& out) {
  // Header and payload share this deadline, so the timeout limits the whole frame and not each
  // part.
  const auto deadline = Clock::now() + timeout;
  Bytes raw;
  if (auto err = c.read(enet::HSFZHeaderSize, raw, deadline); !err.empty()) return err;
  enet::HSFZHeader header;
  (void)enet::DecodeHSFZHeader(raw, header);
  // Checked before the payload is read, so an announced length cannot make the buffer grow past
  // the limit.
  if (header.PayloadLength > MaxPayload) {
    return "a frame header announces " + std::to_string(header.PayloadLength) + " bytes, more than " +
           std::to_string(MaxPayload) + " (" + hex(raw) + ")";
  }
  if (auto err = c.read(header.PayloadLength, raw, deadline); !err.empty()) return err;
  out.control = header.Control;
  out.payload.assign(raw.begin() + enet::HSFZHeaderSize, raw.end());
  // The move comes last because the payload is copied out of `raw` just before.
  out.raw = std::move(raw);
  return "";
}

void show(std::string_view arrow, const Bytes& raw, std::string_view meaning) {
  std::cout << arrow << ' ' << hex(raw) << "\n     " << meaning << '\n' << std::flush;
}

// The payload must have at least the two address bytes; callers make sure of that. F4 10 22 F1 90
// becomes "0xF4 -> 0x10: 22 F1 90".
std::string describeMessage(const Bytes& payload) {
  std::span<const std::uint8_t> p(payload);
  return hexByte(p[0]) + " -> " + hexByte(p[1]) + ": " + hex(p.subspan(2));
}

int fail(std::string_view why) {
  std::cout << "FAILED: " << why << '\n' << std::flush;
  return ExitFailed;
}

// The request and its answer; the exit status.
int exchange(const Options& o) {
  Connection c;
  if (auto err = c.open(o); !err.empty()) return fail(err);
  std::cout << "connected to " << o.host << ':' << o.port << '\n';

  // The two addresses go first, then the request: by default F4 10 22 F1 90.
  Bytes message = {o.source, o.target};
  message.insert(message.end(), o.request.begin(), o.request.end());
  const Bytes frame = enet::EncodeHSFZFrame(ControlDiagnostic, message);
  if (auto err = c.send(frame, o.timeout); !err.empty()) return fail(err);
  show("->", frame, "diagnostic message " + describeMessage(message));

  // The request is never empty here: the default has three bytes and parseOptions refuses an empty
  // one.
  const std::uint8_t sid = o.request[0];
  std::optional<Bytes> answer;
  // Each frame gets the full timeout anew, so with the default 5 s reading alone can take up to 16
  // * 5 = 80 s. An acknowledgement is checked if it comes, but an answer without one is accepted
  // too.
  for (int i = 0; i < MaxFrames && !answer; ++i) {
    Frame f;
    if (auto err = readFrame(c, o.timeout, f); !err.empty()) return fail(err);
    if (f.control == ControlAliveCheck) {
      show("<-", f.raw, "alive check");
      const Bytes reply = enet::EncodeHSFZFrame(ControlAliveCheckResponse, Bytes{0x00, o.source});
      if (auto err = c.send(reply, o.timeout); !err.empty()) return fail(err);
      show("->", reply, "alive check response");
    } else if (f.control == ControlAck) {
      // The size test comes first because std::equal would otherwise read past the end of
      // `message`. A shortened or even empty acknowledgement counts as an echo.
      const bool echoes = f.payload.size() <= message.size() &&
                          std::equal(f.payload.begin(), f.payload.end(), message.begin());
      if (!echoes) {
        show("<-", f.raw, "acknowledgement");
        return fail("the acknowledgement does not echo the start of the request");
      }
      show("<-", f.raw, "acknowledgement of " + (f.payload.size() >= 2 ? describeMessage(f.payload) : hex(f.payload)));
    } else if (f.control >= ControlGatewayErrorFirst) {
      std::string name(gatewayErrorName(f.control));
      show("<-", f.raw, "gateway error " + hexWord(f.control) + (name.empty() ? "" : " (" + name + ")"));
      return fail("the gateway refused the request with " + hexWord(f.control));
    } else if (f.control == ControlDiagnostic) {
      // Three bytes are two addresses and at least one byte of answer, so `a[0]` below always
      // exists.
      if (f.payload.size() < 3) {
        show("<-", f.raw, "diagnostic message");
        return fail("a diagnostic message too short for two addresses and an answer");
      }
      show("<-", f.raw, "diagnostic message " + describeMessage(f.payload));
      // The answer carries the addresses the other way round: a request F4 -> 10 must be answered
      // 10 -> F4.
      if (f.payload[0] != o.target || f.payload[1] != o.source) {
        return fail("the answer is addressed " + hexByte(f.payload[0]) + " -> " + hexByte(f.payload[1]) +
                    ", not " + hexByte(o.target) + " -> " + hexByte(o.source));
      }
      Bytes uds(f.payload.begin() + 2, f.payload.end());
      // For service 22 this is exactly 7F 22 78. The frame still uses up one of the MaxFrames
      // turns.
      if (uds == Bytes{NegativeResponse, sid, ResponsePending}) continue;  // the answer follows
      answer = std::move(uds);
    } else {
      show("<-", f.raw, "control word " + hexWord(f.control));
      return fail("an unexpected control word " + hexWord(f.control));
    }
  }
  if (!answer) return fail("no answer within " + std::to_string(MaxFrames) + " frames");

  const Bytes& a = *answer;
  if (a[0] == NegativeResponse) {
    // A negative response cut short before its code is treated as code 0, which has no name.
    const std::uint8_t code = a.size() >= 3 ? a[2] : 0;
    std::string name(negativeName(code));
    return fail("negative response " + hex(a) + (name.empty() ? "" : " (" + name + ")"));
  }
  // A positive response carries the service id plus 0x40: 0x22 is answered by 0x62. The cast
  // brings the sum, computed as int, back to one byte for the comparison.
  if (a[0] != static_cast<std::uint8_t>(sid + 0x40)) {
    return fail("the answer " + hex(a) + " is not a response to service " + hexByte(sid));
  }
  // Three bytes mean a single data identifier. Longer requests are only checked for the service id
  // and printed whole.
  if (sid == ReadDataByIdentifier && o.request.size() == 3) {
    // For 22 F1 90 the answer must begin 62 F1 90 and carry at least one data byte, hence four
    // bytes.
    if (a.size() < 4 || a[1] != o.request[1] || a[2] != o.request[2]) {
      return fail("the answer " + hex(a) + " does not repeat the data identifier " + hex(std::span(o.request).subspan(1)));
    }
    std::span<const std::uint8_t> data = std::span(a).subspan(3);
    const bool vinDid = ((o.request[1] << 8) | o.request[2]) == VinDid;
    std::cout << "positive response, data identifier " << hex(std::span(o.request).subspan(1)) << ": " << hex(data)
              << '\n';
    if (vinDid) {
      std::string vin(data.begin(), data.end());
      std::cout << "VIN " << vin << '\n';
      // parseOptions allows an expected VIN only with the request 22 F1 90, so whenever one is
      // given, a positive answer reaches this comparison.
      if (o.expectVin && vin != *o.expectVin) return fail("the VIN is " + vin + ", not " + *o.expectVin);
    }
  } else {
    std::cout << "positive response: " << hex(a) << '\n';
  }
  std::cout << std::flush;

  // The result is already settled here; a gateway that closes during the hold is reported, but the
  // exit status stays 0.
  if (o.hold.count() > 0) {
    std::cout << "holding the connection for " << o.hold.count() << " ms\n" << std::flush;
    if (c.endsBefore(Clock::now() + o.hold)) std::cout << "the gateway closed the connection while it was held\n";
  }
  c.close();
  std::cout << "closed\n" << std::flush;
  return ExitAnswered;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error;
  bool help = false;
  auto options = parseOptions(args, error, help);
  // parseOptions returns no options both for help and for an error, so help must be tested first;
  // otherwise it would end as a usage error with an empty message.
  if (help) {
    std::cout << Usage;
    return 0;
  }
  if (!options) {
    std::cerr << "uds-tester: " << error << '\n' << Usage;
    return ExitUsage;
  }
  return exchange(*options);
}
