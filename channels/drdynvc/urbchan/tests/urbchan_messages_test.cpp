// The messages of the USB devices channel through the plug-in's dispatcher,
// as the client hands them over, with umockdev devices behind: the answers
// byte for byte, URB requests and their completions, cancellation, and every
// message cut at every length.
#include "fake_client.h"
#include "urbchan.h"
#include "urbdrc_messages.h"
#include "usb_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using fakeclient::Channel;
using fakeclient::Client;
using fakeclient::sendCommand;
using namespace urbdrc;

namespace {

constexpr int kWaitMs = 5000;
constexpr uint32_t kCompletion = 0x55;

// A redirected device as the server sees it: its channel, the plug-in's
// record and the interface id it was announced with.
struct Device {
    Channel channel;
    IWTSVirtualChannelCallback *callback = nullptr;
    urbchan_channel *record = nullptr;
    uint32_t id = 0;
    Bytes announcement;
};

// Waits, bounded, until `done` holds.
template <typename F> bool eventually(F done, int ms = kWaitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

static long msSince(std::chrono::steady_clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

static size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Standard output captured until text() (or the end of the scope, when a
// test ends early), so that a failed check never leaves a capture behind.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (active_)
            testing::internal::GetCapturedStdout();
    }
    std::string text()
    {
        active_ = false;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool active_ = true;
};

// One of the record's outstanding counts, read under their lock.
template <typename T>
static T underOutstandingLock(urbchan_channel *record, T urbchan_channel::*field)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(record);
    T value = record->*field;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(record);
    return value;
}

static uint32_t outstandingCount(urbchan_channel *record)
{
    return underOutstandingLock(record, &urbchan_channel::outstanding_count);
}

static uint64_t outstandingBytes(urbchan_channel *record)
{
    return underOutstandingLock(record, &urbchan_channel::outstanding_bytes);
}

static uint32_t hubTransfers(urbchan_channel *record)
{
    return underOutstandingLock(record, &urbchan_channel::hub_transfer_count);
}

// Waits until everything queued for the record's channel has been written
// (what a delivered message is answered with is queued before deliver returns).
static bool settled(urbchan_channel *record)
{
    return eventually([&] { return urbchan_channel_pending_writes(record) == 0; });
}

class Messages : public ::testing::Test {
protected:
    explicit Messages(bool four_devices = false) : usb(four_devices) {}

    void SetUp() override
    {
        ASSERT_EQ(client.load(), 0u);
        fakeclient::Opened opened = client.open(control);
        ASSERT_EQ(opened.result, 0u);
        controlCallback = opened.callback;
    }

    // INSERT, the channel, CHANNEL_CREATED and ADD_DEVICE, then the
    // completion interface registered.
    void attach(Device &device, int bus, int address, bool register_callback = true)
    {
        size_t before = control.messages().size();
        ASSERT_TRUE(sendCommand("INSERT:" + std::to_string(bus) + ":" + std::to_string(address) + "\n"));
        ASSERT_TRUE(control.waitMessages(before + 1, kWaitMs));
        fakeclient::Opened opened = client.open(device.channel);
        ASSERT_EQ(opened.result, 0u);
        ASSERT_NE(opened.callback, nullptr);
        device.callback = opened.callback;
        device.record = reinterpret_cast<urbchan_channel *>(opened.callback);
        client.deliver(device.callback, channelCreated());
        ASSERT_TRUE(device.channel.waitMessages(2, kWaitMs));
        device.announcement = device.channel.messages()[1];
        device.id = u32At(device.announcement, 16);
        if (register_callback)
            client.deliver(device.callback, registerRequestCallback(device.id, kCompletion));
    }

    // Delivers `message` and returns the `count` answers that follow.
    std::vector<Answer> exchange(Device &device, const Bytes &message, size_t count = 1, int ms = kWaitMs)
    {
        settled(device.record);
        size_t before = device.channel.messages().size();
        client.deliver(device.callback, message);
        device.channel.waitMessages(before + count, ms);
        std::vector<Answer> out;
        std::vector<Bytes> all = device.channel.messages();
        for (size_t i = before; i < all.size(); i++)
            out.push_back(parse(all[i]));
        return out;
    }

    // Waits a little and tells whether nothing more was written.
    bool quiet(Device &device, size_t count, int ms = 150)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return device.channel.messages().size() == count;
    }

    uint32_t nextId() { return ++request_id; }

    usbstandin::Testbed usb;
    Client client;
    Channel control;
    IWTSVirtualChannelCallback *controlCallback = nullptr;
    uint32_t request_id = 100;
};

TEST_F(Messages, AddDeviceAnnouncesASingleInterfaceHighSpeedDeviceAndAFullSpeedComposite)
{
    Device hid, composite;
    attach(hid, 1, 2);
    attach(composite, 1, 3);
    EXPECT_EQ(hid.channel.messages()[0], Bytes(Msg().header(3, 1, 0, 0x100).u32(1).u32(0).u32(0)));
    EXPECT_EQ(hex(hid.announcement), hex(hidAnnouncement(3)));
    EXPECT_EQ(hex(composite.announcement), hex(compositeAnnouncement(4)));
    EXPECT_EQ(hid.record->completion_interface_id, kCompletion);
    EXPECT_EQ(hid.record->speed, 3u);
}

TEST_F(Messages, IoControlsAnswerOnTheRegisteredCompletionInterface)
{
    Device hid;
    attach(hid, 1, 2, false);
    // Without a completion interface (a 16-byte registration carries none)
    // the handled codes are dropped.
    client.deliver(hid.callback, Msg().header(hid.id, 1, 0, 0x101).u32(0));
    EXPECT_EQ(hid.record->completion_interface_id, URBCHAN_NO_COMPLETION_INTERFACE);
    EXPECT_TRUE(exchange(hid, ioControl(hid.id, 0x102, 0x220420, {}, 16, 1), 1, 150).empty());
    client.deliver(hid.callback, registerRequestCallback(hid.id, kCompletion));

    std::vector<Answer> a = exchange(hid, ioControl(hid.id, 0x102, 0x220420, {}, 16, 2));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(hex(hid.channel.messages().back()),
              hex(Msg().header(kCompletion, 1, 0, 0x100).u32(2).u32(0).u32(16).u32(16).u32(5).u32(0).u32(0).u32(0)));
    EXPECT_TRUE(exchange(hid, ioControl(hid.id, 0x102, 0x220420, {}, 8, 3), 1, 150).empty()) << "wrong output size";
    EXPECT_TRUE(exchange(hid, ioControl(hid.id, 0x102, 0x220420, {1}, 16, 4), 1, 150).empty()) << "input given";

    a = exchange(hid, ioControl(hid.id, 0x102, 0x2200FF, {7, 7}, 0, 5));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].hresult, URBCHAN_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(a[0].data.empty());

    a = exchange(hid, ioControl(hid.id, 0x102, 0x220013, {}, 4, 6));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].request_id, 6u);
    EXPECT_EQ(a[0].hresult, 0u);
    EXPECT_EQ(a[0].data, Bytes({0x03, 0x01, 0x00, 0x00}));
    EXPECT_EQ(usb.state(1, 1).requests.back(), (usbstandin::Setup{0xA3, 0, 0, 1, 4})) << "port 0 asked as port 1";

    a = exchange(hid, ioControl(hid.id, 0x102, 0x22001B, {}, 4, 7));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].data, Bytes({1, 0, 0, 0}));
    a = exchange(hid, ioControl(hid.id, 0x102, 0x220020, {}, 64, 8));
    ASSERT_EQ(a.size(), 1u);
    Bytes name = wide("Stand-in Root Hub");
    name.insert(name.begin(), {(uint8_t)(2 + name.size()), 3});
    EXPECT_EQ(a[0].data, name);

    // Port reset: the device reset, released and opened again; port cycle
    // through the hub.
    a = exchange(hid, ioControl(hid.id, 0x102, 0x220007, {}, 0, 11));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].hresult, 0u);
    EXPECT_EQ(usb.state(1, 2).resets, 1);
    EXPECT_EQ(usb.state(1, 2).claimed, std::set<int>({0}));
    EXPECT_TRUE(validChannel(hid.callback));
    a = exchange(hid, ioControl(hid.id, 0x102, 0x22001F, {}, 0, 12));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].hresult, 0u);
    EXPECT_EQ(usb.state(1, 1).requests.back(), (usbstandin::Setup{0x23, 3, 0x11, 1, 0}));

    a = exchange(hid, ioControl(hid.id, 0x103, 0x224000, {}, 4, 9));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].data, Bytes({0x34, 0x12, 0, 0})) << "frame number 4660 from the frame-number file";
    a = exchange(hid, ioControl(hid.id, 0x103, 0x224001, {}, 4, 10));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].hresult, URBCHAN_STATUS_NOT_IMPLEMENTED);
}

TEST_F(Messages, DeviceTextIsTheProductStringOrThePortAndHub)
{
    Device hid;
    attach(hid, 1, 2);
    size_t before = hid.channel.messages().size();
    client.deliver(hid.callback, queryDeviceText(hid.id, 0x77, 1));
    ASSERT_TRUE(hid.channel.waitMessages(before + 1, kWaitMs));
    EXPECT_EQ(hex(hid.channel.messages().back()),
              hex(Msg().header(hid.id, 2, 0x77, 20).bytes(wide("Port_#0002.Hub_#0001")).u32(0).get()));
    client.deliver(hid.callback, queryDeviceText(hid.id, 0x78, 0));
    ASSERT_TRUE(hid.channel.waitMessages(before + 2, kWaitMs));
    EXPECT_EQ(hex(hid.channel.messages().back()),
              hex(Msg().header(hid.id, 2, 0x78, 15).bytes(wide("Stand-in Device")).u32(0).get()));
    EXPECT_EQ(usb.state(1, 2).resets, 1);
    client.deliver(hid.callback, queryDeviceText(hid.id, 0x79, 2));
    EXPECT_TRUE(quiet(hid, before + 2));
}

