// Certificate generation with OpenSSL's EVP and X509 interfaces.
#include "net/conn_cert.h"

#include "base/text.h"

#include <memory>

#include <asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace net {

namespace {

// Builds an X.509 certificate in memory and returns it with its private key as PEM text.
// MakeCertificate converts the names first, so a bad one fails before a key is made, then reads
// the issuer's PEM pair if there is one, fills in the new certificate, signs it and encodes the
// result. Signing follows the last extension because the signature covers them all. The unique_ptr
// aliases call the matching OpenSSL free function, so an early return releases what was made.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// The first queued OpenSSL failure as text (the queue is emptied).
base::Error sslError(std::string_view what) {
  // Takes the oldest queued entry and drops the rest, so that a later failure cannot report a
  // stale reason. Codes without a text fall back to "failed".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return base::Errorf("certificate: {}: {}", what, reason != nullptr ? reason : "failed");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps this memory and does not end it with a null, so the text is copied by length
  // while the BIO is alive.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool isIP(const std::string& name) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// Letters, digits, hyphens and dots, with an optional leading "*." label.
bool isDNSName(std::string_view name) {
  // "*.example.com" is checked as "example.com"; a star elsewhere fails the loop, and "*." alone
  // is refused as empty.
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

base::Result<Names> altNames(const std::vector<std::string>& names) {
  Names gens(sk_GENERAL_NAME_new_null());
  for (const auto& n : names) {
    GENERAL_NAME* gen = nullptr;
    if (isIP(n)) {
      gen = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, n.c_str(), 0);
    } else if (isDNSName(n)) {
      gen = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_DNS, n.c_str(), 0);
    }
    // Null means either an unrecognized name or one OpenSSL refused. This error bypasses sslError,
    // so the queue is emptied here.
    if (gen == nullptr) {
      ERR_clear_error();
      return std::unexpected(base::Errorf("certificate: invalid name {}", base::Quote(n)));
    }
    sk_GENERAL_NAME_push(gens.get(), gen);
  }
  return gens;
}

base::Error addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Key identifier values such as "hash" are computed from the two certificates given here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return sslError("extension");
  }
  // Stores a copy at the end of the list, so ext is freed whether or not this succeeds.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? base::Error{} : sslError("extension");
}

}  // namespace

base::Result<CertificateAndKey> MakeCertificate(const CertificateRequest& req) {
  if (req.names.empty()) {
    return std::unexpected(base::New("certificate: no names"));
  }
  auto gens = altNames(req.names);
  if (!gens) {
    return std::unexpected(gens.error());
  }

  Key issuerKey;
  Cert issuerCert;
  if (req.issuer != nullptr) {
    Bio certBio(BIO_new_mem_buf(req.issuer->certPEM.data(), static_cast<int>(req.issuer->certPEM.size())));
    Bio keyBio(BIO_new_mem_buf(req.issuer->keyPEM.data(), static_cast<int>(req.issuer->keyPEM.size())));
    issuerCert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    issuerKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) {
      return std::unexpected(sslError("read issuer"));
    }
  }

  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) {
    return std::unexpected(sslError("new key"));
  }
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  Number serial(BN_new());
  // At most 127 random bits fit in 16 bytes with the top bit clear, so the serial is not encoded
  // as negative.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(sslError("serial number"));
  }
  // Both times are offsets in seconds from now: the default validFor gives 31,536,000, and the
  // hour before now comes on top of it.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(req.validFor).count();
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(seconds));
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tunneld development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(req.names.front().c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be complete before the name
  // is copied.
  X509* issuer = issuerCert ? issuerCert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  const bool ca = req.isCA;
  // The order matters when self-signed: the authority key identifier is read from the subject key
  // identifier added just before it, which itself hashes the public key set above.
  for (auto [nid, value] : {
           std::pair{NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
           std::pair{NID_key_usage, ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                                       : "critical,digitalSignature,keyEncipherment"},
           std::pair{NID_subject_key_identifier, "hash"},
           std::pair{NID_authority_key_identifier, "keyid:always"},
       }) {
    if (auto err = addExtension(cert.get(), issuer, nid, value)) {
      return std::unexpected(err);
    }
  }
  if (!ca) {
    if (auto err = addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth")) {
      return std::unexpected(err);
    }
  }
  // Encodes the list into the certificate as a non-critical extension; gens still owns the
  // original.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, gens->get(), 0, 0) != 1) {
    return std::unexpected(sslError("subject alternative names"));
  }
  // Returns the signature's size, so zero is the failure.
  if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0) {
    return std::unexpected(sslError("sign"));
  }

  Bio certOut(BIO_new(BIO_s_mem()));
  Bio keyOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(sslError("encode"));
  }
  // An issued certificate comes back alone, without its issuer's.
  return CertificateAndKey{bioText(certOut.get()), bioText(keyOut.get())};
}

}  // namespace net
