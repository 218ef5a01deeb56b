// The plug-in as the client sees it: loaded through DVCPluginEntry, channels
// opened and closed on its listener, commands written into its pipe, with
// umockdev devices behind it.
#include "fake_client.h"
#include "urbchan.h"
#include "usb_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using fakeclient::Bytes;
using fakeclient::Channel;
using fakeclient::Client;
using fakeclient::sendCommand;

namespace {

constexpr int kWaitMs = 5000;

// The parked ids of a pending insertion, which the command reader writes.
uint32_t parked(const uint32_t *id)
{
    return __atomic_load_n(id, __ATOMIC_SEQ_CST);
}

class Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(client.load(), 0u);
        fakeclient::Opened opened = client.open(control);
        ASSERT_EQ(opened.result, 0u);
        ASSERT_NE(opened.callback, nullptr);
        controlCallback = opened.callback;
    }

    // INSERT for the device, answered by the server opening its channel.
    IWTSVirtualChannelCallback *insert(int bus, int address, Channel &channel)
    {
        size_t before = control.messages().size();
        EXPECT_TRUE(sendCommand("INSERT:" + std::to_string(bus) + ":" + std::to_string(address) + "\n"));
        EXPECT_TRUE(control.waitMessages(before + 1, kWaitMs));
        fakeclient::Opened opened = client.open(channel);
        EXPECT_EQ(opened.result, 0u);
        EXPECT_TRUE(opened.accept);
        return opened.callback;
    }

    // Writes `commands`, then a sentinel INSERT of the composite device, and
    // returns every message sent on the control channel up to the sentinel's.
    std::vector<Bytes> sendThenSentinel(const std::string &commands)
    {
        size_t before = control.messages().size();
        EXPECT_TRUE(sendCommand(commands));
        EXPECT_TRUE(sendCommand("INSERT:1:3\n"));
        EXPECT_TRUE(control.waitMessages(before + 1, kWaitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<Bytes> all = control.messages();
        return std::vector<Bytes>(all.begin() + (long)before, all.end());
    }

    usbstandin::Testbed usb;
    Client client;
    Channel control;
    IWTSVirtualChannelCallback *controlCallback = nullptr;
};

TEST_F(Plugin, RegistersAsUrbchanAndListensOnUrbdrc)
{
    EXPECT_EQ(client.pluginName(), "urbchan");
    EXPECT_EQ(client.listenerName(), "URBDRC");
}

TEST_F(Plugin, InsertAsksForAChannelWhoseArrivalClaimsTheDeviceAndWhoseCloseReleasesIt)
{
    Channel device;
    IWTSVirtualChannelCallback *callback = insert(1, 2, device);
    ASSERT_NE(callback, nullptr);
    EXPECT_EQ(control.messages().back(), fakeclient::addVirtualChannelMessage());
    EXPECT_EQ(usb.state(1, 2).claimed, std::set<int>({0}));
    EXPECT_TRUE(validChannel(callback));
    EXPECT_EQ(parked(&urbchan_control_record->bus_id), 0u) << "the new channel took the parked ids";

    client.close(callback);
    EXPECT_TRUE(usb.state(1, 2).claimed.empty());
    EXPECT_EQ(usb.state(1, 2).driver_bound, std::set<int>({0}));
    EXPECT_FALSE(validChannel(callback));
    urbchan_on_close(callback);    // a second close of the freed record does nothing
    client.close(controlCallback); // the control channel's close changes nothing
}

TEST_F(Plugin, RefusedCommandLinesSendNothing)
{
    Channel device;
    insert(1, 2, device);
    testing::internal::CaptureStdout();
    std::vector<Bytes> sent = sendThenSentinel("INSERT:0:2\nINSERT:1\nINSERT:1:1\nINSERT:1:9\nINSERT:1:2\n"
                                               "DETACH:1\nDETACH:1:9\nBOGUS:1:2\n\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent.size(), 1u) << "only the sentinel asks for a channel";
    for (const char *text : {"2illegal busId/devId", "1illegal busId/devId", "INVALID DEVICE: device busId:0x1 devId:0x1",
                             "INVALID DEVICE: device busId:0x1 devId:0x9",
                             "device busId:0x1 devId:0x2 has already been inserted", "UI DETACH - no devices 1:9"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // Log lines of priority 3 are echoed with the session prefix.
    EXPECT_NE(out.find("SESSION:12345678\n URBCHAN: UI THREAD:2illegal busId/devId\n\n"), std::string::npos) << out;
}

TEST_F(Plugin, DoubledSeparatorsSeveralCommandsInOneWriteAndLinesCutByReads)
{
    testing::internal::CaptureStdout();
    std::vector<Bytes> sent = sendThenSentinel("DEBUG:5:4\nDEBUG:5:0\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(out.find("channel_list_busy\t\t\t\t:0\nurbchan_log_busy\t\t\t\t:0\ntransferQueue_busy\t\t\t\t:0\n"
                       "outstanding_transfer_list_busy\t:0\nurb_complete_buffer_busy\t\t:0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("illegal debugFn/debugFnParameter\n"), std::string::npos) << out;

    // Open the composite's channel, then ask for the HID device with doubled
    // separators, written in two pieces.
    Channel composite;
    ASSERT_EQ(client.open(composite).result, 0u);
    size_t before = control.messages().size();
    int fd = ::open("/tmp/urbchan", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "INSERT::", 8), 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(fd, "1::2\n", 5), 5);
    ::close(fd);
    ASSERT_TRUE(control.waitMessages(before + 1, kWaitMs));
    Channel hid;
    ASSERT_EQ(client.open(hid).result, 0u);
    EXPECT_EQ(usb.state(1, 2).claimed, std::set<int>({0}));
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
}

// Each DEBUG function prints its own table on standard output, and only it.
TEST_F(Plugin, DebugFunctionsPrintTheirTables)
{
    Channel device;
    IWTSVirtualChannelCallback *callback = insert(1, 2, device);
    ASSERT_NE(callback, nullptr);
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%10p", static_cast<void *>(callback));
    const std::string channel_line = std::string("\nchannel:") + pointer +
                                     " busId:01 devID:02 requestInterfaceId:0 completionInterfaceId:-559035650 "
                                     "xfers submitted:0 xfers completed:0 \n";
    struct Case {
        const char *command;
        std::string first, last; // what the output begins and ends with
    } cases[] = {
        {"DEBUG:1:1", "ISO_TRANSFERS_SUBMITTED:0 ISO_TRANSFERS_SUBMITTED_FAILED:0 ",
         "IOCTL_TRANSFERS_COMPLETE_OK:0 IOCTL_TRANSFERS_COMPLETE_FAILED:0 \n\n"},
        {"DEBUG:2:ff", "IN_URB_FUNCTION_SELECT_CONFIGURATION:0 ",
         "IN_URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR:0 IN_URB_FUNCTION_NO_HANDLER:0 \n\n"},
        {"DEBUG:3:1", "OUT_URB_FUNCTION_CONTROL_TRANSFER:0 ", "OUT_URB_FUNCTION_NO_HANDLER:0 \n\n"},
        {"DEBUG:4:1", "IOCTL_INTERNAL_USB_RESET_PORT:0 ", "IOCTL_NO_HANDLER:0 \n\n"},
        {"DEBUG:5:1", "LOG_FRINDEX_VIA_KLM:0 LOG_FRINDEX_VIA_DEVFS:0 LOG_FRINDEX_FAKE:0\n", ""},
        {"DEBUG:5:2", channel_line, "\n"},
        {"DEBUG:5:3", "redundant log\n", ""},
        {"DEBUG:5:5", "", ""},
        {"DEBUG:6:1", "", ""},
    };
    for (const Case &c : cases) {
        std::string command = std::string(c.command) + "\n";
        testing::internal::CaptureStdout();
        urbchan_handle_commands(command.data());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.compare(0, c.first.size(), c.first), 0) << c.command << "\n" << out;
        EXPECT_GE(out.size(), c.first.size() + c.last.size()) << c.command << "\n" << out;
        EXPECT_EQ(out.compare(out.size() - std::min(out.size(), c.last.size()), c.last.size(), c.last), 0)
            << c.command << "\n" << out;
        if (c.first.empty()) {
            EXPECT_EQ(out, "") << c.command;
        }
    }
    client.close(callback);
}

TEST_F(Plugin, SecondInsertOfAPendingDeviceInTheSameWriteWaitsAndFindsItInserted)
{
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sendCommand("INSERT:1:2\nINSERT:1:2\n"));
    ASSERT_TRUE(control.waitMessages(1, kWaitMs));
    Channel hid;
    ASSERT_EQ(client.open(hid).result, 0u);
    sendThenSentinel("");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(control.messages().size(), 2u) << "one request for the device, one for the sentinel";
    EXPECT_NE(out.find("device busId:0x1 devId:0x2 has already been inserted"), std::string::npos) << out;
}

TEST_F(Plugin, InsertWhoseRequestCannotBeWrittenLeavesNothingPending)
{
    control.failWrites(true);
    ASSERT_TRUE(sendCommand("INSERT:1:2\n"));
    ASSERT_TRUE(control.waitFailedWrites(1, kWaitMs));
    control.failWrites(false);
    // The next command is taken at once, not after the pending limit.
    auto start = std::chrono::steady_clock::now();
    std::vector<Bytes> sent = sendThenSentinel("");
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An ADD_VIRTUAL_CHANNEL that the channel's Write refuses is a failure of the
// insertion; one that cannot be written at all (no Write any more) is only
// said by its "cannot write" line. Neither leaves an insertion pending.
TEST_F(Plugin, InsertThatWritesNothingSaysWhyAndLeavesNothingPending)
{
    struct Case {
        bool no_write;
        const char *logged;
        bool failed_logged;
    } cases[] = {
        {false, "URBCHAN: UI THREAD:urbchan_add_virtual_channel FAILED:-1\n", true},
        {true, "urbchan_add_virtual_channel: cannot write - Write: no longer exists\n", false},
    };
    for (const Case &c : cases) {
        auto write = control.iface()->Write;
        if (c.no_write)
            control.iface()->Write = nullptr;
        else
            control.failWrites(true);
        char command[] = "INSERT:1:2\n";
        testing::internal::CaptureStdout();
        urbchan_handle_commands(command);
        // A refusal by the client's Write comes back from the channel's writer.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((urbchan_channel_pending_writes(urbchan_control_record) > 0 || parked(&urbchan_control_record->bus_id) != 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string out = testing::internal::GetCapturedStdout();
        control.iface()->Write = write;
        control.failWrites(false);
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(out.find("FAILED") != std::string::npos, c.failed_logged) << out;
        EXPECT_EQ(parked(&urbchan_control_record->bus_id), 0u);
        EXPECT_EQ(parked(&urbchan_control_record->device_address), 0u);
    }
    EXPECT_TRUE(control.messages().empty());
}

TEST_F(Plugin, DeviceChannelWithNoDeviceWaitingIsRefused)
{
    Channel stray;
    testing::internal::CaptureStdout();
    fakeclient::Opened opened = client.open(stray);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(opened.result, 1u);
    EXPECT_FALSE(opened.accept);
    EXPECT_EQ(opened.callback, nullptr);
    EXPECT_NE(out.find("ERROR:urbchan_on_new_channel_connection:invalid busId:0 or deviceId:0"), std::string::npos);
}

TEST_F(Plugin, PendingInsertHoldsLaterInsertsUntilItIsDroppedAfterItsLimit)
{
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendCommand("INSERT:1:2\nINSERT:1:3\n"));
    ASSERT_TRUE(control.waitMessages(1, kWaitMs));
    EXPECT_EQ(parked(&urbchan_control_record->bus_id), 1u);
    EXPECT_EQ(parked(&urbchan_control_record->device_address), 2u);
    // The server never opens the channel: the first request is dropped after
    // its limit, and only then is the second one sent.
    ASSERT_TRUE(control.waitMessages(2, 15000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(parked(&urbchan_control_record->device_address), 3u);
    Channel composite;
    ASSERT_EQ(client.open(composite).result, 0u);
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
    EXPECT_TRUE(usb.state(1, 2).claimed.empty());
}

// Commands go on while an insertion is pending: a DETACH of another device is
// done at once, and one of the pending device once its channel has come.
TEST_F(Plugin, DetachWhileAnInsertionIsPending)
{
    auto waitFor = [](auto done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    Channel composite;
    ASSERT_NE(insert(1, 3, composite), nullptr);
    size_t before = control.messages().size();
    ASSERT_TRUE(sendCommand("INSERT:1:2\nDETACH:1:2\nDETACH:1:3\n"));
    ASSERT_TRUE(control.waitMessages(before + 1, kWaitMs));
    EXPECT_TRUE(waitFor([&] { return composite.closes() == 1; })) << "the DETACH waited for the insertion";
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    EXPECT_NE(parked(&urbchan_control_record->bus_id), 0u) << "the insertion no longer pends";

    Channel hid;
    fakeclient::Opened opened = client.open(hid);
    ASSERT_NE(opened.callback, nullptr);
    EXPECT_TRUE(waitFor([&] { return hid.closes() == 1; })) << "the pending device was not detached once attached";
    EXPECT_TRUE(usb.state(1, 2).claimed.empty());
    client.close(opened.callback);
}

TEST_F(Plugin, DetachReleasesTheDeviceClosesTheChannelAndNothingIsWrittenOnItAfterwards)
{
    Channel device;
    IWTSVirtualChannelCallback *callback = insert(1, 3, device);
    ASSERT_NE(callback, nullptr);
    ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device.closes() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(device.closes(), 1);
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    EXPECT_FALSE(validChannel(callback));

    // Messages that still arrive get no answer, and the channel is not
    // closed again.
    const Bytes capability = {0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x01, 0, 0, 1, 0, 0, 0};
    client.deliver(callback, capability);
    client.deliver(callback, capability);
    EXPECT_TRUE(device.messages().empty());
    EXPECT_EQ(device.closes(), 1);
    client.close(callback);

    // The device can be inserted again.
    Channel again;
    ASSERT_NE(insert(1, 3, again), nullptr);
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));
}

TEST_F(Plugin, TerminatedReleasesEveryListedDeviceAndEndsWhileAWriterHoldsThePipe)
{
    Channel hid, composite;
    insert(1, 2, hid);
    insert(1, 3, composite);
    int writer = ::open("/tmp/urbchan", O_WRONLY);
    ASSERT_GE(writer, 0);
    auto start = std::chrono::steady_clock::now();
    client.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(writer);
    EXPECT_TRUE(usb.state(1, 2).claimed.empty());
    EXPECT_EQ(usb.state(1, 2).driver_bound, std::set<int>({0}));
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
}

TEST_F(Plugin, CapabilityAndChannelCreatedAreAnsweredOnTheControlChannel)
{
    const Bytes capability = {0, 0, 0, 0, 7, 0, 0, 0, 0x00, 0x01, 0, 0, 2, 0, 0, 0};
    const Bytes created = {0x02, 0, 0, 0x40, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    client.deliver(controlCallback, capability);
    client.deliver(controlCallback, created);
    client.deliver(controlCallback, {0x02, 0, 0, 0xC0, 0, 0, 0, 0, 0x00, 0x01, 0, 0}); // mask 3
    client.deliver(controlCallback, {0x02, 0, 0, 0x40, 0, 0, 0, 0, 0x08, 0x01, 0, 0}); // function 0x108
    client.deliver(controlCallback, {0x00, 0, 0});                                      // shorter than a header
    // Answers are queued before deliver returns: once they are written,
    // nothing more comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (urbchan_channel_pending_writes(urbchan_control_record) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<Bytes> sent = control.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Bytes({0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1], Bytes({0x03, 0, 0, 0x40, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Descriptors other than sockets: umockdev's side of its device sockets lives
// in this process too and is closed by its own loop, a little later.
static size_t descriptorCount()
{
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:", 0) != 0)
            n++;
    }
    return n;
}

static void loadInsertTerminate()
{
    Client client;
    Channel control, device;
    ASSERT_EQ(client.load(), 0u);
    ASSERT_EQ(client.open(control).result, 0u);
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(control.waitMessages(1, kWaitMs));
    ASSERT_EQ(client.open(device).result, 0u);
    client.terminate();
}

TEST(PluginLifetime, LoadInsertAndTerminateLeaveNoThreadOrDescriptorBehind)
{
    usbstandin::Testbed usb;
    // The first round lets libraries make what they keep for the process
    // (GLib's worker, umockdev's sockets); a second round must add nothing.
    loadInsertTerminate();
    size_t threads = fakeclient::threadCount();
    size_t descriptors = descriptorCount();
    loadInsertTerminate();
    EXPECT_EQ(fakeclient::threadCount(), threads);
    EXPECT_EQ(descriptorCount(), descriptors);
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
}

class AutoInsert : public Plugin {};

TEST_F(AutoInsert, OffersEveryPresentDeviceButHubsWhenSeveralUsbdevNodesExist)
{
    usb.addUsbdevNode(1, 1);
    usb.addUsbdevNode(1, 2);
    // Devices are offered one at a time, each once its channel came.
    std::set<std::pair<uint32_t, uint32_t>> offered;
    std::vector<std::unique_ptr<Channel>> channels;
    for (size_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(control.waitMessages(i, 8000)) << "offer " << i;
        offered.insert({parked(&urbchan_control_record->bus_id), parked(&urbchan_control_record->device_address)});
        channels.push_back(std::make_unique<Channel>());
        ASSERT_EQ(client.open(*channels.back()).result, 0u);
    }
    EXPECT_EQ(offered, (std::set<std::pair<uint32_t, uint32_t>>{{1, 2}, {1, 3}, {2, 2}}));
    EXPECT_FALSE(control.waitMessages(4, 300));
}

TEST_F(AutoInsert, OffersNothingWithASingleUsbdevNode)
{
    usb.addUsbdevNode(1, 1);
    EXPECT_FALSE(control.waitMessages(1, 5500));
}

} // namespace
