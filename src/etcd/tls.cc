// OpenSSL parses the PEM as gRPC will (gRPC's TLS is OpenSSL's on Debian).
#include "etcd/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvenna::etcd {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads `pem` in place, without a copy, so the string must outlive it.
Bio MemoryBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// No password: OpenSSL would otherwise ask for one on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// Stops after the first certificate, which in a chain is the one IsKeyOf compares; null when none
// parses.
Certificate FirstCertificate(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
}

// A key encrypted under a real password meets NoPassword's zero-length one and comes back null.
PrivateKey KeyOf(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  return PrivateKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
}

}  // namespace

base::Result<std::string> ReadPem(const std::string& path, PemKind kind) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file sets the fail bit on `text`, not on `in`, so it passes here and fails below as
  // holding no PEM.
  if (!in || in.bad()) return base::Fail(std::string("it cannot be read: ") + strerror(errno));
  std::string pem = text.str();
  // A failed parse leaves its reasons on this thread's error queue.
  const bool usable = kind == PemKind::kCertificates ? FirstCertificate(pem) != nullptr : KeyOf(pem) != nullptr;
  // Left in place, they could be taken for the failure of a later TLS call on this thread.
  ERR_clear_error();
  if (usable) return pem;
  if (kind == PemKind::kCertificates) return base::Fail("it holds no PEM certificate");
  // Matches the PKCS#8 header "BEGIN ENCRYPTED PRIVATE KEY" as well as the older "Proc-Type:
  // 4,ENCRYPTED" line. The parse has already failed, so this only picks the message.
  if (pem.find("ENCRYPTED") != std::string::npos) {
    return base::Fail("its key is encrypted, and the etcd client takes no password for it");
  }
  return base::Fail("it holds no PEM private key");
}

bool IsKeyOf(const std::string& key_pem, const std::string& certificate_pem) {
  Certificate certificate = FirstCertificate(certificate_pem);
  PrivateKey key = KeyOf(key_pem);
  // PEM that does not parse gives false, like a mismatch: the null checks come before OpenSSL gets
  // the pointers.
  const bool matches = certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace orvenna::etcd
