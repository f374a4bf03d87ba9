// Certificate authorities a session trusts besides the system's (its configuration's extra CA
// file), read once and added to every TLS connection's store.
#pragma once

#include <openssl/x509.h>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarlo::platform {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

/// Certificate authorities trusted besides the system's, read once when the session is made.
struct AdditionalAuthorities {
    std::vector<std::unique_ptr<X509, X509Deleter>> certificates;
    /// Why the file could not be used; empty when it was read (or none was configured).
    std::string loadError;
};

/// Reads every PEM certificate of the file at `path`; nothing (and no error) without a path.
AdditionalAuthorities loadAuthorities(const std::optional<std::string>& path);

/// CURLOPT_SSL_CTX_FUNCTION: adds the authorities (`userData`, an AdditionalAuthorities that
/// outlives the transfer) to the connection's store.
CURLcode addAuthorities(CURL*, void* sslContext, void* userData);

}  // namespace tarlo::platform
