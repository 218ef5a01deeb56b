// Time to run one command on a unit (connect, log in, run, disconnect) and
// SCP throughput both ways, through this layer and through OpenSSH's own ssh
// and scp against the same unit in the same run: once with OpenSSH's default
// algorithms and once with those this layer negotiated (libssh2 1.10 picks
// other key exchange, cipher and signature algorithms than OpenSSH does).
// The rounds of all sides are interleaved, in a rotating order, so that a
// change of load on the machine weighs on every side alike. Not run by CI.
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
#include <functional>
#include <string>
#include <sys/resource.h>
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

const char USAGE[] = "usage: unitcontrol_bench [rounds]\n"
                     "Times one command and 64 MiB SCP copies both ways through the SSH layer and\n"
                     "through OpenSSH (its defaults, and the layer's algorithms) against a simulated\n"
                     "unit, and prints each figure with its ratio. Needs root. rounds: at least 4,\n"
                     "default 20 (copies: a quarter of them, at least 3).\n";

// What the layer's session negotiated, as OpenSSH options.
std::vector<std::string> layerAlgorithms;

void noteAlgorithms(LIBSSH2_SESSION *session)
{
    if (!layerAlgorithms.empty())
        return;
    struct Method {
        int type;
        const char *option;
    };
    const Method methods[] = {{LIBSSH2_METHOD_KEX, "KexAlgorithms"},
                              {LIBSSH2_METHOD_HOSTKEY, "HostKeyAlgorithms"},
                              {LIBSSH2_METHOD_CRYPT_CS, "Ciphers"},
                              {LIBSSH2_METHOD_MAC_CS, "MACs"}};
    for (const Method &m : methods) {
        const char *name = libssh2_session_methods(session, m.type);
        if (name)
            layerAlgorithms.insert(layerAlgorithms.end(), {"-o", std::string(m.option) + "=" + name});
    }
    // libssh2 1.10 signs with an RSA key only as "ssh-rsa".
    layerAlgorithms.insert(layerAlgorithms.end(), {"-o", "PubkeyAcceptedAlgorithms=ssh-rsa"});
}

