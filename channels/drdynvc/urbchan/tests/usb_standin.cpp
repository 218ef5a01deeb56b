/*
 * Plays a set of USB devices for a client that talks to usbdevfs, inside a umockdev testbed. A
 * GLib loop on its own thread hands every ioctl made on a device node to handleIoctl(), which
 * resolves the argument and calls ioctl() under mutex_. A submitted URB either finishes at once
 * and joins the node's reapable_ queue, or sits in waiting_ until data, a cancellation or an
 * unplugging ends it, with held_ as a stop for cancellations that are to come back late. Each node
 * is a FIFO whose fill level tells a polling client whether reapable_ has an entry. The test
 * steers all this from other threads through methods that take the same mutex.
 */
#include "usb_standin.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace usbstandin {

std::string hubDescriptors()
{
    return "12010002090001406B1D020001060302010109021900010100E0000904000001090000000705810304000C";
}

std::string hidDescriptors()
{
    return "120100020000004034127856000101020001"
           "09022200010100A032"
           "090400000103010200"
           "092111010001223400"
           "0705810304000A";
}

std::string compositeDescriptors()
{
    return "120100020000004034127956000201020001"
           "0902390003010080FA"
           "090400000103010100" "0705810308000A"
           "090401000108065000" "07050202000200"
           "0904020001FF000000" "07058302000200";
}

// The kernel's USB device list for the devices above; the twin's lines go
// where the "%s" is.
static const char kTwinLines[] = "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=03 Dev#=  4 Spd=12   MxCh= 0\n"
                                 "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
                                 "\n";
// Addresses and speeds here repeat those the constructor gives to addDevice(), so change both
// together. Ports count from 0 in this list and from 1 in the sysfs paths: Port=01 is the device
// at usb1/1-2. The text is not used as a printf format; the constructor replaces the marker
// itself.
static const char kKernelDeviceList[] =
    "\n"
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
    "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
    "\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=12   MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "\n"
    "%s"
    "T:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\n"
    "\n"
    "T:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=5000 MxCh= 0\n";

// The result is the key of all per-device maps, so it must be built the same way everywhere. The
// numbers have a fixed width, as in "/dev/bus/usb/001/002", and addDevice() relies on that when it
// cuts them out by position.
static std::string nodeOf(int bus, int address)
{
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    return node;
}

Testbed::Testbed(bool composite_twin)
{
    testbed_ = umockdev_testbed_new();
    // The returned string belongs to the caller, hence the copy into root_ and the g_free.
    char *root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);

    // The ioctl sockets are served from the context that is the thread
    // default while a handler is attached: attach from the loop's context.
    g_main_context_push_thread_default(context_);
    addDevice(1, 1, "/devices/pci0000:00/0000:00:14.0/usb1", hubDescriptors(), 480);
    addDevice(1, 2, "/devices/pci0000:00/0000:00:14.0/usb1/1-1", hidDescriptors(), 480);
    addDevice(1, 3, "/devices/pci0000:00/0000:00:14.0/usb1/1-2", compositeDescriptors(), 12);
    if (composite_twin)
        addDevice(1, 4, "/devices/pci0000:00/0000:00:14.0/usb1/1-3", compositeDescriptors(), 12);
    addDevice(2, 1, "/devices/pci0000:00/0000:00:1a.0/usb2", hubDescriptors(), 480);
    addDevice(2, 2, "/devices/pci0000:00/0000:00:1a.0/usb2/2-1", hidDescriptors(), 5000);
    g_main_context_pop_thread_default(context_);
    // Interface 0 of this device starts with a kernel driver on it, so a claim gets EBUSY until
    // the client has detached the driver with USBDEVFS_DISCONNECT. No lock is needed yet, as the
    // loop thread does not exist.
    devices_[nodeOf(1, 2)].driver_bound.insert(0);

    std::string list = kKernelDeviceList;
    // Without a twin the marker is replaced by nothing, so that no literal "%s" is left in the
    // file.
    list.replace(list.find("%s"), 2, composite_twin ? kTwinLines : "");
    writeFile("/sys/kernel/debug/usb/devices", list);
    writeFile("/sys/kernel/debug/urbchan", "4660\n");
    writeFile("/sys/class/evring/Information/session_id", "12345678\n");

    // Started last, so the devices and files are complete before a request is dispatched. If
    // addDevice() throws, the constructor is also left before there is a thread that would need
    // joining.
    loop_thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

