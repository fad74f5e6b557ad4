// Unit tests of the development relay's parts that need no network: the
// session store, the rate limiter, the canned answers and the certificate.
//
// The relay is a program, not a library, so its sources are compiled into this
// test binary here, once; the other relay tests use their headers.
#include "controls.h"
#include "sessions.h"
#include "tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "session/state.h"

namespace devrelay {
namespace {

// The store and the rate limiter are handed the time on each call that depends on it, so these
// tests jump forward, and even back, without waiting.
constexpr std::int64_t T0 = 1'700'000'000'000;
constexpr std::int64_t Lifetime = 60 * 60 * 1000;

// Creates many sessions at the same moment, so unique codes and tokens cannot come from the time
// passed in.
TEST(DevRelayStore, CreateGivesHostCredentialsOfTheSessionForms) {
  SessionStore store(Lifetime);
  // Sets drop duplicates, so a size equal to N at the end proves that no code or token was given
  // out twice.
  std::set<std::string> codes, tokens;
  // Which characters showed up at each code position.
  std::vector<std::set<char>> seen(CodeLength);
  constexpr int N = 2000;
  for (int i = 0; i < N; ++i) {
    core::Result<session::Credentials> c = store.Create(T0);
    ASSERT_TRUE(c) << c.error().message();
    // Has to stop the test on failure, because the loop below indexes into the code and relies on
    // its length.
    ASSERT_TRUE(session::ValidSessionCode(c->Code)) << c->Code;
    // The message leaves out the token itself, unlike the one for the code.
    ASSERT_TRUE(session::validToken(c->Token)) << "token has the wrong form";
    EXPECT_EQ(c->Role, session::RoleHost);
    EXPECT_EQ(c->ExpiresAt, T0 + Lifetime);
    codes.insert(c->Code);
    tokens.insert(c->Token);
    // Skips the fixed prefix, so position 0 is the first drawn letter.
    for (std::size_t p = 0; p < CodeLength; ++p) seen[p].insert(c->Code[CodePrefix.size() + p]);
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(store.size(), static_cast<std::size_t>(N));
  // Every letter of the alphabet is drawn at every position (a missing one in
  // 2000 draws has a chance of about 1e-26), and nothing else is.
  const std::set<char> alphabet(CodeAlphabet.begin(), CodeAlphabet.end());
  for (std::size_t p = 0; p < CodeLength; ++p) EXPECT_EQ(seen[p], alphabet) << "position " << p;
}

TEST(DevRelayStore, JoinGrantsOneClientUntilExpiry) {
  SessionStore store(Lifetime);
  core::Result<session::Credentials> host = store.Create(T0);
  ASSERT_TRUE(host);

  // An unknown code, and a code seen only after its session expired.
  core::Result<JoinAnswer> unknown = store.Join("VANT-ABCDEF", T0);
  // A refused join is still a successful result; the reason is in Outcome. An error in the result
  // means that the call itself failed.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Outcome, JoinOutcome::NotFound);
  // Expiry is exclusive: a join at ExpiresAt finds nothing, while one a millisecond earlier,
  // below, is granted. That later grant also shows that the late attempt did not remove the
  // session.
  core::Result<JoinAnswer> late = store.Join(host->Code, host->ExpiresAt);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Outcome, JoinOutcome::NotFound);

  core::Result<JoinAnswer> first = store.Join(host->Code, host->ExpiresAt - 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Outcome, JoinOutcome::Granted);
  EXPECT_EQ(first->Credentials.Code, host->Code);
  EXPECT_EQ(first->Credentials.Role, session::RoleClient);
  EXPECT_EQ(first->Credentials.ExpiresAt, host->ExpiresAt);
  EXPECT_TRUE(session::validToken(first->Credentials.Token));
  EXPECT_NE(first->Credentials.Token, host->Token);

  // The time is back at T0, well within the lifetime, so the refusal comes from the earlier join
  // and not from expiry.
  core::Result<JoinAnswer> second = store.Join(host->Code, T0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Outcome, JoinOutcome::AlreadyJoined);
  // The refusal must not hand out the token of the client that did join.
  EXPECT_TRUE(second->Credentials.Token.empty());
}

// Follows two sessions created a second apart: a is expired by hand, b runs to its end. Expired
// sessions vanish from the list and refuse tokens and joins at once, but stay stored until Prune
// removes them.
TEST(DevRelayStore, ExpireListAndPrune) {
  SessionStore store(Lifetime);
  core::Result<session::Credentials> a = store.Create(T0);
  core::Result<session::Credentials> b = store.Create(T0 + 1000);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store.Join(b->Code, T0 + 2000));

