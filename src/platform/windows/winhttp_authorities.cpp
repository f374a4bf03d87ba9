/*
 * Loads extra certificate authorities from a PEM file into an in-memory store, and checks a
 * server's certificate against them and the system's roots. load reads the file with
 * readRegularFile, splits it into DER blobs with pemCertificates, and adds them to the store. Any
 * failure leaves no store and records the reason in loadError_ instead. verifyServer builds the
 * chain from the extra store and the certificates the server sent, and accepts an unknown root
 * only when it is one of the extra authorities. It matches an IP host itself, then leaves the
 * remaining checks to the system's SSL policy.
 */
#include "platform/windows/winhttp_authorities.h"

#include <winhttp.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/windows/wide_text.h"

namespace tarlo::platform::windows_adapter {

namespace {

/// A bundle of every public authority is a few hundred kilobytes.
constexpr std::size_t kAuthoritiesFileLimit = 4 * 1024 * 1024;

// The PEM markers; only the text between a BEGIN and the next END after it is decoded.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Lets std::unique_ptr close a Windows handle, so that every return path after the open releases
// it.
struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

/// The file's bytes when it is a regular file of at most the limit; else why not.
std::optional<std::string> readRegularFile(const std::string& path, std::string* error) {
    const auto widePath = wideText(path);
    if (!widePath) {
        *error = path + ": the path is not UTF-8";
        return std::nullopt;
    }
    // Shared access and no waiting: a file held by another program, a pipe or a device is not
    // an authorities file.
    HANDLE raw = CreateFileW(widePath->c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        *error = describeWindowsError(path, GetLastError());
        return std::nullopt;
    }
    std::unique_ptr<void, HandleCloser> file(raw);
    BY_HANDLE_FILE_INFORMATION information{};
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well, so folders are refused
    // here by their attribute. Pipes and devices are refused by their file type.
    if (GetFileType(raw) != FILE_TYPE_DISK || !GetFileInformationByHandle(raw, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = path + ": not a regular file";
        return std::nullopt;
    }
    // The size is joined from its two 32-bit halves; a high half of 1 and a low half of 0 give 4
    // GiB, which the limit below refuses.
    const auto size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > kAuthoritiesFileLimit) {
        *error = path + ": larger than " + std::to_string(kAuthoritiesFileLimit) + " bytes";
        return std::nullopt;
    }
    std::string contents(static_cast<std::size_t>(size), '\0');
    DWORD read = 0;
    // The limit keeps the size within a DWORD, so one ReadFile is asked for it all. The resize
    // below keeps only the bytes actually returned.
    if (size > 0 && !ReadFile(raw, contents.data(), static_cast<DWORD>(size), &read, nullptr)) {
        *error = describeWindowsError(path, GetLastError());
        return std::nullopt;
    }
    contents.resize(read);
    return contents;
}

/// The DER bytes of each PEM certificate block of `text`.
std::vector<std::vector<BYTE>> pemCertificates(std::string_view text) {
    std::vector<std::vector<BYTE>> certificates;
    // Each new search starts just past the previous BEGIN, so a block that fails to decode is
    // skipped. A BEGIN with no END after it stops the loop.
    for (auto begin = text.find(kBegin); begin != std::string_view::npos;
         begin = text.find(kBegin, begin + kBegin.size())) {
        const auto end = text.find(kEnd, begin);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view base64 =
            text.substr(begin + kBegin.size(), end - begin - kBegin.size());
        DWORD size = 0;
        // The first call only measures the decoded size. A block that is not base64, or that
        // decodes to nothing, is skipped.
        if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()),
                                  CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
            size == 0) {
            continue;
        }
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()),
                                 CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr)) {
            der.resize(size);
            certificates.push_back(std::move(der));
        }
    }
    return certificates;
}

/// The bytes of `host` when it is an IPv4 or IPv6 address; nothing for a name.
std::optional<std::vector<BYTE>> addressBytes(const std::wstring& host) {
    in_addr v4{};
    if (InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
        return std::vector<BYTE>(bytes, bytes + sizeof v4);
    }
    in6_addr v6{};
    if (InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
        return std::vector<BYTE>(bytes, bytes + sizeof v6);
    }
    return std::nullopt;
}