Testbed::~Testbed()
{
    // Quit from inside the loop: a quit made before the thread entered the
    // loop would be forgotten by g_main_loop_run.
    GSource *quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Once the thread has ended, no handler can touch the queues, so they are emptied below
    // without the lock.
    loop_thread_.join();
    for (auto &pipe : node_pipes_)
        ::close(pipe.second);
    for (auto &node : waiting_)
        for (Urb &urb : node.second)
            g_object_unref(urb.urb_data);
    for (auto &node : held_)
        for (Urb &urb : node.second)
            g_object_unref(urb.urb_data);
    // Entries that finished during their own submission carry a null urb_data and own no
    // reference; the ones that came through waiting_ still own theirs.
    for (auto &node : reapable_)
        for (Urb &urb : node.second)
            if (urb.urb_data)
                g_object_unref(urb.urb_data);
    g_object_unref(testbed_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void Testbed::addDevice(int bus, int address, const std::string &syspath, const std::string &descriptors,
                        int speed)
{
    // The offsets below count on the fixed width of nodeOf(). For "/dev/bus/usb/001/002",
    // substr(5) drops "/dev/", substr(13, 3) is "001" and substr(17, 3) is "002". The descriptors
    // go in twice, as the content of the node and as the sysfs attribute.
    std::string node = nodeOf(bus, address);
    std::string text = "P: " + syspath + "\n" + "N: " + node.substr(5) + "=" + descriptors + "\n" +
                       "E: DEVNAME=" + node + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n" +
                       "E: BUSNUM=" + node.substr(13, 3) + "\nE: DEVNUM=" + node.substr(17, 3) + "\n" +
                       "A: busnum=" + std::to_string(bus) + "\nA: devnum=" + std::to_string(address) + "\n" +
                       "A: speed=" + std::to_string(speed) + "\nA: bConfigurationValue=1\n" +
                       "A: bNumConfigurations=1\n" + "H: descriptors=" + descriptors + "\n";
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("umockdev device " + node + ": " + message);
    }
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    // The handler keeps a bare pointer to this object, so the Testbed must stay alive and in place
    // for as long as the loop can run.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Testbed::handleIoctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler, &error)) {
        std::string message = error->message;
        g_error_free(error);
        g_object_unref(handler);
        throw std::runtime_error("umockdev ioctl " + node + ": " + message);
    }
    g_object_unref(handler);
    // Comes after umockdev has made its own node, because that file is unlinked and a FIFO takes
    // its place.
    makeNodeAPipe(node);
    std::lock_guard<std::mutex> lock(mutex_);
    // Looking the node up is enough to create its default state.
    devices_[node];
}

// Plain concatenation: the path has to start with a slash, as in "/sys/kernel/debug/urbchan".
std::string Testbed::inside(const std::string &path) const
{
    return root_ + path;
}

void Testbed::writeFile(const std::string &path, const std::string &text) const
{
    fs::path target = inside(path);
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
}

// The error_code overload keeps a file that is already gone from raising an exception.
void Testbed::removeFile(const std::string &path) const
{
    std::error_code ec;
    fs::remove(inside(path), ec);
}

// Unlike nodeOf(), this name has no padding: bus 1, address 2 gives "/dev/usbdev1.2".
void Testbed::addUsbdevNode(int bus, int address) const
{
    writeFile("/dev/usbdev" + std::to_string(bus) + "." + std::to_string(address), "");
}

// Returns a copy taken under the lock, so the caller can look at it while the loop thread goes on
// changing the original.
DeviceState Testbed::state(int bus, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_[nodeOf(bus, address)];
}

// The endpoint is the full address with its direction bit, for example 0x81, since it is compared
// with urb->endpoint. It affects later submissions; URBs already waiting stay where they are. The
// halt lasts until the client clears it by USBDEVFS_CLEAR_HALT or by a CLEAR_FEATURE control
// request.
void Testbed::setHalted(int bus, int address, int endpoint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[nodeOf(bus, address)].halted.insert(endpoint);
}

void Testbed::makeNodeAPipe(const std::string &node)
{
    std::string path = inside(node);
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    // Opening for both reading and writing does not wait for a peer and keeps both ends alive,
    // whatever the client opens or closes. O_NONBLOCK is what ends the loops in setReapable(),
    // which would otherwise block on a full or an empty pipe.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    node_pipes_[node] = fd;
    // A new pipe is empty and would poll as writable, so the client would see a completion before
    // it had submitted anything. It is filled first.
    setReapable(node, false);
}