std::vector<std::string> openSsh(const char *program, bool layersAlgorithms)
{
    std::vector<std::string> argv = {program, "-q", "-i", KEY, "-o", "BatchMode=yes", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
    if (layersAlgorithms)
        argv.insert(argv.end(), layerAlgorithms.begin(), layerAlgorithms.end());
    return argv;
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
    noteAlgorithms(session);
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

using Step = std::function<bool()>;

// CPU seconds (user and system) of this process and of its waited-for
// children: the layer's own work, or the OpenSSH client's.
double cpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage {};
        ::getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

struct Medians {
    std::vector<double> wall; // seconds per step
    std::vector<double> cpu;  // the client side's CPU seconds per step
};

// Round i runs every step once, starting with step i (mod their number);
// the median wall and CPU time of each step.
Medians interleavedMedians(int rounds, const std::vector<Step> &steps)
{
    std::vector<std::vector<double>> times(steps.size()), cpu(steps.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < steps.size(); ++k) {
            const size_t which = (static_cast<size_t>(round) + k) % steps.size();
            auto start = Clock::now();
            double cpuStart = cpuSeconds();
            if (!steps[which]()) {
                std::fprintf(stderr, "a round failed\n");
                std::exit(1);
            }
            times[which].push_back(secondsOf(start));
            cpu[which].push_back(cpuSeconds() - cpuStart);
        }
    }
    Medians medians;
    for (size_t i = 0; i < steps.size(); ++i) {
        medians.wall.push_back(median(times[i]));
        medians.cpu.push_back(median(cpu[i]));
    }
    return medians;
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
    // One layer session first: its algorithms are OpenSSH's second set.
    if (!layerCommand()) {
        std::fprintf(stderr, "the layer cannot run a command on the unit\n");
        return 1;
    }
    auto sshTrue = [&](bool same) {
        std::vector<std::string> argv = openSsh("ssh", same);
        argv.insert(argv.end(), {std::string("root@") + UNIT, "true"});
        return argv;
    };
    // -O: the original SCP protocol, the one this layer speaks.
    auto scp = [&](bool same, bool up) {
        std::vector<std::string> argv = openSsh("scp", same);
        argv.insert(argv.begin() + 1, "-O");
        if (up)
            argv.insert(argv.end(), {local, std::string("root@") + UNIT + ":/tmp/bench.bin"});
        else
            argv.insert(argv.end(), {std::string("root@") + UNIT + ":/tmp/bench.bin", local + ".back"});
        return argv;
    };
    const auto sshDefault = sshTrue(false), sshSame = sshTrue(true);
    const auto upDefault = scp(false, true), upSame = scp(true, true);
    const auto downDefault = scp(false, false), downSame = scp(true, false);

    const std::vector<double> one =
        interleavedMedians(rounds, {layerCommand, [&] { return run(sshDefault); }, [&] { return run(sshSame); }})
            .wall;
    int copyRounds = std::max(3, rounds / 4);
    const Medians upRun = interleavedMedians(
        copyRounds,
        {[&] { return layerCopy(true, local); }, [&] { return run(upDefault); }, [&] { return run(upSame); }});
    const Medians downRun = interleavedMedians(
        copyRounds,
        {[&] { return layerCopy(false, local); }, [&] { return run(downDefault); }, [&] { return run(downSame); }});
    const std::vector<double> &up = upRun.wall, &down = downRun.wall;

    const double mb = COPY_BYTES / 1e6;
    std::printf("%-36s %12s %12s %7s %12s %7s\n", "median of rounds", "this layer", "OpenSSH", "ratio",
                "OpenSSH same", "ratio");
    std::printf("%-36s %9.1f ms %9.1f ms %7.2f %9.1f ms %7.2f\n", "one command (connect..disconnect)",
                one[0] * 1e3, one[1] * 1e3, one[0] / one[1], one[2] * 1e3, one[0] / one[2]);
    std::printf("%-36s %7.1f MB/s %7.1f MB/s %7.2f %7.1f MB/s %7.2f\n", "SCP send 64 MiB (with login)",
                mb / up[0], mb / up[1], up[1] / up[0], mb / up[2], up[2] / up[0]);
    std::printf("%-36s %7.1f MB/s %7.1f MB/s %7.2f %7.1f MB/s %7.2f\n", "SCP get 64 MiB (with login)",
                mb / down[0], mb / down[1], down[1] / down[0], mb / down[2], down[2] / down[0]);
    std::printf("%-36s %9.0f ms %9.0f ms %7.2f %9.0f ms %7.2f\n", "client CPU per send (user+system)",
                upRun.cpu[0] * 1e3, upRun.cpu[1] * 1e3, upRun.cpu[0] / upRun.cpu[1], upRun.cpu[2] * 1e3,
                upRun.cpu[0] / upRun.cpu[2]);
    std::printf("%-36s %9.0f ms %9.0f ms %7.2f %9.0f ms %7.2f\n", "client CPU per get (user+system)",
                downRun.cpu[0] * 1e3, downRun.cpu[1] * 1e3, downRun.cpu[0] / downRun.cpu[1],
                downRun.cpu[2] * 1e3, downRun.cpu[0] / downRun.cpu[2]);
    std::printf("(%d command rounds, %d copy rounds, all sides interleaved; ratio > 1: this layer takes\n"
                " longer / copies faster. \"OpenSSH same\": ssh and scp with the layer's algorithms:",
                rounds, copyRounds);
    for (size_t i = 1; i < layerAlgorithms.size(); i += 2)
        std::printf(" %s", layerAlgorithms[i].c_str());
    std::printf(")\n");
    ::unlink(local.c_str());
    ::unlink((local + ".back").c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--inside") == 0)
        return benchInsideManager(std::atoi(argv[2]));

    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && std::atoi(argv[1]) <= 0)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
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
