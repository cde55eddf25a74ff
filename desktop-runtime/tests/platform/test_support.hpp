#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "korvelant/testing/fixtures.hpp"

extern char** environ;

namespace korvelant::testing {

// One line the fake Discord wrote about itself.
struct Record {
    std::map<std::string, std::string> fields;
    std::vector<std::string> argv;
    pid_t pid() const { return static_cast<pid_t>(std::stol(fields.at("pid"))); }
    const std::string& at(const std::string& key) const { return fields.at(key); }
};

inline std::vector<Record> read_records(const fs::path& path) {
    std::vector<Record> records;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        Record record;
        const auto argv_at = line.find(" argv=");
        if (argv_at == std::string::npos) continue;
        std::istringstream words(line.substr(0, argv_at));
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) record.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        const std::string args = line.substr(argv_at + 6);
        std::size_t start = 0;
        while (!args.empty() && start <= args.size()) {
            auto end = args.find('\x1f', start);
            if (end == std::string::npos) end = args.size();
            record.argv.push_back(args.substr(start, end - start));
            start = end + 1;
        }
        records.push_back(std::move(record));
    }
    return records;
}

inline std::optional<Record> wait_for_record(const fs::path& path, std::optional<pid_t> pid = std::nullopt,
                                             std::size_t count = 1) {
    std::optional<Record> found;
    wait_until([&] {
        const auto records = read_records(path);
        if (pid) {
            for (const auto& r : records) {
                if (r.pid() == *pid) found = r;
            }
        } else if (records.size() >= count) {
            found = records[count - 1];
        }
        return found.has_value();
    });
    return found;
}

// A copy of the fake client named "Discord" in a private directory, with its control file. Every
// run recorded there ends with it: the program launches Discord detached, in a session of its own,
// and leaves it running, as it should a user's.
class FakeDiscordInstall {
public:
    explicit FakeDiscordInstall(const std::string& name = "Discord", const std::string& control = "") {
        binary_ = dir_ / name;
        fs::copy_file(KORVELANT_FAKE_DISCORD, binary_);
        fs::permissions(binary_, fs::perms(0755));
        write_file(dir_ / "fake-discord.conf", "record " + record().string() + "\n" + control, 0644);
    }
    ~FakeDiscordInstall() {
        // Without its control file, a run starting from now on exits at once.
        std::error_code ignored;
        fs::remove(dir_ / "fake-discord.conf", ignored);
        try {
            for (const auto& run : read_records(record())) {
                const ProcessWatch watch{run.pid(), std::stoull(run.at("start"))};
                watch.kill();
                if (!watch.ended_within(k_process_end_limit)) ADD_FAILURE() << "a fake Discord outlived SIGKILL: " << run.pid();
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the fake Discord runs could not be ended: " << error.what();
        }
    }
    FakeDiscordInstall(const FakeDiscordInstall&) = delete;
    FakeDiscordInstall& operator=(const FakeDiscordInstall&) = delete;
    const fs::path& binary() const { return binary_; }
    fs::path record() const { return dir_ / "record"; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    fs::path binary_;
};

// A fake client started by the test itself, so the test is its parent and reaps it.
class FakeDiscordChild {
public:
    FakeDiscordChild(const FakeDiscordInstall& install, std::vector<std::string> args) {
        std::vector<char*> argv;
        std::string path = install.binary().string();
        argv.push_back(path.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        if (pid_ > 0) record_ = wait_for_record(install.record(), pid_);
    }
    ~FakeDiscordChild() { kill_and_reap(); }
    FakeDiscordChild(const FakeDiscordChild&) = delete;
    FakeDiscordChild& operator=(const FakeDiscordChild&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return record_.has_value(); }
    const std::optional<Record>& record() const { return record_; }

    void kill_and_reap() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, SIGKILL);
        reap();
    }
    void reap() {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // True while the process has not ended (it may be stopped by a signal it ignores).
    bool running() const {
        const auto stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<Record> record_;
};

// Field 22 of a live process's stat line.
inline std::uint64_t start_time_of(pid_t pid) { return process_start_time(pid).value(); }

}  // namespace korvelant::testing
