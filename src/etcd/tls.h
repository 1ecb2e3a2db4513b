// The PEM files of TLS toward etcd, read and checked before a client is made
// from them (ClientOptions::tls): so that a file that cannot serve stops the
// start with its reason instead of leaving every call to wait for its
// deadline. Holds no state; any thread may call.
#ifndef ORVENNA_ETCD_TLS_H_
#define ORVENNA_ETCD_TLS_H_

#include <string>

#include "base/status.h"

namespace orvenna::etcd {

enum class PemKind {
  kCertificates,  // one or more certificates: authorities, or a certificate chain
  kPrivateKey,    // one private key, not encrypted: the client takes no password for it
};

// The text of the PEM file at `path` when it holds what `kind` says. Fails
// with the reason ("it cannot be read: ...", "it holds no PEM
// certificate", ...), never with any of the content.
base::Result<std::string> ReadPem(const std::string& path, PemKind kind);

// Whether `key_pem` is the private key of the first certificate in
// `certificate_pem`.
bool IsKeyOf(const std::string& key_pem, const std::string& certificate_pem);

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_TLS_H_