TEST_F(Messages, SelectConfigurationAnswersTheDevicesInterfacesAndPipes)
{
    Device hid, composite;
    attach(hid, 1, 2);
    attach(composite, 1, 3);

    uint32_t id = nextId();
    std::vector<Answer> a = exchange(hid, transferIn(hid.id, tsUrb(0x00, id, selectConfigurationBody(true, {1})), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x102u);
    EXPECT_EQ(a[0].request_id, id);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(hex(a[0].result), hex(Msg().u32(0xAACCDDBB).u32(1).bytes(hidInterfaceResult(0x1000))));

    // Full speed, three interfaces; the request lists pipes for the first only.
    a = exchange(composite, transferIn(composite.id, tsUrb(0x00, nextId(), selectConfigurationBody(true, {1, 0, 0})), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(hex(a[0].result), hex(compositeConfigurationResult()));
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2})) << "the active configuration kept its claims";

    // No descriptor: device gone, a bare result header.
    a = exchange(hid, transferIn(hid.id, tsUrb(0x00, nextId(), selectConfigurationBody(false, {})), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_DEVICE_GONE);
    EXPECT_EQ(u32At(hid.channel.messages().back(), 16), 8u);

    // SELECT_INTERFACE answers the one interface.
    a = exchange(hid, transferIn(hid.id, tsUrb(0x01, nextId(), Msg().u32(0xAACCDDBB).u16(28).u16(1).u8(0).u8(0)
                                                                   .u16(0).u32(1).u16(4).u16(0).u32(0x2000).u32(0)),
                                  0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(hex(a[0].result), hex(hidInterfaceResult(0x2000)));
}

TEST_F(Messages, ControlRequestsReachTheDeviceAndComeBackWithinTheServersBuffer)
{
    Device hid;
    attach(hid, 1, 2);
    // GET_DESCRIPTOR_FROM_DEVICE of string 2.
    uint32_t id = nextId();
    std::vector<Answer> a = exchange(hid, transferIn(hid.id, tsUrb(0x0B, id, Msg().u8(2).u8(3).u16(0x409)), 255));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x101u);
    EXPECT_EQ(a[0].request_id, id);
    Bytes product = wide("Stand-in Device");
    product.insert(product.begin(), {(uint8_t)(2 + product.size()), 3});
    EXPECT_EQ(a[0].data, product);
    EXPECT_EQ(usb.state(1, 2).requests.back(), (usbstandin::Setup{0x80, 6, 0x0302, 0x409, 255}));

    // A control IN whose wLength exceeds the buffer the server gave: only
    // that buffer comes back.
    a = exchange(hid, transferIn(hid.id, tsUrb(0x08, nextId(), controlBody(3, 0x80, 6, 0x0302, 0x409, 64)), 4));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(a[0].data, Bytes(product.begin(), product.begin() + 4));

    // A stalled control request.
    a = exchange(hid, transferIn(hid.id, tsUrb(0x08, nextId(), controlBody(3, 0xC0, 0x42, 0, 0, 8)), 8));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x102u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_STALL_CONTROL);
    EXPECT_EQ(a[0].hresult, URBCHAN_HRESULT_STALLED);

    // HID SET_REPORT (class, interface, request 9) and SET_PROTOCOL (11) are
    // the device's, not SET_CONFIGURATION and SET_INTERFACE; the standard
    // requests are made through libusb and not sent as they are.
    size_t requests = usb.state(1, 2).requests.size();
    a = exchange(hid, transferIn(hid.id, tsUrb(0x08, nextId(), controlBody(2, 0x21, 9, 0x0200, 0, 0)), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(usb.state(1, 2).requests.back(), (usbstandin::Setup{0x21, 9, 0x0200, 0, 0}));
    a = exchange(hid, transferIn(hid.id, tsUrb(0x08, nextId(), controlBody(2, 0x21, 11, 0, 0, 0)), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(usb.state(1, 2).requests.back(), (usbstandin::Setup{0x21, 11, 0, 0, 0}));
    a = exchange(hid, transferIn(hid.id, tsUrb(0x08, nextId(), controlBody(2, 0x00, 9, 1, 0, 0)), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    a = exchange(hid, transferIn(hid.id, tsUrb(0x08, nextId(), controlBody(2, 0x01, 11, 0, 0, 0)), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(usb.state(1, 2).requests.size(), requests + 2);
    // SET_REPORT with its report as a TRANSFER_OUT.
    a = exchange(hid, transferOut(hid.id, tsUrb(0x08, nextId(), controlBody(0, 0x21, 9, 0x0200, 0, 1)), {0x02}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(a[0].output_size, 1u);
    EXPECT_EQ(usb.state(1, 2).control_out.back(), Bytes({0x02}));
    // A data stage longer than the payload is refused, not read past.
    a = exchange(hid, transferOut(hid.id, tsUrb(0x08, nextId(), controlBody(0, 0x21, 9, 0x0200, 0, 16)), {0x02}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_INVALID_PARAMETER);

    // A buffer beyond what a request may ask for is refused before anything
    // is allocated.
    a = exchange(hid, transferIn(hid.id, tsUrb(0x0B, nextId(), Msg().u8(2).u8(3).u16(0x409)), 0xFFFFFFF0u));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_UNSUCCESSFUL);

    a = exchange(hid, transferIn(hid.id, tsUrb(0x2A, nextId(), Msg().u32(0).u32(0)), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_STALL_CONTROL);
    EXPECT_EQ(a[0].hresult, 0x80070032u);
    a = exchange(hid, transferIn(hid.id, tsUrb(0x3F, nextId(), {}), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_NOT_IMPLEMENTED);
}

TEST_F(Messages, BulkEchoStallCancelAndAbort)
{
    Device dev;
    attach(dev, 1, 3);
    usb.setEcho(1, 3, 0x02, 0x83);
    Bytes payload(64);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 7);
    std::vector<Answer> a = exchange(dev, transferOut(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0202, 0)), payload));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x102u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(a[0].output_size, 64u);
    a = exchange(dev, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x101u);
    EXPECT_EQ(a[0].data, payload);

    // An IN transfer that completes with no data.
    usb.queueIn(1, 3, 0x83, {});
    a = exchange(dev, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x102u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(a[0].hresult, 0u);
    EXPECT_EQ(a[0].output_size, 0u);

    // CANCEL_REQUEST of a waiting IN transfer: exactly one cancelled answer.
    uint32_t waiting = nextId();
    EXPECT_TRUE(exchange(dev, transferIn(dev.id, tsUrb(0x09, waiting, pipeBody(0x0283, 3)), 512), 1, 150).empty());
    a = exchange(dev, cancelRequest(dev.id, waiting));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].request_id, waiting);
    EXPECT_EQ(a[0].function_id, 0x102u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_CANCELLED);
    EXPECT_EQ(a[0].hresult, URBCHAN_HRESULT_CANCELLED);
    size_t count = dev.channel.messages().size();
    EXPECT_TRUE(quiet(dev, count, 300));
    // A request that is not outstanding: one cancelled answer as well.
    a = exchange(dev, cancelRequest(dev.id, 999));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_CANCELLED);

    // ABORT_PIPE answers at once, then each aborted transfer; the interrupt
    // pipe runs on.
    uint32_t first = nextId(), second = nextId(), report = nextId();
    exchange(dev, transferIn(dev.id, tsUrb(0x09, first, pipeBody(0x0283, 3)), 512), 1, 50);
    exchange(dev, transferIn(dev.id, tsUrb(0x09, second, pipeBody(0x0283, 3)), 512), 1, 50);
    exchange(dev, transferIn(dev.id, tsUrb(0x09, report, pipeBody(0x0381, 3)), 8), 1, 50);
    uint32_t abort = nextId();
    a = exchange(dev, transferIn(dev.id, tsUrb(0x02, abort, Msg().u32(0x0283)), 0), 3);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].request_id, abort);
    EXPECT_EQ(a[0].usbd_status, 0u);
    std::set<uint32_t> cancelled = {a[1].request_id, a[2].request_id};
    EXPECT_EQ(cancelled, (std::set<uint32_t>{first, second}));
    EXPECT_EQ(a[1].usbd_status, URBCHAN_STATUS_CANCELLED);
    EXPECT_EQ(a[2].usbd_status, URBCHAN_STATUS_CANCELLED);
    count = dev.channel.messages().size();
    usb.queueIn(1, 3, 0x81, {0x11, 0x22});
    ASSERT_TRUE(dev.channel.waitMessages(count + 1, kWaitMs));
    Answer r = parse(dev.channel.messages().back());
    EXPECT_EQ(r.request_id, report);
    EXPECT_EQ(r.data, Bytes({0x11, 0x22}));

    // A stalled bulk IN endpoint.
    usb.setHalted(1, 3, 0x83);
    a = exchange(dev, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_STALL_BULK);
    EXPECT_EQ(a[0].hresult, URBCHAN_HRESULT_STALLED);
    // A pipe of the wrong type.
    a = exchange(dev, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0183, 3)), 512));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outstandingCount(dev.record), 0u);
}

TEST_F(Messages, IsochronousPacketsComeBackPackedWithEachPacketsOutcome)
{
    Device dev;
    attach(dev, 1, 3);
    usb.setIsoFailingPacket(1, 3, 1);
    uint32_t id = nextId();
    std::vector<Answer> a = exchange(dev, transferIn(dev.id, tsUrb(0x0A, id, isochBody(0x0184, 3, 3)), 24));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].request_id, id);
    EXPECT_EQ(a[0].usbd_status, 0u);
    ASSERT_EQ(a[0].result.size(), 12u + 36u);
    EXPECT_EQ(u32At(a[0].result, 0), 4660u) << "start frame";
    EXPECT_EQ(u32At(a[0].result, 4), 3u);
    EXPECT_EQ(u32At(a[0].result, 12), 0u);
    EXPECT_EQ(u32At(a[0].result, 16), 8u);
    EXPECT_EQ(u32At(a[0].result, 20), 0u);
    EXPECT_EQ(u32At(a[0].result, 24), 8u) << "the failed packet's offset";
    EXPECT_EQ(u32At(a[0].result, 28), 0u);
    EXPECT_EQ(u32At(a[0].result, 32), (uint32_t)LIBUSB_TRANSFER_ERROR);
    EXPECT_EQ(u32At(a[0].result, 36), 8u);
    EXPECT_EQ(u32At(a[0].result, 40), 8u);
    Bytes expected(8, 1);
    expected.insert(expected.end(), 8, 3);
    EXPECT_EQ(a[0].data, expected);

    // No packets: answered without data, nothing divided.
    a = exchange(dev, transferIn(dev.id, tsUrb(0x0A, nextId(), isochBody(0x0184, 3, 0)), 24));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].function_id, 0x102u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_INVALID_PARAMETER);

    // A write that asks for an answer gets one; one that does not, none.
    usb.setIsoFailingPacket(1, 3, -1);
    a = exchange(dev, transferOut(dev.id, tsUrb(0x0A, nextId(), isochBody(0x0104, 0, 2)), {1, 2, 3, 4}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    size_t count = dev.channel.messages().size();
    client.deliver(dev.callback, transferOut(dev.id, tsUrb(0x0A, nextId(), isochBody(0x0104, 0, 2), true), {5, 6, 7, 8}));
    EXPECT_TRUE(quiet(dev, count, 300));
    EXPECT_EQ(usb.state(1, 3).received[0x04], (std::vector<Bytes>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

TEST_F(Messages, DeviceRequestsOnTheControlChannelAndRetractedDevices)
{
    client.deliver(controlCallback, transferIn(3, tsUrb(0x09, 1, pipeBody(0x0283, 3)), 8));
    client.deliver(controlCallback, ioControl(3, 0x102, 0x220420, {}, 16, 1));
    client.deliver(controlCallback, cancelRequest(3, 1));
    EXPECT_TRUE(control.messages().empty());

    Device dev;
    attach(dev, 1, 3);
    client.deliver(dev.callback, retractDevice(dev.id));
    EXPECT_EQ(dev.channel.closes(), 1);
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    EXPECT_FALSE(validChannel(dev.callback));
    // Later messages are not answered and do not close the channel again.
    client.deliver(dev.callback, retractDevice(dev.id));
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 8));
    EXPECT_EQ(dev.channel.closes(), 1);
    EXPECT_TRUE(quiet(dev, dev.channel.messages().size(), 100));
    client.close(dev.callback); // frees the record (AddressSanitizer sees a second use)
}

TEST_F(Messages, FailedChecksAreLoggedUnderTheDispatchersNameAndDropTheMessage)
{
    Device dev;
    attach(dev, 1, 3);
    const Bytes urb = tsUrb(0x09, nextId(), pipeBody(0x0283, 3));
    const Bytes in = transferIn(dev.id, urb, 8);
    Bytes mask2 = in, mask3 = in;
    mask2[3] = (uint8_t)((mask2[3] & 0x3F) | 0x80);
    mask3[3] = (uint8_t)(mask3[3] | 0xC0);
    const struct {
        const char *what;
        Bytes message;
        const char *line;
    } cases[] = {
        {"transfer in, mask 2", mask2, "  ERROR URBCHAN: check: mask  FAILS\n"},
        {"any message, mask 3", mask3, "  ERROR URBCHAN: check:  mask FAILS\n"},
        {"I/O control, bus info into 8 bytes", ioControl(dev.id, 0x102, 0x220420, {}, 8, 1),
         "  ERROR URBCHAN: check: outputBufferSize FAILS\n"},
        {"device text of type 2", queryDeviceText(dev.id, 7, 2), "  ERROR URBCHAN: check: typeText FAILS\n"},
    };
    for (const auto &c : cases) {
        size_t before = dev.channel.messages().size();
        testing::internal::CaptureStdout();
        client.deliver(dev.callback, c.message);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(settled(dev.record));
        EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find("urbchan_on_data_received:"), std::string::npos) << c.what << ": " << out;
        EXPECT_TRUE(quiet(dev, before, 50)) << c.what << " is answered";
    }

    // A capability value other than 1 is logged the same way and answered
    // all the same.
    testing::internal::CaptureStdout();
    client.deliver(controlCallback, capabilityRequest(9, 2));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("urbchan_on_data_received:"), std::string::npos) << out;
    EXPECT_NE(out.find("  ERROR URBCHAN: check: CapabilityValue FAILS\n"), std::string::npos) << out;
    ASSERT_TRUE(settled(urbchan_control_record));
    ASSERT_FALSE(control.messages().empty());
    EXPECT_EQ(control.messages().back(), Bytes(Msg().header(0, 0, 9, 1).u32(0)));
}

