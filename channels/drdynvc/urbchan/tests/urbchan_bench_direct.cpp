// The direct side of urbchan_bench: bulk IN transfers made with libusb on the
// USB stand-in's twin of the composite device (bus 1, address 4, interface 2,
// endpoint 0x83), the way the plug-in makes them (submitted from one thread,
// completed on an event thread), in a process of its own as the client on the
// path is one. Run under umockdev's preload library by the benchmark, which
// holds the stand-in.
//
//   urbchan_bench_direct SIZE WINDOW COUNT
//
// COUNT transfers of SIZE bytes, WINDOW at a time; prints the elapsed
// microseconds and exits 0, or exits 1.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCompletionLimit = std::chrono::seconds(10);

struct State {
    std::mutex mutex;
    std::condition_variable completed;
    uint32_t done = 0;
    bool failed = false;
};

void LIBUSB_CALL onCompleted(libusb_transfer *transfer)
{
    auto *state = static_cast<State *>(transfer->user_data);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done++;
    state->failed = state->failed || transfer->status != LIBUSB_TRANSFER_COMPLETED;
    state->completed.notify_all();
}

// The elapsed microseconds, or -1.
double run(libusb_device_handle *handle, uint32_t size, uint32_t window, uint32_t count)
{
    State state;
    std::atomic<bool> stop{false};
    std::thread events([&stop] {
        while (!stop) {
            struct timeval tv = {0, 100000};
            libusb_handle_events_timeout(nullptr, &tv);
        }
    });
    std::vector<libusb_transfer *> transfers;
    std::vector<std::vector<uint8_t>> buffers(window, std::vector<uint8_t>(size));
    uint32_t submitted = 0, seen = 0;
    bool ok = true;
    auto start = Clock::now();
    for (uint32_t i = 0; ok && i < window && submitted < count; i++, submitted++) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        if (t) {
            libusb_fill_bulk_transfer(t, handle, 0x83, buffers[i].data(), (int)size, onCompleted, &state, 0);
            transfers.push_back(t);
        }
        ok = t && libusb_submit_transfer(t) == 0;
    }
    while (ok && seen < count) {
        std::unique_lock<std::mutex> lock(state.mutex);
        ok = state.completed.wait_for(lock, kCompletionLimit, [&] { return state.done > seen || state.failed; }) &&
             !state.failed;
        uint32_t done = state.done;
        lock.unlock();
        // Each completed transfer goes out again while more are wanted.
        for (; ok && seen < done; seen++)
            if (submitted < count)
                ok = libusb_submit_transfer(transfers[submitted++ % transfers.size()]) == 0;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    stop = true;
    events.join();
    if (!ok)
        return -1; // the process ends: transfers still out are not freed
    for (libusb_transfer *t : transfers)
        libusb_free_transfer(t);
    return (double)us.count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: urbchan_bench_direct SIZE WINDOW COUNT\n");
        return 1;
    }
    uint32_t size = (uint32_t)std::strtoul(argv[1], nullptr, 10);
    uint32_t window = (uint32_t)std::strtoul(argv[2], nullptr, 10);
    uint32_t count = (uint32_t)std::strtoul(argv[3], nullptr, 10);
    if (size == 0 || window == 0 || count == 0 || libusb_init(nullptr) != 0)
        return 1;
    libusb_device_handle *handle = nullptr;
    libusb_device **list;
    ssize_t devices = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < devices && !handle; i++)
        if (libusb_get_bus_number(list[i]) == 1 && libusb_get_device_address(list[i]) == 4 &&
            libusb_open(list[i], &handle) != 0)
            handle = nullptr;
    if (devices >= 0)
        libusb_free_device_list(list, 1);
    double us = -1;
    if (handle && libusb_claim_interface(handle, 2) == 0) {
        us = run(handle, size, window, count);
        libusb_release_interface(handle, 2);
    }
    if (handle)
        libusb_close(handle);
    libusb_exit(nullptr);
    if (us < 0)
        return 1;
    std::printf("%.0f\n", us);
    return 0;
}