/// Whether the certificate lists `address` among its subject alternative names.
bool namesAddress(PCCERT_CONTEXT certificate, const std::vector<BYTE>& address) {
    const CERT_EXTENSION* extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                          certificate->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // Without a subject alternative name extension the address cannot be named.
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate names, which LocalFree releases below.
    if (extension == nullptr ||
        !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size)) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        // Only IP entries of the same length count, so a 4-byte IPv4 host never matches a 16-byte
        // IPv6 entry.
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == address.size() &&
                std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    LocalFree(names);
    return found;
}

struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};

}  // namespace

std::shared_ptr<const AdditionalAuthorities> AdditionalAuthorities::load(
    const std::optional<std::string>& path) {
    // Built with new because the constructor is private. The object is returned even without a
    // path or on failure, and any() and loadError() tell the caller which case it is.
    std::shared_ptr<AdditionalAuthorities> authorities(new AdditionalAuthorities());
    if (!path) {
        return authorities;
    }
    std::string error;
    const auto contents = readRegularFile(*path, &error);
    if (!contents) {
        authorities->loadError_ = "cannot read the additional CA file " + error;
        return authorities;
    }
    const auto certificates = pemCertificates(*contents);
    // The memory store is opened only when at least one block decoded, so an empty file never
    // leaves an open store behind.
    HCERTSTORE store =
        certificates.empty() ? nullptr : CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    std::size_t added = 0;
    for (const auto& der : certificates) {
        if (store != nullptr &&
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            ++added;
        }
    }
    // Blocks that decoded but that CryptoAPI refused as certificates end up here too. The store is
    // closed, so any() stays false.
    if (added == 0) {
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
        authorities->loadError_ = "no PEM certificate in the additional CA file " + *path;
        return authorities;
    }
    authorities->store_ = store;
    return authorities;
}

AdditionalAuthorities::~AdditionalAuthorities() {
    if (store_ != nullptr) {
        CertCloseStore(store_, 0);
    }
}

std::string AdditionalAuthorities::verifyServer(PCCERT_CONTEXT server,
                                                const std::wstring& host) const {
    if (server == nullptr) {
        return "the server presented no certificate";
    }
    // The chain may pass through intermediates the server sent and end at an extra authority.
    std::unique_ptr<void, StoreCloser> candidates(
        CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!candidates) {
        return "cannot make a certificate store";
    }
    CertAddStoreToCollection(candidates.get(), store_, 0, 0);
    if (server->hCertStore != nullptr) {
        CertAddStoreToCollection(candidates.get(), server->hCertStore, 0, 0);
    }
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    // Passing a null engine uses the default chain engine, which supplies the system's trusted
    // roots.
    if (!CertGetCertificateChain(nullptr, server, nullptr, candidates.get(), &parameters, 0,
                                 nullptr, &rawChain)) {
        return describeWindowsError("cannot build the certificate chain", GetLastError());
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(rawChain);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
        return "the server's certificate chain is empty";
    }
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The last element of the first simple chain is the certificate the chain ends at, its root.
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    // A root the system does not know is fine only when it is one of the extra authorities.
    bool extraRoot = false;
    if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
        // CERT_FIND_EXISTING looks for this very certificate in the extra store, so a root that
        // merely has the same name as an extra authority does not pass.
        PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, root, nullptr);
        if (found == nullptr) {
            return "the server's certificate is not issued by a trusted authority";
        }
        CertFreeCertificateContext(found);
        extraRoot = true;
    }
    // An address is matched here (see the header); a name by the system's policy below.
    const auto address = addressBytes(host);
    if (address && !namesAddress(server, *address)) {
        return "the server's certificate does not name the address it was reached at";
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // Unknown-CA errors are ignored only after the root was found among the extra authorities.
    // Name mismatches are ignored only for an IP host, whose address was already matched above; a
    // DNS host is still checked by the policy.
    ssl.fdwChecks = (extraRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                    (address ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        return describeWindowsError("cannot check the certificate chain", GetLastError());
    }
    // The policy call can succeed and still reject the chain: its verdict is in status.dwError,
    // which is reported as a Windows error code.
    if (status.dwError != 0) {
        return describeWindowsError("the server's certificate does not verify", status.dwError);
    }
    return {};
}

}  // namespace tarlo::platform::windows_adapter