// FreeRDP 2's client closes a channel the plug-in closes on its side only,
// so the server learns of a device's end from the answers alone: every
// request it waits for is answered once, as failed, before the close, however
// the device ends. A port status is held as the answers are: past their
// bound, when the device is taken out of use for holding too many, it is not.
enum class DeviceEnd { Detached, UnpluggedThenDetached, HoldingTooMany };

class WaitingRequests : public Messages, public ::testing::WithParamInterface<DeviceEnd> {};

std::string deviceEndName(const ::testing::TestParamInfo<DeviceEnd> &info)
{
    static const char *const names[] = {"Detached", "UnpluggedThenDetached", "HoldingTooMany"};
    return names[(int)info.param];
}

TEST_P(WaitingRequests, AreAnsweredAsFailedBeforeTheClose)
{
    const DeviceEnd end = GetParam();
    Device dev;
    attach(dev, 1, 3);
    usb.setHubLate(1, 1, true);
    const uint32_t bulk = nextId(), interrupt = nextId(), port_status = nextId();
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, bulk, pipeBody(0x0283, 3)), 512));
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, interrupt, pipeBody(0x0381, 3)), 8));
    client.deliver(dev.callback, ioControl(dev.id, 0x102, 0x220013, {}, 4, port_status));
    ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 2 && usb.hubWaiting(1, 1) == 1; }));
    ASSERT_TRUE(settled(dev.record));
    size_t count = dev.channel.messages().size();

    StdoutCapture capture;
    if (end == DeviceEnd::HoldingTooMany) {
        dev.channel.blockWrites(true);
        for (uint32_t i = 0; i <= URBCHAN_MAX_HELD_MESSAGES; i++)
            client.deliver(dev.callback, queryDeviceText(dev.id, 1000 + i, 1));
        ASSERT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); })) << "the device is still in use";
        dev.channel.blockWrites(false);
    } else {
        if (end == DeviceEnd::UnpluggedThenDetached) {
            usb.unplug(1, 3);
            // The unplug's failures are answered before the DETACH comes.
            ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 0; }));
        }
        ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
    }
    ASSERT_TRUE(eventually([&] { return dev.channel.closes() == 1; }));
    usb.answerHubLate(1, 1);
    EXPECT_TRUE(quiet(dev, dev.channel.messages().size())) << "nothing after the close";
    capture.text();

    std::map<uint32_t, std::vector<Answer>> answers;
    std::vector<Bytes> all = dev.channel.messages();
    for (size_t i = count; i < all.size(); i++) {
        Answer a = parse(all[i]);
        if (a.mask == 1)
            answers[a.request_id].push_back(a);
    }
    for (uint32_t id : {bulk, interrupt}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(answers[id].size(), 1u);
        EXPECT_EQ(answers[id][0].usbd_status, end == DeviceEnd::UnpluggedThenDetached ? URBCHAN_STATUS_UNSUCCESSFUL
                                                                                      : URBCHAN_STATUS_DEVICE_GONE);
    }
    if (end == DeviceEnd::HoldingTooMany) {
        EXPECT_TRUE(answers[port_status].empty()) << "past the answers' bound";
    } else {
        ASSERT_EQ(answers[port_status].size(), 1u);
        EXPECT_EQ(answers[port_status][0].hresult, URBCHAN_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(answers[port_status][0].data.empty());
    }
    EXPECT_EQ(dev.channel.events().back(), "close") << "answered before the close";
    if (end != DeviceEnd::UnpluggedThenDetached) {
        EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    }
    EXPECT_EQ(hubTransfers(dev.record), 0u);
    client.close(dev.callback);
}

INSTANTIATE_TEST_SUITE_P(EveryWayADeviceEnds, WaitingRequests,
                         ::testing::Values(DeviceEnd::Detached, DeviceEnd::UnpluggedThenDetached,
                                           DeviceEnd::HoldingTooMany),
                         deviceEndName);

// A request the channel thread is still handling when the device is
// detached is answered before the device is taken out of use: a device text
// has no cancellation, so a server would wait for it for good. Its handling
// is held up at the write lock until the detach has begun.
TEST_F(Messages, ARequestBeingHandledWhenTheDeviceIsDetachedIsAnswered)
{
    Device dev;
    attach(dev, 1, 3);
    ASSERT_TRUE(settled(dev.record));
    size_t count = dev.channel.messages().size();
    StdoutCapture capture;
    // The write lock held by the test, and the handling on its own thread,
    // end whatever happens below.
    struct Handling {
        std::thread thread;
        bool held = false;
        void release()
        {
            if (held)
                UNLOCK_DVC_WRITE();
            held = false;
        }
        ~Handling()
        {
            release();
            if (thread.joinable())
                thread.join();
        }
    } handling;
    handling.held = LOCK_DVC_WRITE() == 1;
    ASSERT_TRUE(handling.held);
    handling.thread = std::thread([&] { client.deliver(dev.callback, queryDeviceText(dev.id, 77, 0)); });
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&dev.record->dispatching, __ATOMIC_SEQ_CST) == 1; }))
        << "the device text is not being handled";
    ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
    // Were the request not waited for, the device would leave the list now.
    eventually([&] { return !validChannel(dev.record); }, 500);
    handling.release();
    handling.thread.join();
    ASSERT_TRUE(eventually([&] { return dev.channel.closes() == 1; }));
    capture.text();
    std::vector<Bytes> all = dev.channel.messages();
    ASSERT_EQ(all.size(), count + 1);
    EXPECT_EQ(u32At(all[count], 0) >> 30, 2u) << "a device text answer";
    EXPECT_EQ(u32At(all[count], 4), 77u);
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    client.close(dev.callback);
}

// A server keeps requests out while its device is detached and inserted
// again: what it sends on the old channel before it learns of the end (the
// client tells it nothing of the close) is answered once, as failed, the
// device gone, until the channel closes within the stated time; a
// cancellation of a request answered already gets nothing, and neither does
// anything sent after the close.
TEST_F(Messages, RequestsSentAfterTheDetachAreAnsweredOnceUntilTheChannelCloses)
{
    constexpr int kCycles = 3;
    StdoutCapture capture;
    std::vector<std::unique_ptr<Device>> devices;
    for (int cycle = 0; cycle < kCycles; cycle++) {
        SCOPED_TRACE(cycle);
        if (devices.empty()) {
            devices.push_back(std::make_unique<Device>());
            attach(*devices.back(), 1, 3);
        }
        Device &dev = *devices.back();
        const uint32_t waiting = nextId();
        client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, waiting, pipeBody(0x0283, 3)), 512));
        ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 1; }));
        const size_t before = dev.channel.messages().size();
        const auto detached = std::chrono::steady_clock::now();
        ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
        ASSERT_TRUE(eventually([&] { return !validChannel(dev.record) && usb.state(1, 3).claimed.empty(); }));
        // The device comes back at once, on a channel of its own.
        devices.push_back(std::make_unique<Device>());
        attach(*devices.back(), 1, 3);

        const uint32_t read = nextId(), write = nextId(), status = nextId(), no_ack = nextId();
        const uint32_t text = 900 + (uint32_t)cycle;
        client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, read, pipeBody(0x0283, 3)), 512));
        client.deliver(dev.callback, transferOut(dev.id, tsUrb(0x09, write, pipeBody(0x0202, 0)), Bytes(64, 7)));
        client.deliver(dev.callback, ioControl(dev.id, 0x102, 0x220013, {}, 4, status));
        client.deliver(dev.callback, queryDeviceText(dev.id, text, 1));
        client.deliver(dev.callback, transferOut(dev.id, tsUrb(0x0A, no_ack, isochBody(0x0104, 0, 1), true), Bytes(8)));
        client.deliver(dev.callback, cancelRequest(dev.id, waiting));
        client.deliver(dev.callback, cancelRequest(dev.id, read));
        ASSERT_TRUE(eventually([&] { return dev.channel.closes() == 1; },
                               URBCHAN_DRAIN_LIMIT_MS + URBCHAN_ENDED_ANSWER_MS + 2000));
        const long closed_after = msSince(detached);
        EXPECT_GE(closed_after, URBCHAN_ENDED_ANSWER_MS) << "closed before its time for late answers was up";
        EXPECT_LE(closed_after, URBCHAN_DRAIN_LIMIT_MS + URBCHAN_ENDED_ANSWER_MS);

        // Sent once the channel is closed: the client would drop it.
        const size_t at_close = dev.channel.messages().size();
        client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
        EXPECT_TRUE(quiet(dev, at_close)) << "answered after the close";
        EXPECT_EQ(dev.channel.closes(), 1);
        EXPECT_EQ(dev.channel.events().back(), "close");

        std::map<uint32_t, std::vector<Answer>> answers;
        std::vector<uint32_t> texts;
        std::vector<Bytes> all = dev.channel.messages();
        size_t completions = 0;
        for (size_t i = before; i < all.size(); i++) {
            Answer a = parse(all[i]);
            if (a.mask == 1) {
                answers[a.request_id].push_back(a);
                completions++;
            } else if (a.mask == 2) {
                texts.push_back(u32At(all[i], 4));
            }
        }
        for (uint32_t id : {waiting, read, write}) {
            SCOPED_TRACE(id);
            ASSERT_EQ(answers[id].size(), 1u) << "answered once";
            EXPECT_EQ(answers[id][0].function_id, 0x102u);
            EXPECT_EQ(answers[id][0].usbd_status, URBCHAN_STATUS_DEVICE_GONE);
            EXPECT_EQ(answers[id][0].hresult, URBCHAN_STATUS_DEVICE_GONE);
        }
        ASSERT_EQ(answers[status].size(), 1u);
        EXPECT_EQ(answers[status][0].hresult, URBCHAN_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(texts, std::vector<uint32_t>({text}));
        EXPECT_TRUE(answers[no_ack].empty()) << "a request that asks for no answer";
        EXPECT_EQ(completions, 4u) << "a cancellation of a request answered already is not answered";
        client.close(dev.callback);
    }
    capture.text();
    Device &last = *devices.back();
    ASSERT_TRUE(validChannel(last.record)) << "the device inserted again is in use";
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
}

TEST_F(Messages, CompletionsBeforeARegisteredInterfaceStillGoOut)
{
    Device hid;
    attach(hid, 1, 2, false);
    std::vector<Answer> a = exchange(hid, transferIn(hid.id, tsUrb(0x0B, nextId(), Msg().u8(2).u8(3).u16(0x409)), 255));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].interface_id, URBCHAN_NO_COMPLETION_INTERFACE & 0x3FFFFFFFu);
    EXPECT_EQ(a[0].usbd_status, 0u);
    EXPECT_EQ(a[0].data.size(), 32u);
}