// A full pipe polls as not writable: no completion. Emptying it makes the
// node writable, which is how usbdevfs reports a URB to reap.
void Testbed::setReapable(const std::string &node, bool reapable)
{
    // Both loops run until the call would block, so repeating the same state does no harm. Writers
    // call this with true after each push to reapable_; the reaping code calls it with false only
    // when that queue has run empty.
    int fd = node_pipes_[node];
    static const char fill[4096] = {};
    char drain[65536];
    if (reapable)
        while (::read(fd, drain, sizeof drain) > 0) {
        }
    else
        while (::write(fd, fill, sizeof fill) > 0) {
        }
}

int Testbed::handleIoctl(void *handler, void *client_pointer, void *self_pointer)
{
    (void)handler;
    auto *self = static_cast<Testbed *>(self_pointer);
    auto *client = static_cast<UMockdevIoctlClient *>(client_pointer);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::string node = umockdev_ioctl_client_get_devnode(client);
    // The request number carries the size of its argument. A request without one, such as
    // USBDEVFS_RESET, gives 0 and is not resolved, so ioctl() gets a null pointer for it.
    size_t size = request == USBDEVFS_IOCTL ? sizeof(struct usbdevfs_ioctl) : _IOC_SIZE(request);
    UMockdevIoctlData *resolved = size > 0 ? umockdev_ioctl_data_resolve(arg, 0, size, nullptr) : nullptr;
    if (request == USBDEVFS_DISCARDURB)
        resolved = arg; // the argument is the URB's address itself

    int result = self->ioctl(node, request, resolved);
    // ioctl() returns minus the errno, while the client expects -1 and errno apart: -ENODEV
    // becomes the result -1 with errno ENODEV. Results of 0 and above pass unchanged.
    umockdev_ioctl_client_complete(client, result < 0 ? -1 : result, result < 0 ? -result : 0);
    return TRUE;
}

static std::vector<uint8_t> stringDescriptor(const std::string &text)
{
    std::vector<uint8_t> out = {(uint8_t)(2 + 2 * text.size()), 3};
    for (char c : text) {
        out.push_back((uint8_t)c);
        out.push_back(0);
    }
    return out;
}

// What the scripted device answers to a control request: the data of an IN
// request, or a stall (nullopt-like: `stall` set).
static bool answerControl(const std::string &node, DeviceState &device, const Setup &setup,
                          std::vector<uint8_t> &data)
{
    // Root hubs have address 1 on both buses, so the last three characters of the node tell them
    // from the other devices.
    bool hub = node.compare(node.size() - 3, 3, "001") == 0;
    // Request type and request code are joined into one key: type 0x80 with request 0x06 gives
    // 0x8006.
    switch (setup.type << 8 | setup.request) {
    case 0x8006: { // GET_DESCRIPTOR from the device
        uint8_t kind = setup.value >> 8, index = setup.value & 0xFF;
        if (kind == 3 && index == 0) {
            data = {4, 3, 0x09, 0x04};
            return true;
        }
        // Only the device at address 3 answers this index; its twin at address 4 stalls, although
        // their descriptors are the same.
        if (kind == 3 && index == 0xEE && !hub && node.back() == '3') {
            data = stringDescriptor("MSFT100");
            data.push_back(0x01);
            data.push_back(0x00);
            return true;
        }
        if (kind == 3 && index == 2) {
            data = stringDescriptor(hub ? "Stand-in Root Hub" : "Stand-in Device");
            return true;
        }
        return false;
    }
    case 0x8000: // GET_STATUS of the device
    case 0x8100: // of an interface
        data = {0, 0};
        return true;
    case 0x8200: // of an endpoint
        // The index of this request is the endpoint address, the same key that setHalted() and
        // submitData() use.
        data = {(uint8_t)(device.halted.count(setup.index) ? 1 : 0), 0};
        return true;
    case 0x0201: // CLEAR_FEATURE ENDPOINT_HALT
        device.halted.erase(setup.index);
        return true;
    case 0xA300: // hub: GET_STATUS of a port (connected, enabled, powered)
        if (!hub)
            return false;
        data = {0x03, 0x01, 0x00, 0x00};
        return true;
    case 0x2301: // hub: CLEAR_FEATURE of a port
    case 0x2303: // hub: SET_FEATURE of a port
        return hub;
    case 0x21FF: // mass-storage reset
        return !hub;
    case 0x2109: // HID SET_REPORT
    case 0x210B: // HID SET_PROTOCOL
        return !hub;
    // Returning false makes submit() finish the URB with -EPIPE, the status of a stalled transfer.
    default:
        return false;
    }
}

