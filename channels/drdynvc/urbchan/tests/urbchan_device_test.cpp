// The device layer against umockdev devices: enumeration, validation, open,
// claim and release, the kernel device list and the frame-number file.
#include "isolation.h"
#include "urbchan.h"
#include "usb_standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class DeviceLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        channelListInit();
        channelCriticalSectionInit();
        urbchan_data_init();
    }
    void TearDown() override
    {
        // The threads end before the data is torn down, so that none of them is still running on
        // data that has gone.
        urbchan_exit_threads();
        urbchan_data_deinit();
    }
    urbchan_channel channelFor(uint32_t bus, uint32_t address)
    {
        // Starts from all zeros, so a null handle or device after a failed selection means that
        // nothing was left behind. Selection finds the device by bus and address and fills in the
        // rest.
        urbchan_channel record;
        std::memset(&record, 0, sizeof record);
        record.bus_id = bus;
        record.device_address = address;
        return record;
    }
    // Outlives TearDown, so the devices are still there while the plug-in shuts down. A test may
    // remove files or halt endpoints freely, since the next one gets a new testbed.
    usbstandin::Testbed usb;
};

TEST_F(DeviceLayer, ValidationAcceptsPresentDevicesOnlyAndNeverAHub)
{
    // 1:1 and 2:1 are hubs, 1:9 does not exist, and the last two cases use zero as bus and as
    // address. All five are refused with the same -1.
    struct Case {
        uint32_t bus, address;
        int expected;
    } cases[] = {{1, 2, 0}, {1, 3, 0}, {2, 2, 0}, {1, 1, -1}, {2, 1, -1}, {1, 9, -1}, {0, 2, -1}, {1, 0, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(urbchan_validate_device(c.bus, c.address), c.expected) << c.bus << ":" << c.address;
}

TEST_F(DeviceLayer, KernelDeviceListGivesSpeedPortAndParent)
{
    // The two failures differ in what they leave in the output. 2:2 passes validation, yet its
    // speed query fails and sets the speed to 0; for the absent 1:9 the 77 put in beforehand stays
    // untouched. A caller must therefore go by the status and not by the speed.
    struct Case {
        uint32_t bus, address;
        uint32_t status, speed;
    } speeds[] = {{1, 2, 0, 3}, {1, 3, 0, 2}, {2, 2, URBCHAN_STATUS_UNSUCCESSFUL, 0},
                  {1, 9, URBCHAN_STATUS_UNSUCCESSFUL, 77}};
    for (const Case &c : speeds) {
        uint32_t speed = 77;
        EXPECT_EQ(urbchan_get_deviceSpeed(c.bus, c.address, &speed), c.status) << c.bus << ":" << c.address;
        EXPECT_EQ(speed, c.speed) << c.bus << ":" << c.address;
    }
    uint32_t port = 99, parent = 99;
    // These lookups take the device address first and the bus second, the reverse of the speed
    // query: (3, 1) is device 1:3, and (9, 1) further down is the absent 1:9.
    EXPECT_EQ(urbchan_get_portNumber(3, 1, &port), 0u);
    EXPECT_EQ(port, 1u);
    EXPECT_EQ(urbchan_get_prntNumber(2, 1, &parent), 0u);
    EXPECT_EQ(parent, 1u);
    EXPECT_EQ(urbchan_get_portNumber(9, 1, &port), URBCHAN_STATUS_UNSUCCESSFUL);
}

TEST_F(DeviceLayer, KernelDeviceListMissingIsAFailure)
{
    usb.removeFile("/sys/kernel/debug/usb/devices");
    uint32_t port = 99;
    EXPECT_EQ(urbchan_get_portNumber(3, 1, &port), URBCHAN_STATUS_UNSUCCESSFUL);
}

// Without the debugfs list the procfs one is read, silently; only when
// neither can be opened are both names reported.
TEST_F(DeviceLayer, KernelDeviceListFallsBackToProcfsAndReportsOnlyWhenBothAreMissing)
{
    // Saved before the file is removed, so that the same list can be put back at the fallback's
    // place. An empty list would make the lookups below fail for the wrong reason, hence the
    // check.
    const std::string list = vosttest::readFile(usb.inside("/sys/kernel/debug/usb/devices"));
    ASSERT_FALSE(list.empty());
    usb.removeFile("/sys/kernel/debug/usb/devices");
    // A fresh tmpfs covers the directory, so the list written below does not reach the file system
    // underneath. The messages checked at the end name the file without the /run/platform prefix.
    vosttest::mountTmpfs("/run/platform");
    vosttest::writeFile("/run/platform/proc/bus/usb/devices", list);

    uint32_t port = 99, speed = 99;
    // The capture spans both lookups, so a complaint about the missing first list from either of
    // them would break the comparison with an empty text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(urbchan_get_portNumber(3, 1, &port), 0u);
    EXPECT_EQ(urbchan_get_deviceSpeed(1, 2, &speed), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(port, 1u);
    EXPECT_EQ(speed, 3u);

    std::remove("/run/platform/proc/bus/usb/devices");
    testing::internal::CaptureStderr();
    EXPECT_EQ(urbchan_get_portNumber(3, 1, &port), URBCHAN_STATUS_UNSUCCESSFUL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/sys/kernel/debug/usb/devices: "), std::string::npos) << err;
    EXPECT_NE(err.find("/proc/bus/usb/devices: "), std::string::npos) << err;
}

TEST_F(DeviceLayer, FrameNumberIsReadAgainOnEveryQueryAndCounted)
{
    uint32_t frame = 0;
    ASSERT_EQ(urbchan_get_current_frame_number(nullptr, &frame), 0u);
    EXPECT_EQ(frame, 4660u);
    // Counts successful reads: 1 after this query and still 1 after the failed one below.
    EXPECT_EQ(miscLog[LOG_FRINDEX_VIA_KLM], 1u);
    // A plain file, unlike the module's file, reports its end on the next
    // read: that read is a failure, never a stale or zero frame number.
    EXPECT_EQ(urbchan_get_current_frame_number(nullptr, &frame), URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(miscLog[LOG_FRINDEX_VIA_KLM], 1u);
}

TEST_F(DeviceLayer, SelectingADeviceClaimsEveryInterfaceAndClosingGivesThemBack)
{
    urbchan_channel hid = channelFor(1, 2);
    ASSERT_EQ(urbchan_data_select_device_by_busId_devId(&hid), 0);
    EXPECT_NE(hid.device_handle, nullptr);
    EXPECT_NE(hid.hub_handle, nullptr);
    EXPECT_EQ(hid.interface_count, 1u);
    usbstandin::DeviceState state = usb.state(1, 2);
    EXPECT_EQ(state.claimed, std::set<int>({0}));
    EXPECT_EQ(state.detaches, 1) << "the kernel driver of interface 0 is detached first";
    EXPECT_TRUE(state.driver_bound.empty());

    urbchan_channel composite = channelFor(1, 3);
    // The first device stays selected meanwhile, so two channels hold their claims side by side.
    ASSERT_EQ(urbchan_data_select_device_by_busId_devId(&composite), 0);
    EXPECT_EQ(composite.interface_count, 3u);
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));

    // Release undoes the whole selection: both handles become null, the claims go, and the kernel
    // driver is bound to interface 0 again.
    urbchan_release_device(&hid);
    urbchan_release_device(&composite);
    EXPECT_EQ(hid.device_handle, nullptr);
    EXPECT_EQ(hid.hub_handle, nullptr);
    EXPECT_TRUE(usb.state(1, 2).claimed.empty());
    EXPECT_EQ(usb.state(1, 2).driver_bound, std::set<int>({0})) << "the kernel driver is given back";
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
}

TEST_F(DeviceLayer, SelectionFailsWithoutOpeningAnythingForMissingDevicesOrParents)
{
    urbchan_channel absent = channelFor(1, 9);
    EXPECT_EQ(urbchan_data_select_device_by_busId_devId(&absent), -1);
    EXPECT_EQ(absent.device, nullptr);

    // Without the kernel list the parent hub cannot be found: the device
    // that was opened and claimed is released again.
    usb.removeFile("/sys/kernel/debug/usb/devices");
    urbchan_channel orphan = channelFor(1, 3);
    // No release call follows, because a failed selection has already given back what it took. The
    // three checks below hold it to that.
    EXPECT_EQ(urbchan_data_select_device_by_busId_devId(&orphan), -1);
    EXPECT_EQ(orphan.device_handle, nullptr);
    EXPECT_EQ(orphan.device, nullptr);
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
}

TEST_F(DeviceLayer, DescriptorLookupsCheckTheirIndexes)
{
    urbchan_channel composite = channelFor(1, 3);
    ASSERT_EQ(urbchan_data_select_device_by_busId_devId(&composite), 0);
    uint8_t interface[9] = {};
    // The numbers after the buffer are the interface and its alternate setting; the endpoint
    // lookup adds the endpoint's index within them, so (2, 0, 0) is the first endpoint of
    // interface 2. Neither call is told the buffer's size, so it must hold a full descriptor: 9
    // bytes for an interface, 7 for an endpoint.
    ASSERT_EQ(getInterfaceDescriptor(&composite, interface, 1, 0), 0u);
    const uint8_t expected_interface[9] = {9, 4, 1, 0, 1, 8, 6, 0x50, 0};
    EXPECT_EQ(0, std::memcmp(interface, expected_interface, 9));
    uint8_t endpoint[7] = {};
    ASSERT_EQ(getEndpointDescriptor(&composite, endpoint, 2, 0, 0), 0u);
    const uint8_t expected_endpoint[7] = {7, 5, 0x83, 2, 0x00, 0x02, 0};
    EXPECT_EQ(0, std::memcmp(endpoint, expected_endpoint, 7));

    // Each index is one past the last valid one: the interfaces are 0 to 2, and interface 0 has
    // one alternate setting with one endpoint.
    EXPECT_EQ(getInterfaceDescriptor(&composite, interface, 3, 0), URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(getInterfaceDescriptor(&composite, interface, 0, 1), URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(getEndpointDescriptor(&composite, endpoint, 0, 0, 1), URBCHAN_STATUS_UNSUCCESSFUL);
    urbchan_release_device(&composite);
}

TEST_F(DeviceLayer, SelectingTheActiveConfigurationKeepsTheClaims)
{
    urbchan_channel composite = channelFor(1, 3);
    ASSERT_EQ(urbchan_data_select_device_by_busId_devId(&composite), 0);
    EXPECT_EQ(urbchan_data_select_configuration(&composite, 1, 0), 0u);
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
    urbchan_release_device(&composite);
}

// A death test's child leaves by exit() with the other threads' memory still
// held (GLib's, umockdev's): no leak report may change its exit status.
bool g_dying = false;

} // namespace

// LeakSanitizer calls this hook, if the program defines it, and skips its leak check on a non-zero
// result. It needs C linkage and external visibility to be found, which is why the unnamed
// namespace is closed around it. The flag is set inside the death tests' children, so the parent's
// own leak check stays on.
extern "C" int __lsan_is_turned_off()
{
    return g_dying;
}

namespace {

// Does not use the fixture, whose SetUp would run urbchan_data_init before the file could be
// removed.
TEST(DeviceLayerStart, WithoutTheFrameNumberFileTheProcessEnds)
{
    usbstandin::Testbed usb;
    usb.removeFile("/sys/kernel/debug/urbchan");
    EXPECT_EXIT(
        {
            g_dying = true;
            urbchan_data_init();
        },
        ::testing::ExitedWithCode(253), "");
}

TEST(DeviceLayerLocks, ReleasingTheCounterLockThatIsNotHeldEndsTheProcess)
{
    // The log is initialised in the child, so what ends the process is the unlock without a lock
    // before it. Code 254 tells this end from the 253 of a missing frame-number file.
    EXPECT_EXIT(
        {
            g_dying = true;
            urbchan_log_init();
            unlockLog();
        },
        ::testing::ExitedWithCode(254), "");
}

// A timed lock is given up only when no release came for its whole time-out
// (3 s for the libusb lock): each release starts the wait afresh, so waiters
// behind a lock that keeps changing hands all get it.
TEST(DeviceLayerLocks, TimedLockWaitsAfreshAfterEveryReleaseAndGivesUpAfterThreeSecondsWithout)
{
    urbchan_data_queues_init();
    ASSERT_EQ(LOCK_LIBUSB_WRITE(), 1);
    constexpr auto kHold = std::chrono::milliseconds(1200);
    // The releases come at about 1.2, 2.4 and 3.6 s. The hold must stay above 1 s, or the last
    // wait would fit into a single 3 s time-out and prove nothing, and below 3 s, or the waiters
    // would rightly give up.
    std::atomic<int> taken{0};
    auto contender = [&] {
        // A contender that timed out does not hold the lock, so it must neither count itself nor
        // unlock.
        if (LOCK_LIBUSB_WRITE()) {
            taken++;
            std::this_thread::sleep_for(kHold);
            UNLOCK_LIBUSB_WRITE();
        }
    };
    std::vector<std::thread> contenders;
    for (int i = 0; i < 3; i++)
        contenders.emplace_back(contender);
    std::this_thread::sleep_for(kHold);
    UNLOCK_LIBUSB_WRITE();
    for (std::thread &t : contenders)
        t.join();
    EXPECT_EQ(taken, 3) << "the last contender waits 3.6 s in all, but at most 1.2 s after a release";

    ASSERT_EQ(LOCK_LIBUSB_WRITE(), 1);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    int result = -1;
    // The attempt comes from another thread, as this one holds the lock throughout. Joining at
    // once makes result readable and ends the timed span.
    std::thread([&] { result = LOCK_LIBUSB_WRITE(); }).join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    // The limit is 100 ms below the 3 s to allow for clock and timer differences. Starting the
    // thread can only lengthen the span.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_NE(out.find("URBCHAN:LOCK_LIBUSB_WRITE:timeout\n"), std::string::npos) << out;
    UNLOCK_LIBUSB_WRITE();
    urbchan_data_queues_deinit();
}

} // namespace

namespace {

// Requests to a selected, listed device and its parent hub, answered by the
// scripted device through libusb's asynchronous path.
class DeviceRequests : public DeviceLayer {
protected:
    void SetUp() override
    {
        DeviceLayer::SetUp();
        hid = channelFor(1, 2);
        composite = channelFor(1, 3);
        ASSERT_EQ(urbchan_data_select_device_by_busId_devId(&hid), 0);
        ASSERT_EQ(urbchan_data_select_device_by_busId_devId(&composite), 0);
        // Requests on a channel that is not listed are refused before they reach the device, so
        // selection alone would not be enough for these tests.
        addToChannelList(&hid);
        addToChannelList(&composite);
    }
    void TearDown() override
    {
        // Goes back in the reverse order: off the list first, so that no listed channel has a
        // released device, and the base class last, since releasing still needs the plug-in's
        // data.
        removeFromChannelList(&hid);
        removeFromChannelList(&composite);
        urbchan_release_device(&hid);
        urbchan_release_device(&composite);
        DeviceLayer::TearDown();
    }
    urbchan_channel hid, composite;
};

std::string ascii(const uint8_t *utf16_descriptor, uint32_t size)
{
    std::string out;
    for (uint32_t i = 2; i + 1 < size; i += 2)
        out += (char)utf16_descriptor[i];
    return out;
}

TEST_F(DeviceRequests, HubRequestsGoToTheParentHubWithOneBasedPorts)
{
    uint8_t status[4] = {};
    EXPECT_EQ(urbchan_get_port_status(&hid, 1, status), 0u);
    EXPECT_EQ(status[0], 0x03);
    EXPECT_EQ(urbchan_cycle_port(&composite, 2), 0u);
    // The calls name the two devices, but the requests arrive at the hub 1:1. The fourth field is
    // the port exactly as passed, 1 and then 2, and cycling a port takes two requests in this
    // order. The comparison covers the whole record, so selecting the devices must not have sent
    // the hub a recorded request.
    std::vector<usbstandin::Setup> expected = {
        {0xA3, 0, 0, 1, 4}, {0x23, 1, 1, 2, 0}, {0x23, 3, 0x11, 2, 0}};
    EXPECT_EQ(usb.state(1, 1).requests, expected);

    uint8_t count[4] = {};
    uint32_t size = 0;
    ASSERT_EQ(urbchan_get_hub_count(&hid, count, &size), 0u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(count[0], 1u);

    uint8_t name[64] = {};
    // The size goes in as the buffer's capacity and comes back as the bytes used. The 64 turns up
    // again as the length of the request checked below.
    size = sizeof name;
    ASSERT_EQ(urbchan_get_hub_name(&hid, name, &size), 0u);
    EXPECT_EQ(ascii(name, size), "Stand-in Root Hub");
    EXPECT_EQ(usb.state(1, 1).requests.back(), (usbstandin::Setup{0x80, 6, 0x0302, 0x0409, 64}));
}

TEST_F(DeviceRequests, OnlyBusOneHasAControllerName)
{
    uint8_t name[64] = {};
    uint32_t size = sizeof name;
    ASSERT_EQ(urbchan_get_controller_name(1, name, &size), 0u);
    EXPECT_EQ(ascii(name, size), "Stand-in Root Hub");
    // Must be set again, because the call before replaced the capacity with the length of the
    // name.
    size = sizeof name;
    EXPECT_EQ(urbchan_get_controller_name(2, name, &size), URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(size, 0u);
}

TEST_F(DeviceRequests, StatusStringsAndStalls)
{
    uint8_t status[2] = {9, 9};
    EXPECT_EQ(urbchan_get_deviceStatus(&hid, status), 0u);
    EXPECT_EQ(urbchan_get_interfaceStatus(&composite, 1, status), 0u);

    char product[200] = {};
    uint32_t size = sizeof product;
    ASSERT_EQ(urbchan_data_get_stringDescriptorAscii(&hid, 2, product, &size), 0u);
    // Here the size counts characters without a terminator: 15 for this text.
    EXPECT_EQ(std::string(product, size), "Stand-in Device");

    uint8_t os[18] = {};
    size = sizeof os;
    EXPECT_EQ(getOsStringDescriptor(&composite, os, &size), 0u);
    EXPECT_EQ(size, 18u);
    size = sizeof os;
    EXPECT_EQ(getOsStringDescriptor(&hid, os, &size), URBCHAN_STATUS_UNSUCCESSFUL) << "the device stalls";
    EXPECT_EQ(urbchan_BOT_reset(&composite), 0u);
    EXPECT_EQ(urbchan_resetDevice(&composite), 0u);
    // One reset is counted after both calls above, so the two together reset the device just once.
    EXPECT_EQ(usb.state(1, 3).resets, 1);
    EXPECT_EQ(urbchan_data_select_interface(&composite, 1, 0), 0u);
    // A missing alternate setting is reported as DEVICE_GONE here, while the descriptor lookups
    // answer UNSUCCESSFUL for one.
    EXPECT_EQ(urbchan_data_select_interface(&composite, 1, 1), URBCHAN_STATUS_DEVICE_GONE);
}

TEST_F(DeviceRequests, HaltedEndpointIsClearedOnlyWhenHalted)
{
    uint8_t status[2] = {};
    // Succeeds on an endpoint that is not halted too, so a caller need not ask first. The status
    // read further down proves that the halt was in force before the second call cleared it.
    EXPECT_EQ(urbchan_cancel_requests_and_clear_stall(&composite, 0, 0x02), 0u);
    usb.setHalted(1, 3, 0x02);
    ASSERT_EQ(urbchan_get_endpointStatus(&composite, 0x02, status), 0u);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(urbchan_cancel_requests_and_clear_stall(&composite, 0, 0x02), 0u);
    EXPECT_TRUE(usb.state(1, 3).halted.empty());
}

TEST_F(DeviceRequests, ChannelsNoLongerListedAreRefused)
{
    // The device stays open and claimed; being off the list is all that makes the calls fail. The
    // status depends on the call: DEVICE_GONE for the port and endpoint queries, UNSUCCESSFUL for
    // the reset and the string.
    removeFromChannelList(&hid);
    uint8_t status[4] = {};
    uint32_t size = 4;
    EXPECT_EQ(urbchan_get_port_status(&hid, 1, status), URBCHAN_STATUS_DEVICE_GONE);
    EXPECT_EQ(urbchan_get_endpointStatus(&hid, 0x81, status), URBCHAN_STATUS_DEVICE_GONE);
    EXPECT_EQ(urbchan_resetDevice(&hid), URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urbchan_data_get_stringDescriptorAscii(&hid, 2, (char *)status, &size), URBCHAN_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(usb.state(1, 2).requests.size(), 0u);
    // Listed again so that TearDown finds the channel as SetUp left it.
    addToChannelList(&hid);
}

} // namespace

namespace {

// Outcome of one transfer, handed from the event thread to the test. It must outlive the transfer,
// whose user_data points to it, and it is not reset, so a resubmitted transfer needs a new one.
// The initial -1 is no libusb transfer status.
struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int status = -1;
    int length = 0;
};

void LIBUSB_CALL onTransfer(struct libusb_transfer *transfer)
{
    auto *done = static_cast<Done *>(transfer->user_data);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->status = transfer->status;
    done->length = transfer->actual_length;
    // Notified with the mutex held, so the waiter cannot return and let the Done on its stack go
    // while it is still in use here.
    done->changed.notify_all();
}

bool waitDone(Done &done, int ms)
{
    std::unique_lock<std::mutex> lock(done.mutex);
    // The predicate covers a completion that came before the wait began. The tests also use a
    // time-out as proof that a transfer is still pending.
    return done.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done.done; });
}

// libusb's asynchronous transfers on the stand-in, completed by the plug-in's
// event thread: what the transfers of the later layers stand on.
TEST_F(DeviceRequests, AsynchronousBulkAndInterruptTransfersCompleteAndCancel)
{
    uint8_t out[5] = {1, 2, 3, 4, 5};
    uint8_t in[64] = {};
    uint8_t report[8] = {};
    Done sent, received, waiting;
    libusb_transfer *t1 = libusb_alloc_transfer(0), *t2 = libusb_alloc_transfer(0), *t3 = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t1, composite.device_handle, 0x02, out, sizeof out, onTransfer, &sent, 1000);
    usb.queueIn(1, 3, 0x83, {9, 8, 7});
    libusb_fill_bulk_transfer(t2, composite.device_handle, 0x83, in, sizeof in, onTransfer, &received, 1000);
    // Time-out 0 means none in libusb, so this transfer ends by a report or a cancellation, unlike
    // the two bulk ones with their 1000 ms.
    libusb_fill_interrupt_transfer(t3, composite.device_handle, 0x81, report, sizeof report, onTransfer, &waiting, 0);
    ASSERT_EQ(libusb_submit_transfer(t1), 0);
    ASSERT_EQ(libusb_submit_transfer(t2), 0);
    ASSERT_EQ(libusb_submit_transfer(t3), 0);

    ASSERT_TRUE(waitDone(sent, 5000));
    EXPECT_EQ(sent.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(usb.state(1, 3).received[0x02], (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5}}));
    ASSERT_TRUE(waitDone(received, 5000));
    // 64 bytes were asked for and 3 were queued; such a short read still counts as completed.
    EXPECT_EQ(received.length, 3);
    EXPECT_EQ(in[0], 9);

    // The interrupt transfer waits for its report, then a second one is cancelled.
    EXPECT_FALSE(waitDone(waiting, 200));
    usb.queueIn(1, 3, 0x81, {0x11, 0x22});
    ASSERT_TRUE(waitDone(waiting, 5000));
    EXPECT_EQ(waiting.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(waiting.length, 2);
    EXPECT_EQ(report[1], 0x22);

    Done cancelled;
    // The transfer may be filled again because its callback has already run.
    libusb_fill_interrupt_transfer(t3, composite.device_handle, 0x81, report, sizeof report, onTransfer, &cancelled,
                                   0);
    ASSERT_EQ(libusb_submit_transfer(t3), 0);
    EXPECT_FALSE(waitDone(cancelled, 100));
    // Cancelling is only a request: the transfer remains libusb's until its callback reports
    // CANCELLED, so the wait below must come before the transfer is freed.
    ASSERT_EQ(libusb_cancel_transfer(t3), 0);
    ASSERT_TRUE(waitDone(cancelled, 5000));
    EXPECT_EQ(cancelled.status, LIBUSB_TRANSFER_CANCELLED);
    libusb_free_transfer(t1);
    libusb_free_transfer(t2);
    libusb_free_transfer(t3);
}

// Isochronous transfers on the stand-in: every packet's length and status
// come back, a failing packet among them.
TEST_F(DeviceRequests, AsynchronousIsochronousTransfersCarryEachPacketsOutcome)
{
    usb.setIsoFailingPacket(1, 3, 1);
    uint8_t in[24] = {};
    Done received;
    libusb_transfer *t = libusb_alloc_transfer(3);
    libusb_fill_iso_transfer(t, composite.device_handle, 0x84, in, sizeof in, 3, onTransfer, &received, 0);
    libusb_set_iso_packet_lengths(t, 8);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(waitDone(received, 5000));
    // The transfer as a whole completes although packet 1 failed, so a packet's failure shows in
    // its own descriptor alone.
    EXPECT_EQ(received.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->iso_packet_desc[0].status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->iso_packet_desc[0].actual_length, 8u);
    EXPECT_NE(t->iso_packet_desc[1].status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->iso_packet_desc[1].actual_length, 0u);
    EXPECT_EQ(t->iso_packet_desc[2].actual_length, 8u);
    EXPECT_EQ(in[0], 1);
    // Packets keep their fixed places in the buffer: packet 2 starts at 2 * 8 = 16 even though
    // packet 1 brought no data.
    EXPECT_EQ(in[16], 3);

    uint8_t out[6] = {1, 2, 3, 4, 5, 6};
    Done sent;
    usb.setIsoFailingPacket(1, 3, -1);
    // Reuses the transfer with 2 packets of 3 bytes, which fits since it was allocated with room
    // for 3 packets. The device records the 6 bytes as one message.
    libusb_fill_iso_transfer(t, composite.device_handle, 0x04, out, sizeof out, 2, onTransfer, &sent, 0);
    libusb_set_iso_packet_lengths(t, 3);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(waitDone(sent, 5000));
    EXPECT_EQ(usb.state(1, 3).received[0x04], (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6}}));
    libusb_free_transfer(t);
}

} // namespace