TEST_F(Messages, ADeviceThatCannotBeAnnouncedIsReleased)
{
    Device dev;
    size_t before = control.messages().size();
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(control.waitMessages(before + 1, kWaitMs));
    fakeclient::Opened opened = client.open(dev.channel);
    ASSERT_NE(opened.callback, nullptr);
    dev.channel.failWrites(true);
    client.deliver(opened.callback, channelCreated());
    EXPECT_TRUE(eventually([&] { return !validChannel(opened.callback); }));
    EXPECT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }));
    dev.channel.failWrites(false);
    client.deliver(opened.callback, channelCreated());
    // The close waits for the channel's queued writes (the failed one among
    // them), so it may come from the command reader a moment later.
    EXPECT_TRUE(eventually([&] { return dev.channel.closes() == 1; }))
        << "its later messages close the channel, closed " << dev.channel.closes() << " times";
    EXPECT_TRUE(dev.channel.messages().empty());
    client.close(opened.callback);
}

// A device's outstanding requests are bounded in number and in bytes: the
// last request within each bound is taken, the next refused as a request of
// a refused size is, and the pipe abort that frees them is never refused.
TEST_F(Messages, OutstandingRequestsAreTakenUpToTheirBoundsAndRefusedPast)
{
    Device dev;
    attach(dev, 1, 3);
    const Bytes read = pipeBody(0x0283, 3);
    size_t count = dev.channel.messages().size();
    for (uint32_t i = 0; i < URBCHAN_MAX_OUTSTANDING; i++)
        client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), read), 8));
    EXPECT_TRUE(quiet(dev, count)) << "every read within the number waits for data";
    EXPECT_EQ(outstandingCount(dev.record), URBCHAN_MAX_OUTSTANDING);
    uint32_t refused = nextId();
    std::vector<Answer> a = exchange(dev, transferIn(dev.id, tsUrb(0x09, refused, read), 8));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].request_id, refused);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outstandingCount(dev.record), URBCHAN_MAX_OUTSTANDING);

    a = exchange(dev, transferIn(dev.id, tsUrb(0x02, nextId(), Msg().u32(0x0283)), 0), 1 + URBCHAN_MAX_OUTSTANDING,
                 20000);
    ASSERT_EQ(a.size(), 1u + URBCHAN_MAX_OUTSTANDING) << "the abort and each aborted read";
    ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 0; }));

    // Bytes: four reads of the largest size fill the bound exactly.
    count = dev.channel.messages().size();
    for (int i = 0; i < 4; i++)
        client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), read), URBCHAN_MAX_BUFFER));
    EXPECT_TRUE(quiet(dev, count));
    EXPECT_EQ(outstandingBytes(dev.record), URBCHAN_MAX_OUTSTANDING_BYTES);
    a = exchange(dev, transferIn(dev.id, tsUrb(0x09, nextId(), read), 1));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_UNSUCCESSFUL);
    a = exchange(dev, transferOut(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0202, 0)), {1}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_UNSUCCESSFUL) << "writes count as well";
    // A read without a buffer still fits; the frame number is answered at once.
    a = exchange(dev, transferIn(dev.id, tsUrb(0x07, nextId(), {}), 0));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    a = exchange(dev, transferIn(dev.id, tsUrb(0x02, nextId(), Msg().u32(0x0283)), 0), 5, 20000);
    ASSERT_EQ(a.size(), 5u);
    ASSERT_TRUE(eventually([&] { return outstandingBytes(dev.record) == 0; }));
    a = exchange(dev, transferOut(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0202, 0)), {1}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u) << "room again";
}

// A device whose cancelled transfers do not come back: the channel thread
// waits no longer than the drain limit, the device stays claimed only until
// the last of them is back, then it is released without anyone asking.
TEST_F(Messages, ADeviceTakenOutOfUseIsReleasedOnceItsLastTransferIsBack)
{
    for (bool by_retract : {true, false}) {
        SCOPED_TRACE(by_retract ? "retract" : "client close");
        Device dev;
        attach(dev, 1, 3);
        usb.holdDiscards(1, 3, true);
        for (int i = 0; i < 3; i++)
            client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
        ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 3; }));
        size_t count = dev.channel.messages().size();
        size_t seen = usb.state(1, 3).events.size();
        auto start = std::chrono::steady_clock::now();
        if (by_retract)
            client.deliver(dev.callback, retractDevice(dev.id));
        else
            client.close(dev.callback);
        EXPECT_LT(msSince(start), URBCHAN_DRAIN_LIMIT_MS + 1000);
        EXPECT_EQ(dev.channel.closes(), by_retract ? 1 : 0);
        EXPECT_FALSE(validChannel(dev.callback));
        EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2})) << "kept while its transfers are out";
        std::vector<std::string> events = usb.state(1, 3).events;
        EXPECT_EQ(std::count(events.begin() + (long)seen, events.end(), "discard"), 3);

        usb.holdDiscards(1, 3, false);
        usb.releaseHeld(1, 3);
        EXPECT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }));
        EXPECT_TRUE(quiet(dev, count)) << "cancelled transfers end silently";
        if (by_retract)
            client.close(dev.callback); // frees the record (AddressSanitizer sees a leak otherwise)
    }
    Device again;
    attach(again, 1, 3);
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
}

// The hub transfer behind a port-status request is not an outstanding
// transfer of the device, yet taking the device out of use cancels it and
// waits for it before the hub handle is closed.
TEST_F(Messages, AHubTransferInFlightIsCancelledBeforeTheHubHandleCloses)
{
    Device dev;
    attach(dev, 1, 3);
    usb.setHubLate(1, 1, true);
    EXPECT_TRUE(exchange(dev, ioControl(dev.id, 0x102, 0x220013, {}, 4, 21), 1, 150).empty());
    ASSERT_TRUE(eventually([&] { return usb.hubWaiting(1, 1) == 1; }));
    size_t count = dev.channel.messages().size();
    usb.answerHubLate(1, 1);
    ASSERT_TRUE(dev.channel.waitMessages(count + 1, kWaitMs));
    Answer late = parse(dev.channel.messages().back());
    EXPECT_EQ(late.request_id, 21u);
    EXPECT_EQ(late.data, Bytes({0x03, 0x01, 0x00, 0x00}));
    ASSERT_TRUE(eventually([&] { return hubTransfers(dev.record) == 0; }));

    // At most eight in flight; the ninth is answered as failed at once.
    for (uint32_t i = 0; i < URBCHAN_MAX_HUB_TRANSFERS; i++)
        client.deliver(dev.callback, ioControl(dev.id, 0x102, 0x220013, {}, 4, 30 + i));
    std::vector<Answer> a = exchange(dev, ioControl(dev.id, 0x102, 0x220013, {}, 4, 99));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].request_id, 99u);
    EXPECT_EQ(a[0].hresult, URBCHAN_STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(eventually([&] { return usb.hubWaiting(1, 1) == URBCHAN_MAX_HUB_TRANSFERS; }));

    // The cancelled transfers are held out past the drain limit: the hub
    // handle stays open until every one has come back and run its callback
    // (a transfer still out at the close would never be reaped: libusb drops
    // it with its handle).
    usb.holdDiscards(1, 1, true);
    size_t seen = usb.state(1, 1).events.size();
    client.deliver(dev.callback, retractDevice(dev.id));
    EXPECT_NE(dev.record->hub_handle, nullptr) << "closed while its transfers are out";
    usb.holdDiscards(1, 1, false);
    usb.releaseHeld(1, 1);
    ASSERT_TRUE(eventually([&] { return dev.record->hub_handle == nullptr; })) << "never closed";
    std::vector<std::string> events = usb.state(1, 1).events;
    events.erase(events.begin(), events.begin() + (long)seen);
    EXPECT_EQ(std::count(events.begin(), events.end(), "discard"), URBCHAN_MAX_HUB_TRANSFERS);
    EXPECT_EQ(std::count(events.begin(), events.end(), "back"), URBCHAN_MAX_HUB_TRANSFERS)
        << "events after the retract: " << testing::PrintToString(events);
    EXPECT_EQ(usb.hubWaiting(1, 1), 0u);
    EXPECT_EQ(hubTransfers(dev.record), 0u);
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    client.close(dev.callback);
}

// The device text of a location query: written by the channel thread.
static Bytes locationQuery(const Device &d, uint32_t message_id)
{
    return queryDeviceText(d.id, message_id, 1);
}

const Bytes kDescriptor = Msg().u8(2).u8(3).u16(0x409); // the product string, a control IN transfer

// Device A's answer sticks in the client (written by the channel thread);
// B is then asked a device text (answered by the channel thread) and a
// transfer (completed by the event thread). Whether the client takes Writes
// one at a time or lets other channels' through, the plug-in hands it no
// Write beside A's: B's answers wait in the plug-in, the channel thread never
// waits, and B goes out once A's Write returns, never judged for the wait.
// A is closed, once and after its Write has returned, only when that Write
// took longer than its limit.
struct BehindCase {
    const char *name;
    bool one_at_a_time;
    bool past_limit;
};

void PrintTo(const BehindCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteBehindAStuckOne : public Messages, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(WriteBehindAStuckOne, WaitsInThePluginAndIsAnsweredWhenTheStuckOneReturns)
{
    const BehindCase c = GetParam();
    Device a, b;
    attach(a, 1, 2);
    attach(b, 1, 3);
    fakeclient::oneWriteAtATime(c.one_at_a_time);
    StdoutCapture capture;
    a.channel.blockWrites(true);
    size_t a_count = a.channel.messages().size(), b_count = b.channel.messages().size();
    size_t b_events = b.channel.events().size();
    client.deliver(a.callback, locationQuery(a, 5));
    ASSERT_TRUE(a.channel.waitBlockedWrites(1, kWaitMs));
    auto start = std::chrono::steady_clock::now();
    client.deliver(b.callback, locationQuery(b, 6));
    client.deliver(b.callback, transferIn(b.id, tsUrb(0x0B, nextId(), kDescriptor), 255));
    EXPECT_LT(msSince(start), 100) << "the channel thread waited for a Write";
    ASSERT_TRUE(eventually([&] { return urbchan_channel_pending_writes(b.record) == 2; }))
        << "B's completion never came";
    if (c.past_limit) {
        ASSERT_TRUE(eventually([&] { return usb.state(1, 2).claimed.empty(); }, URBCHAN_WRITE_LIMIT_MS + kWaitMs));
    }
    EXPECT_EQ(b.channel.events().size(), b_events) << "a Write of B went into the client beside A's";

    auto stall_end = std::chrono::steady_clock::now();
    a.channel.blockWrites(false);
    ASSERT_TRUE(b.channel.waitMessages(b_count + 2, kWaitMs));
    EXPECT_LT(msSince(stall_end), URBCHAN_WRITE_LIMIT_MS);
    EXPECT_EQ(parse(b.channel.messages()[b_count + 1]).usbd_status, 0u);
    if (c.past_limit) {
        EXPECT_TRUE(eventually([&] { return a.channel.closes() == 1; }));
        EXPECT_EQ(a.channel.events().back(), "close");
    } else {
        EXPECT_TRUE(a.channel.waitMessages(a_count + 1, kWaitMs));
        EXPECT_EQ(a.channel.closes(), 0);
    }
    std::vector<Answer> again = exchange(b, locationQuery(b, 7));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(b.channel.closes(), 0);
    EXPECT_FALSE(usb.state(1, 3).claimed.empty());
    EXPECT_EQ(fakeclient::writesBeside(), 0);
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "closing it as broken"), c.past_limit ? 1u : 0u) << out;
    if (c.past_limit)
        client.close(a.callback);
}

INSTANTIATE_TEST_SUITE_P(
    ClientsAndLimits, WriteBehindAStuckOne,
    ::testing::Values(BehindCase{"OneAtATimeBeforeTheLimit", true, false},
                      BehindCase{"OneAtATimePastTheLimit", true, true},
                      BehindCase{"OthersThroughBeforeTheLimit", false, false},
                      BehindCase{"OthersThroughPastTheLimit", false, true}),
    [](const testing::TestParamInfo<BehindCase> &info) { return std::string(info.param.name); });