// Runs with mutex_ held by ioctl(). The return value says whether the URB was accepted; how the
// transfer went is in urb->status. A stalled request therefore still returns 0 and shows its error
// when it is reaped.
int Testbed::submit(const std::string &node, void *resolved_urb)
{
    auto *urb_data = static_cast<UMockdevIoctlData *>(resolved_urb);
    auto *urb = reinterpret_cast<struct usbdevfs_urb *>(urb_data->data);
    DeviceState &device = devices_[node];

    if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT)
        return submitData(node, resolved_urb);
    if (urb->type == USBDEVFS_URB_TYPE_ISO)
        return submitIso(node, resolved_urb);
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8)
        return -EINVAL;
    // The URB holds only the client's pointer to the buffer. Resolving it gives a local copy of
    // the bytes, and what is written there goes back to the client with the URB.
    UMockdevIoctlData *buffer_data =
        umockdev_ioctl_data_resolve(urb_data, offsetof(struct usbdevfs_urb, buffer), (gsize)urb->buffer_length, nullptr);
    if (!buffer_data)
        return -EFAULT;
    uint8_t *buffer = buffer_data->data;
    // The first 8 bytes of a control buffer are the setup packet, with its 16-bit fields low byte
    // first: the bytes 00 02 make 0x0200. The data stage starts at offset 8.
    Setup setup = {buffer[0], buffer[1], (uint16_t)(buffer[2] | buffer[3] << 8),
                   (uint16_t)(buffer[4] | buffer[5] << 8), (uint16_t)(buffer[6] | buffer[7] << 8)};
    // Recorded before the answer is chosen, so requests that stall or are answered late appear in
    // the list too.
    device.requests.push_back(setup);
    if (!(setup.type & 0x80) && setup.length)
        device.control_out.emplace_back(buffer + 8, buffer + 8 + std::min<size_t>(setup.length, (size_t)urb->buffer_length - 8));
    std::vector<uint8_t> data;
    if (hub_late_.count(node) && setup.type == 0xA3 && setup.request == 0) {
        // Answered by answerHubLate(), or ended by a cancellation.
        g_object_ref(urb_data);
        // Endpoint -1 marks a late hub request. No real endpoint address equals it, so
        // queueInLocked() passes such an entry by, while answerHubLate() and hubWaiting() find it.
        waiting_[node].push_back(Urb{urb_data->client_addr, urb_data, buffer_data, -1});
        return 0;
    }
    if (!answerControl(node, device, setup, data)) {
        urb->status = -EPIPE;
        urb->actual_length = 0;
    } else {
        // An answer is cut to the shortest of the data, the requested length and the buffer. If
        // 255 bytes are asked for with room for them and the descriptor has 32, actual_length is
        // 32.
        size_t n = std::min<size_t>({data.size(), setup.length, (size_t)urb->buffer_length - 8});
        std::memcpy(buffer + 8, data.data(), n);
        if (!(setup.type & 0x80))
            n = std::min<size_t>(setup.length, (size_t)urb->buffer_length - 8); // the data stage is taken whole
        urb->status = 0;
        urb->actual_length = (int)n;
    }
    // The URB finished within its own submission, so its results travel back with that ioctl. Only
    // its address is needed for reaping, and no reference is kept.
    reapable_[node].push_back(Urb{urb_data->client_addr, nullptr, nullptr, 0});
    setReapable(node, true);
    return 0;
}

