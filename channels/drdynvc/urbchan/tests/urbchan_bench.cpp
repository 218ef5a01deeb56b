// Benchmark: bulk throughput and per-URB latency through the whole path
// (test peer -> RDP -> xfreerdp -> plug-in -> libusb -> USB stand-in and
// back), beside the same transfers made directly with libusb on a twin of the
// stand-in's device, in one run; each figure is printed with the direct one
// and their ratio. The direct transfers are made by urbchan_bench_direct, in a
// process of its own as xfreerdp is one and with libusb used as the plug-in
// uses it: every request the stand-in answers then costs both sides the same
// hand-overs between processes (made from this process, which holds the
// stand-in, they cost about half). The stand-in's speed varies with the
// machine's load from one second to the next, so the two are measured in
// turns: every figure runs through the path, then directly (directly first
// every other round), in several rounds, and the medians are compared.
//
//   urbchan_bench [--gtest_...]          (URBCHAN_BENCH_COUNT transfers per
//                                         figure, 200 by default;
//                                         URBCHAN_BENCH_ROUNDS rounds, 5 by
//                                         default; a direct run made first
//                                         must end within the peer's 20 s
//                                         step limit)
#include "urbdrc_messages.h"
#include "usb_standin.h"
#include "xfreerdp_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace xsession;
using namespace urbdrc;

