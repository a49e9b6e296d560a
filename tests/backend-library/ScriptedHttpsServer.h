// Runs the scripted HTTPS server fixture (tests/fixtures/tls) for one test and reads back what
// it recorded, plus the throwaway certificate authorities the tests trust or refuse.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

namespace backend_test {

inline std::string makeTempDir(const char* purpose) {
    std::string pattern = std::string("/tmp/brenx-backendlib-") + purpose + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

inline std::string fixturePath(const char* name) {
    return std::string(BRENX_SOURCE_DIR) + "/tests/fixtures/tls/" + name;
}

// Two certificate authorities made once per test program: the trusted one (given to the
// client through SSL_CERT_FILE before any TLS context exists) and a stranger. Removed again
// when the program ends.
struct TlsMaterials {
    std::string root;
    std::string trusted;
    std::string stranger;

    static const TlsMaterials& get() {
        static const TlsMaterials materials;
        return materials;
    }

    TlsMaterials(const TlsMaterials&) = delete;
    TlsMaterials& operator=(const TlsMaterials&) = delete;
    ~TlsMaterials() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    TlsMaterials()
        : root(makeTempDir("ca")), trusted(root + "/trusted"), stranger(root + "/stranger") {
        for (const auto& dir : {trusted, stranger}) {
            std::string command = fixturePath("make_ca.sh") + " " + dir;
            if (std::system(command.c_str()) != 0) throw std::runtime_error("make_ca.sh failed");
        }
        setenv("SSL_CERT_FILE", (trusted + "/ca.pem").c_str(), 1);
    }
};

class ScriptedHttpsServer {
public:
    // certDir holds server.pem and server.key; listen is 127.0.0.1 or ::1; port 0 lets the
    // system choose.
    ScriptedHttpsServer(const nlohmann::json& plan, const std::string& certDir,
                        const std::string& listen = "127.0.0.1", uint16_t port = 0)
        : dir_(makeTempDir("server")) {
        std::ofstream(dir_ + "/plan.json") << plan.dump();
        // Everything the child needs is made before fork: other threads may hold the heap lock.
        const std::string script = fixturePath("scripted_https_server.py");
        const std::string cert = certDir + "/server.pem", key = certDir + "/server.key";
        const std::string planPath = dir_ + "/plan.json";
        const std::string portText = std::to_string(port);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            // A test program that dies must not leave its server waiting for connections (and
            // holding the test runner's output open).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key",
                  key.c_str(), "--plan", planPath.c_str(), "--record-dir", dir_.c_str(), "--listen",
                  listen.c_str(), "--port", portText.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        std::string line = readLine();
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("server did not start");
        port_ = uint16_t(std::stoi(line.substr(5)));
    }

    ~ScriptedHttpsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    uint16_t port() const { return port_; }

    // Blocks until the server reports that connection `index` has ended.
    void waitConnectionDone(int index) {
        std::string wanted = "DONE " + std::to_string(index);
        for (std::string line = readLine(); line != wanted; line = readLine())
            if (line.empty()) throw std::runtime_error("server ended early");
    }

    // The raw bytes of request `request` on connection `connection`, as the server read them.
    std::string recordedRequest(int connection, int request) const {
        std::ifstream in(dir_ + "/conn" + std::to_string(connection) + "_req" +
                         std::to_string(request) + ".bin");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // How the raw stream on connection `connection` went: "complete", or "cut" when the client
    // ended the connection first.
    std::string streamOutcome(int connection) const {
        std::ifstream in(dir_ + "/conn" + std::to_string(connection) + "_stream.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string readLine() {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t n = getline(&line, &capacity, out_);
        std::string text = n > 0 ? std::string(line, size_t(n)) : std::string();
        free(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::string dir_;
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    uint16_t port_ = 0;
};

// Sends standard output into a file for the lifetime of the object, so that a test can read
// what the library printed from its worker threads.
class StdoutCapture {
public:
    StdoutCapture() : path_(makeTempDir("stdout") + "/out.txt") {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ignored);
    }
    std::string text() const {
        fflush(stdout);
        std::ifstream in(path_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace backend_test