// Bulk and interrupt URBs: OUT data is taken whole; IN data comes from the
// endpoint's queue, or the URB waits for it.
int Testbed::submitData(const std::string &node, void *resolved_urb)
{
    auto *urb_data = static_cast<UMockdevIoctlData *>(resolved_urb);
    auto *urb = reinterpret_cast<struct usbdevfs_urb *>(urb_data->data);
    UMockdevIoctlData *buffer_data = nullptr;

    // A transfer of length zero is valid and has no buffer to resolve; buffer_data then stays null
    // and the code below must allow for it.
    if (urb->buffer_length > 0) {
        buffer_data = umockdev_ioctl_data_resolve(urb_data, offsetof(struct usbdevfs_urb, buffer),
                                                  (gsize)urb->buffer_length, nullptr);
        if (!buffer_data)
            return -EFAULT;
    }
    Urb entry{urb_data->client_addr, urb_data, buffer_data, urb->endpoint};
    // Checked before the direction, so data sent to a halted OUT endpoint is neither recorded nor
    // echoed.
    if (devices_[node].halted.count(urb->endpoint)) {
        urb->status = -EPIPE;
        urb->actual_length = 0;
        reapable_[node].push_back(Urb{urb_data->client_addr, nullptr, nullptr, 0});
        setReapable(node, true);
        return 0;
    }
    if (!(urb->endpoint & 0x80)) {
        std::vector<uint8_t> data(buffer_data ? buffer_data->data : nullptr,
                                  buffer_data ? buffer_data->data + urb->buffer_length : nullptr);
        devices_[node].received[urb->endpoint].push_back(data);
        // The echo is delivered before this OUT URB is put on the queue, so an IN URB that was
        // waiting for it is reaped first.
        auto echo = echo_.find(node);
        if (echo != echo_.end() && echo->second.first == urb->endpoint)
            queueInLocked(node, echo->second.second, data);
        urb->status = 0;
        urb->actual_length = urb->buffer_length;
        reapable_[node].push_back(Urb{urb_data->client_addr, nullptr, nullptr, 0});
        setReapable(node, true);
        return 0;
    }
    std::vector<std::vector<uint8_t>> &queue = in_queue_[node][urb->endpoint];
    auto fill = in_fill_[node].find(urb->endpoint);
    // Data queued by the test goes before the fill, and a fill size of 0 counts as none. With a
    // fill of 512 and a buffer of 64 bytes, each URB gets 64 bytes at once and none ever waits.
    if (queue.empty() && fill != in_fill_[node].end() && fill->second > 0) {
        size_t n = std::min<size_t>(fill->second, (size_t)urb->buffer_length);
        if (n)
            std::memset(buffer_data->data, 0x5A, n);
        urb->status = 0;
        urb->actual_length = (int)n;
        reapable_[node].push_back(Urb{urb_data->client_addr, nullptr, nullptr, 0});
        setReapable(node, true);
        return 0;
    }
    if (!queue.empty()) {
        // One queued block answers one URB, and what does not fit is not kept for the next: of 100
        // bytes, a 64-byte buffer takes 64 and the rest is dropped.
        std::vector<uint8_t> data = queue.front();
        queue.erase(queue.begin());
        size_t n = std::min<size_t>(data.size(), (size_t)urb->buffer_length);
        if (n)
            std::memcpy(buffer_data->data, data.data(), n);
        urb->status = 0;
        urb->actual_length = (int)n;
        reapable_[node].push_back(Urb{urb_data->client_addr, nullptr, nullptr, 0});
        setReapable(node, true);
        return 0;
    }
    // The URB outlives this request, so it needs a reference of its own. The reaping code in
    // ioctl() releases it, or the destructor if the URB is never reaped.
    g_object_ref(urb_data);
    waiting_[node].push_back(entry);
    return 0;
}

// The caller holds mutex_ and has already taken the entry out of waiting_ or held_; its reference
// moves on to reapable_. Data is copied to the start of the buffer, which suits bulk and interrupt
// URBs. Control URBs have their setup packet there, so they come here only with empty data.
void Testbed::complete(const std::string &node, Urb &entry, int status, const std::vector<uint8_t> &data)
{
    auto *urb_data = static_cast<UMockdevIoctlData *>(entry.urb_data);
    auto *buffer_data = static_cast<UMockdevIoctlData *>(entry.buffer_data);
    auto *urb = reinterpret_cast<struct usbdevfs_urb *>(urb_data->data);
    size_t n = std::min<size_t>(data.size(), buffer_data ? (size_t)buffer_data->data_len : 0);
    if (n)
        std::memcpy(buffer_data->data, data.data(), n);
    urb->status = status;
    urb->actual_length = (int)n;
    reapable_[node].push_back(entry);
    setReapable(node, true);
}

void Testbed::queueIn(int bus, int address, int endpoint, const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queueInLocked(nodeOf(bus, address), endpoint, data);
}

// A device has one echo pair; a second call replaces the first.
void Testbed::setEcho(int bus, int address, int out_endpoint, int in_endpoint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_[nodeOf(bus, address)] = {out_endpoint, in_endpoint};
}

// Looked at when an IN URB is submitted, so URBs already waiting are not answered by setting a
// fill. Size 0 turns it off.
void Testbed::setInFill(int bus, int address, int endpoint, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    in_fill_[nodeOf(bus, address)][endpoint] = size;
}

