/*
 * Drives the devtool binary end to end against a fake Discord client inside throwaway Linux
 * namespaces, so mounts over /opt, /usr/bin and /etc/machine-id can be staged without touching the
 * host. Each case builds a bash script from fragments: install_fake places the fake client and its
 * config, setup mounts follow, and devtool commands then print one JSON value per line.
 * run_isolated runs the script under unshare and returns stdout split into lines, which the case
 * checks by index. The fake's record files show the argv each started process received.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;

// Runs `body` as root in private mount and PID namespaces, with the devtool, the fake client and a
// work directory in $DEVTOOL, $FAKE and $WORK. The mounts it makes (a tmpfs on /opt, a bind over
// /etc/machine-id, an overlay on /usr/bin) and every process it starts end with the namespaces.
std::vector<std::string> run_isolated(const TempDir& work, const std::string& body) {
    // KORVELANT_DEVTOOL and KORVELANT_FAKE_DISCORD are pasted in as adjacent string literals, so
    // they must expand to literals.
    const auto script = work / "case.sh";
    // The script has no -e, so a failing devtool command does not stop it; only setup steps ending
    // in || exit 3 abort. The tmpfs over /opt hides whatever the host has installed there.
    write_file(script,
               "set -uo pipefail\n"
               "DEVTOOL='" KORVELANT_DEVTOOL "'\n"
               "FAKE='" KORVELANT_FAKE_DISCORD "'\n"
               "WORK='" + work.path().string() + "'\n"
               "mount -t tmpfs tmpfs /opt || exit 3\n" + body,
               0644);
    const auto out = work / "out";
    // With --pid and --fork, bash becomes PID 1 of a new PID namespace, and --mount-proc gives it
    // a /proc that shows only that namespace. When bash exits, the kernel kills every process left
    // in the namespace, including fake clients that were launched.
    const std::string command = "unshare --mount --propagation private --pid --fork --mount-proc /bin/bash '" +
                                script.string() + "' > '" + out.string() + "' 2> '" + (work / "err").string() + "'";
    // The script's status is that of its last command, and on failure stderr is attached to the
    // message.
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << read_file(work / "err");
    std::vector<std::string> lines;
    std::istringstream in(read_file(out));
    // getline yields no empty entry after a final newline, so each printed line maps to exactly
    // one index.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Installs a fake client at `dir`/Discord that records into $WORK/`record`.
std::string install_fake(const std::string& dir, const std::string& record, const std::string& extra = "") {
    // The fake reads fake-discord.conf beside it: record <path> names the file it writes, and
    // extra appends further lines already escaped for printf. The record path goes through %s, so
    // it is never read as a format.
    return "mkdir -p " + dir + " && cp \"$FAKE\" " + dir + "/Discord || exit 3\n" +
           "printf 'record %s\\n" + extra + "' \"$WORK/" + record + "\" > " + dir + "/fake-discord.conf\n";
}

// Polls up to 2000 times at 10 ms, about 20 seconds, for at least two record lines. The loop ends
// either way, so a timeout shows up as failed expectations rather than a hang.
const std::string k_wait_for_two_records =
    "for i in $(seq 2000); do [ -f \"$WORK/record\" ] && [ \"$(wc -l < \"$WORK/record\")\" -ge 2 ] && break; "
    "sleep 0.01; done\n";

class DiscordEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mounts";
        if (std::system("command -v unshare > /dev/null") != 0) GTEST_SKIP() << "unshare is not installed";
    }
};

TEST_F(DiscordEndToEnd, NativeInstallFromLaunchToRecovery) {
    // The spawn-renderer config line makes the fake start a second process, so two records are
    // expected. The id bound over /etc/machine-id is the grouped upper-case form that
    // fingerprint_test normalises to its k_id, which is why the fingerprint matches
    // k_id_fingerprint there.
    TempDir work;
    // The scan output is saved and both pid and start_time are pulled out with sed, so that stop
    // names the process by that pair. The --then options chain stop, recovery-status,
    // clear-recovery and recovery-status into one JSON array on a single line.
    const auto lines = run_isolated(
        work, install_fake("/opt/discord", "record", "spawn-renderer\\n") +
                  "printf '01234567-89AB-CDEF-0123-456789ABCDEF\\n' > \"$WORK/machine-id\"\n"
                  "mount --bind \"$WORK/machine-id\" /etc/machine-id || exit 3\n"
                  "\"$DEVTOOL\" discord compat\n"
                  "\"$DEVTOOL\" discord fingerprint\n"
                  "\"$DEVTOOL\" discord scan\n"
                  "\"$DEVTOOL\" discord launch-direct\n" +
                  k_wait_for_two_records +
                  "\"$DEVTOOL\" discord scan > \"$WORK/scan.json\"; cat \"$WORK/scan.json\"\n"
                  "pid=$(sed -n 's/.*\"pid\":\\([0-9]*\\).*/\\1/p' \"$WORK/scan.json\")\n"
                  "start=$(sed -n 's/.*\"start_time\":\\([0-9]*\\).*/\\1/p' \"$WORK/scan.json\")\n"
                  "\"$DEVTOOL\" discord stop --pid \"$pid\" --start-time \"$start\" --wait-ms 60000 "
                  "--then recovery-status --then clear-recovery --then recovery-status\n"
                  "echo \"exit=$?\"\n");
    // The seven lines are compat, fingerprint, a scan before launch, launch-direct, the later
    // scan, the chained array and the exit status.
    ASSERT_EQ(lines.size(), 7U) << read_file(work / "err");
    EXPECT_NE(lines[0].find(R"("supported":true)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("install_type":"native")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], R"({"device_fingerprint":"847c660569b2d1d88e962c9fe926f5768c92f545a7c36e171b2c86d7db583fd2"})");
    EXPECT_EQ(lines[2], "null");
    EXPECT_EQ(lines[3], "null");
    EXPECT_TRUE(lines[4].starts_with(R"({"pac_url":null,"start_time":)")) << lines[4];
    // The third element is clear-recovery's null; after clearing, the status goes from exited to
    // not_owned.
    EXPECT_EQ(lines[5], R"([{"outcome":"signalled"},{"state":"exited","cancelled":false},null,)"
                        R"({"state":"not_owned","cancelled":false}])");
    EXPECT_EQ(lines[6], "exit=0");

    const auto records = read_records(work / "record");
    ASSERT_EQ(records.size(), 2U);
    // The main process is the record with exactly one argument; the other record belongs to the
    // renderer it spawned.
    const auto& main = records[0].argv.size() == 1 ? records[0] : records[1];
    EXPECT_EQ(main.argv, std::vector<std::string>{"--no-proxy-server"});
    // The scan must report the main process's pid, not the renderer's.
    EXPECT_NE(lines[4].find("\"pid\":" + main.at("pid") + "}"), std::string::npos) << lines[4];
}

// The controller driver with the production platform: a Discord that runs with a proxy auto-config
// is stopped, reopened with --no-proxy-server once it has exited, found configured, and the program
// exits. The device's credentials come from credentials.json, as when no secret store answers.
TEST_F(DiscordEndToEnd, ControllerRestartsDiscordAndExits) {
    TempDir work;
    // Body of a shell function that waits until the record file has at least $1 lines. It uses the
    // same 20-second poll as k_wait_for_two_records, but takes the count as an argument.
    const std::string wait_for = "for i in $(seq 2000); do [ \"$(wc -l < \"$WORK/record\")\" -ge $1 ] && break; "
                                 "sleep 0.01; done\n";
    // The fake is first started by hand with a proxy auto-config URL, as a Discord already
    // running. The controller's stdin then gets one command per line, and records 2 holds back the
    // rest until the relaunched client has recorded. grep drops published, tray and initialize
    // messages, leaving only command answers and the exit notice.
    const auto lines = run_isolated(
        work, install_fake("/opt/discord", "record") +
                  "records() { " + wait_for + "}\n"
                  "/opt/discord/Discord --proxy-pac-url=http://127.0.0.1:1/proxy.pac &\n"
                  "records 1\n"
                  "mkdir -m 700 \"$WORK/config\"\n"
                  "printf '{\"device_token\":\"device-token-e2e\",\"lease_token\":\"lease-token-e2e\"}' "
                  "> \"$WORK/config/credentials.json\"\n"
                  "chmod 600 \"$WORK/config/credentials.json\"\n"
                  "{ echo 'discord_setup consent=true relaunch_allowed=true'; echo 'maintain_discord consent=false';\n"
                  "  echo 'echo reopening'; records 2;\n"
                  "  echo 'maintain_discord consent=false'; echo 'discord_setup consent=false relaunch_allowed=true';\n"
                  "  echo get_diagnostics; echo quit_app; } |\n"
                  "  env -u DBUS_SESSION_BUS_ADDRESS \"$DEVTOOL\" controller run --dir \"$WORK/config\" "
                  "--base https://127.0.0.1:9 | grep -v '^{\"published\"\\|^{\"tray\"\\|\"initialize\"'\n");
    // Eight lines remain because get_diagnostics also produces the exit_requested line before
    // quit_app answers.
    ASSERT_EQ(lines.size(), 8U) << read_file(work / "err");
    EXPECT_NE(lines[0].find(R"({"command":"discord_setup","ok":true,"answer":{"status":"configuring",)"
                            R"("status_label":"Finalizando reinicialização do Discord")"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], R"({"command":"maintain_discord","ok":true,"answer":true})");
    EXPECT_EQ(lines[2], R"({"command":"echo","ok":true,"answer":"reopening"})");
    EXPECT_EQ(lines[3], R"({"command":"maintain_discord","ok":true,"answer":false})");
    EXPECT_NE(lines[4].find(R"("status_label":"Discord configurado")"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find(R"("status":"configured","install_type":"native","discord_detected":true,)"),
              std::string::npos)
        << lines[5];
    // Both tokens in credentials.json end in token-e2e, so this finds either one leaking into the
    // diagnostics.
    EXPECT_EQ(lines[5].find("token-e2e"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], R"({"exit_requested":0})");
    EXPECT_EQ(lines[7], R"({"command":"quit_app","ok":true,"answer":null})");

    const auto records = read_records(work / "record");
    ASSERT_EQ(records.size(), 2U);
    // The first record is the hand-started process and the second is the controller's relaunch.
    EXPECT_EQ(records[0].argv, std::vector<std::string>{"--proxy-pac-url=http://127.0.0.1:1/proxy.pac"});
    EXPECT_EQ(records[1].argv, std::vector<std::string>{"--no-proxy-server"});
}

TEST_F(DiscordEndToEnd, UsrBinLinkWinsOverOpt) {
    TempDir work;
    // The overlay lets the case add a link to /usr/bin without changing the host's. Its upper and
    // work directories sit on one tmpfs, since overlayfs needs them on the same filesystem. The
    // link leads to a second fake that writes to linked, so whichever record file appears shows
    // which launcher was chosen.
    const auto lines = run_isolated(
        work, install_fake("/opt/discord", "record") + install_fake("/opt/linked", "linked") +
                  "mkdir -p \"$WORK/layers\" && mount -t tmpfs tmpfs \"$WORK/layers\" || exit 3\n"
                  "mkdir \"$WORK/layers/upper\" \"$WORK/layers/work\"\n"
                  "mount -t overlay overlay -o \"lowerdir=/usr/bin,upperdir=$WORK/layers/upper,"
                  "workdir=$WORK/layers/work\" /usr/bin || exit 3\n"
                  "ln -s /opt/linked/Discord /usr/bin/discord\n"
                  "\"$DEVTOOL\" discord compat\n"
                  "\"$DEVTOOL\" discord launch\n"
                  "for i in $(seq 2000); do [ -f \"$WORK/linked\" ] && break; sleep 0.01; done\n");
    ASSERT_EQ(lines.size(), 2U) << read_file(work / "err");
    EXPECT_NE(lines[0].find(R"("install_type":"native")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "null");
    const auto linked = read_records(work / "linked");
    ASSERT_EQ(linked.size(), 1U);
    // A plain, non-direct launch of a native install passes no arguments.
    EXPECT_TRUE(linked[0].argv.empty());
    // The fake in /opt/discord was never started.
    EXPECT_FALSE(std::filesystem::exists(work / "record"));
}

TEST_F(DiscordEndToEnd, NoLauncherAnywhere) {
    TempDir work;
    // This case installs nothing, and the tmpfs leaves /opt empty.
    const auto lines = run_isolated(work,
                                    "\"$DEVTOOL\" discord compat\n"
                                    "\"$DEVTOOL\" discord launch-direct; echo \"exit=$?\"\n");
    ASSERT_EQ(lines.size(), 3U) << read_file(work / "err");
    EXPECT_NE(lines[0].find(R"("supported":false)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("discord_detected":false)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], R"({"error":"Discord launcher unavailable: Discord launcher is unavailable."})");
    // The failed launch-direct prints its error as JSON and makes the devtool exit with status 1.
    EXPECT_EQ(lines[2], "exit=1");
}

}  // namespace
}  // namespace korvelant::runtime
