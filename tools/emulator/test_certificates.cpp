/*
 * Builds a throwaway certificate authority and a server certificate signed by it by running the
 * openssl command three times in a row, with every step's output appended to one log file.
 * generateTestCertificates first writes an extensions file, then makes the CA key and self-signed
 * certificate, then a server key and signing request, then signs that request with the CA key.
 * Each step reads files the step before wrote, so the && chain stops at the first failure.
 * runOpenssl spawns one child process per step and waits for it to finish.
 */
#include "test_certificates.h"

#include <cerrno>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child process gets this process's environment unchanged.
extern char** environ;

namespace tarlo::emulator {
namespace {

// Runs `openssl` with `arguments`, appending its output to `logFile`.
bool runOpenssl(const std::vector<std::string>& arguments, const std::string& logFile) {
    // argv needs mutable char pointers ending in a null pointer; they point into storage, which
    // must outlive the spawn call below.
    std::vector<std::string> storage{"openssl"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null so openssl never waits for typed input, and stdout is appended to
    // the log file, created with mode 0644 when absent.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // stderr is duplicated from the already redirected stdout, so both streams land in the log;
    // the actions run in order, so this must come after the open above.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno; any nonzero value means no
    // child ran.
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    // A wait cut short by a signal is retried; any other waitpid failure counts as a failed step.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Only a normal exit with status 0 succeeds; a child killed by a signal fails the step.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool generateTestCertificates(const std::string& directory, TestCertificates* out) {
    // Adds a trailing slash unless one is there; an empty directory leaves base empty, so the
    // files land in the working directory.
    const std::string base =
        directory.empty() || directory.back() == '/' ? directory : directory + "/";
    const std::string log = base + "openssl.log";
    const std::string caKey = base + "ca.key";
    const std::string caCertificate = base + "ca.pem";
    const std::string serverKey = base + "server.key";
    const std::string serverRequest = base + "server.csr";
    const std::string serverCertificate = base + "server.pem";
    const std::string extensions = base + "server.ext";
    {
        std::ofstream file(extensions, std::ios::trunc);
        file << "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        // The stream state after writing covers both a failed open and a failed write; the file
        // closes at the end of the block, before openssl reads it.
        if (!file) {
            return false;
        }
    }
    // Options shared by both key-making steps: a new P-256 EC key, written unencrypted because of
    // -nodes.
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};
    // Builds a command as head, then the key options, then tail; head and tail are taken by value
    // and head is returned.
    auto withKey = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), ecKey.begin(), ecKey.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Step one makes a self-signed CA valid 3650 days, step two a server key and a request for CN
    // localhost, and step three has the CA sign it with serial 2 for 825 days, taking the
    // extensions from server.ext.
    const bool made =
        runOpenssl(withKey({"req", "-x509"}, {"-keyout", caKey, "-out", caCertificate, "-days",
                                              "3650", "-subj", "/CN=tarlo emulator test CA",
                                              "-addext", "basicConstraints=critical,CA:TRUE",
                                              "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
                   log) &&
        runOpenssl(withKey({"req"},
                           {"-keyout", serverKey, "-out", serverRequest, "-subj", "/CN=localhost"}),
                   log) &&
        runOpenssl(
            {"x509", "-req", "-in", serverRequest, "-CA", caCertificate, "-CAkey", caKey,
             "-set_serial", "2", "-days", "825", "-extfile", extensions, "-out", serverCertificate},
            log);
    if (!made) {
        return false;
    }
    *out = TestCertificates{caCertificate, serverCertificate, serverKey};
    return true;
}

}  // namespace tarlo::emulator