// Needed for isochronous URBs when the client is another process, since submitIso() reads and
// writes that process's memory. 0 stands for this process.
void Testbed::setClientPid(pid_t pid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client_pid_ = pid;
}

// Decides what happens to cancellations from now on. Turning it off does not bring back those
// already held; releaseHeld() does that.
void Testbed::holdDiscards(int bus, int address, bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold)
        hold_discards_.insert(nodeOf(bus, address));
    else
        hold_discards_.erase(nodeOf(bus, address));
}

// Ends the held URBs in the order they were cancelled, with the same -ENOENT they would have had
// without the hold.
void Testbed::releaseHeld(int bus, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string node = nodeOf(bus, address);
    std::vector<Urb> held;
    held.swap(held_[node]);
    for (Urb &urb : held)
        complete(node, urb, -ENOENT, {});
}

// Switching this off affects new port status requests only; those already waiting stay until they
// are answered, cancelled or the hub is unplugged.
void Testbed::setHubLate(int bus, int address, bool late)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (late)
        hub_late_.insert(nodeOf(bus, address));
    else
        hub_late_.erase(nodeOf(bus, address));
}

void Testbed::answerHubLate(int bus, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string node = nodeOf(bus, address);
    std::vector<Urb> &waiting = waiting_[node];
    // The index moves on only past entries that stay, because erasing one shifts the next into its
    // place.
    for (size_t i = 0; i < waiting.size();) {
        if (waiting[i].endpoint != -1) {
            i++;
            continue;
        }
        Urb entry = waiting[i];
        waiting.erase(waiting.begin() + (long)i);
        auto *urb_data = static_cast<UMockdevIoctlData *>(entry.urb_data);
        auto *buffer_data = static_cast<UMockdevIoctlData *>(entry.buffer_data);
        auto *urb = reinterpret_cast<struct usbdevfs_urb *>(urb_data->data);
        static const uint8_t status[4] = {0x03, 0x01, 0x00, 0x00};
        // submit() accepts no control buffer shorter than 8 bytes, so the subtraction cannot wrap.
        // A 12-byte buffer leaves room for exactly the 4 status bytes.
        size_t n = std::min<size_t>(sizeof status, buffer_data->data_len - 8);
        std::memcpy(buffer_data->data + 8, status, n);
        urb->status = 0;
        urb->actual_length = (int)n;
        reapable_[node].push_back(entry);
        setReapable(node, true);
    }
}

size_t Testbed::hubWaiting(int bus, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Urb &urb : waiting_[nodeOf(bus, address)])
        count += urb.endpoint == -1;
    return count;
}

// URBs still waiting end with -ENODEV and can be reaped afterwards. Those in held_ are left for
// releaseHeld().
void Testbed::unplug(int bus, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string node = nodeOf(bus, address);
    unplugged_.insert(node);
    std::vector<Urb> waiting;
    waiting.swap(waiting_[node]);
    for (Urb &urb : waiting)
        complete(node, urb, -ENODEV, {});
}

// Only lets requests through again: claims, halts, counters and bound drivers are as they were
// before the unplugging.
void Testbed::replug(int bus, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unplugged_.erase(nodeOf(bus, address));
}

// Packets count from 0. A negative number, or one beyond the last packet of a URB, makes none
// fail.
void Testbed::setIsoFailingPacket(int bus, int address, int failing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    iso_failing_[nodeOf(bus, address)] = failing;
}