// Three devices, A and B on one bus, C on another, in a client that takes
// Writes one at a time.
class ThreeDevicesOneWriteAtATime : public Messages {
protected:
    ThreeDevicesOneWriteAtATime() : Messages(true) {}

    void attachAll()
    {
        attach(a, 1, 2);
        attach(b, 1, 3);
        attach(c, 2, 2);
        fakeclient::oneWriteAtATime(true);
    }

    Device a, b, c;
};

// The client frees its channel objects once OnClose (one channel) or
// Terminated (all of them) has returned. With A's Write stuck past the write
// limit in a client that takes Writes one at a time, B and C have answers
// waiting for their turn: once the close of B, or the termination, has
// returned, none of their Writes is inside the client, and none enters it
// after A's Write has returned.
class BesideAStuckWrite : public ThreeDevicesOneWriteAtATime, public ::testing::WithParamInterface<bool> {};

TEST_P(BesideAStuckWrite, NoWriteOfAClosedChannelIsInsideOrEntersAfterTheClose)
{
    const bool terminate = GetParam();
    attachAll();
    StdoutCapture capture;
    a.channel.blockWrites(true);
    client.deliver(a.callback, locationQuery(a, 5));
    ASSERT_TRUE(a.channel.waitBlockedWrites(1, kWaitMs));
    size_t c_count = c.channel.messages().size();
    for (uint32_t i = 0; i < 3; i++) {
        client.deliver(b.callback, locationQuery(b, 10 + i));
        client.deliver(c.callback, locationQuery(c, 10 + i));
    }
    ASSERT_TRUE(eventually([&] { return usb.state(1, 2).claimed.empty(); }, URBCHAN_WRITE_LIMIT_MS + kWaitMs))
        << "A's Write was never given up";

    auto start = std::chrono::steady_clock::now();
    if (terminate)
        client.terminate();
    else
        client.close(b.callback);
    long took = msSince(start);
    EXPECT_EQ(b.channel.inside(), 0);
    EXPECT_EQ(c.channel.inside(), 0);
    size_t b_events = b.channel.events().size(), c_events = c.channel.events().size();
    std::fprintf(stderr, "%s beside a stuck Write returned in %ld ms\n", terminate ? "Terminated" : "OnClose", took);

    size_t threads = fakeclient::threadCount();
    a.channel.blockWrites(false);
    if (terminate) {
        EXPECT_TRUE(eventually([&] { return fakeclient::threadCount() < threads; })) << "A's writer never ended";
        EXPECT_EQ(c.channel.events().size(), c_events) << "a Write of C entered after Terminated returned";
    } else {
        // C's answers go in once A's Write has returned: B's would have too.
        EXPECT_TRUE(c.channel.waitMessages(c_count + 3, kWaitMs));
        EXPECT_TRUE(eventually([&] { return a.channel.closes() == 1; }));
        EXPECT_EQ(exchange(c, locationQuery(c, 20)).size(), 1u);
    }
    EXPECT_EQ(b.channel.events().size(), b_events) << "a Write of B entered after the close returned";
    EXPECT_EQ(fakeclient::writesBeside(), 0);
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "closing it as broken"), 1u) << out;
    if (terminate)
        EXPECT_EQ(countOf(out, "1 writes still in the client at exit"), 1u) << out;
    else
        client.close(a.callback);
}

INSTANTIATE_TEST_SUITE_P(OnCloseAndTerminated, BesideAStuckWrite, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Terminated" : "OnClose");
                         });

// A stall of a client that takes Writes one at a time: A's Write sticks for
// the whole stall, B and C complete transfers 3.3 s into it. B and C are
// answered within the write limit of the stall's end and keep their
// channels, also when they have waited for their turn longer than the
// limit; A, whose own Write took longer than its limit, is closed once,
// after that Write has returned. The stall's length is the scenario: it is
// slept, not waited for.
class OneAtATimeStall : public ThreeDevicesOneWriteAtATime, public ::testing::WithParamInterface<int> {};

TEST_P(OneAtATimeStall, CostsTheOthersTimeNotTheirChannel)
{
    const int stall_ms = GetParam();
    attachAll();
    StdoutCapture capture;
    a.channel.blockWrites(true);
    client.deliver(a.callback, transferIn(a.id, tsUrb(0x0B, nextId(), kDescriptor), 255));
    ASSERT_TRUE(a.channel.waitBlockedWrites(1, kWaitMs));
    auto stall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(stall_start + std::chrono::milliseconds(3300));
    size_t b_count = b.channel.messages().size(), c_count = c.channel.messages().size();
    client.deliver(b.callback, transferIn(b.id, tsUrb(0x0B, nextId(), kDescriptor), 255));
    client.deliver(c.callback, transferIn(c.id, tsUrb(0x0B, nextId(), kDescriptor), 255));
    ASSERT_TRUE(eventually([&] {
        return urbchan_channel_pending_writes(b.record) == 1 && urbchan_channel_pending_writes(c.record) == 1;
    }));
    std::this_thread::sleep_until(stall_start + std::chrono::milliseconds(stall_ms));

    auto stall_end = std::chrono::steady_clock::now();
    a.channel.blockWrites(false);
    ASSERT_TRUE(b.channel.waitMessages(b_count + 1, kWaitMs));
    ASSERT_TRUE(c.channel.waitMessages(c_count + 1, kWaitMs));
    long after_end = msSince(stall_end);
    EXPECT_LT(after_end, URBCHAN_WRITE_LIMIT_MS);
    std::fprintf(stderr, "stall of %d ms: B and C answered %ld ms after its end\n", stall_ms, after_end);
    EXPECT_TRUE(eventually([&] { return a.channel.closes() == 1; }));
    for (Device *d : {&b, &c}) {
        std::vector<Answer> again = exchange(*d, locationQuery(*d, 7));
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(d->channel.closes(), 0);
    }
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "closing it as broken"), 1u) << out;
    client.close(a.callback);
}

// 4.5 s; and one in which B and C wait in the client past their own limit.
INSTANTIATE_TEST_SUITE_P(ShortAndLong, OneAtATimeStall,
                         ::testing::Values(4500, 3300 + URBCHAN_WRITE_LIMIT_MS + 500));

// What a channel whose client takes nothing holds: a completion of a
// transfer stays counted among the device's outstanding requests until the
// client has taken it; answers of the channel thread are held whole up to
// their number, then as their requests' cancelled completions. Past the
// messages' number the device is taken out of use: everything held goes out
// in order once the client takes writes again, then the channel is closed,
// so no request is left without an answer or the close.
TEST_F(Messages, AStuckChannelHoldsItsCompletionsCountedAndItsAnswersWithinTheirBounds)
{
    Device dev;
    attach(dev, 1, 3);
    size_t count = dev.channel.messages().size();
    StdoutCapture capture;
    dev.channel.blockWrites(true);
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x0B, nextId(), kDescriptor), 255));
    ASSERT_TRUE(dev.channel.waitBlockedWrites(1, kWaitMs));
    EXPECT_TRUE(eventually([&] { return outstandingCount(dev.record) == 1; }))
        << "the completion in the client is not counted";
    const uint32_t sent = URBCHAN_MAX_HELD_MESSAGES + 1;
    for (uint32_t i = 0; i < sent; i++)
        client.deliver(dev.callback, locationQuery(dev, 1000 + i));
    EXPECT_EQ(urbchan_channel_pending_writes(dev.record), (int)URBCHAN_MAX_HELD_MESSAGES + 1);
    ASSERT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); })) << "the device is still in use";
    dev.channel.blockWrites(false);
    ASSERT_TRUE(settled(dev.record));
    ASSERT_TRUE(eventually([&] { return dev.channel.closes() == 1; }));
    std::string out = capture.text();

    std::vector<Bytes> all = dev.channel.messages();
    ASSERT_EQ(all.size(), count + 1 + URBCHAN_MAX_HELD_MESSAGES);
    EXPECT_EQ(parse(all[count]).usbd_status, 0u) << "the completion first";
    for (uint32_t i = 0; i < URBCHAN_MAX_HELD_MESSAGES; i++) {
        SCOPED_TRACE(i);
        const Bytes &m = all[count + 1 + i];
        ASSERT_GE(m.size(), 16u);
        EXPECT_EQ(u32At(m, 4), 1000 + i) << "in order";
        bool whole = i < URBCHAN_MAX_HELD_ANSWERS;
        EXPECT_EQ(u32At(m, 8), whole ? 20u : 0u) << "Port_#0003.Hub_#0001, or no text";
        EXPECT_EQ(u32At(m, m.size() - 4), whole ? 0u : URBCHAN_STATUS_CANCELLED);
    }
    EXPECT_EQ(dev.channel.events().back(), "close") << "closed after what it held";
    EXPECT_EQ(countOf(out, "answers held on channel"), 1u) << out;
    EXPECT_EQ(countOf(out, "held as its failure"), URBCHAN_MAX_HELD_MESSAGES - URBCHAN_MAX_HELD_ANSWERS);
    client.close(dev.callback);
}

// Port-status answers come from the event thread (the hub transfer's
// callback), yet they are answers, not completions of the device's
// transfers: behind a stuck Write of the channel itself, or of another
// channel in a client that takes Writes one at a time, they are held within
// the answers' bounds, never counted among the outstanding requests (the
// device's transfers are not refused for them), and past the messages' bound
// the device is taken out of use.
class PortStatusBehindAStuckWrite : public Messages, public ::testing::WithParamInterface<bool> {};

TEST_P(PortStatusBehindAStuckWrite, IsHeldWithinTheAnswersBounds)
{
    const bool own = GetParam();
    Device a, b;
    attach(a, 1, 2);
    attach(b, 1, 3);
    Device &dev = own ? a : b;
    StdoutCapture capture;
    if (!own)
        fakeclient::oneWriteAtATime(true);
    a.channel.blockWrites(true);
    client.deliver(a.callback, locationQuery(a, 5));
    ASSERT_TRUE(a.channel.waitBlockedWrites(1, kWaitMs));
    if (!own) {
        client.deliver(b.callback, locationQuery(b, 6));
        ASSERT_TRUE(eventually([&] { return urbchan_channel_pending_writes(b.record) == 1; }));
    }

    // In rounds the hub can take (eight in flight), each answered by the
    // event thread, until the device has been taken out of use.
    uint32_t id = 5000, most_outstanding = 0;
    int most_pending = 0;
    const int address = own ? 2 : 3;
    while (!usb.state(1, address).claimed.empty() && id < 5000 + 2 * URBCHAN_MAX_HELD_MESSAGES) {
        for (uint32_t i = 0; i < URBCHAN_MAX_HUB_TRANSFERS; i++)
            client.deliver(dev.callback, ioControl(dev.id, 0x102, 0x220013, {}, 4, id++));
        ASSERT_TRUE(eventually([&] { return hubTransfers(dev.record) == 0; }));
        most_outstanding = std::max(most_outstanding, outstandingCount(dev.record));
        most_pending = std::max(most_pending, urbchan_channel_pending_writes(dev.record));
        if (id == 5000 + 8 * URBCHAN_MAX_HUB_TRANSFERS) {
            // Still well within the bounds: a transfer is not refused.
            client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x0B, 4000, kDescriptor), 255));
            ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 1; }));
        }
    }
    EXPECT_LE(most_outstanding, 1u) << "port-status answers counted among the outstanding requests";
    EXPECT_LE(most_pending, (int)URBCHAN_MAX_HELD_MESSAGES + 2);
    EXPECT_TRUE(eventually([&] { return usb.state(1, address).claimed.empty(); }))
        << "never taken out of use past the bound";

    a.channel.blockWrites(false);
    ASSERT_TRUE(eventually([&] { return dev.channel.closes() == 1; }, URBCHAN_WRITE_LIMIT_MS + kWaitMs));
    std::string out = capture.text();
    if (own) {
        // Its own Write may be given up on first (past the write limit),
        // which drops what waits behind it and closes the channel as well.
        client.close(a.callback);
        return;
    }
    // What went out for the port-status requests: every one from the first,
    // in order, whole or cancelled, with none missing before the close.
    uint32_t expected = 5000;
    for (const Bytes &m : dev.channel.messages()) {
        if (m.size() < 16 || u32At(m, 8) != 0x100 || u32At(m, 12) < 5000)
            continue;
        Answer answer = parse(m);
        EXPECT_EQ(answer.request_id, expected++);
        EXPECT_TRUE(answer.hresult == 0 || answer.hresult == URBCHAN_STATUS_CANCELLED) << answer.hresult;
    }
    EXPECT_GE(expected - 5000, URBCHAN_MAX_HELD_MESSAGES - 2);
    EXPECT_EQ(countOf(out, "taking the device out of use"), 1u) << out;
    client.close(a.callback);
    client.close(b.callback);
}