  std::vector<SessionInfo> list = store.List(T0 + 2000);
  ASSERT_EQ(list.size(), 2u);
  for (const SessionInfo& s : list) {
    // Entries are matched by code, so the test does not depend on the order of the list.
    EXPECT_EQ(s.Joined, s.Code == b->Code) << s.Code;
    EXPECT_EQ(s.ExpiresAt, s.Code == a->Code ? a->ExpiresAt : b->ExpiresAt);
  }
  // The earlier of the two ends: a expires at T0 + Lifetime, b 1000 ms later.
  EXPECT_EQ(store.NextExpiry(), a->ExpiresAt);

  EXPECT_TRUE(store.Expire(a->Code, T0 + 3000));
  EXPECT_FALSE(store.Expire(a->Code, T0 + 3000)) << "already expired";
  EXPECT_FALSE(store.Expire("VANT-ABCDEF", T0 + 3000));
  // The token is the right one and its original lifetime has not run out; it fails because of
  // Expire.
  EXPECT_FALSE(store.Authorize(a->Code, session::RoleHost, a->Token, T0 + 3000));
  core::Result<JoinAnswer> gone = store.Join(a->Code, T0 + 3000);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Outcome, JoinOutcome::NotFound);
  ASSERT_EQ(store.List(T0 + 3000).size(), 1u);
  EXPECT_EQ(store.List(T0 + 3000)[0].Code, b->Code);

  // Prune returns the codes it removed. Session a is still reported here, which shows that Expire
  // had merely marked it.
  EXPECT_EQ(store.Prune(T0 + 3000), std::vector<std::string>{a->Code});
  EXPECT_EQ(store.size(), 1u);
  // Called at exactly b's expiry, which already counts as expired, as it does for Join.
  EXPECT_EQ(store.Prune(b->ExpiresAt), std::vector<std::string>{b->Code});
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.NextExpiry());
}

TEST(DevRelayStore, AuthorizeChecksCodeRoleAndToken) {
  SessionStore store(Lifetime);
  core::Result<session::Credentials> host = store.Create(T0);
  ASSERT_TRUE(host);
  EXPECT_FALSE(store.Authorize(host->Code, session::RoleClient, "", T0)) << "no client yet";
  core::Result<JoinAnswer> client = store.Join(host->Code, T0);
  ASSERT_TRUE(client);
  const std::string& ct = client->Credentials.Token;
  std::string oneOff = host->Token;
  // Changes the last character to one that surely differs, so the token keeps its length and is
  // wrong in a single place.
  oneOff.back() = oneOff.back() == '0' ? '1' : '0';

  // The first two rows are the valid pairs. The others each spoil one thing: the token of the
  // other side, the role in lower case, a token that is altered, longer or missing, an unknown
  // code, and a time at the expiry.
  struct Case {
    std::string code, role, token;
    std::int64_t now;
    bool want;
  } cases[] = {
      {host->Code, "HOST", host->Token, T0, true},
      {host->Code, "CLIENT", ct, T0, true},
      {host->Code, "CLIENT", host->Token, T0, false},
      {host->Code, "HOST", ct, T0, false},
      {host->Code, "host", host->Token, T0, false},
      {host->Code, "HOST", oneOff, T0, false},
      {host->Code, "HOST", host->Token + "0", T0, false},
      {host->Code, "HOST", "", T0, false},
      {"VANT-ABCDEF", "HOST", host->Token, T0, false},
      {host->Code, "HOST", host->Token, host->ExpiresAt, false},
  };
  for (const Case& c : cases) {
    // Prints the token's length in place of its text, which is enough to tell the rows apart.
    EXPECT_EQ(store.Authorize(c.code, c.role, c.token, c.now), c.want)
        << c.code << " " << c.role << " token of " << c.token.size() << " chars at " << c.now;
  }
}

