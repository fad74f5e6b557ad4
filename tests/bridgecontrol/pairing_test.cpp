// Pairing: the address filter, the pairing code's checks, and offers on
// loopback with helpers that pair, guess, crowd in and impersonate.
#include "bridgecontrol/pairing.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "core/base64.h"
#include "core/clock.h"
#include "support/io.h"
#include "pairing_side.h"
#include "tls_pair.h"

namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using bridgecontrol::Frame;
using bridgecontrol::Invitation;
using namespace std::chrono_literals;

// Used as the permit where the filter must let an address through, so that a failed bind is what
// excludes it.
bool anyAddress(const asio::ip::address&) { return true; }
bool loopback(const asio::ip::address& ip) { return ip.is_loopback(); }

TEST(Pairing, PrivateAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.0.0.1", true},          {"10.255.255.255", true},   {"172.16.0.1", true},
      {"172.31.255.254", true},    {"172.15.0.1", false},      {"172.32.0.1", false},
      {"192.168.1.1", true},       {"192.169.1.1", false},     {"8.8.8.8", false},
      {"127.0.0.1", false},        {"169.254.1.1", false},     {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},   {"fd00::1", false},         {"::1", false},
      {"fe80::1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bridgecontrol::privateIP(make_address(text)), want) << text;
}

// Three rules of localAddressesOf are covered: which addresses it keeps and in what order, how
// many it accepts, and what it reports when nothing is left.
TEST(Pairing, LocalAddresses) {
  auto iface = [](std::string name, bool up, bool loopback, std::vector<std::string> addresses) {
    enet::SystemInterface i;
    i.Name = std::move(name);
    i.Up = up;
    i.Loopback = loopback;
    i.Addresses = std::move(addresses);
    return i;
  };
  std::vector<enet::SystemInterface> list = {
      iface("lo", true, true, {"127.0.0.1/8", "10.9.9.9/8"}),
      iface("en0", true, false, {"192.168.1.5/24", "fe80::1/64", "fd00::5/64", "8.8.4.4/24", "garbage"}),
      iface("en1", false, false, {"10.0.0.7/24"}),
      iface("en2", true, false, {"172.16.3.4/16", "10.1.1.1/8"}),
  };
  auto got = bridgecontrol::localAddressesOf(list);
  ASSERT_TRUE(got.ok());
  // The comparison depends on order: results follow the interface list, then the address list
  // within an interface, and come without their prefix lengths.
  EXPECT_EQ(*got, (std::vector{make_address("192.168.1.5"), make_address("172.16.3.4"), make_address("10.1.1.1")}));

  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("10.0.0." + std::to_string(i) + "/24");
  // Eight addresses are accepted and a ninth makes the whole call fail; the list is not cut down
  // to eight.
  for (std::size_t n : {std::size_t{8}, std::size_t{9}}) {
    std::vector<enet::SystemInterface> many = {
        iface("en0", true, false, std::vector<std::string>(nine.begin(), nine.begin() + n))};
    EXPECT_EQ(bridgecontrol::localAddressesOf(many).ok(), n == 8) << n;
  }
  // The interface that is up has an IPv6 and a public address, so no usable address remains. That
  // is an error with its own text, not an empty list.
  std::vector<enet::SystemInterface> none = {iface("lo", true, true, {"127.0.0.1/8"}),
                                             iface("en0", true, false, {"fe80::1/64", "8.8.8.8/24"})};
  auto refused = bridgecontrol::localAddressesOf(none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), bridgecontrol::ErrNoPrivateNetwork);
}

// A pairing code built in the test, valid at kNow unless changed.
constexpr std::int64_t kNow = 1'900'000'000'000;

// codeOf takes an empty `json` as not set, so the raw text is for payloads that encoding an
// Invitation can't produce, such as an extra member.
struct CodeParts {
  Invitation invitation;
  std::string json;  // when set, used instead of encoding `invitation`
};

CodeParts validParts(const bridgecontrol::CertificateSpec& spec = {.ips = {make_address("10.0.0.1")},
                                                                 .nowSeconds = kNow / 1000}) {
  auto credential = bridgecontrol::newCredential(spec);
  // An ASSERT_ macro returns without a value, so a helper that returns something has to use
  // EXPECT_.
  EXPECT_TRUE(credential.ok());
  CodeParts p;
  p.invitation.Version = 1;
  p.invitation.Endpoints = {"10.0.0.1:40000"};
  p.invitation.Certificate = core::Base64URLEncode(credential->der);
  p.invitation.Token = std::string(64, 'a');
  p.invitation.ExpiresAt = kNow + 120'000;
  return p;
}

// The result is the five characters "VTH1." followed by the encoded JSON. Cases that edit the text
// by index, or cut the prefix with substr(5), rely on that layout.
std::string codeOf(const CodeParts& p) {
  const std::string json = p.json.empty() ? *core::json::encode(p.invitation) : p.json;
  return "VTH1." + core::Base64URLEncode(json);
}