INSTANTIATE_TEST_SUITE_P(OfTheChannelAndOfAnother, PortStatusBehindAStuckWrite, ::testing::Values(true, false));

// The DVC write lock not had within its time-out: that one write fails, with
// the lock's line, and the channel goes on.
TEST_F(Messages, ALockTimeOutFailsThatWriteOnlyAndTheChannelGoesOn)
{
    Device dev;
    attach(dev, 1, 3);
    size_t count = dev.channel.messages().size();
    StdoutCapture capture;
    ASSERT_EQ(LOCK_DVC_WRITE(), 1);
    client.deliver(dev.callback, locationQuery(dev, 3));
    UNLOCK_DVC_WRITE();
    EXPECT_TRUE(settled(dev.record));
    EXPECT_EQ(dev.channel.messages().size(), count) << "the answer went out";
    std::vector<Answer> a = exchange(dev, locationQuery(dev, 4));
    ASSERT_EQ(a.size(), 1u);
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "URBCHAN:LOCK_DVC_WRITE:timeout"), 1u) << out;
    EXPECT_EQ(countOf(out, "closing it as broken"), 0u) << out;
    EXPECT_EQ(dev.channel.closes(), 0);
    EXPECT_FALSE(usb.state(1, 3).claimed.empty());
}

// An insertion whose ADD_VIRTUAL_CHANNEL cannot take the DVC write lock fails
// with its line and leaves nothing pending; a control channel whose own Write
// sticks past its limit holds up insertions, with a line, without holding up
// the commands after them, and is never closed: once that Write returns the
// insertion is asked for and its device attached.
TEST_F(Messages, InsertionsGoOnAfterAControlLockTimeOutAndAStuckControlWrite)
{
    StdoutCapture capture;
    ASSERT_EQ(LOCK_DVC_WRITE(), 1);
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    bool parked = eventually([] { return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST) != 0; });
    bool failed = eventually([] { return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST) == 0; },
                             URBCHAN_WRITE_LIMIT_MS + kWaitMs);
    UNLOCK_DVC_WRITE();
    std::string out = capture.text();
    EXPECT_TRUE(parked && failed);
    EXPECT_EQ(countOf(out, "URBCHAN:LOCK_DVC_WRITE:timeout"), 1u) << out;
    EXPECT_EQ(countOf(out, "URBCHAN: UI THREAD:urbchan_add_virtual_channel FAILED:-1"), 1u) << out;
    Device dev;
    attach(dev, 1, 3);
    ASSERT_NE(dev.record, nullptr) << "the next insertion asked for no channel";

    StdoutCapture stuck_capture;
    size_t count = control.messages().size();
    control.blockWrites(true);
    client.deliver(controlCallback, capabilityRequest(8));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&urbchan_control_record->broken, __ATOMIC_SEQ_CST) == 1; },
                           URBCHAN_WRITE_LIMIT_MS + kWaitMs));
    // Commands are handled in order: the DETACH's close says the INSERT
    // before it was handled.
    ASSERT_TRUE(sendCommand("INSERT:1:2\nDETACH:1:3\n"));
    ASSERT_TRUE(eventually([&] { return dev.channel.closes() == 1; }));
    EXPECT_EQ(__atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST), 0u) << "a refused insertion pends";
    control.blockWrites(false);
    ASSERT_TRUE(control.waitMessages(count + 2, kWaitMs));
    std::vector<Bytes> sent = control.messages();
    EXPECT_EQ(sent[count], Bytes(Msg().header(0, 0, 8, 1).u32(0))) << "the stuck answer";
    EXPECT_EQ(sent[count + 1], fakeclient::addVirtualChannelMessage()) << "the insertion asked for again";
    out = stuck_capture.text();
    EXPECT_EQ(countOf(out, "insertions wait until it returns"), 1u) << out;
    EXPECT_EQ(countOf(out, "asked for once it takes writes"), 1u) << out;
    EXPECT_EQ(countOf(out, "urbchan_add_virtual_channel FAILED"), 0u) << out;
    EXPECT_EQ(countOf(out, "closing it as broken"), 0u) << out;
    EXPECT_EQ(control.closes(), 0);

    Channel again;
    fakeclient::Opened opened = client.open(again);
    ASSERT_NE(opened.callback, nullptr);
    EXPECT_EQ(usb.state(1, 2).claimed, std::set<int>({0}));
    client.close(opened.callback);
    client.close(dev.callback);
}

// Every CHANNEL_CREATED announces the device anew; after the last id of the
// header the ids start over, past those of live devices.
TEST_F(Messages, RepeatedAnnouncementsNeverTakeTheIdOfALiveDevice)
{
    Device first, second;
    attach(first, 1, 2);
    EXPECT_EQ(first.id, 3u);
    urbchan_data_set_next_interface_id(0x3FFFFFFFu);
    attach(second, 1, 3);
    EXPECT_EQ(second.id, 0x3FFFFFFFu);
    size_t count = second.channel.messages().size();
    client.deliver(second.callback, channelCreated());
    ASSERT_TRUE(second.channel.waitMessages(count + 2, kWaitMs));
    uint32_t again = u32At(second.channel.messages()[count + 1], 16);
    EXPECT_EQ(again, 4u) << "3 is the first device's";
    client.deliver(second.callback, registerRequestCallback(again, kCompletion));

    const Bytes descriptor = Msg().u8(2).u8(3).u16(0x409);
    std::vector<Answer> a = exchange(first, transferIn(first.id, tsUrb(0x0B, nextId(), descriptor), 255));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
    a = exchange(second, transferIn(again, tsUrb(0x0B, nextId(), descriptor), 255));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, 0u);
}

// A device pulled out with a read waiting: the read is answered, later
// requests are answered "device gone", and once back it can be redirected
// again.
TEST_F(Messages, AnUnpluggedDeviceAnswersItsWaitingReadThenDeviceGone)
{
    Device dev;
    attach(dev, 1, 3);
    uint32_t waiting = nextId();
    EXPECT_TRUE(exchange(dev, transferIn(dev.id, tsUrb(0x09, waiting, pipeBody(0x0283, 3)), 512), 1, 100).empty());
    size_t count = dev.channel.messages().size();
    usb.unplug(1, 3);
    ASSERT_TRUE(dev.channel.waitMessages(count + 1, kWaitMs));
    Answer r = parse(dev.channel.messages().back());
    EXPECT_EQ(r.request_id, waiting);
    EXPECT_EQ(r.usbd_status, URBCHAN_STATUS_UNSUCCESSFUL);
    std::vector<Answer> a = exchange(dev, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usbd_status, URBCHAN_STATUS_DEVICE_GONE);
    client.deliver(dev.callback, retractDevice(dev.id));
    EXPECT_EQ(dev.channel.closes(), 1);
    client.close(dev.callback);

    usb.replug(1, 3);
    Device again;
    attach(again, 1, 3);
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
}

// Termination with a device still closing: released once its transfers come
// back within the drain limit, else released all the same, with its
// requests freed (the AddressSanitizer run sees any leak).
TEST_F(Messages, TerminationReleasesDevicesWhoseTransfersAreStillOut)
{
    for (bool come_back : {true, false}) {
        SCOPED_TRACE(come_back ? "transfers come back during termination" : "transfers never come back");
        if (!come_back) {
            ASSERT_EQ(client.load(), 0u);
            ASSERT_EQ(client.open(control).result, 0u);
        }
        Device dev;
        attach(dev, 1, 3);
        usb.holdDiscards(1, 3, true);
        for (int i = 0; i < 2; i++)
            client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
        ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 2; }));
        client.deliver(dev.callback, retractDevice(dev.id));
        ASSERT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));

        testing::internal::CaptureStdout();
        std::thread device([&] {
            if (come_back && eventually([] { return urbchan_plugin_exit == 1; }))
                usb.releaseHeld(1, 3);
        });
        client.terminate();
        device.join();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(usb.state(1, 3).claimed.empty());
        EXPECT_EQ(countOf(out, "device released at exit"), come_back ? 0u : 1u) << out;
        usb.holdDiscards(1, 3, false);
        usb.releaseHeld(1, 3);
    }
}

// The pipes of this process: descriptor number to pipe.
static std::map<int, std::string> pipeDescriptors()
{
    std::map<int, std::string> pipes;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("pipe:", 0) == 0)
            pipes[std::stoi(entry.path().filename().string())] = target;
    }
    return pipes;
}

// A write given up on and still in the client at termination returns later,
// and its return is what closes its channel, so it wakes the command reader
// then: by that time termination has closed the wake pipe, whose numbers a
// file the client opens since may hold. That file receives nothing, and the
// writer's own state goes with its thread (the AddressSanitizer run sees a
// leak).
TEST_F(Messages, AWriteThatReturnsAfterTerminationWritesIntoNoFileOpenedSince)
{
    Device dev;
    attach(dev, 1, 3);
    const Bytes descriptor = Msg().u8(2).u8(3).u16(0x409);
    testing::internal::CaptureStdout();
    dev.channel.blockWrites(true);
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x0B, nextId(), descriptor), 255));
    ASSERT_TRUE(dev.channel.waitBlockedWrites(1, kWaitMs));
    // Given up on: the channel is broken, its device released and its close
    // put off until the write returns.
    ASSERT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }, URBCHAN_WRITE_LIMIT_MS + kWaitMs));

    const std::map<int, std::string> pipes = pipeDescriptors();
    client.terminate();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "1 writes still in the client at exit"), 1u) << out;
    EXPECT_EQ(dev.record->close_deferred, 1) << "the write's return would not wake the reader";
    // The wake pipe: a pipe whose two ends termination closed.
    const std::map<int, std::string> left = pipeDescriptors();
    std::vector<int> closed;
    for (const auto &[fd, target] : pipes) {
        auto same = [&](const auto &p) { return p.second == target; };
        if (std::count_if(pipes.begin(), pipes.end(), same) == 2 && std::none_of(left.begin(), left.end(), same))
            closed.push_back(fd);
    }
    EXPECT_EQ(closed.size(), 2u) << "the wake pipe's ends are closed at termination";

    // Files opened now take the lowest free numbers: the wake pipe's among them.
    std::vector<int> files;
    auto holdsAll = [&] {
        return std::all_of(closed.begin(), closed.end(),
                           [&](int fd) { return std::find(files.begin(), files.end(), fd) != files.end(); });
    };
    while (!holdsAll() && files.size() < 64) {
        int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        files.push_back(fd);
    }
    EXPECT_TRUE(holdsAll());

    size_t threads = fakeclient::threadCount();
    dev.channel.blockWrites(false);
    EXPECT_TRUE(eventually([&] { return fakeclient::threadCount() < threads; })) << "the writer never ended";
    for (int fd : files) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 0) << "descriptor " << fd << " received a stray write";
        ::close(fd);
    }
}

