/*
 * Runs the fake service as a child process for tests and reads back what it logged. test_ca makes
 * one certificate authority per test process with a shell script and removes its directory at
 * exit. FakeService::start writes the scenario into a fresh temporary directory, spawns the
 * program with paths into that directory, and polls until the program writes its port file.
 * requests, logged, connections and abandoned_stages each reread and parse the whole JSON-lines
 * log, so each call sees everything logged up to that moment. Destroying a FakeService sends
 * SIGTERM, reaps the process and deletes the directory.
 */
#include "korvelant/testing/fake_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvelant/core/text.hpp"
#include "korvelant/testing/fixtures.hpp"

extern char** environ;

namespace korvelant::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path make_temp_dir(std::string_view prefix) {
    // Uses TMPDIR when it is set and non-empty, otherwise /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base ? std::string{base} : std::string{"/tmp"}) + "/" + std::string{prefix} + "XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern itself becomes the new directory's path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Runs a program with only fds 0-2 and waits for it; answers its exit status.
int spawn_and_wait(const std::vector<std::string>& argv, pid_t* started = nullptr) {
    std::vector<char*> args;
    // posix_spawn takes non-const pointers; the strings in argv outlive the call that uses them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The service's greeting line is for a person at a shell, not for test output.
    if (started != nullptr) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with an empty signal mask rather than inheriting the caller's. Otherwise a
    // SIGTERM blocked in the test process would also be held in the service the destructor tries
    // to stop.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // A failed spawn returns -1 in both modes and leaves *started untouched.
    if (rc != 0) return -1;
    // With started, the child is not waited for; the caller takes the pid and must reap it.
    if (started != nullptr) {
        *started = pid;
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal also yields -1, the same value as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Header names match regardless of case, and the first match wins; count reports every match,
// which reveals duplicate headers.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (core::equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t LoggedRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) {
        if (core::equals_ignoring_case(key, name)) ++n;
    }
    return n;
}

// The function-local static is built on the first call, with initialisation that is thread-safe by
// language rule. If its constructor throws, the next call tries again.
const TestCa& test_ca() {
    // Made in place and removed when the test process ends.
    struct Owned {
        TestCa ca;
        Owned() {
            ca.dir = make_temp_dir("korvelant-test-ca-");
            if (spawn_and_wait({"/bin/bash", KORVELANT_MAKE_TEST_CA, ca.dir.string()}) != 0) {
                throw std::runtime_error("make-test-ca failed");
            }
            ca.ca_pem = read_file(ca.dir / "ca.pem");
        }
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            std::error_code ignored;
            fs::remove_all(ca.dir, ignored);
        }
    };
    static const Owned owned;
    return owned.ca;
}

std::expected<FakeService, std::string> FakeService::start(std::string_view scenario, FakeServiceOptions options) {
    // test_ca() runs only when no certificate directory is given, so a custom directory avoids
    // making the CA here.
    const fs::path certificates = options.certificate_dir.empty() ? test_ca().dir : options.certificate_dir;
    FakeService service;
    service.dir_ = make_temp_dir("korvelant-fake-service-");
    service.address_ = options.address;
    // The scenario is written before the spawn because the service reads it by path.
    std::ofstream{service.dir_ / "scenario.json"} << scenario;
    const auto port_file = service.dir_ / "port";
    const std::vector<std::string> argv{KORVELANT_FAKE_SERVICE_PATH,
                                        "--scenario", (service.dir_ / "scenario.json").string(),
                                        "--log", (service.dir_ / "log.jsonl").string(),
                                        "--cert", (certificates / (options.certificate + ".pem")).string(),
                                        "--key", (certificates / (options.certificate + ".key")).string(),
                                        "--address", options.address,
                                        "--port", std::to_string(options.port),
                                        "--port-file", port_file.string()};
    // If the spawn fails, pid_ stays -1, so the returned error destroys service by removing its
    // directory and signalling nothing.
    if (spawn_and_wait(argv, &service.pid_) != 0) return std::unexpected("cannot start the fake service");
    // Wait for the port file (bounded: a service that never listens fails the start, not the test's logic).
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(port_file)) {
            service.port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
            return service;
        }
        int status = 0;
        // WNOHANG reaps a service that has already exited. Setting pid_ to -1 stops the destructor
        // from signalling or waiting on a reaped pid.
        if (waitpid(service.pid_, &status, WNOHANG) == service.pid_) {
            service.pid_ = -1;
            return std::unexpected("the fake service exited at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    // On timeout, service is destroyed as the error returns, so the still-running process gets
    // SIGTERM and is waited for.
    return std::unexpected("the fake service did not start listening");
}

FakeService::FakeService(FakeService&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_), address_(std::move(other.address_)),
      dir_(std::move(other.dir_)) {
    // Clearing the moved-from path, together with its pid of -1, makes its destructor delete
    // nothing and kill nothing.
    other.dir_.clear();
}

FakeService::~FakeService() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // This wait has no bound; a service that ignores SIGTERM blocks the destructor.
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::string FakeService::base_url() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::vector<LoggedRequest> FakeService::requests() const {
    std::vector<LoggedRequest> out;
    std::istringstream lines{read_file(dir_ / "log.jsonl")};
    for (std::string line; std::getline(lines, line);) {
        // json::parse throws on a malformed line, and at() throws when a key is missing; neither
        // is caught here.
        const auto entry = json::parse(line);
        if (entry.at("kind") != "request") continue;
        LoggedRequest request;
        request.method = entry.at("method");
        request.target = entry.at("target");
        for (const auto& h : entry.at("headers")) request.headers.emplace_back(h.at(0), h.at(1));
        const std::string hex = entry.at("body_hex");
        // Two hex digits make one byte, so "4869" gives "Hi". A trailing odd digit is dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            request.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        out.push_back(std::move(request));
    }
    return out;
}

std::size_t FakeService::logged(std::string_view kind) const {
    std::size_t n = 0;
    std::istringstream lines{read_file(dir_ / "log.jsonl")};
    for (std::string line; std::getline(lines, line);) {
        // Counts only lines whose kind matches exactly.
        if (json::parse(line).at("kind") == kind) ++n;
    }
    return n;
}

std::size_t FakeService::connections() const { return logged("connection"); }

std::vector<std::string> FakeService::abandoned_stages() const {
    std::vector<std::string> out;
    std::istringstream lines{read_file(dir_ / "log.jsonl")};
    for (std::string line; std::getline(lines, line);) {
        const auto entry = json::parse(line);
        if (entry.at("kind") == "abandoned") out.push_back(entry.at("stage"));
    }
    return out;
}

}  // namespace korvelant::testing
