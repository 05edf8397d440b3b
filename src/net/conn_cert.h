// Certificates for the TLS server side: a fresh key and an X.509 certificate
// for given host names and IP addresses, self-signed or issued by another.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace net {

struct CertificateAndKey {
  std::string certPEM;
  std::string keyPEM;  // PKCS#8, unencrypted
};

struct CertificateRequest {
  // DNS names and IP addresses (told apart by their text) for the subject
  // alternative names; the first is also the common name.
  std::vector<std::string> names{};
  // A certificate authority (may sign others) rather than a server certificate.
  bool isCA = false;
  // Signs the certificate; self-signed when null.
  const CertificateAndKey* issuer = nullptr;
  // Valid from an hour ago for this long.
  base::Duration validFor = std::chrono::hours(24 * 365);
};

// Makes a P-256 key and a certificate for it. Fails on a name that is neither
// a DNS name nor an IP address, or an issuer that cannot be read.
base::Result<CertificateAndKey> MakeCertificate(const CertificateRequest& req);

}  // namespace net
