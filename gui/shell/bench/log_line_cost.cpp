// Inside a simulated unit: what one line of the system log costs a program
// (kestal_syslog: a fresh read of the display session identifier, then the
// line to the system log), and what that read alone costs beside the same
// read of a plain file. Medians of 5 rounds of N each:
//   log_line_cost [N]
// prints "<identifier read us> <plain file read us> <log line us>".
// Used by vostgui_start_bench.
#include "kestal_syslog.h"
#include "kfile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <syslog.h>
#include <vector>

namespace {

const char kSessionId[] = "/sys/class/evring/Information/session_id";
const char kPlain[] = "/tmp/log_line_cost.plain";

double nowUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// As the logger reads the identifier: its path looked up afresh, then
// open, one line, close.
bool readOnce(const char *path)
{
    FILE *f = std::fopen(platform_kernel_file(path), "r");
    char line[10];
    bool ok = f && std::fgets(line, sizeof line, f);
    if (f)
        std::fclose(f);
    return ok;
}

double medianUs(int n, const std::function<bool()> &one)
{
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        const double start = nowUs();
        for (int i = 0; i < n; ++i)
            if (!one())
                return -1;
        rounds.push_back((nowUs() - start) / n);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && std::atoi(argv[1]) <= 0)) {
        const bool help = argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"));
        std::fprintf(help ? stdout : stderr, "usage: log_line_cost [N]\n");
        return help ? 0 : 2;
    }
    const int n = argc == 2 ? std::atoi(argv[1]) : 1000;
    FILE *plain = std::fopen(kPlain, "w");
    if (!plain || std::fputs("12345678\n", plain) < 0 || std::fclose(plain) != 0) {
        std::perror(kPlain);
        return 1;
    }
    const double attribute = medianUs(n, [] { return readOnce(kSessionId); });
    const double file = medianUs(n, [] { return readOnce(kPlain); });
    const double line = medianUs(n, [] { return kestal_syslog(LOG_DEBUG, "log_line_cost") == 0; });
    std::remove(kPlain);
    if (attribute < 0 || file < 0 || line < 0) {
        std::fprintf(stderr, "log_line_cost: %s cannot be read\n", kSessionId);
        return 1;
    }
    std::printf("%.1f %.1f %.1f\n", attribute, file, line);
    return 0;
}
