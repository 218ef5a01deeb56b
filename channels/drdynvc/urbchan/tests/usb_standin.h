// USB devices without hardware: a umockdev testbed holding hand-written
// devices, whose usbdevfs requests are answered by a scripted device in this
// process. Programs reach it through umockdev's preload library: this test
// process (see standin_main.cpp) and every child it starts, such as xfreerdp.
//
// Control requests get the answers of a simple device and hub (descriptors,
// strings, status, halts, port requests); bulk and interrupt OUT data is
// recorded (or echoed back on an IN endpoint), IN data comes from queueIn()
// and a URB without data waits for it or for its cancellation; a halted
// endpoint stalls its URBs. Isochronous URBs complete at once. A HID
// SET_REPORT (class request 9 to an interface) is taken and its data kept.
//
// Bus 1: root hub (address 1), a single-interface HID device (2, high speed,
// interface 0 bound to a kernel driver) and a composite device (3, three
// interfaces). Bus 2: root hub (1) and a device (2) whose kernel list line
// gives the speed "5000". On request a second composite device (bus 1,
// address 4, in the kernel's list too): a benchmark's direct measurements run
// on it while a client holds address 3, and tests redirect four devices. The testbed also carries the kernel's
// USB device list, the frame-number file and the session identifier file
// under its /sys.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace usbstandin {

// One control request as the device saw it.
struct Setup {
    uint8_t type, request;
    uint16_t value, index, length;
    bool operator==(const Setup &o) const
    {
        return type == o.type && request == o.request && value == o.value && index == o.index && length == o.length;
    }
};

struct DeviceState {
    std::set<int> claimed;         // interfaces claimed through usbdevfs
    std::set<int> driver_bound;    // interfaces a kernel driver is bound to
    std::set<int> driver_detached; // interfaces whose driver was detached
    std::set<int> halted;          // endpoints that answer a halt
    std::vector<Setup> requests;   // control requests, in order
    std::map<int, std::vector<std::vector<uint8_t>>> received; // OUT data by endpoint
    std::vector<std::vector<uint8_t>> control_out; // data stages of OUT control requests, in order
    int detaches = 0;
    int attaches = 0;
    int opens = 0;
    int resets = 0;
    // In order: "discard" for each URB the client cancelled while it waited,
    // "back" when the client reaped such a URB (libusb runs the transfer's
    // callback right after its reap). A URB is reaped only through the handle
    // it was submitted on, so a "back" is always before that handle's close.
    std::vector<std::string> events;
};

class Testbed {
public:
    explicit Testbed(bool composite_twin = false);
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Path of `path` ("/sys/...", "/dev/...") inside the testbed.
    std::string inside(const std::string &path) const;
    void writeFile(const std::string &path, const std::string &text) const;
    void removeFile(const std::string &path) const;

    DeviceState state(int bus, int address);
    void setHalted(int bus, int address, int endpoint);
    // Data the device sends on IN endpoint `endpoint`: it completes a waiting
    // bulk or interrupt URB, or waits for the next one.
    void queueIn(int bus, int address, int endpoint, const std::vector<uint8_t> &data);
    // Bulk or interrupt OUT data on `out_endpoint` comes back on `in_endpoint`.
    void setEcho(int bus, int address, int out_endpoint, int in_endpoint);
    // Isochronous IN URBs complete at once, packet i filled with the byte
    // i + 1; the packet `failing` (or none, -1) fails with a protocol error.
    void setIsoFailingPacket(int bus, int address, int failing);
    // IN URBs on `endpoint` complete at once with `size` bytes (0: they wait
    // for queued data again).
    void setInFill(int bus, int address, int endpoint, size_t size);
    // The process that submits isochronous URBs, when not this one.
    void setClientPid(pid_t pid);
    // While held, a cancelled URB that waits for data stays waiting (the
    // cancellation is taken, the URB never comes back) until releaseHeld()
    // ends every such URB as cancelled.
    void holdDiscards(int bus, int address, bool hold);
    void releaseHeld(int bus, int address);
    // The hub answers its port-status requests late: they wait until
    // answerHubLate() answers them, or until they are cancelled.
    void setHubLate(int bus, int address, bool late);
    void answerHubLate(int bus, int address);
    // URBs waiting on the hub for a late answer.
    size_t hubWaiting(int bus, int address);
    // The device is pulled out: its waiting URBs end with "no device", and
    // every later request is refused so, until replug().
    void unplug(int bus, int address);
    void replug(int bus, int address);
    // Old-style device nodes "/dev/usbdevB.A" that the start-up offer counts.
    void addUsbdevNode(int bus, int address) const;

private:
    void addDevice(int bus, int address, const std::string &syspath, const std::string &descriptors, int speed);
    static int handleIoctl(void *handler, void *client, void *self);
    int ioctl(const std::string &node, unsigned long request, void *resolved);
    int submit(const std::string &node, void *urb);
    int submitData(const std::string &node, void *urb);
    int submitIso(const std::string &node, void *urb);
    void queueInLocked(const std::string &node, int endpoint, const std::vector<uint8_t> &data);
    struct Urb {
        uint64_t client_addr;
        void *urb_data;    // UMockdevIoctlData of the URB (a reference held while waiting)
        void *buffer_data; // UMockdevIoctlData of its buffer
        int endpoint;
    };
    void complete(const std::string &node, Urb &urb, int status, const std::vector<uint8_t> &data);
    void makeNodeAPipe(const std::string &node);
    void setReapable(const std::string &node, bool reapable);

    UMockdevTestbed *testbed_ = nullptr;
    std::string root_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::thread loop_thread_;
    std::mutex mutex_;
    std::map<std::string, DeviceState> devices_; // by node "/dev/bus/usb/BBB/AAA"
    // The node is a pipe kept full while no URB waits to be reaped, so that
    // libusb's poll for completions sleeps instead of spinning.
    std::map<std::string, int> node_pipes_;
    // URBs to reap. One that completed while waiting carries its data objects:
    // the reap hands them back to the client.
    std::map<std::string, std::vector<Urb>> reapable_;
    std::map<std::string, std::vector<Urb>> waiting_; // IN URBs without data yet
    std::map<std::string, std::map<int, std::vector<std::vector<uint8_t>>>> in_queue_;
    std::map<std::string, std::pair<int, int>> echo_;
    std::map<std::string, int> iso_failing_;
    std::map<std::string, std::map<int, size_t>> in_fill_;
    std::set<std::string> hold_discards_;
    std::map<std::string, std::vector<Urb>> held_; // cancelled but kept
    std::map<std::string, std::set<uint64_t>> cancelled_; // cancelled, not yet reaped
    std::set<std::string> hub_late_;
    std::set<std::string> unplugged_;
    pid_t client_pid_ = 0;
};

// Hex text of the descriptors of the devices above.
std::string hubDescriptors();
std::string hidDescriptors();
std::string compositeDescriptors();

} // namespace usbstandin