// Isochronous URBs complete at once: IN packets carry the byte i + 1 (the
// failing packet nothing), OUT data is recorded. `resolved_urb` holds the
// URB with its packet descriptors.
int Testbed::submitIso(const std::string &node, void *resolved_urb)
{
    auto *urb_data = static_cast<UMockdevIoctlData *>(resolved_urb);
    auto *urb = reinterpret_cast<struct usbdevfs_urb *>(urb_data->data);
    int packets = urb->number_of_packets;
    UMockdevIoctlData *buffer_data = nullptr;
    // The count comes from the client and sizes the array below, so it is checked first.
    if (packets <= 0 || packets > 1024)
        return -EINVAL;
    // The packet descriptors follow the URB in the client's memory, beyond
    // what umockdev hands over: they are read and written there directly.
    std::vector<struct usbdevfs_iso_packet_desc> descs((size_t)packets);
    pid_t pid = client_pid_ ? client_pid_ : ::getpid();
    struct iovec local = {descs.data(), descs.size() * sizeof descs[0]};
    // The descriptor array starts right behind the fixed part of the URB, at the client's address
    // plus the size of that struct.
    struct iovec remote = {reinterpret_cast<void *>(urb_data->client_addr + sizeof(struct usbdevfs_urb)),
                           local.iov_len};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != (ssize_t)local.iov_len)
        return -EFAULT;

    if (urb->buffer_length > 0) {
        buffer_data = umockdev_ioctl_data_resolve(urb_data, offsetof(struct usbdevfs_urb, buffer),
                                                  (gsize)urb->buffer_length, nullptr);
        if (!buffer_data)
            return -EFAULT;
    }
    auto failing = iso_failing_.find(node);
    int failing_packet = failing == iso_failing_.end() ? -1 : failing->second;
    size_t offset = 0;
    int total = 0;
    std::vector<uint8_t> out;
    for (int i = 0; i < packets; i++) {
        struct usbdevfs_iso_packet_desc &packet = descs[(size_t)i];
        // Packets lie in the buffer without gaps, so each offset is the sum of the lengths before
        // it: three packets of 192 bytes start at 0, 192 and 384. A sum beyond the buffer rejects
        // the URB before any memory outside it is touched.
        if (offset + packet.length > (size_t)urb->buffer_length)
            return -EINVAL;
        if (i == failing_packet) {
            packet.actual_length = 0;
            packet.status = (unsigned)-EPROTO;
        } else {
            if (urb->endpoint & 0x80)
                std::memset(buffer_data->data + offset, i + 1, packet.length);
            else
                out.insert(out.end(), buffer_data->data + offset, buffer_data->data + offset + packet.length);
            packet.actual_length = packet.length;
            packet.status = 0;
            total += (int)packet.length;
        }
        // A failing packet keeps its place in the buffer, so the offset moves on for it as well,
        // although it adds nothing to the total.
        offset += packet.length;
    }
    if (::process_vm_writev(pid, &local, 1, &remote, 1, 0) != (ssize_t)local.iov_len)
        return -EFAULT;
    if (!(urb->endpoint & 0x80))
        devices_[node].received[urb->endpoint].push_back(out);
    urb->status = 0;
    urb->actual_length = total;
    urb->error_count = failing_packet >= 0 && failing_packet < packets ? 1 : 0;
    reapable_[node].push_back(Urb{urb_data->client_addr, nullptr, nullptr, 0});
    setReapable(node, true);
    return 0;
}

// For callers that already hold mutex_, such as submitData() when it echoes; queueIn() takes the
// lock first. The oldest URB waiting on the endpoint gets the data, and only if there is none is
// the block queued for a later submission.
void Testbed::queueInLocked(const std::string &node, int endpoint, const std::vector<uint8_t> &data)
{
    std::vector<Urb> &waiting = waiting_[node];
    for (size_t i = 0; i < waiting.size(); i++) {
        if (waiting[i].endpoint == endpoint) {
            Urb entry = waiting[i];
            waiting.erase(waiting.begin() + (long)i);
            complete(node, entry, 0, data);
            return;
        }
    }
    in_queue_[node][endpoint].push_back(data);
}

