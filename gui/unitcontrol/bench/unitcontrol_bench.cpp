// Time to run one command on a unit (connect, log in, run, disconnect) and
// SCP throughput both ways, through this layer and through OpenSSH's own ssh
// and scp against the same unit in the same run. Not run by CI.
//
// Usage (as root): unitcontrol_bench [rounds]
// It brings up a LAN with a manager and a receiver, runs itself inside the
// manager, prints a table and removes the LAN.
#include "result_codes.h"
#include "ssh_command.h"
#include "ssh_scp.h"
#include "ssh_session.h"

#include "sim/testing/simlan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *const UNIT = "198.18.0.21";
const char *const KEY = "/home/user/.ssh/id_rsa";
constexpr long COPY_BYTES = 64L * 1024 * 1024;

double secondsOf(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs argv and waits; true when it exited with 0.
bool run(const std::vector<std::string> &argv)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> openSsh(const char *program)
{
    return {program, "-q", "-i", KEY, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null"};
}

bool layerCommand()
{
    if (SSHInit() != 0)
        return false;
    int sock = SSHGetSocket(UNIT);
    if (sock < 0)
        return false;
    LIBSSH2_SESSION *session = SSHCreateSession();
    if (!session) {
        SSHDisconnect(nullptr, sock);
        return false;
    }
    if (SSHConnect(session, sock, UNIT, "root", "") != REMOTE_OK)
        return false;
    static char output[SSH_OUTPUT_BUFFER_SIZE];
    bool ok = SSHExecCommand(session, sock, "true", output) == REMOTE_OK && SSHGetExitCode() == 0;
    SSHDisconnect(session, sock);
    return ok;
}

bool layerCopy(bool up, const std::string &local)
{
    SSHInit();
    int sock = SSHGetSocket(UNIT);
    LIBSSH2_SESSION *session = sock >= 0 ? SSHCreateSession() : nullptr;
    if (!session || SSHConnect(session, sock, UNIT, "root", "") != REMOTE_OK)
        return false;
    int rc = up ? SSHSCPSend(session, sock, local.c_str(), "/tmp/bench.bin")
                : SSHSCPGet(session, sock, "/tmp/bench.bin", (local + ".back").c_str());
    SSHDisconnect(session, sock);
    return rc == REMOTE_OK;
}

template <typename Step>
double medianSeconds(int rounds, Step step)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!step()) {
            std::fprintf(stderr, "a round failed\n");
            std::exit(1);
        }
        times.push_back(secondsOf(start));
    }
    return median(times);
}

int benchInsideManager(int rounds)
{
    const std::string local = "/tmp/bench.bin";
    {
        std::ofstream file(local, std::ios::binary);
        std::vector<char> block(1024 * 1024);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (long written = 0; written < COPY_BYTES; written += static_cast<long>(block.size()))
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<std::string> sshTrue = openSsh("ssh");
    sshTrue.insert(sshTrue.end(), {std::string("root@") + UNIT, "true"});
    // -O: the original SCP protocol, the one this layer speaks.
    std::vector<std::string> scpUp = openSsh("scp");
    scpUp.insert(scpUp.begin() + 1, "-O");
    scpUp.insert(scpUp.end(), {local, std::string("root@") + UNIT + ":/tmp/bench.bin"});
    std::vector<std::string> scpDown = openSsh("scp");
    scpDown.insert(scpDown.begin() + 1, "-O");
    scpDown.insert(scpDown.end(), {std::string("root@") + UNIT + ":/tmp/bench.bin", local + ".back"});

    double layerOne = medianSeconds(rounds, layerCommand);
    double sshOne = medianSeconds(rounds, [&] { return run(sshTrue); });
    int copyRounds = std::max(3, rounds / 4);
    double layerUp = medianSeconds(copyRounds, [&] { return layerCopy(true, local); });
    double scpUpTime = medianSeconds(copyRounds, [&] { return run(scpUp); });
    double layerDown = medianSeconds(copyRounds, [&] { return layerCopy(false, local); });
    double scpDownTime = medianSeconds(copyRounds, [&] { return run(scpDown); });

    const double mb = COPY_BYTES / 1e6;
    std::printf("%-36s %12s %12s %8s\n", "median of rounds", "this layer", "OpenSSH", "ratio");
    std::printf("%-36s %10.1f ms %10.1f ms %8.2f\n", "one command (connect..disconnect)", layerOne * 1e3,
                sshOne * 1e3, layerOne / sshOne);
    std::printf("%-36s %8.1f MB/s %8.1f MB/s %8.2f\n", "SCP send 64 MiB (with login)", mb / layerUp,
                mb / scpUpTime, (mb / layerUp) / (mb / scpUpTime));
    std::printf("%-36s %8.1f MB/s %8.1f MB/s %8.2f\n", "SCP get 64 MiB (with login)", mb / layerDown,
                mb / scpDownTime, (mb / layerDown) / (mb / scpDownTime));
    std::printf("(%d command rounds, %d copy rounds; ratio > 1: this layer takes longer / copies faster)\n",
                rounds, copyRounds);
    ::unlink(local.c_str());
    ::unlink((local + ".back").c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--inside") == 0)
        return benchInsideManager(std::atoi(argv[2]));

    int rounds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';
    sim::Lan lan("ucbench");
    lan.addUnit({"mgr", "manager", 2, "198.18.0.20", {}});
    lan.addUnit({"rx", "receiver", 2, UNIT, {}});
    sim::ExecResult result = lan.exec("mgr", {self, "--inside", std::to_string(rounds)}, 1800);
    std::fputs(result.out.c_str(), stdout);
    if (result.status != 0)
        std::fputs(result.err.c_str(), stderr);
    return result.status;
}