// The control channel's Write held across termination: its record is freed
// once that Write returns (the AddressSanitizer run sees a leak otherwise),
// and its writer ends.
TEST_F(Messages, AControlWriteHeldAcrossTerminationIsFreedWhenItReturns)
{
    StdoutCapture capture;
    control.blockWrites(true);
    client.deliver(controlCallback, capabilityRequest(4));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    client.terminate();
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "1 writes still in the client at exit"), 1u) << out;
    EXPECT_EQ(urbchan_control_record, nullptr);
    size_t threads = fakeclient::threadCount();
    control.blockWrites(false);
    EXPECT_TRUE(eventually([&] { return fakeclient::threadCount() < threads; })) << "the writer never ended";
    EXPECT_EQ(control.closes(), 0);
}

// A channel closed as broken while an insertion is pending (its request
// waiting for its turn behind the stuck Write) is closed once its Write
// returns, not after the insertion's 10 s; the insertion is asked for then.
TEST_F(Messages, ABrokenChannelIsClosedWhileAnInsertionIsPending)
{
    Device dev;
    attach(dev, 1, 3);
    StdoutCapture capture;
    dev.channel.blockWrites(true);
    client.deliver(dev.callback, locationQuery(dev, 2));
    ASSERT_TRUE(dev.channel.waitBlockedWrites(1, kWaitMs));
    size_t count = control.messages().size();
    ASSERT_TRUE(sendCommand("INSERT:1:2\n"));
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST) != 0; }));
    ASSERT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }, URBCHAN_WRITE_LIMIT_MS + kWaitMs));
    auto returned = std::chrono::steady_clock::now();
    dev.channel.blockWrites(false);
    EXPECT_TRUE(eventually([&] { return dev.channel.closes() == 1; }, 2000));
    EXPECT_LT(msSince(returned), 2000);
    ASSERT_TRUE(control.waitMessages(count + 1, kWaitMs)) << "the insertion was never asked for";
    EXPECT_EQ(control.messages()[count], fakeclient::addVirtualChannelMessage());
    EXPECT_NE(__atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST), 0u) << "the insertion still pends";
    capture.text();
    client.close(dev.callback);
}

// The client frees its channel object once OnClose has returned: by then no
// Write of the channel is inside the client, and none enters it after,
// whether the device has drained or not. What is queued goes with the close;
// a Write inside is waited for (here it returns within the write limit).
struct CloseCase {
    const char *name;
    bool held;            // a Write held inside until the close has begun
    int write_us;         // how long each Write takes
    int rounds;
    bool transfers_stay;  // cancelled reads that never come back
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class CloseWithWrites : public Messages, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseWithWrites, LeavesNoWriteInsideOrEnteringTheClient)
{
    const CloseCase c = GetParam();
    Device other;
    attach(other, 1, 2);
    StdoutCapture capture;
    for (int round = 0; round < c.rounds; round++) {
        SCOPED_TRACE(round);
        Device dev;
        attach(dev, 1, 3);
        if (c.transfers_stay) {
            usb.holdDiscards(1, 3, true);
            for (int i = 0; i < 3; i++)
                client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x09, nextId(), pipeBody(0x0283, 3)), 512));
            ASSERT_TRUE(eventually([&] { return outstandingCount(dev.record) == 3; }));
        }
        dev.channel.writeTime(std::chrono::microseconds(c.write_us));
        dev.channel.blockWrites(c.held);
        for (uint32_t i = 0; i < 200; i++)
            client.deliver(dev.callback, locationQuery(dev, 100 + i));
        if (c.held) {
            ASSERT_TRUE(dev.channel.waitBlockedWrites(1, kWaitMs));
        }

        std::atomic<bool> returned{false};
        int inside_at_return = -1;
        size_t events_at_return = 0;
        std::thread closer([&] {
            client.close(dev.callback);
            inside_at_return = dev.channel.inside();
            events_at_return = dev.channel.events().size();
            returned = true;
        });
        if (c.held) {
            // The queue goes first; the Write inside is then waited for.
            ASSERT_TRUE(eventually([&] { return urbchan_channel_pending_writes(dev.record) <= 1; }));
            EXPECT_FALSE(returned) << "returned with the Write inside";
            dev.channel.blockWrites(false);
        }
        closer.join();
        EXPECT_EQ(inside_at_return, 0);
        EXPECT_LT(dev.channel.messages().size(), 2u + 200u) << "the queue was written out, not dropped";
        // Another device's round trip: a writer still running would have
        // written meanwhile.
        ASSERT_EQ(exchange(other, locationQuery(other, 9)).size(), 1u);
        EXPECT_EQ(dev.channel.events().size(), events_at_return) << "a Write entered after the close returned";
        EXPECT_TRUE(usb.state(1, 3).claimed.empty() || c.transfers_stay);
        if (c.transfers_stay) {
            usb.holdDiscards(1, 3, false);
            usb.releaseHeld(1, 3);
            ASSERT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }));
        }
    }
    capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    HeldShortAndUndrained, CloseWithWrites,
    ::testing::Values(CloseCase{"held", true, 0, 1, false}, CloseCase{"short", false, 300, 40, false},
                      CloseCase{"undrained", false, 20000, 1, true}),
    [](const testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.name); });

// An insertion while the control channel's Write is held for 12 s: asked
// for before the write limit, its request waits in the control channel's
// queue and the server's time to open the channel counts from when the
// client took it; asked for after the limit (the control channel given up
// on), it is asked for again once the control channel takes writes. Either
// way the device is attached after the stall. The stall's length is the
// scenario: it is slept, not waited for.
class InsertDuringAControlStall : public Messages, public ::testing::WithParamInterface<int> {};

TEST_P(InsertDuringAControlStall, IsAskedForAndAttachedAfterIt)
{
    const int insert_at_ms = GetParam();
    StdoutCapture capture;
    control.blockWrites(true);
    auto start = std::chrono::steady_clock::now();
    client.deliver(controlCallback, capabilityRequest(3));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(insert_at_ms));
    size_t count = control.messages().size();
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(12000));
    control.blockWrites(false);

    ASSERT_TRUE(control.waitMessages(count + 2, kWaitMs)) << "the capability answer and ADD_VIRTUAL_CHANNEL";
    EXPECT_EQ(control.messages()[count + 1], fakeclient::addVirtualChannelMessage());
    Device dev;
    fakeclient::Opened opened = client.open(dev.channel);
    ASSERT_EQ(opened.result, 0u);
    ASSERT_NE(opened.callback, nullptr) << "the server's channel was refused";
    dev.callback = opened.callback;
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "insert dropped"), 0u) << out;
    EXPECT_EQ(countOf(out, "control channel did not go through"), 1u) << out;
    client.close(dev.callback);
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterTheWriteLimit, InsertDuringAControlStall, ::testing::Values(500, 4000));

// The control channel's Write held for 6 s, an INSERT at 0.5 s: its request
// waits behind the held Write. Commands go on meanwhile: a DETACH at 1 s, and
// one after the request has waited past the write limit (taken back then,
// to be asked for again), are each carried out (the device's channel ended
// and its interfaces let go) while the Write is still held: it is let go
// only after they are, however long that takes on a loaded machine. Once the
// control channel's Write returns the insertion is asked for, once, and its
// device attached. The stall's length is the scenario: it is slept, not
// waited for.
class ControlStall : public Messages {
protected:
    ControlStall() : Messages(true) {}
};

TEST_F(ControlStall, CommandsAreTakenWhileAnInsertionWaits)
{
    Device first, second;
    attach(first, 1, 2);
    attach(second, 2, 2);
    StdoutCapture capture;
    size_t count = control.messages().size();
    control.blockWrites(true);
    auto start = std::chrono::steady_clock::now();
    client.deliver(controlCallback, capabilityRequest(3));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST) == 1; }));

    struct {
        Device *device;
        int bus;
        int at_ms;
        const char *command;
    } detaches[] = {{&first, 1, 1000, "DETACH:1:2\n"}, {&second, 2, URBCHAN_WRITE_LIMIT_MS + 1500, "DETACH:2:2\n"}};
    for (const auto &d : detaches) {
        SCOPED_TRACE(d.command);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(d.at_ms));
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(sendCommand(d.command));
        // The channel ends first; the device layer lets its interfaces go
        // after.
        EXPECT_TRUE(eventually([&] { return !validChannel(d.device->record) && usb.state(d.bus, 2).claimed.empty(); }));
        std::fprintf(stderr, "DETACH %ld ms into the stall taken in %ld ms\n", (long)d.at_ms, msSince(sent));
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(6000));
    control.blockWrites(false);

    ASSERT_TRUE(control.waitMessages(count + 2, kWaitMs)) << "the capability answer and ADD_VIRTUAL_CHANNEL";
    EXPECT_EQ(control.messages()[count + 1], fakeclient::addVirtualChannelMessage());
    EXPECT_FALSE(control.waitMessages(count + 3, 300)) << "the insertion asked for twice";
    Device dev;
    fakeclient::Opened opened = client.open(dev.channel);
    ASSERT_NE(opened.callback, nullptr) << "the server's channel was refused";
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "asked for once it takes writes"), 1u) << out;
    EXPECT_EQ(countOf(out, "insert dropped"), 0u) << out;
    // The detached devices' channels close once their time for late answers
    // is up.
    EXPECT_TRUE(eventually([&] { return first.channel.closes() == 1 && second.channel.closes() == 1; }));
    client.close(opened.callback);
    client.close(first.callback);
    client.close(second.callback);
}

// A server that sends capability requests during a 6 s stall of the control
// channel, and an INSERT at 0.5 s: 300 requests, and as many as the control
// channel holds. Every request is answered, in order, after the stall, and
// the insertion (its request taken back after the write limit, or refused
// for the full queue) is asked for after them and its device attached.
class ControlRequestsDuringAStall : public Messages, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ControlRequestsDuringAStall, AreAllAnsweredAndTheInsertionIsAskedForAfterThem)
{
    const uint32_t requests = GetParam();
    StdoutCapture capture;
    size_t count = control.messages().size();
    control.blockWrites(true);
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < requests; i++)
        client.deliver(controlCallback, capabilityRequest(1000 + i));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(6000));
    control.blockWrites(false);

    ASSERT_TRUE(control.waitMessages(count + requests + 1, kWaitMs));
    std::vector<Bytes> sent = control.messages();
    for (uint32_t i = 0; i < requests; i++) {
        ASSERT_EQ(sent[count + i], Bytes(Msg().header(0, 0, 1000 + i, 1).u32(0))) << "answer " << i;
    }
    EXPECT_EQ(sent[count + requests], fakeclient::addVirtualChannelMessage());
    Device dev;
    fakeclient::Opened opened = client.open(dev.channel);
    ASSERT_NE(opened.callback, nullptr) << "the server's channel was refused";
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "message dropped"), 0u) << out;
    EXPECT_EQ(countOf(out, "asked for once it takes writes"), 1u) << out;
    client.close(opened.callback);
}

INSTANTIATE_TEST_SUITE_P(SomeAndAFullQueue, ControlRequestsDuringAStall,
                         ::testing::Values(300u, URBCHAN_MAX_HELD_CONTROL_MESSAGES));

// An insertion whose own ADD_VIRTUAL_CHANNEL sticks in the client past the
// write limit is given up on and remembered; when that Write returns the
// client has taken the request after all: the insertion pends again, it is
// not asked for twice, and the server's channel attaches the device.
TEST_F(Messages, AnInsertionWhoseOwnRequestSticksIsAskedForOnce)
{
    StdoutCapture capture;
    size_t count = control.messages().size();
    control.blockWrites(true);
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST) == 0; },
                           URBCHAN_WRITE_LIMIT_MS + kWaitMs))
        << "the insertion was never given up on";
    control.blockWrites(false);
    ASSERT_TRUE(control.waitMessages(count + 1, kWaitMs));
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST) == 1; }))
        << "the insertion does not pend again";
    EXPECT_FALSE(control.waitMessages(count + 2, 300)) << "the insertion asked for twice";
    Device dev;
    fakeclient::Opened opened = client.open(dev.channel);
    ASSERT_NE(opened.callback, nullptr) << "the server's channel was refused";
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "asked for once it takes writes"), 1u) << out;
    client.close(opened.callback);
}

