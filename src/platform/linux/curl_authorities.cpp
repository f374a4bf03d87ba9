#include "platform/linux/curl_authorities.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/linux/user_files.h"

namespace tarlo::platform {

namespace {

/// A bundle of every public authority is a few hundred kilobytes.
constexpr std::size_t kAuthoritiesFileLimit = 4 * 1024 * 1024;

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

AdditionalAuthorities loadAuthorities(const std::optional<std::string>& path) {
    AdditionalAuthorities authorities;
    if (!path) {
        return authorities;
    }
    // Read without blocking (a FIFO named here must not hold the session's maker) and bounded.
    std::string contents, error;
    if (linux_adapter::readFile(*path, kAuthoritiesFileLimit, &contents, &error) !=
        linux_adapter::FileRead::ok) {
        authorities.loadError = "cannot read the additional CA file " +
                                (error.empty() ? *path : error);  // the error names the path
        return authorities;
    }
    std::unique_ptr<BIO, BIODeleter> bio(
        BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    if (!bio) {
        authorities.loadError = "cannot read the additional CA file " + *path;
    } else {
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            authorities.certificates.emplace_back(certificate);
        }
        if (authorities.certificates.empty()) {
            authorities.loadError = "no PEM certificate in the additional CA file " + *path;
        }
    }
    ERR_clear_error();  // reading ends with a "no start line" error; it is not ours to report
    return authorities;
}

CURLcode addAuthorities(CURL*, void* sslContext, void* userData) {
    const auto* authorities = static_cast<const AdditionalAuthorities*>(userData);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr) {
        return CURLE_SSL_CERTPROBLEM;
    }
    for (const auto& certificate : authorities->certificates) {
        X509_STORE_add_cert(store, certificate.get());  // an authority already there is fine
    }
    ERR_clear_error();
    return CURLE_OK;
}

}  // namespace tarlo::platform
