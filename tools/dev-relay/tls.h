// The development relay's TLS identity: a throwaway self-signed certificate
// made at start, or one read from PEM files, and the server context built on it.
//
// The generated certificate is its own trust anchor (CA:TRUE), so the PEM text
// of the certificate alone is the CA file a client needs (SSL_CERT_FILE).
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/error.h"

namespace devrelay {

struct TLSIdentity {
  std::string CertificatePEM;  // the certificate (or chain) the server presents
  std::string PrivateKeyPEM;
};

// Lifetime of a generated certificate.
inline constexpr long GeneratedCertificateDays = 30;

// A new EC P-256 key and a self-signed certificate for it: subject and issuer
// "CN=network-agent development relay", SAN IP:127.0.0.1, IP:::1,
// DNS:localhost and, when given, `extraAddress` (an IP address the relay
// listens on), CA:TRUE, a random serial, valid from an hour ago.
core::Result<TLSIdentity> GenerateSelfSigned(const std::string& extraAddress = {});

// Reads a certificate (chain) and a private key from PEM files.
core::Result<TLSIdentity> LoadIdentity(const std::string& certFile, const std::string& keyFile);

// A TLS server context: TLS 1.2 at least, the identity's certificate and key
// (which must match), ALPN answering "http/1.1" when the client offers it.
core::Result<boost::asio::ssl::context> ServerContext(const TLSIdentity& id);

}  // namespace devrelay