// A row normally changes one thing in a code that is otherwise accepted, so a refusal points to a
// single check. The "valid" row shows that the baseline passes.
TEST(Pairing, InvitationChecks) {
  // The defaults describe a refusal at kNow, so such a row needs just a name and a code. `code` is
  // a function so that certificates are made when the row runs.
  struct Case {
    const char* name;
    std::function<std::string()> code;
    std::int64_t now = kNow;
    bool ok = false;
  };
  // Wraps a change into a code builder. It starts from new parts on each call, so rows can't
  // affect one another.
  auto with = [](std::function<void(CodeParts&)> change) {
    return [change] {
      CodeParts p = validParts();
      change(p);
      return codeOf(p);
    };
  };
  // The expiry is exclusive: with ExpiresAt at kNow + 120'000, a clock of kNow + 119'999 still
  // passes and kNow + 120'000 does not. A code may also not end too far ahead: 125'000 ms is
  // accepted, 126'000 refused. The longest row has 5 + 5996 = 6001 characters.
  const std::vector<Case> cases = {
      {"valid", with([](CodeParts&) {}), kNow, true},
      {"a second before its end", with([](CodeParts&) {}), kNow + 119'999, true},
      {"121 s old", with([](CodeParts&) {}), kNow + 121'000},  // made at kNow
      {"at its end", with([](CodeParts&) {}), kNow + 120'000},
      {"125 s ahead", with([](CodeParts& p) { p.invitation.ExpiresAt = kNow + 125'000; }), kNow, true},
      {"126 s ahead", with([](CodeParts& p) { p.invitation.ExpiresAt = kNow + 126'000; })},
      {"padding", [] { return codeOf(validParts()) + "="; }},
      {"padding inside", [] {
         // Index 10 lies past the five-character prefix, so the "=" lands inside the encoded JSON,
         // not in the prefix.
         std::string c = codeOf(validParts());
         return c.insert(10, "=");
       }},
      {"standard alphabet", [] {
         // "+" belongs to the standard base64 alphabet; the URL one has "-" in its place. Index 20
         // is again inside the payload, and the length stays the same.
         std::string c = codeOf(validParts());
         return c.replace(20, 1, "+");
       }},
      {"unknown member", with([](CodeParts& p) {
         // Inserting at size() - 1 puts the member just before the closing brace, so the text
         // remains one well-formed object and the unknown name is the sole reason to refuse it.
         p.json = *core::json::encode(p.invitation);
         p.json.insert(p.json.size() - 1, R"(,"extra":1)");
       })},
      {"two values", with([](CodeParts& p) { p.json = *core::json::encode(p.invitation) + " {}"; })},
      {"version 2", with([](CodeParts& p) { p.invitation.Version = 2; })},
      {"no endpoints", with([](CodeParts& p) { p.invitation.Endpoints.clear(); })},
      {"eight endpoints", with([](CodeParts& p) { p.invitation.Endpoints.assign(8, "10.0.0.1:40000"); }), kNow,
       true},
      {"nine endpoints", with([](CodeParts& p) { p.invitation.Endpoints.assign(9, "10.0.0.1:40000"); })},
      {"port 0", with([](CodeParts& p) { p.invitation.Endpoints = {"10.0.0.1:0"}; })},
      {"port 65536", with([](CodeParts& p) { p.invitation.Endpoints = {"10.0.0.1:65536"}; })},
      {"no port", with([](CodeParts& p) { p.invitation.Endpoints = {"10.0.0.1"}; })},
      {"a name", with([](CodeParts& p) { p.invitation.Endpoints = {"helper.local:40000"}; })},
      {"IPv4-mapped IPv6", with([](CodeParts& p) { p.invitation.Endpoints = {"::ffff:10.0.0.1:40000"}; })},
      {"public endpoint", with([](CodeParts& p) { p.invitation.Endpoints = {"8.8.8.8:40000"}; })},
      {"second endpoint public", with([](CodeParts& p) { p.invitation.Endpoints.push_back("1.1.1.1:443"); })},
      {"short token", with([](CodeParts& p) { p.invitation.Token.pop_back(); })},
      {"token not hex", with([](CodeParts& p) { p.invitation.Token.back() = 'g'; })},
      {"token too long", with([](CodeParts& p) { p.invitation.Token += "aa"; })},
      {"certificate garbage", with([](CodeParts& p) { p.invitation.Certificate = "AAAA"; })},
      {"certificate with trailing bytes", with([](CodeParts& p) {
         // The certificate at the front is still complete, so it takes a check that the decoded
         // bytes were used to the end to refuse this.
         auto der = *core::Base64URLDecode(p.invitation.Certificate);
         der.push_back(0);
         p.invitation.Certificate = core::Base64URLEncode(der);
       })},
      {"certificate not a CA", [] {
         // Differs from the baseline certificate in the CA flag alone.
         CodeParts p = validParts({.ips = {make_address("10.0.0.1")}, .nowSeconds = kNow / 1000, .ca = false});
         return codeOf(p);
       }},
      {"certificate ends after 63 min", [] {
         // 3781 s is one second more than 63 minutes (3780 s). The code's own expiry is unchanged,
         // so the certificate's lifetime is what gets refused.
         CodeParts p = validParts({.ips = {make_address("10.0.0.1")}, .nowSeconds = kNow / 1000,
                                   .lifetime = std::chrono::seconds(3781)});
         return codeOf(p);
       }},
      {"certificate ended", [] {
         // Made 4000 s before kNow with the default lifetime, which ends 3720 s after making, so
         // it ran out 280 s before kNow. The code itself would still have 120 s to go.
         CodeParts p = validParts({.ips = {make_address("10.0.0.1")}, .nowSeconds = kNow / 1000 - 4000});
         return codeOf(p);
       }},
      {"prefix only", [] { return std::string("VTH1."); }},
      {"too short", [] { return std::string("VTH1"); }},
      {"other prefix", [] { return "VTH2." + codeOf(validParts()).substr(5); }},
      {"6001 characters", [] { return "VTH1." + std::string(5996, 'A'); }},
  };
  for (const auto& c : cases) {
    // The clock is passed in, which keeps the boundary rows exact and independent of when the test
    // runs. privateIP is the permit, so the public endpoints are refused.
    auto parsed = bridgecontrol::parseInvitation(c.code(), bridgecontrol::privateIP, c.now);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    if (!parsed.ok()) {
      // Whatever check fails, the message is the same, so the text does not reveal which one it
      // was.
      EXPECT_EQ(parsed.error().message(), bridgecontrol::ErrHelperUnavailable) << c.name;
    } else {
      EXPECT_NE(parsed->certificate, nullptr) << c.name;
    }
  }
}

// Reads the properties of a generated certificate back through OpenSSL. A fixed `now` lets both
// ends of its validity be compared exactly.
TEST(Pairing, OfferedCertificate) {
  const std::int64_t now = 1'800'000'000;
  auto made = bridgecontrol::newCredential({.ips = {make_address("10.0.0.1"), make_address("192.168.5.5")},
                                            .nowSeconds = now});
  ASSERT_TRUE(made.ok());
  X509* cert = made->certificate.get();
  // parseInvitation refuses a certificate without the CA flag, so a credential made with default
  // settings must carry it.
  EXPECT_NE(X509_get_extension_flags(cert) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "192.168.5.5", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.0.0.2", 0), 0);
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_verify(cert, made->key.get()), 1);  // self-signed
  int cmp = 0;
  ASN1_TIME* t = ASN1_TIME_new();
  // Validity starts 60 s before `now`, so a helper whose clock is up to a minute behind does not
  // see a certificate from the future.
  ASN1_TIME_set(t, now - 60);
  ASSERT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), t), 0);
  // The same ASN1_TIME is set again for the end: now + 3720, which makes 3780 s in total with the
  // early start. A comparison result of 0 means equal.
  ASN1_TIME_set(t, now + 3720);
  cmp = ASN1_TIME_compare(X509_get0_notAfter(cert), t);
  ASN1_TIME_free(t);
  EXPECT_EQ(cmp, 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Vantorix private VM controller");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(made->key.get()), 256);

  // Address and clock match those of the first credential, so neither can account for a difference
  // in the encoded bytes.
  auto other = bridgecontrol::newCredential({.ips = {make_address("10.0.0.1")}, .nowSeconds = now});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(made->der, other->der);  // a fresh key and serial each time
}

// An io_context running on a thread of its own for offers and dials.
struct Loop {
  // The work guard has to exist before the thread starts; without it run() would return at once,
  // as nothing is queued yet, and later coroutines would not be run.
  Loop() : work(io.get_executor()), thread([this] { io.run(); }) {}
  // The thread is joined here because the members are destroyed after this body, and io must not
  // go while run() is still using it. stop() abandons handlers that are still queued. Tests
  // declare their Loop first, so offers and sockets are destroyed before it.
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T await(asio::awaitable<T> op) {
    // Blocks the calling thread until the loop thread has finished `op`. Called on the loop thread
    // itself, it would wait for work that this same thread has to run.
    return testsupport::awaitOn(io, std::move(op));
  }
  core::Result<std::shared_ptr<bridgecontrol::Link>> dial(const std::string& code,
                                                          bridgecontrol::PairingTimings timings = {}) {
    // Dials under the loop's root scope with the loopback permit, since the endpoints in these
    // codes are on 127.0.0.1.
    return await(bridgecontrol::dialHelper(root, code, loopback, timings));
  }
  // Members are initialised in the order declared here: the guard and the thread use io, and root
  // takes its executor. Moving io below them would hand them an object not yet constructed.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::shared_ptr<core::Scope> root = core::Scope::root(io.get_executor());
};

// Makes an offer under the loop's root scope. A failure is recorded and gives nullptr, so a test
// checks the pointer before going on.
std::shared_ptr<bridgecontrol::Offer> offerOn(Loop& loop, std::vector<asio::ip::address> addresses,
                                              bridgecontrol::PairingTimings timings = {},
                                              bridgecontrol::Permit permit = loopback) {
  auto offer = bridgecontrol::newOffer(loop.root, addresses, permit, timings);
  EXPECT_TRUE(offer.ok()) << (offer.ok() ? "" : offer.error().message());
  return offer.ok() ? *offer : nullptr;
}

const std::vector<asio::ip::address> kLoopback = {make_address("127.0.0.1")};

// Follows one pairing from start to end: the code parses, the helper dials, the HOST side takes
// its link, and a command and its result cross in opposite directions.
TEST(Pairing, AHelperPairsWithTheCodeAndBothEndsTalk) {
  Loop loop;
  auto offer = offerOn(loop, kLoopback);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->endpoints().size(), 1u);
  EXPECT_TRUE(offer->code().starts_with("VTH1."));
  auto parsed = bridgecontrol::parseInvitation(offer->code(), loopback);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->invitation.Endpoints, offer->endpoints());
  // A lower bound, not an exact value, because time passes between making the offer and this
  // check.
  EXPECT_GT(parsed->invitation.ExpiresAt, core::NowMs() + 110'000);

  auto helper = loop.dial(offer->code());
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  // The helper's dial may return before the offer has finished on the loop thread. Waiting first
  // makes sure the accepted link is there to be taken.
  offer->waitDoneBlocking();
  auto host = offer->takeAccepted();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(offer->takeAccepted(), nullptr);  // once

  // The frame read at the other end is compared as a whole, so a field lost or altered on the wire
  // shows up. The answer repeats the ID of the command.
  const Frame command{.Type = "COMMAND", .ID = "7", .Command = "END_SESSION"};
  ASSERT_TRUE(loop.await(host->send(command)).ok());
  auto got = loop.await((*helper)->read());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, command);
  ASSERT_TRUE(loop.await((*helper)->send(Frame{.Type = "RESULT", .ID = "7"})).ok());
  got = loop.await(host->read());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Type, "RESULT");

  // The offer is over: nobody else can even connect.
  auto again = loop.dial(offer->code());
  // The code had over 110 s left when it was parsed, so this dial fails because the listener is
  // closed, not because the code expired.
  EXPECT_FALSE(again.ok());
}

TEST(Pairing, AnAddressThatCannotBeBoundIsLeftOut) {
  Loop loop;
  // 192.0.2.1 is on no interface here: binding it fails, nothing is sent.
  auto offer = offerOn(loop, {make_address("192.0.2.1"), make_address("127.0.0.1")}, {}, anyAddress);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->endpoints().size(), 1u);
  EXPECT_TRUE(offer->endpoints()[0].starts_with("127.0.0.1:"));
  // The remaining endpoint works, so leaving one address out does not damage the offer.
  EXPECT_TRUE(loop.dial(offer->code()).ok());

  // With no address left to listen on, making the offer fails as a whole.
  auto none = bridgecontrol::newOffer(loop.root, std::vector{make_address("192.0.2.1")}, anyAddress);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), bridgecontrol::ErrHelperUnavailable);
  // Here the address could be bound, but privateIP does not admit loopback. The caller gets the
  // same error as for a failed bind.
  auto refused = bridgecontrol::newOffer(loop.root, kLoopback, bridgecontrol::privateIP);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), bridgecontrol::ErrHelperUnavailable);
}