// A 30 s stall of a client that takes Writes one at a time: A's Write is
// held, and B, behind it, is sent 300 device-text queries and 300 control
// requests. Every request of B is answered, once and in order, up to the
// answer B cannot hold; after it only transfers' completions go out, and B
// is taken out of use and closed.
TEST_F(Messages, InALongStallEveryRequestIsAnsweredOrTheDeviceTakenOutOfUse)
{
    Device a, b;
    attach(a, 1, 2);
    attach(b, 1, 3);
    fakeclient::oneWriteAtATime(true);
    StdoutCapture capture;
    a.channel.blockWrites(true);
    auto start = std::chrono::steady_clock::now();
    client.deliver(a.callback, locationQuery(a, 5));
    ASSERT_TRUE(a.channel.waitBlockedWrites(1, kWaitMs));
    size_t count = b.channel.messages().size();
    std::vector<uint32_t> asked;
    for (uint32_t i = 0; i < 300; i++) {
        client.deliver(b.callback, locationQuery(b, 10000 + i));
        asked.push_back(10000 + i);
        uint32_t id = nextId();
        client.deliver(b.callback, transferIn(b.id, tsUrb(0x0B, id, kDescriptor), 255));
        asked.push_back(id);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(30));
    std::string out = capture.text();
    a.channel.blockWrites(false);
    ASSERT_TRUE(eventually([&] { return b.channel.closes() == 1; }, kWaitMs)) << "B answered neither all nor closed";
    // Released by the event thread once its last completion has gone out.
    EXPECT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }));

    // The answers: a device text carries its MessageId at 4, a completion
    // its RequestId at 12.
    std::multiset<uint32_t> answered;
    std::vector<Bytes> all = b.channel.messages();
    for (size_t i = count; i < all.size(); i++) {
        const Bytes &m = all[i];
        ASSERT_GE(m.size(), 16u);
        answered.insert((u32At(m, 0) >> 30) == 2 ? u32At(m, 4) : u32At(m, 12));
    }
    size_t first_missing = 0;
    while (first_missing < asked.size() && answered.count(asked[first_missing]))
        first_missing++;
    EXPECT_GE(first_missing, (size_t)URBCHAN_MAX_HELD_MESSAGES);
    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE(asked[i]);
        EXPECT_LE(answered.count(asked[i]), 1u) << "answered twice";
        // Device texts are asked at even places.
        if (i > first_missing && i % 2 == 0) {
            EXPECT_EQ(answered.count(asked[i]), 0u) << "a device text answered past the answer B could not hold";
        }
    }
    EXPECT_EQ(countOf(out, "taking the device out of use"), 1u) << out;
    client.close(a.callback);
    client.close(b.callback);
}

// A Write left inside the client at termination belongs to that load: the
// next load of the plug-in in the same process judges its own stuck Write
// within the write limit, not after the old one returns.
TEST_F(Messages, AReloadWithAWriteLeftInsideJudgesTheNextLoadsStuckWriteWithinTheLimit)
{
    StdoutCapture capture;
    control.blockWrites(true);
    client.deliver(controlCallback, capabilityRequest(4));
    ASSERT_TRUE(control.waitBlockedWrites(1, kWaitMs));
    client.terminate();

    ASSERT_EQ(client.load(), 0u);
    Channel control2;
    fakeclient::Opened opened = client.open(control2);
    ASSERT_EQ(opened.result, 0u);
    size_t before = control2.messages().size();
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(control2.waitMessages(before + 1, kWaitMs));
    Device dev;
    fakeclient::Opened device = client.open(dev.channel);
    ASSERT_NE(device.callback, nullptr);
    dev.callback = device.callback;
    dev.channel.blockWrites(true);
    auto stuck = std::chrono::steady_clock::now();
    client.deliver(dev.callback, channelCreated());
    ASSERT_TRUE(dev.channel.waitBlockedWrites(1, kWaitMs));
    ASSERT_TRUE(eventually([&] { return usb.state(1, 3).claimed.empty(); }, URBCHAN_WRITE_LIMIT_MS + kWaitMs))
        << "the next load's stuck Write was never judged";
    EXPECT_LT(msSince(stuck), URBCHAN_WRITE_LIMIT_MS + 2000);
    dev.channel.blockWrites(false);
    EXPECT_TRUE(eventually([&] { return dev.channel.closes() == 1; }));
    control.blockWrites(false);
    std::string out = capture.text();
    EXPECT_EQ(countOf(out, "closing it as broken"), 1u) << out;
    client.close(dev.callback);
    client.terminate();
}

// One well-formed message of every kind the server sends.
std::vector<std::pair<std::string, Bytes>> everyMessage(uint32_t device)
{
    return {
        {"capability", capabilityRequest(1)},
        {"channel created", channelCreated()},
        {"register", registerRequestCallback(device, kCompletion)},
        {"cancel", cancelRequest(device, 5)},
        {"io control", ioControl(device, 0x102, 0x220420, {}, 16, 1)},
        {"io control with input", ioControl(device, 0x102, 0x2200FF, {1, 2, 3}, 0, 1)},
        {"port status", ioControl(device, 0x102, 0x220013, {}, 4, 1)},
        {"internal io control", ioControl(device, 0x103, 0x224000, {}, 4, 1)},
        {"device text", queryDeviceText(device, 1, 1)},
        {"select configuration", transferIn(device, tsUrb(0x00, 1, selectConfigurationBody(true, {1, 0, 0})), 0)},
        {"select interface", transferIn(device, tsUrb(0x01, 1, Msg().u32(0xAACCDDBB).u16(28).u16(1).u8(1).u8(0).u16(0)
                                                             .u32(1).u16(64).u16(0).u32(0x1000).u32(0)), 0)},
        {"abort pipe", transferIn(device, tsUrb(0x02, 1, Msg().u32(0x0283)), 0)},
        {"frame number", transferIn(device, tsUrb(0x07, 1, {}), 0)},
        {"control in", transferIn(device, tsUrb(0x08, 1, controlBody(3, 0x80, 6, 0x0100, 0, 18)), 18)},
        {"control out", transferOut(device, tsUrb(0x08, 1, controlBody(0, 0x21, 9, 0x200, 0, 2)), {1, 2})},
        {"control ex", transferIn(device, tsUrb(0x32, 1, Msg().u32(0).u32(3).u32(100).u8(0x80).u8(6).u16(0x100)
                                                       .u16(0).u16(18)), 18)},
        {"bulk in", transferIn(device, tsUrb(0x09, 1, pipeBody(0x0283, 3)), 16)},
        {"bulk out", transferOut(device, tsUrb(0x09, 1, pipeBody(0x0202, 0)), {1, 2, 3, 4})},
        {"isoch in", transferIn(device, tsUrb(0x0A, 1, isochBody(0x0184, 3, 2)), 16)},
        {"isoch out", transferOut(device, tsUrb(0x0A, 1, isochBody(0x0104, 0, 2)), {1, 2, 3, 4})},
        {"descriptor", transferIn(device, tsUrb(0x0B, 1, Msg().u8(0).u8(1).u16(0)), 18)},
        {"set feature", transferIn(device, tsUrb(0x0F, 1, Msg().u16(0).u16(0x83)), 0)},
        {"status", transferIn(device, tsUrb(0x13, 1, Msg().u16(0).u16(0)), 2)},
        {"vendor", transferIn(device, tsUrb(0x17, 1, Msg().u32(1).u8(0).u8(1).u16(2).u16(3).u16(0)), 4)},
        {"vendor out", transferOut(device, tsUrb(0x1B, 1, Msg().u32(0).u8(0).u8(9).u16(0x200).u16(0).u16(0)), {7})},
        {"reset pipe and clear stall", transferIn(device, tsUrb(0x1E, 1, Msg().u32(0x0283)), 0)},
        {"configuration", transferIn(device, tsUrb(0x26, 1, {}), 1)},
        {"interface", transferIn(device, tsUrb(0x27, 1, Msg().u16(0).u16(0)), 1)},
        {"clear stall", transferIn(device, tsUrb(0x31, 1, Msg().u32(0x0283)), 0)},
    };
}

// Every message cut at every length, and every TS_URB cut inside a frame
// that announces the cut size: nothing is read past what arrived (the
// AddressSanitizer run sees every read), nothing cut is answered as a
// success, and the whole messages still work afterwards.
TEST_F(Messages, EveryMessageCutAtEveryLength)
{
    Device dev;
    attach(dev, 1, 3);
    usb.setEcho(1, 3, 0x02, 0x83);
    for (const auto &[name, message] : everyMessage(dev.id)) {
        for (size_t cut = 0; cut < message.size(); cut++) {
            size_t before = dev.channel.messages().size();
            client.deliver(dev.callback, Bytes(message.begin(), message.begin() + (long)cut));
            ASSERT_TRUE(settled(dev.record));
            std::vector<Bytes> all = dev.channel.messages();
            for (size_t i = before; i < all.size(); i++) {
                Answer a = parse(all[i]);
                EXPECT_TRUE(a.usbd_status != 0 || a.hresult != 0) << name << " cut at " << cut << ": " << hex(all[i]);
            }
        }
        // TS_URB bodies shorter than their functions need, framed consistently.
        uint32_t function = u32At(message, 8);
        if (function == 0x105 || function == 0x106) {
            uint32_t cb = u32At(message, 12);
            for (uint32_t size = 8; size < cb; size++) {
                Bytes urb(message.begin() + 16, message.begin() + 16 + size);
                urb[0] = (uint8_t)size;
                urb[1] = 0;
                Bytes tail(message.begin() + 16 + cb, message.end());
                Bytes framed = Msg().bytes(Bytes(message.begin(), message.begin() + 12)).u32(size).bytes(urb).bytes(tail);
                client.deliver(dev.callback, framed);
            }
            // Those that still hold every field they use are requests like
            // any other: their answers arrive before the next cuts.
            client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x02, 2, Msg().u32(0x0283)), 0));
            client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x02, 3, Msg().u32(0x0381)), 0));
            ASSERT_TRUE(urbchan_wait_no_outstanding(dev.record, kWaitMs)) << name;
            ASSERT_TRUE(settled(dev.record)) << name;
        }
        ASSERT_TRUE(validChannel(dev.callback)) << name;
    }
    // Let the transfers started above end, then the device still answers.
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x02, 2, Msg().u32(0x0283)), 0));
    client.deliver(dev.callback, transferIn(dev.id, tsUrb(0x02, 3, Msg().u32(0x0381)), 0));
    ASSERT_TRUE(urbchan_wait_no_outstanding(dev.record, kWaitMs));
    std::vector<Answer> a = exchange(dev, ioControl(dev.id, 0x102, 0x220420, {}, 16, 77));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].request_id, 77u);
    EXPECT_EQ(a[0].data.size(), 16u);
}

TEST(ConfigurationDescriptor, WalkEndsAtADescriptorShorterThanItsHeader)
{
    const uint8_t good[] = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 2, 0, 7, 5, 0x81, 3, 4, 0, 10};
    EXPECT_EQ(parseConfigurationDescriptor(good, sizeof good), 0);
    const uint8_t stuck[] = {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 1, 3, 1, 2, 0, 0, 0};
    EXPECT_EQ(parseConfigurationDescriptor(stuck, sizeof stuck), -1);
    const uint8_t beyond[] = {9, 2, 12, 0, 1, 1, 0, 0x80, 50, 9, 4, 0};
    EXPECT_EQ(parseConfigurationDescriptor(beyond, sizeof beyond), -1);
}

} // namespace
