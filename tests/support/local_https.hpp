/*
 * Starts a Python HTTPS test server as a child process and gives tests its URL, its routes and its
 * request log. TestCerts runs three openssl steps that make a CA and a server certificate for the
 * loopback IP, and HttpsServer passes the resulting paths to the script. The test and the server
 * share two files: a routes JSON that set_routes replaces whole through a rename, and a JSON-lines
 * request log that requests() reads back. Construction blocks until the child prints its port on
 * stdout, and destruction sends SIGTERM and reaps the child.
 */
#pragma once
// A local HTTPS server on 127.0.0.1 for tests (tests/support/https_server.py)
// with a throw-away CA and server certificate made by the openssl command.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

// posix_spawnp is given environ, so the child inherits this process's environment.
extern char** environ;

namespace test_support {

// CA and server certificate for IP 127.0.0.1, written into `dir`.
struct TestCerts {
    std::filesystem::path ca_pem, server_pem, server_key;

    explicit TestCerts(const std::filesystem::path& dir) {
        ca_pem = dir / "ca.pem";
        server_pem = dir / "server.pem";
        server_key = dir / "server.key";
        const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
        // The extension file puts the loopback IP in subjectAltName, which hostname checks need
        // when the URL is an IP. The third openssl step applies it.
        write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // The steps must run in this order because each one reads files the earlier ones wrote:
        // first the CA key and self-signed CA certificate, then the server key and CSR, then the
        // CA signs the CSR. Both certificates are valid for two days.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key.string(), "-out", ca_pem.string(), "-days", "2", "-subj", "/CN=Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
            {"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey", ca_key.string(),
             "-CAcreateserial", "-out", server_pem.string(), "-days", "2", "-extfile", ext.string()},
        };
        for (const auto& argv : steps) {
            const auto r = run_command(argv);
            // Any nonzero exit stops construction with openssl's stderr, and the later steps do
            // not run.
            if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
        }
    }
};

// tests/support/https_server.py run as a child; killed when this ends.
class HttpsServer {
public:
    HttpsServer(const TestCerts& certs, const std::filesystem::path& dir)
        : routes_(dir / "routes.json"), log_(dir / "requests.jsonl") {
        // The routes file must exist before the script starts, so an empty object is written
        // first.
        set_routes(nlohmann::json::object());
        const std::string script = (source_dir() / "tests" / "support" / "https_server.py").string();
        std::vector<std::string> args = {"python3", script, certs.server_pem.string(), certs.server_key.string(),
                                         routes_.string(), log_.string()};
        int fds[2];
        // With O_CLOEXEC neither pipe end leaks into the child, except through the dup2 onto its
        // stdout, which clears close-on-exec on fd 1.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp searches PATH for python3. rc is an error number from the spawn itself, not
        // the child's exit status.
        const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start python3");
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        // The loop reads until a newline arrives or poll waits 15 seconds with no data. EOF or a
        // read error ends it early, which happens if the child exits before printing.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
            char buf[64];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) throw std::runtime_error("test server did not start");
        // stoi parses the leading digits, so the line "8443\n" gives 8443. A line that does not
        // start with a number throws.
        port_ = std::stoi(line);
    }
    ~HttpsServer() {
        // The wait after SIGTERM reaps the child, so no zombie process is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    // Copying is deleted so that exactly one object kills and reaps the child.
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // path -> {"status", "body", "headers", "delay"}
    void set_routes(const nlohmann::json& routes) const {
        // The JSON is written to a side file and renamed over the real one, so a reader of routes_
        // sees the old or the new JSON and never a half-written file.
        const auto tmp = routes_.string() + ".new";
        write_file(tmp, routes.dump());
        std::filesystem::rename(tmp, routes_);
    }
    // The requests received so far, oldest first; a line still being
    // written (no line end yet) is not one yet.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        // A line is kept only if getline stopped at a newline. A last line without one makes
        // getline hit EOF and set eofbit, so that partial line is dropped.
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && !in.eof()) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    // After removal, requests() returns an empty list until the server logs a new request, because
    // opening a missing file yields no lines.
    void clear_requests() const { std::filesystem::remove(log_); }

private:
    std::filesystem::path routes_, log_;
    // Stays -1 until posix_spawnp fills it in.
    pid_t pid_ = -1;
    // Parsed from the first line the child prints.
    int port_ = 0;
};

}  // namespace test_support
