/*
 * Implements the same helpers with BCrypt. Random bytes come from the system-preferred generator,
 * which needs no algorithm handle. Each digest opens a provider, hashes in one call and closes the
 * provider before the status is checked; any failure aborts.
 */
#include "emulator_crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

namespace tarlo::emulator::detail {

namespace {

bool succeeded(NTSTATUS status) {
    // An NTSTATUS of zero or above means success, which is the test NT_SUCCESS applies.
    return status >= 0;
}

}  // namespace

std::vector<unsigned char> randomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    if (!succeeded(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(size),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        std::abort();
    }
    return bytes;
}

std::vector<unsigned char> digestOf(Digest digest, std::string_view input) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(
            &algorithm,
            digest == Digest::sha256 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA512_ALGORITHM, nullptr,
            0))) {
        std::abort();
    }
    // The buffer is sized to the digest, 32 bytes for SHA-256 and 64 for SHA-512, because
    // BCryptHash expects a buffer of the hash's length.
    std::vector<unsigned char> output(digest == Digest::sha256 ? 32 : 64);
    const NTSTATUS status = BCryptHash(
        algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(input.data())),
        static_cast<ULONG>(input.size()), output.data(), static_cast<ULONG>(output.size()));
    // The provider is closed before the status check, so the handle is released even when hashing
    // failed.
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!succeeded(status)) {
        std::abort();
    }
    return output;
}

}  // namespace tarlo::emulator::detail