namespace {

constexpr uint32_t kDevice = 3, kDone = 0x55;

struct Figure {
    const char *name;
    uint32_t size;
    uint32_t window;
    std::vector<double> path_us, direct_us;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `count` bulk IN transfers of `size` bytes on the twin device, `window` at
// a time, made by urbchan_bench_direct under the stand-in; the elapsed
// microseconds, or -1.
double directRun(const std::string &dir, uint32_t size, uint32_t window, uint32_t count)
{
    std::string output = dir + "/direct.out";
    Child direct({URBCHAN_BENCH_DIRECT, std::to_string(size), std::to_string(window), std::to_string(count)}, output,
                 true);
    if (direct.wait(120000) != 0)
        return -1;
    double us = -1;
    return std::sscanf(readAll(output).c_str(), "%lf", &us) == 1 ? us : -1;
}

TEST(UrbchanBench, BulkThroughputAndUrbLatencyThroughTheWholePathBesideDirectLibusb)
{
    const char *count_text = getenv("URBCHAN_BENCH_COUNT");
    uint32_t count = count_text ? (uint32_t)std::stoul(count_text) : 200;
    const char *rounds_text = getenv("URBCHAN_BENCH_ROUNDS");
    uint32_t rounds = std::max(1u, rounds_text ? (uint32_t)std::stoul(rounds_text) : 5u);
    std::vector<Figure> figures = {
        {"bulk IN 64 KiB, one at a time", 65536, 1, {}, {}},
        {"bulk IN 64 KiB, four outstanding", 65536, 4, {}, {}},
        {"bulk IN 8 bytes (per-URB latency)", 8, 1, {}, {}},
    };
    usbstandin::Testbed usb(true);
    usb.setInFill(1, 3, 0x83, 65536);
    usb.setInFill(1, 4, 0x83, 65536);
    std::string dir = "/tmp/urbchan-bench";
    ASSERT_EQ(prepareSession(dir, URBCHAN_PLUGIN), "");

    // Every run through the path waits for the bench's go-ahead, so that the
    // direct run beside it is made just before or just after it.
    std::ostringstream script;
    script << "open\ncreated 0\n"
           << "send 0 " << hex(capabilityRequest(1)) << "\n"
           << "send 0 " << hex(channelCreated()) << "\n"
           << "expect 0 " << hex(Msg().header(1, 1, 0, 0x100)) << "\n"
           << "open\ncreated 1\n"
           << "send 1 " << hex(channelCreated()) << "\n"
           << "expect 1 " << hex(Msg().header(1, 1, 0, 0x101).u32(1).u32(kDevice)) << "\n"
           << "send 1 " << hex(registerRequestCallback(kDevice, kDone)) << "\n"
           << "send 1 " << hex(transferIn(kDevice, tsUrb(0x00, 1, selectConfigurationBody(true, {1, 0, 0})), 0)) << "\n"
           << "expect 1 " << hex(Msg().header(kDone, 1, 0, 0x102).u32(1)) << "\n";
    for (uint32_t run = 0; run < rounds * figures.size(); run++) {
        const Figure &f = figures[run % figures.size()];
        script << "wait-file " << dir << "/go-" << run << "\n"
               << "repeat 1 " << count << " " << f.window << " "
               << hex(transferIn(kDevice, tsUrb(0x09, 2, pipeBody(0x0283, 3)), f.size)) << "\n";
    }
    script << "end\n";
    std::ofstream(dir + "/script") << script.str();

    Child xvfb({"Xvfb", ":9", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, dir + "/xvfb.out", false);
    ASSERT_TRUE(waitFor([] { return std::filesystem::exists("/tmp/.X11-unix/X9"); }, 10000));
    Child peer({URBDRC_PEER, "33892", dir + "/cert.pem", dir + "/key.pem", dir + "/script", dir + "/peer.log"},
               dir + "/peer.out", false);
    auto logged = [&](const std::string &text, int ms) {
        return waitFor([&] { return readAll(dir + "/peer.log").find(text) != std::string::npos; }, ms);
    };
    ASSERT_TRUE(logged("listening", 5000));
    setenv("DISPLAY", ":9", 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    Child client({"xfreerdp", "/v:127.0.0.1:33892", "/cert:ignore", "/sec:tls", "/u:user", "/p:secret",
                  "/size:320x240", "/dvc:urbchan", "/log-level:ERROR"},
                 dir + "/client.out", true);
    ASSERT_TRUE(logged("step send 0 " + hex(channelCreated()), 20000)) << readAll(dir + "/peer.log");
    ASSERT_TRUE(waitFor([] { return sendCommand("INSERT:1:3\n"); }, 5000));

    // The path's times, in the order of the runs.
    auto pathTimes = [&] {
        std::vector<double> times;
        std::istringstream lines(readAll(dir + "/peer.log"));
        for (std::string line; std::getline(lines, line);) {
            unsigned long n = 0, us = 0;
            if (std::sscanf(line.c_str(), "repeat %lu %lu", &n, &us) == 2)
                times.push_back((double)us);
        }
        return times;
    };
    for (uint32_t run = 0; run < rounds * figures.size(); run++) {
        Figure &f = figures[run % figures.size()];
        // Every other round the direct run comes first.
        bool direct_first = (run / figures.size()) % 2 == 1;
        if (direct_first) {
            double us = directRun(dir, f.size, f.window, count);
            ASSERT_GT(us, 0) << f.name;
            f.direct_us.push_back(us);
        }
        std::ofstream(dir + "/go-" + std::to_string(run));
        ASSERT_TRUE(waitFor([&] { return pathTimes().size() > run; }, 300000)) << readAll(dir + "/peer.log");
        if (!direct_first) {
            double us = directRun(dir, f.size, f.window, count);
            ASSERT_GT(us, 0) << f.name;
            f.direct_us.push_back(us);
        }
    }
    ASSERT_EQ(peer.wait(60000), 0) << readAll(dir + "/peer.log");
    client.wait(15000);
    std::vector<double> times = pathTimes();
    ASSERT_EQ(times.size(), rounds * figures.size());
    for (size_t run = 0; run < times.size(); run++)
        figures[run % figures.size()].path_us.push_back(times[run]);

    std::printf("\n%u transfers per figure, medians of %u rounds, path and direct in turns\n", count, rounds);
    for (const Figure &f : figures) {
        double path = median(f.path_us), direct_median = median(f.direct_us);
        double path_per = path / count, direct_per = direct_median / count;
        if (f.size >= 4096)
            std::printf("%-36s whole path %8.1f us/URB %7.1f MB/s | direct libusb %8.1f us/URB %7.1f MB/s | ratio %.2f\n",
                        f.name, path_per, f.size / path_per, direct_per, f.size / direct_per, direct_median / path);
        else
            std::printf("%-36s whole path %8.1f us/URB              | direct libusb %8.1f us/URB              | ratio %.2f\n",
                        f.name, path_per, direct_per, direct_median / path);
        std::printf("%-36s rounds' ratios:", "");
        for (size_t i = 0; i < f.path_us.size(); i++)
            std::printf(" %.2f", f.direct_us[i] / f.path_us[i]);
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // namespace