std::uint16_t portOf(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A TLS client that trusts the offer's certificate and sends one AUTH frame
// with `token`; how many bytes came back before the HOST closed.
std::size_t authenticate(Loop& loop, const std::string& code, const std::string& token) {
  auto parsed = bridgecontrol::parseInvitation(code, loopback);
  EXPECT_TRUE(parsed.ok());
  auto tls = testsupport::trustingOnly(parsed->certificate.get());
  const auto port = portOf(parsed->invitation.Endpoints[0]);
  // The stream is shared with the coroutine, which holds its own reference across each suspension.
  // The strand keeps its handlers from running concurrently.
  auto stream = std::make_shared<bridgecontrol::Link::Stream>(asio::make_strand(loop.io), *tls);
  // The lambda captures nothing: captures would live in the lambda object, while parameters are
  // copied into the coroutine frame and last as long as it does.
  auto run = [](std::shared_ptr<bridgecontrol::Link::Stream> s, std::uint16_t p,
                std::string t) -> asio::awaitable<std::size_t> {
    // With as_tuple an operation returns its error code as a value, where it would otherwise
    // throw.
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await s->lowest_layer().async_connect({make_address("127.0.0.1"), p}, tuple);
    if (ec) co_return 0;
    std::tie(ec) = co_await s->async_handshake(asio::ssl::stream_base::client, tuple);
    if (ec) co_return 0;
    const std::string body = R"({"type":"AUTH","token":")" + t + R"("})";
    // A frame is a four-byte length, high byte first, and then the body. With a 64-character token
    // the body is 90 bytes, so the prefix is 0, 0, 0, 90. Filling in just the last byte is enough
    // while the body stays under 256 bytes.
    std::string wire{0, 0, 0, static_cast<char>(body.size())};
    wire += body;
    auto [wec, n] = co_await asio::async_write(*s, asio::buffer(wire), tuple);
    if (wec) co_return 0;
    std::array<char, 64> answer{};
    std::size_t total = 0;
    // Reads until the HOST ends the connection, adding up what arrives, so a single answered byte
    // would show in the total.
    for (;;) {
      auto [rec, got] = co_await s->async_read_some(asio::buffer(answer), tuple);
      total += got;
      if (rec) co_return total;
    }
  };
  return loop.await(run(stream, port, token));
}

TEST(Pairing, AWrongTokenGetsNothingBackAndTheOfferStaysOpen) {
  Loop loop;
  auto offer = offerOn(loop, kLoopback);
  ASSERT_TRUE(offer);
  const std::string token = bridgecontrol::parseInvitation(offer->code(), loopback)->invitation.Token;
  // Changing the last digit keeps the token at 64 hex characters, so its form is right and its
  // value alone is wrong. The 63-character prefix sent next shows that a partial match is not
  // enough either.
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_EQ(authenticate(loop, offer->code(), wrong), 0u);
  EXPECT_EQ(authenticate(loop, offer->code(), token.substr(0, 63)), 0u);
  EXPECT_FALSE(offer->done());
  // A successful dial proves that the two failed attempts did not use up the offer.
  EXPECT_TRUE(loop.dial(offer->code()).ok());
}

TEST(Pairing, TheThirteenthConnectionIsClosedAtOnce) {
  Loop loop;
  auto offer = offerOn(loop, kLoopback);
  ASSERT_TRUE(offer);
  const auto port = portOf(offer->endpoints()[0]);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 12; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(loop.io);
    // connect() returns once the kernel has completed the connection, which can be before the
    // offer accepts it.
    s->connect({make_address("127.0.0.1"), port});
    idle.push_back(std::move(s));
  }
  // Waits up to 200 × 10 ms = 2 s for the offer to count the twelve, so that the dial below is
  // certain to be the thirteenth.
  for (int i = 0; i < 200 && offer->attempts() < 12; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(offer->attempts(), 12u);
  EXPECT_FALSE(loop.dial(offer->code()).ok());  // would authenticate, but comes 13th
  // A connection that is turned away still counts as an attempt.
  EXPECT_EQ(offer->attempts(), 13u);
  for (auto& s : idle) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
}

// A TCP connection to 127.0.0.1:`port` that sends `bytes` and then nothing.
std::unique_ptr<asio::ip::tcp::socket> stalledPeer(Loop& loop, std::uint16_t port, std::string_view bytes = {}) {
  auto s = std::make_unique<asio::ip::tcp::socket>(loop.io);
  s->connect({make_address("127.0.0.1"), port});
  if (!bytes.empty()) asio::write(*s, asio::buffer(bytes));
  return s;
}

// True when the other end closes `s` within `limit` (whatever it sent first).
bool closedByPeer(asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
  // One deadline covers the whole wait, so a peer that keeps sending data can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    // The time left is tested before poll() is called, because a negative timeout would make
    // poll() wait without limit. A timeout and a poll() error both count as not closed.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Data that arrives before the close is read and dropped; left in the buffer, it would keep
    // the end of the stream from being seen.
    char buf[512];
    if (::recv(s.native_handle(), buf, sizeof buf, 0) <= 0) return true;  // end of stream or reset
  }
}