// Answers one usbdevfs request; a negative result is minus the errno.
int Testbed::ioctl(const std::string &node, unsigned long request, void *resolved)
{
    // Held for the whole request. The mutex is not recursive, so nothing called from here may lock
    // it again.
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceState &device = devices_[node];
    void *arg = resolved ? static_cast<UMockdevIoctlData *>(resolved)->data : nullptr;

    // Reaping and discarding still work on an unplugged device, so that the client can collect the
    // URBs that unplug() ended.
    if (unplugged_.count(node) && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
        request != USBDEVFS_DISCARDURB)
        return -ENODEV;

    switch (request) {
    case USBDEVFS_SUBMITURB:
        return resolved ? submit(node, resolved) : -EFAULT;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        std::vector<Urb> &queue = reapable_[node];
        // Both forms of the request return EAGAIN on an empty queue. Waiting here would hold the
        // mutex and stop the loop thread that has to serve the other requests.
        if (queue.empty() || !arg)
            return -EAGAIN;
        Urb entry = queue.front();
        queue.erase(queue.begin());
        // Notes the return of a URB whose cancellation was logged as "discard". Erasing the
        // address keeps a later URB at the same address from being counted as cancelled.
        if (cancelled_[node].erase(entry.client_addr))
            device.events.push_back("back");
        if (entry.urb_data) {
            // Completed after its submission returned: hand the URB back
            // through the reaped pointer, which syncs it to the client.
            auto *urb_data = static_cast<UMockdevIoctlData *>(entry.urb_data);
            umockdev_ioctl_data_set_ptr(static_cast<UMockdevIoctlData *>(resolved), 0, urb_data);
            // Gives back the reference taken when the URB was put in waiting_.
            g_object_unref(urb_data);
        } else {
            std::memcpy(arg, &entry.client_addr, sizeof entry.client_addr);
        }
        // While entries are left the pipe stays empty, so the client goes on polling the node as
        // writable.
        if (queue.empty())
            setReapable(node, false);
        return 0;
    }
    case USBDEVFS_DISCARDURB: {
        uint64_t address = 0;
        if (arg)
            std::memcpy(&address, arg, sizeof address);
        std::vector<Urb> &waiting = waiting_[node];
        for (size_t i = 0; i < waiting.size(); i++) {
            if (waiting[i].client_addr == address) {
                Urb entry = waiting[i];
                waiting.erase(waiting.begin() + (long)i);
                device.events.push_back("discard");
                // Remembered until the URB is reaped, also when it is held, so that "back" marks
                // the moment the client really gets it.
                cancelled_[node].insert(address);
                if (hold_discards_.count(node))
                    held_[node].push_back(entry);
                else
                    complete(node, entry, -ENOENT, {});
                return 0;
            }
        }
        for (const Urb &held : held_[node])
            if (held.client_addr == address)
                return 0; // cancelled already, still out
        return -EINVAL; // completed already
    }
    case USBDEVFS_CLEAR_HALT:
        if (!arg)
            return -EFAULT;
        device.halted.erase((int)*static_cast<unsigned int *>(arg));
        return 0;
    case USBDEVFS_RESET:
        device.resets++;
        return 0;
    case USBDEVFS_SETINTERFACE: {
        auto *setting = static_cast<struct usbdevfs_setinterface *>(arg);
        return setting && setting->altsetting == 0 ? 0 : -EINVAL;
    }
    case USBDEVFS_GET_CAPABILITIES:
        if (!arg)
            return -EFAULT;
        *static_cast<uint32_t *>(arg) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        // Opening a node is no ioctl and is not seen here, so opens counts these requests instead;
        // it equals the number of opens if the client asks once per open.
        device.opens++;
        return 0;
    case USBDEVFS_GETDRIVER: {
        auto *query = static_cast<struct usbdevfs_getdriver *>(arg);
        if (!query)
            return -EFAULT;
        if (device.driver_bound.count((int)query->interface) == 0)
            return -ENODATA;
        std::snprintf(query->driver, sizeof query->driver, "usbhid");
        return 0;
    }
    case USBDEVFS_IOCTL: {
        auto *command = static_cast<struct usbdevfs_ioctl *>(arg);
        if (!command)
            return -EFAULT;
        // Detaching moves the interface from driver_bound to driver_detached, which is how a later
        // connect knows that there is a driver to bring back. Without a bound driver it fails and
        // the counter stays.
        if (command->ioctl_code == (int)USBDEVFS_DISCONNECT) {
            if (device.driver_bound.erase(command->ifno) == 0)
                return -ENODATA;
            device.driver_detached.insert(command->ifno);
            device.detaches++;
            return 0;
        }
        if (command->ioctl_code == (int)USBDEVFS_CONNECT) {
            // The claim has to be released before the driver can return. An interface that never
            // lost a driver gets none here, yet the call succeeds and is counted.
            if (device.claimed.count(command->ifno))
                return -EBUSY;
            if (device.driver_detached.erase(command->ifno))
                device.driver_bound.insert(command->ifno);
            device.attaches++;
            return 0;
        }
        return -ENOTTY;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        int interface = (int)*static_cast<unsigned int *>(arg);
        // A bound driver blocks the claim, so the client has to detach it first. Claiming an
        // interface twice is accepted and leaves one entry, which one release removes.
        if (device.driver_bound.count(interface))
            return -EBUSY;
        device.claimed.insert(interface);
        return 0;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        int interface = (int)*static_cast<unsigned int *>(arg);
        if (device.claimed.erase(interface) == 0)
            return -EINVAL;
        return 0;
    }
    case USBDEVFS_SETCONFIGURATION:
        return 0;
    default:
        return -ENOTTY;
    }
}

} // namespace usbstandin