// With a limit of 3, the requests at 0, 10 and 20 s fill the window and the one at 30 s is
// refused. At 60 s the first has left, so one more fits beside those at 10 and 20 s, and the next
// millisecond is refused again.
TEST(DevRelayRateLimiter, SlidingMinutePerKey) {
  RateLimiter limiter(3);
  EXPECT_TRUE(limiter.Allow("a", T0));
  EXPECT_TRUE(limiter.Allow("a", T0 + 10'000));
  EXPECT_TRUE(limiter.Allow("a", T0 + 20'000));
  EXPECT_FALSE(limiter.Allow("a", T0 + 30'000));
  EXPECT_TRUE(limiter.Allow("b", T0 + 30'000)) << "keys are counted apart";
  // The first request leaves the window after 60 s; a refused one never counted.
  EXPECT_FALSE(limiter.Allow("a", T0 + 59'999));
  EXPECT_TRUE(limiter.Allow("a", T0 + 60'000));
  EXPECT_FALSE(limiter.Allow("a", T0 + 60'001));

  // The window now starts at T0 + 30 s. The one request of b lies exactly on that edge and is out,
  // while a still has the one from T0 + 60 s.
  limiter.Prune(T0 + 90'000);
  EXPECT_EQ(limiter.keys(), 1u) << "b went idle, a has requests within the window";
  limiter.Prune(T0 + 200'000);
  EXPECT_EQ(limiter.keys(), 0u);

  // A limit of 0 switches limiting off, and no keys are stored, so such a limiter does not grow
  // with its callers.
  RateLimiter unlimited(0);
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(unlimited.Allow("a", T0));
  EXPECT_EQ(unlimited.keys(), 0u);
}

TEST(DevRelayCannedAnswers, ParseAcceptsTheDocumentedMembers) {
  // One JSON text split over two literals, which the compiler joins. The body is itself JSON, so
  // its quotes and line break are escaped once more and must come back decoded.
  core::Result<CannedAnswer> a = ParseCannedAnswer(
      R"({"status":302,"body":"{\"a\":1}\n{}","headers":{"Location":"/x","X-Two":"2"},)"
      R"("delayMs":250,"silent":true,"count":3,"path":"/api/sessions"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Status, 302u);
  EXPECT_EQ(a->Body, "{\"a\":1}\n{}");
  using Header = std::pair<std::string, std::string>;
  // Headers are checked in order, so they have to be kept as written and not sorted or merged.
  EXPECT_THAT(a->Headers, testing::ElementsAre(Header{"Location", "/x"}, Header{"X-Two", "2"}));
  EXPECT_EQ(a->DelayMs, 250);
  EXPECT_TRUE(a->Silent);
  EXPECT_EQ(a->Count, 3);
  EXPECT_EQ(a->Path, "/api/sessions");

  // An empty object is valid: one plain 200 answer for whichever path comes next.
  core::Result<CannedAnswer> defaults = ParseCannedAnswer("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Status, 200u);
  EXPECT_EQ(defaults->Count, 1);
  EXPECT_FALSE(defaults->Silent);
  EXPECT_EQ(defaults->Fault, BodyFault::None);
  EXPECT_TRUE(defaults->Path.empty());

  for (auto [text, fault] : {std::pair{"stall", BodyFault::Stall}, std::pair{"break", BodyFault::Break}}) {
    // The body is not empty because a body fault without a suitable body is refused, as the next
    // test shows.
    core::Result<CannedAnswer> f =
        ParseCannedAnswer(std::string(R"({"status":404,"body":"{}","bodyFault":")") + text + R"("})");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->Fault, fault);
  }
}

// Many rows sit just outside a limit: 199 and 600 for the status, 0 and 1001 for the count, -1 and
// 60001 for the delay. Others are well-formed JSON with a wrong type, a repeated or unknown
// member, or a combination that contradicts itself, such as a 204 with a body. A line break in a
// header value is refused because it would start a header of its own.
TEST(DevRelayCannedAnswers, ParseRefusesBadInput) {
  const char* cases[] = {
      "",
      "[]",
      "{}{}",
      R"({"status":199})",
      R"({"status":600})",
      R"({"status":302.5})",
      R"({"status":"302"})",
      R"({"count":0})",
      R"({"count":1001})",
      R"({"delayMs":-1})",
      R"({"delayMs":60001})",
      R"({"silent":1})",
      R"({"body":5})",
      R"({"headers":{"X":1}})",
      R"({"headers":{"X":"a\r\nInjected: 1"}})",
      R"({"headers":{"X:Y":"a"}})",
      R"({"headers":{"":"a"}})",
      R"({"headers":["X"]})",
      R"({"path":"/test/next"})",
      R"({"status":204,"body":"x"})",
      R"({"status":200,"status":201})",
      R"({"Status":302})",
      R"({"extra":true})",
      R"({"body":"{}","bodyFault":"slow"})",
      R"({"body":"{}","bodyFault":true})",
      R"({"body":"x","bodyFault":"stall"})",  // nothing to hold back
      R"({"body":"{}","bodyFault":"break","silent":true})",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseCannedAnswer(c)) << c;
}

// Take hands out the first queued answer whose path fits and uses up one of its count. The create
// gets the 302, leaving one; the first join gets the 500, which is then spent; the second join
// gets the remaining 302, and the queue is empty.
TEST(DevRelayCannedAnswers, TakenInOrderByPathAndCount) {
  CannedAnswers q;
  CannedAnswer join;
  join.Status = 500;
  join.Path = "/api/sessions/VANT-ABCDEF/join";
  // Without a path this answer fits any request, and its count of 2 lets it serve twice.
  CannedAnswer any;
  any.Status = 302;
  any.Count = 2;
  q.Push(join);
  q.Push(any);

  // A create skips the join-only answer.
  std::optional<CannedAnswer> a = q.Take("/api/sessions");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 302u);
  a = q.Take("/api/sessions/VANT-ABCDEF/join");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 500u);
  a = q.Take("/api/sessions/VANT-ABCDEF/join");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 302u);
  EXPECT_FALSE(q.Take("/api/sessions"));
  EXPECT_TRUE(q.empty());
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns an empty pointer when the text holds no readable certificate; the caller has to check
// for that.
X509Ptr parseCertificate(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so it must not outlive
  // pem; it is freed before the return.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert, X509_free);
}

// The certificate has to play two parts at once: the server's own certificate and the authority a
// client trusts. That is why it is verified against a store holding itself and also checked to be
// a CA.
TEST(DevRelayTLS, GeneratedCertificateIsItsOwnTrustAnchorForLoopbackNames) {
  core::Result<TLSIdentity> id = GenerateSelfSigned();
  ASSERT_TRUE(id) << id.error().message();
  X509Ptr cert = parseCertificate(id->CertificatePEM);
  ASSERT_TRUE(cert);

  // Verify the certificate as a TLS server certificate against a store that
  // holds only itself, the way a client with SSL_CERT_FILE does.
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so cert still owns the certificate and both are released
  // separately.
  ASSERT_EQ(X509_STORE_add_cert(store, cert.get()), 1);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(ctx, store, cert.get(), nullptr), 1);
  // Set after the init call, which prepares the context, and before the verification that uses it.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  // Strict mode turns on further checks of the certificate's form that OpenSSL otherwise skips.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
  // Success is exactly 1; 0 and negative values are both failures, so the result must not be
  // tested as a plain truth value.
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the store, so it goes first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // Compared with "not 1" because a mismatch gives 0 and an error a negative value.
  EXPECT_NE(X509_check_ip_asc(cert.get(), "10.0.0.1", 0), 1);
  // The value 1 means a version 3 certificate whose basic constraints mark it as a CA; other
  // nonzero values stand for weaker signs.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);

  // A borrowed pointer that lives as long as cert, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_TRUE(ServerContext(*id));
}

// Both identities are well formed by themselves, so the first refusal can come only from the key
// not belonging to the certificate. The second pairs a good key with text that is no certificate.
TEST(DevRelayTLS, ServerContextRefusesAKeyOfAnotherCertificate) {
  core::Result<TLSIdentity> a = GenerateSelfSigned();
  core::Result<TLSIdentity> b = GenerateSelfSigned();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->CertificatePEM, b->CertificatePEM);
  EXPECT_FALSE(ServerContext(TLSIdentity{a->CertificatePEM, b->PrivateKeyPEM}));
  EXPECT_FALSE(ServerContext(TLSIdentity{"not a certificate", a->PrivateKeyPEM}));
}

}  // namespace
}  // namespace devrelay