bridgecontrol::PairingTimings handshakeWithin(std::chrono::milliseconds limit) {
  bridgecontrol::PairingTimings timings;
  timings.handshake = limit;
  return timings;
}

TEST(Pairing, TheListenerClosesAConnectionThatDoesNotFinishItsHandshake) {
  Loop loop;
  // The HOST's limit is 300 ms and the test waits up to 5 s, which leaves room for a slow machine.
  auto offer = offerOn(loop, kLoopback, handshakeWithin(300ms));
  ASSERT_TRUE(offer);
  const auto port = portOf(offer->endpoints()[0]);
  // The second string is built with an explicit length because it contains a zero byte; built from
  // the pointer alone it would stop after four bytes.
  const std::vector<std::pair<const char*, std::string>> peers = {
      {"silent", ""},
      // A handshake record header announcing 512 bytes, then one byte of it.
      {"half a hello", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const auto& [name, bytes] : peers) {
    auto peer = stalledPeer(loop, port, bytes);
    EXPECT_TRUE(closedByPeer(*peer, 5s)) << name;
  }
  // The offer stays open for a helper that does finish.
  EXPECT_FALSE(offer->done());
  EXPECT_TRUE(loop.dial(offer->code()).ok());
}

// A peer whose address the offer does not admit (outside the private networks
// in the product; here any loopback address but 127.0.0.1 stands for one) is
// closed before any TLS byte, and the offer stays open for one it admits.
TEST(Pairing, APeerFromAnAddressNotAdmittedIsClosedAtAccept) {
  Loop loop;
  const auto first = make_address("127.0.0.1");
  // The handshake limit is 60 s while the test waits 5 s, so a close seen here can't come from the
  // handshake timer.
  auto offer = offerOn(loop, kLoopback, handshakeWithin(60s), [first](const asio::ip::address& ip) { return ip == first; });
  ASSERT_TRUE(offer);
  asio::ip::tcp::socket outsider(loop.io);
  outsider.open(asio::ip::tcp::v4());
  // Binding before connecting fixes the source address the offer sees. Port 0 leaves the port to
  // the kernel.
  outsider.bind({make_address("127.0.0.2"), 0});
  outsider.connect({first, portOf(offer->endpoints()[0])});
  pollfd p{outsider.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "still open";
  char byte;
  // recv() returns 0 for an orderly end of stream, a positive count for data and -1 for a reset,
  // so this passes for a close with nothing sent before it.
  EXPECT_EQ(::recv(outsider.native_handle(), &byte, 1, 0), 0) << "closed without a byte sent";
  EXPECT_EQ(offer->attempts(), 1u);
  EXPECT_FALSE(offer->done());
  EXPECT_TRUE(loop.dial(offer->code()).ok());
}

TEST(Pairing, AtMostTwoConnectionsAuthenticateAtOnce) {
  Loop loop;
  auto offer = offerOn(loop, kLoopback, handshakeWithin(60s));  // stalled peers stay until they leave
  ASSERT_TRUE(offer);
  const auto port = portOf(offer->endpoints()[0]);
  auto first = stalledPeer(loop, port);
  auto second = stalledPeer(loop, port);
  // Both stalled peers must have been accepted before the helper dials, or it could take one of
  // the two places itself. The wait is at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && offer->attempts() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(offer->attempts(), 2u);

  // A helper with the right code is held back while both stall.
  EXPECT_FALSE(loop.dial(offer->code()).ok());
  // The helper was counted and then turned away; it did not wait in a queue for a free place.
  EXPECT_EQ(offer->attempts(), 3u);
  EXPECT_FALSE(offer->done());

  // One stalled peer gives up; once the listener has let it go, the helper gets in.
  first->shutdown(asio::socket_base::shutdown_send);
  ASSERT_TRUE(closedByPeer(*first, 5s));
  EXPECT_TRUE(loop.dial(offer->code()).ok());
  EXPECT_FALSE(closedByPeer(*second, 0ms));  // still waiting for its hello
}

// TLS handshake with the offer's first listener by a client limited to
// versions up to `maxVersion`; true when it completes.
bool handshakeUpTo(Loop& loop, const bridgecontrol::Offer& offer, int maxVersion) {
  auto parsed = bridgecontrol::parseInvitation(offer.code(), loopback);
  EXPECT_TRUE(parsed.ok());
  auto tls = testsupport::trustingOnly(parsed->certificate.get());
  // The lower limit is fixed at TLS 1.2, so a `maxVersion` of 1.2 pins the client to that version
  // and 1.3 lets it offer both.
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls->native_handle(), maxVersion);
  auto stream = std::make_shared<bridgecontrol::Link::Stream>(asio::make_strand(loop.io), *tls);
  auto run = [](std::shared_ptr<bridgecontrol::Link::Stream> s, std::uint16_t port) -> asio::awaitable<bool> {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await s->lowest_layer().async_connect({make_address("127.0.0.1"), port}, tuple);
    // The handshake runs only after a successful connect and overwrites `ec`, so the result
    // reflects whichever step failed first.
    if (!ec) std::tie(ec) = co_await s->async_handshake(asio::ssl::stream_base::client, tuple);
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
    co_return !ec;
  };
  return loop.await(run(stream, portOf(offer.endpoints()[0])));
}

TEST(Pairing, TheOfferTalksTls13Only) {
  Loop loop;
  auto offer = offerOn(loop, kLoopback);
  ASSERT_TRUE(offer);
  EXPECT_FALSE(handshakeUpTo(loop, *offer, TLS1_2_VERSION));
  // The same client setup succeeds once 1.3 is allowed, so the refusal above is due to the version
  // and not to trust or the connection.
  EXPECT_TRUE(handshakeUpTo(loop, *offer, TLS1_3_VERSION));
}

TEST(Pairing, TheHelperDialsTls13Only) {
  for (const int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Loop loop;
    // A HOST that would accept any token, limited to `maxVersion`.
    testsupport::PairingServer host;
    SSL_CTX_set_min_proto_version(host.tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(host.tls.native_handle(), maxVersion);
    // The acceptor listens as soon as it is constructed, so the helper can connect even if the
    // serving coroutine has not reached its accept yet.
    auto listener =
        std::make_shared<asio::ip::tcp::acceptor>(loop.io, asio::ip::tcp::endpoint{make_address("127.0.0.1"), 0});
    auto heardToken = std::make_shared<std::atomic<bool>>(false);
    auto serve = [](std::shared_ptr<asio::ip::tcp::acceptor> l, std::shared_ptr<bridgecontrol::Link::Stream> s,
                    std::shared_ptr<std::atomic<bool>> heard) -> asio::awaitable<void> {
      auto tuple = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await l->async_accept(s->lowest_layer(), tuple);
      if (!ec) std::tie(ec) = co_await s->async_handshake(asio::ssl::stream_base::server, tuple);
      if (ec) co_return;
      auto link = std::make_shared<bridgecontrol::Link>(s);
      auto auth = co_await link->read();
      // The token's value is not compared. The flag is raised before ACCEPTED goes out, so it is
      // already set when a successful dial returns.
      if (!auth || auth->Token.empty()) co_return;
      *heard = true;
      const Frame accepted{.Type = "ACCEPTED"};
      (void)co_await link->send(accepted);
    };
    asio::co_spawn(loop.io,
                   serve(listener, std::make_shared<bridgecontrol::Link::Stream>(asio::make_strand(loop.io), host.tls),
                         heardToken),
                   asio::detached);

    // The code is put together by hand but well formed, and it carries the server's real
    // certificate. The allowed TLS version is therefore what decides between the two rounds.
    Invitation inv;
    inv.Version = 1;
    inv.Endpoints = {"127.0.0.1:" + std::to_string(listener->local_endpoint().port())};
    inv.Certificate = core::Base64URLEncode(host.credential.der);
    inv.Token = std::string(64, 'c');
    inv.ExpiresAt = core::NowMs() + 60'000;
    auto link = loop.dial("VTH1." + core::Base64URLEncode(*core::json::encode(inv)));
    const bool tls13 = maxVersion == TLS1_3_VERSION;
    EXPECT_EQ(link.ok(), tls13) << maxVersion;
    EXPECT_EQ(heardToken->load(), tls13) << maxVersion;  // below TLS 1.3 the token never goes out
    if (link.ok()) (*link)->close();
    // The acceptor belongs to the loop thread, where an accept may be pending, so it is closed
    // there. The handler's copy of the pointer keeps it alive until then.
    asio::post(loop.io, [listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  }
}

// How the two dials interleave varies from run to run, so the race is repeated five times, each
// with its own loop and offer.
TEST(Pairing, OfTwoHelpersAuthenticatingAtOnceExactlyOneIsAccepted) {
  for (int round = 0; round < 5; ++round) {
    Loop loop;
    auto offer = offerOn(loop, kLoopback);
    ASSERT_TRUE(offer);
    // dial() blocks its caller, so the two calls need threads of their own to overlap.
    auto first = std::async(std::launch::async, [&] { return loop.dial(offer->code()); });
    auto second = std::async(std::launch::async, [&] { return loop.dial(offer->code()); });
    const int paired = int(first.get().ok()) + int(second.get().ok());
    EXPECT_EQ(paired, 1) << "round " << round;
    offer->waitDoneBlocking();
    EXPECT_NE(offer->takeAccepted(), nullptr);
  }
}

TEST(Pairing, AnOfferNobodyClaimsEndsWithDoneRaised) {
  Loop loop;
  bridgecontrol::PairingTimings quick;
  quick.lifetime = 300ms;
  auto offer = offerOn(loop, kLoopback, quick);
  ASSERT_TRUE(offer);
  const std::string code = offer->code();
  // Nobody dials, so the 300 ms lifetime is what ends this wait. An expired offer has no link to
  // hand out.
  offer->waitDoneBlocking();
  EXPECT_TRUE(offer->done());
  EXPECT_EQ(offer->takeAccepted(), nullptr);
  // The listener is gone (and the code itself has not run out: that is the
  // offer's own end).
  EXPECT_FALSE(loop.dial(code).ok());
}

TEST(Pairing, TheHelperRefusesAListenerWithAnotherCertificate) {
  Loop loop;
  // The real offer's code, pointing at a listener with a certificate of its
  // own for the same address: a man in the middle.
  auto offer = offerOn(loop, kLoopback);
  ASSERT_TRUE(offer);
  testsupport::PairingServer impostor;
  asio::ip::tcp::acceptor listener(loop.io, {make_address("127.0.0.1"), 0});
  // These are written on the loop thread and read on the test thread, hence atomic; shared
  // ownership lets the coroutine hold them too.
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  auto heard = std::make_shared<std::atomic<std::size_t>>(0);
  auto serve = [](asio::ip::tcp::acceptor& l, asio::ssl::context& tls, std::shared_ptr<std::atomic<bool>> acc,
                  std::shared_ptr<std::atomic<std::size_t>> bytes) -> asio::awaitable<void> {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec, socket] = co_await l.async_accept(tuple);
    if (ec) co_return;
    *acc = true;
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(socket), tls);
    auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple);
    // A helper that rejects the certificate breaks off the handshake, so the coroutine leaves here
    // and `heard` stays 0. Had the handshake completed, the read below would record what the
    // helper sent.
    if (hs) co_return;
    std::array<char, 256> buf{};
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    *bytes = n;
  };
  asio::co_spawn(loop.io, serve(listener, impostor.tls, accepted, heard), asio::detached);

  auto parts = bridgecontrol::parseInvitation(offer->code(), loopback);
  ASSERT_TRUE(parts.ok());
  // The genuine certificate and token are kept and just the endpoint is redirected, so the code
  // itself is still well formed.
  Invitation inv = parts->invitation;
  inv.Endpoints = {"127.0.0.1:" + std::to_string(listener.local_endpoint().port())};
  const std::string forged = "VTH1." + core::Base64URLEncode(*core::json::encode(inv));
  EXPECT_FALSE(loop.dial(forged).ok());
  // Shows that the helper did reach this listener; otherwise the failed dial could simply mean
  // that nothing answered.
  EXPECT_TRUE(accepted->load());
  EXPECT_EQ(heard->load(), 0u);  // the token never reached it

  // Nor does the right certificate help a listener whose address it does not name.
  auto elsewhere = bridgecontrol::newCredential({.ips = {make_address("127.0.0.2")}, .nowSeconds = ::time(nullptr)});
  ASSERT_TRUE(elsewhere.ok());
  inv = parts->invitation;
  inv.Certificate = core::Base64URLEncode(elsewhere->der);
  EXPECT_FALSE(loop.dial("VTH1." + core::Base64URLEncode(*core::json::encode(inv))).ok());
  boost::system::error_code ignored;
  listener.close(ignored);
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  // The iterator has a descriptor of its own open while it counts. It is included in both
  // readings, so it cancels out when they are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Pairing, ManyPairingsLeaveNothingBehind) {
  Loop loop;
  // Warm-up: one of each, so that lazily opened descriptors (the random
  // source, the resolver) are counted in the baseline.
  {
    auto offer = offerOn(loop, kLoopback);
    ASSERT_TRUE(offer);
    auto link = loop.dial(offer->code());
    ASSERT_TRUE(link.ok());
    offer->waitDoneBlocking();
    offer->takeAccepted()->close();
    (*link)->close();
  }
  // Gives closes still under way time to finish. Counting them in the baseline would raise it and
  // could hide a small leak later.
  std::this_thread::sleep_for(100ms);
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 50; ++i) {
    auto offer = offerOn(loop, kLoopback);
    ASSERT_TRUE(offer);
    const std::string token = bridgecontrol::parseInvitation(offer->code(), loopback)->invitation.Token;
    // A token of one repeated digit that differs from the real one in its first character, so it
    // is certain to be wrong while keeping the right length and alphabet.
    EXPECT_EQ(authenticate(loop, offer->code(), std::string(64, token[0] == 'f' ? 'e' : 'f')), 0u);  // fails
    auto link = loop.dial(offer->code());
    ASSERT_TRUE(link.ok()) << i;
    offer->waitDoneBlocking();
    auto host = offer->takeAccepted();
    ASSERT_NE(host, nullptr);
    host->close();
    (*link)->close();
  }
  // The second series covers the other way an offer ends: its lifetime runs out with no helper.
  // Repeating it 50 times turns a leak of one descriptor per offer into a clear difference.
  for (int i = 0; i < 50; ++i) {
    bridgecontrol::PairingTimings quick;
    quick.lifetime = 50ms;
    auto offer = offerOn(loop, kLoopback, quick);
    ASSERT_TRUE(offer);
    offer->waitDoneBlocking();
    EXPECT_EQ(offer->takeAccepted(), nullptr);
  }
  std::size_t after = 0;
  // Checks up to 100 times, 20 ms apart, so about 2 s, and stops as soon as the count is back at
  // the baseline.
  for (int i = 0; i < 100; ++i) {  // closes are posted to the loop
    after = openDescriptors();
    if (after <= before) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(after, before);
}

}  // namespace
