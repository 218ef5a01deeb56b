// The peak resident set of an agent that collects the output of a program
// writing without pause: one that writes until its limit, and one that ends
// at once leaving a process that writes on through the 2 s tp_run reads
// after a program's end. Each runs in a child process of its own, measured
// by the kernel (its largest resident set, and the processor time the agent
// itself took, without its programs', to drop what it did not keep); the
// benchmark fails when either takes more than 64 MB.
//
// Usage: tp_run_output_bench [--seconds N]   (the writer's limit, default 10)
#include "tp_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long PeakGoalKiB = 64 * 1024;

struct Writer {
    const char *what;
    std::vector<const char *> argv;
};

// The agent's peak in KiB, its processor time and what tp_run answered; -1
// when the child failed.
long peakOf(const Writer &writer, int seconds, int *answer, std::size_t *kept, double *cpuSeconds)
{
    int report[2];
    if (pipe(report) != 0)
        return -1;
    const pid_t agent = fork();
    if (agent < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (agent == 0) {
        close(report[0]);
        std::string text;
        TpRunOptions options;
        options.output = &text;
        options.timeoutSeconds = seconds;
        const long answer = tp_run(writer.argv, options);
        struct rusage own {};
        getrusage(RUSAGE_SELF, &own);
        const long result[3] = {answer, static_cast<long>(text.size()),
                                (own.ru_utime.tv_sec + own.ru_stime.tv_sec) * 1000000L + own.ru_utime.tv_usec +
                                    own.ru_stime.tv_usec};
        const bool written = write(report[1], result, sizeof result) == static_cast<ssize_t>(sizeof result);
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    long result[3] = {0, 0, 0};
    const bool read = ::read(report[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
    close(report[0]);
    int status = 0;
    struct rusage usage {};
    pid_t waited = -1;
    while ((waited = wait4(agent, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (waited != agent || !read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *answer = static_cast<int>(result[0]);
    *kept = static_cast<std::size_t>(result[1]);
    *cpuSeconds = static_cast<double>(result[2]) / 1e6;
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = 10;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: tp_run_output_bench [--seconds N]\n");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0 && std::atoi(argv[2]) > 0) {
        seconds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: tp_run_output_bench [--seconds N]\n");
        return 2;
    }
    const Writer writers[] = {
        {"a writer until its limit", {"yes"}},
        {"a leftover writing through the grace", {"/bin/sh", "-c", "setsid yes & exit 0"}},
    };
    bool within = true;
    for (const Writer &writer : writers) {
        int answer = 0;
        std::size_t kept = 0;
        double cpuSeconds = 0;
        const long peak = peakOf(writer, seconds, &answer, &kept, &cpuSeconds);
        if (peak < 0) {
            std::printf("%s: the agent failed\n", writer.what);
            within = false;
            continue;
        }
        std::printf("%s: peak %ld KiB (goal %ld KiB), %zu bytes kept, answer %d, %.2f s of processor time\n",
                    writer.what, peak, PeakGoalKiB, kept, answer, cpuSeconds);
        within = within && peak <= PeakGoalKiB;
    }
    return within ? 0 : 1;
}
