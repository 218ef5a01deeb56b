// Benchmark: bulk throughput and per-URB latency through the whole path
// (test peer -> RDP -> xfreerdp -> plug-in -> libusb -> USB stand-in and
// back), beside the same transfers made directly with libusb on the same
// stand-in in this process, in one run; each figure is printed with the
// direct one and their ratio. The stand-in's own speed varies with the
// machine's load, so every figure is measured in several rounds (the direct
// ones before and after the session, around the path's) and the medians are
// compared.
//
//   urbchan_bench [--gtest_...]          (URBCHAN_BENCH_COUNT transfers per
//                                         figure, 200 by default;
//                                         URBCHAN_BENCH_ROUNDS rounds, 5 by
//                                         default)
#include "urbdrc_messages.h"
#include "usb_standin.h"
#include "xfreerdp_session.h"

#include <gtest/gtest.h>
#include <libusb.h>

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

// `count` bulk IN transfers of `size` bytes on the composite's endpoint 0x83,
// `window` at a time; the elapsed microseconds, or -1.
double directRun(libusb_device_handle *handle, uint32_t size, uint32_t window, uint32_t count)
{
    struct State {
        uint32_t done = 0;
        bool failed = false;
    } state;
    std::vector<libusb_transfer *> transfers;
    std::vector<std::vector<uint8_t>> buffers(window, std::vector<uint8_t>(size));
    uint32_t submitted = 0;
    auto callback = [](libusb_transfer *t) {
        auto *s = static_cast<State *>(t->user_data);
        s->done++;
        s->failed = s->failed || t->status != LIBUSB_TRANSFER_COMPLETED;
    };
    auto start = Clock::now();
    for (uint32_t i = 0; i < window && submitted < count; i++, submitted++) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle, 0x83, buffers[i].data(), (int)size, callback, &state, 0);
        transfers.push_back(t);
        if (libusb_submit_transfer(t) != 0)
            return -1;
    }
    while (state.done < count && !state.failed) {
        uint32_t before = state.done;
        libusb_handle_events(nullptr);
        // Each completed transfer goes out again while more are wanted.
        for (uint32_t i = before; i < state.done && submitted < count; i++, submitted++) {
            libusb_transfer *t = transfers[submitted % transfers.size()];
            if (libusb_submit_transfer(t) != 0)
                return -1;
        }
    }
    double us = (double)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    for (libusb_transfer *t : transfers)
        libusb_free_transfer(t);
    return state.failed ? -1 : us;
}

// `rounds` rounds of every figure made directly on the stand-in's device,
// which no client holds at the time.
void directRounds(std::vector<Figure> &figures, uint32_t count, uint32_t rounds)
{
    libusb_device_handle *handle = nullptr;
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device **list;
    ssize_t devices = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < devices; i++) {
        if (libusb_get_bus_number(list[i]) == 1 && libusb_get_device_address(list[i]) == 3) {
            ASSERT_EQ(libusb_open(list[i], &handle), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 2), 0);
    for (uint32_t round = 0; round < rounds; round++) {
        for (Figure &f : figures) {
            double us = directRun(handle, f.size, f.window, count);
            ASSERT_GT(us, 0) << f.name;
            f.direct_us.push_back(us);
        }
    }
    libusb_release_interface(handle, 2);
    libusb_close(handle);
    libusb_exit(nullptr);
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
    usbstandin::Testbed usb;
    usb.setInFill(1, 3, 0x83, 65536);
    // Half the direct rounds before the session, half after it.
    directRounds(figures, count, (rounds + 1) / 2);
    if (HasFatalFailure())
        return;
    std::string dir = "/tmp/urbchan-bench";
    ASSERT_EQ(prepareSession(dir, URBCHAN_PLUGIN), "");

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
    for (uint32_t round = 0; round < rounds; round++)
        for (const Figure &f : figures)
            script << "repeat 1 " << count << " " << f.window << " "
                   << hex(transferIn(kDevice, tsUrb(0x09, 2, pipeBody(0x0283, 3)), f.size)) << "\n";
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
    ASSERT_EQ(peer.wait(600000), 0) << readAll(dir + "/peer.log");
    client.wait(15000);

    std::istringstream lines(readAll(dir + "/peer.log"));
    size_t next = 0;
    for (std::string line; std::getline(lines, line);) {
        unsigned long n = 0, us = 0;
        if (std::sscanf(line.c_str(), "repeat %lu %lu", &n, &us) == 2 && next < figures.size() * rounds)
            figures[next++ % figures.size()].path_us.push_back((double)us);
    }
    ASSERT_EQ(next, figures.size() * rounds) << readAll(dir + "/peer.log");

    // The same transfers made directly, on the device the client released.
    directRounds(figures, count, rounds / 2);
    if (HasFatalFailure())
        return;

    std::printf("\n%u transfers per figure, medians of %u rounds\n", count, rounds);
    for (const Figure &f : figures) {
        double path = median(f.path_us), direct = median(f.direct_us);
        double path_per = path / count, direct_per = direct / count;
        if (f.size >= 4096)
            std::printf("%-36s whole path %8.1f us/URB %7.1f MB/s | direct libusb %8.1f us/URB %7.1f MB/s | ratio %.2f\n",
                        f.name, path_per, f.size / path_per, direct_per, f.size / direct_per, direct / path);
        else
            std::printf("%-36s whole path %8.1f us/URB              | direct libusb %8.1f us/URB              | ratio %.2f\n",
                        f.name, path_per, direct_per, direct / path);
    }
    std::fflush(stdout);
}

} // namespace
