// The development relay's TLS identity (see tls.h).
#include "tls.h"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/random.h"

namespace devrelay {

namespace {

// Produces a certificate and private key as PEM text, either freshly generated or read from files,
// and builds a TLS server context from them. Both sources end in the same TLSIdentity, so
// ServerContext treats them alike and is where the PEM is parsed and the key matched to the
// certificate. OpenSSL objects are held in unique_ptr aliases whose deleters call the matching
// free function, which lets the many early returns release them. Failed OpenSSL calls become error
// results, and the library's error queue is emptied on the way.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

constexpr std::string_view SubjectName = "network-agent development relay";
// OpenSSL splits each item at its first colon, so "IP:::1" means type IP with the value "::1".
constexpr std::string_view SubjectAltNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

// The failure `what` with OpenSSL's first queued reason; the queue is cleared.
core::Error sslError(std::string_view what) {
  // The queue belongs to the thread, so an entry left behind could be taken for the cause of a
  // later, unrelated failure. With nothing queued the message is just `what`.
  std::string message(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    message += ": ";
    message += reason.data();
  }
  ERR_clear_error();
  return core::Error(std::move(message));
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" value
  // for the subject key identifier is computed from the subject's public key, so that key must be
  // set before the extension is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

core::Result<std::string> toPEM(auto write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return sslError("PEM encoding failed");
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length before `bio` is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::Error("cannot read " + path);
  return text.str();
}

// ALPN: take "http/1.1" when offered; otherwise go on without ALPN.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN lists are length-prefixed: the 8 counts the letters of "http/1.1", making 9 bytes. The
  // array is static because the selected pointer may refer into it after the callback returns.
  static const std::array<unsigned char, 9> ours = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // Without a common protocol the function still sets `selected` to a fallback, so the result is
  // used only when it reports a negotiated match.
  if (SSL_select_next_proto(&selected, outlen, ours.data(), ours.size(), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

core::Result<TLSIdentity> GenerateSelfSigned(const std::string& extraAddress) {
  std::string altNames(SubjectAltNames);
  if (!extraAddress.empty()) altNames += ",IP:" + extraAddress;
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return sslError("EC key generation failed");

  Cert cert(X509_new());
  if (!cert) return sslError("certificate allocation failed");

  // A positive 128-bit serial from the secure random source.
  std::array<std::uint8_t, 16> serialBytes{};
  if (core::Status st = core::RandomBytes(serialBytes); !st) return st.error();
  // Clearing the top bit keeps the number positive; a first byte of 0x80 becomes 0x00 here and
  // 0x01 after the next line.
  serialBytes[0] &= 0x7f;
  serialBytes[0] |= 0x01;  // never zero, never negative
  BigNum serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  // Writes into the serial object the certificate already owns, so there is nothing extra to free.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return sslError("certificate serial failed");
  }

  // This name is owned by the certificate: it is edited in place and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failure and its order matters: the subject name is filled before
  // it is copied as issuer, and the public key is set before the key identifier is derived from
  // it. The start lies 3600 seconds back so that a client whose clock runs slightly behind still
  // accepts the certificate.
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), GeneratedCertificateDays * 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(SubjectName.data()),
                                 static_cast<int>(SubjectName.size()), -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
      addExtension(cert.get(), NID_subject_alt_name, altNames.c_str());
  if (!ok) return sslError("certificate construction failed");
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, so failure is 0 rather than anything other than 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return sslError("certificate signing failed");
  }

  core::Result<std::string> certPEM =
      toPEM([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  if (!certPEM) return certPEM.error();
  // The null cipher writes the key unencrypted, so loading it needs no passphrase.
  core::Result<std::string> keyPEM = toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!keyPEM) return keyPEM.error();
  return TLSIdentity{std::move(*certPEM), std::move(*keyPEM)};
}

// Only reads the text; malformed PEM or a mismatched pair comes to light in ServerContext.
core::Result<TLSIdentity> LoadIdentity(const std::string& certFile, const std::string& keyFile) {
  core::Result<std::string> cert = readFile(certFile);
  if (!cert) return cert.error();
  core::Result<std::string> key = readFile(keyFile);
  if (!key) return key.error();
  return TLSIdentity{std::move(*cert), std::move(*key)};
}

core::Result<boost::asio::ssl::context> ServerContext(const TLSIdentity& id) {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return sslError("cannot set the lowest TLS version");
  }
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  // Runs only if the options were accepted, and the check below handles both failures with one
  // message.
  if (!ec) ctx.use_certificate_chain(boost::asio::buffer(id.CertificatePEM), ec);
  if (ec) {
    // The message comes from `ec`, not through sslError, so the queue has to be cleared here.
    ERR_clear_error();
    return core::Error("cannot use the certificate: " + ec.message());
  }
  ctx.use_private_key(boost::asio::buffer(id.PrivateKeyPEM), ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    return core::Error("cannot use the private key: " + ec.message());
  }
  // Compares the two loaded parts, so it must follow both the certificate and the key.
  if (SSL_CTX_check_private_key(native) != 1) {
    return sslError("the private key does not match the certificate");
  }
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  return ctx;
}

}  // namespace devrelay
