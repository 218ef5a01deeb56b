// The built plug-in in a real xfreerdp (Debian's freerdp2-x11, on Xvfb)
// against the test peer, with umockdev devices: in a private network and
// mount namespace, where the plug-in is installed in FreeRDP's add-in
// directory through an overlay that the host never sees.
#include "urbdrc_messages.h"
#include "xfreerdp_session.h"
#include "usb_standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace xsession;

namespace {

class XfreerdpPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder per test: a log left by an earlier test is never read.
        dir = std::string("/tmp/xfreerdp-peer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string error = prepareSession(dir, URBCHAN_PLUGIN);
        ASSERT_EQ(error, "");
    }

    std::string peerLog() { return readAll(dir + "/peer.log"); }
    bool peerLogged(const std::string &text, int ms)
    {
        return waitFor([&] { return peerLog().find(text) != std::string::npos; }, ms);
    }

    // Xvfb on :display, the test peer on port playing the test's script,
    // and xfreerdp with the plug-in connecting to it (the only one of them
    // that sees the umockdev devices), stopped in reverse order at the end.
    struct Session {
        std::unique_ptr<Child> xvfb, peer, client;
    };
    void startSession(Session &session, int display, int port)
    {
        const std::string screen = ":" + std::to_string(display), address = std::to_string(port);
        session.xvfb = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", screen, "-nolisten", "tcp", "-screen", "0", "640x480x24"},
            dir + "/xvfb.out", false);
        ASSERT_TRUE(waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10000));
        session.peer = std::make_unique<Child>(
            std::vector<std::string>{URBDRC_PEER, address, dir + "/cert.pem", dir + "/key.pem", dir + "/script",
                                     dir + "/peer.log"},
            dir + "/peer.out", false);
        ASSERT_TRUE(peerLogged("listening", 5000)) << readAll(dir + "/peer.out");
        setenv("DISPLAY", screen.c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
        session.client = std::make_unique<Child>(
            std::vector<std::string>{"xfreerdp", "/v:127.0.0.1:" + address, "/cert:ignore", "/sec:tls", "/u:user",
                                     "/p:secret", "/size:320x240", "/dvc:urbchan", "/log-level:ERROR"},
            dir + "/client.out", true);
    }

    // Lets the peer's script end, then checks that both ended well: the peer
    // with 0, the client on its own, by no signal and with no sanitizer
    // report; *client_out is the client's output.
    void endSession(Session &session, std::string *client_out)
    {
        std::ofstream(dir + "/go-end").flush();
        EXPECT_EQ(session.peer->wait(15000), 0) << peerLog();
        const int status = session.client->wait(15000);
        *client_out = readAll(dir + "/client.out");
        ASSERT_NE(status, -1) << "the client did not end\n" << *client_out;
        EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << *client_out;
        EXPECT_EQ(client_out->find("AddressSanitizer"), std::string::npos) << *client_out;
    }

    usbstandin::Testbed usb;
    std::string dir;
};

// Messages of the server side, in hex.
const char kCapabilityRequest[] = "00000000010000000001000001000000";
const char kCapabilityAnswer[] = "00000000010000000100000000000000";
const char kChannelCreated[] = "020000400000000000010000010000000000000000000000";
const char kChannelCreatedAnswer[] = "030000400000000000010000010000000000000000000000";
const char kAddVirtualChannel[] = "010000400000000000010000";

TEST_F(XfreerdpPeer, ControlChannelInsertAndCleanEndInARealClient)
{
    std::ofstream(dir + "/script") << "open\n"
                                      "created 0\n"
                                   << "send 0 " << kCapabilityRequest << "\n"
                                   << "expect 0 " << kCapabilityAnswer << "\n"
                                   << "send 0 " << kChannelCreated << "\n"
                                   << "expect 0 " << kChannelCreatedAnswer << "\n"
                                   << "expect 0 " << kAddVirtualChannel << "\n"
                                   << "open\n"
                                      "created 1\n"
                                      "wait-file " + dir + "/go-detach\n"
                                      "send 1 " << kChannelCreated << "\n"
                                      "wait-file " + dir + "/go-stray\n"
                                      "open\n"
                                      "created 2\n"
                                   << "expect 0 " << kAddVirtualChannel << "\n"
                                   << "open\n"
                                      "created 3\n"
                                      "wait-file " + dir + "/go-end\n"
                                      "end\n";
    Session session;
    ASSERT_NO_FATAL_FAILURE(startSession(session, 7, 33890));

    ASSERT_TRUE(peerLogged("created 0 0", 20000)) << peerLog() << readAll(dir + "/client.out");
    ASSERT_TRUE(peerLogged("step expect 0 " + std::string(kChannelCreatedAnswer), 10000)) << peerLog();
    ASSERT_TRUE(waitFor([] { return sendCommand("INSERT:1:2\n"); }, 5000));
    ASSERT_TRUE(peerLogged("created 1 0", 10000)) << peerLog() << readAll(dir + "/client.out");
    EXPECT_EQ(usb.state(1, 2).claimed, std::set<int>({0})) << "the device channel claimed the device";

    ASSERT_TRUE(sendCommand("DETACH:1:2\n"));
    ASSERT_TRUE(waitFor([&] { return usb.state(1, 2).claimed.empty(); }, 5000));
    std::ofstream(dir + "/go-detach").flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A channel that no device waits for is refused by the client.
    std::ofstream(dir + "/go-stray").flush();
    ASSERT_TRUE(peerLogged("created 2 ", 10000)) << peerLog();
    EXPECT_EQ(peerLog().find("created 2 0"), std::string::npos) << peerLog();

    // A second device stays redirected until the client ends.
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(peerLogged("created 3 0", 10000)) << peerLog();
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));

    std::string client_out;
    ASSERT_NO_FATAL_FAILURE(endSession(session, &client_out));
    EXPECT_TRUE(usb.state(1, 2).claimed.empty()) << "DETACH released the device";
    EXPECT_EQ(usb.state(1, 2).driver_bound, std::set<int>({0}));
    EXPECT_TRUE(usb.state(1, 3).claimed.empty()) << "the device is released when the client ends";
    if (HasFailure())
        std::fprintf(stderr, "peer log:\n%s\nclient output:\n%s\n", peerLog().c_str(), client_out.c_str());
}

// The peer's script for the tests with requests, with the answers it waits for;
// every one of them must come back byte for byte.
class Script {
public:
    Script &line(const std::string &text)
    {
        text_ += text + "\n";
        return *this;
    }
    Script &send(int channel, const urbdrc::Bytes &message)
    {
        return line("send " + std::to_string(channel) + " " + urbdrc::hex(message));
    }
    Script &expect(int channel, const urbdrc::Bytes &message)
    {
        exact_.push_back("recv " + std::to_string(channel) + " " + urbdrc::hex(message));
        return line("expect " + std::to_string(channel) + " " + urbdrc::hex(message));
    }
    // Waits for an answer that starts with `prefix` (checked in detail later).
    Script &expectStart(int channel, const urbdrc::Bytes &prefix)
    {
        return line("expect " + std::to_string(channel) + " " + urbdrc::hex(prefix));
    }
    // The control channel opened, its capabilities and creation answered.
    Script &controlChannel()
    {
        line("open").line("created 0");
        send(0, urbdrc::capabilityRequest(1, 2)).expect(0, urbdrc::Msg().header(0, 0, 1, 1).u32(0));
        return send(0, urbdrc::channelCreated())
            .expect(0, urbdrc::Msg().header(3, 1, 0, 0x100).u32(1).u32(0).u32(0));
    }
    // The client asks for a composite device's channel, which is opened,
    // announced under `id` and given its completion interface.
    Script &compositeChannel(int channel, uint32_t id, uint32_t completion)
    {
        expect(0, urbdrc::Msg().header(1, 1, 0, 0x100));
        line("open").line("created " + std::to_string(channel));
        send(channel, urbdrc::channelCreated())
            .expect(channel, urbdrc::Msg().header(3, 1, 0, 0x100).u32(1).u32(0).u32(0));
        expect(channel, urbdrc::compositeAnnouncement(id));
        return send(channel, urbdrc::registerRequestCallback(id, completion));
    }
    // A bulk read of the composite's IN endpoint, which nothing answers.
    Script &waitingRead(int channel, uint32_t id, uint32_t request)
    {
        return send(channel, urbdrc::transferIn(id, urbdrc::tsUrb(0x09, request, urbdrc::pipeBody(0x0283, 3)), 512));
    }
    const std::string &text() const { return text_; }
    const std::vector<std::string> &exact() const { return exact_; }

private:
    std::string text_;
    std::vector<std::string> exact_;
};

// The peer's received messages on `channel`, in order.
std::vector<urbdrc::Bytes> received(const std::string &log, int channel)
{
    std::vector<urbdrc::Bytes> out;
    std::istringstream lines(log);
    std::string prefix = "recv " + std::to_string(channel) + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(urbdrc::unhex(line.substr(prefix.size())));
    return out;
}

TEST_F(XfreerdpPeer, DevicesAnnouncedConfiguredAndTransferringThroughARealClient)
{
    using namespace urbdrc;
    const uint32_t kDone = 0x55; // completion interface
    const uint32_t hid = 3, composite = 4;
    usb.setEcho(1, 3, 0x02, 0x83);
    usb.setIsoFailingPacket(1, 3, 1);
    Bytes echo(4096);
    for (size_t i = 0; i < echo.size(); i++)
        echo[i] = (uint8_t)(i * 13 + 1);
    Bytes product = wide("Stand-in Device");
    product.insert(product.begin(), {(uint8_t)(2 + product.size()), 3});
    Bytes hub_name = wide("Stand-in Root Hub");
    hub_name.insert(hub_name.begin(), {(uint8_t)(2 + hub_name.size()), 3});

    Script s;
    s.controlChannel();
    s.expect(0, Msg().header(1, 1, 0, 0x100));
    // The HID device, high speed.
    s.line("open").line("created 1");
    s.send(1, channelCreated()).expect(1, Msg().header(3, 1, 0, 0x100).u32(1).u32(0).u32(0));
    s.expect(1, hidAnnouncement(hid));
    s.send(1, registerRequestCallback(hid, kDone));
    s.send(1, ioControl(hid, 0x102, 0x220420, {}, 16, 1)).expect(1, ioCompletion(kDone, 1, 0, Msg().u32(5).u32(0).u32(0).u32(0)));
    s.send(1, ioControl(hid, 0x102, 0x220020, {}, 64, 2)).expect(1, ioCompletion(kDone, 2, 0, hub_name));
    s.send(1, ioControl(hid, 0x102, 0x220424, {}, 64, 3)).expect(1, ioCompletion(kDone, 3, 0, hub_name));
    s.send(1, ioControl(hid, 0x102, 0x2200FF, {}, 0, 4)).expect(1, ioCompletion(kDone, 4, 0xC0000002, {}));
    s.send(1, ioControl(hid, 0x102, 0x220013, {}, 4, 5)).expect(1, ioCompletion(kDone, 5, 0, {3, 1, 0, 0}));
    s.send(1, transferIn(hid, tsUrb(0x00, 6, selectConfigurationBody(true, {1})), 0))
        .expect(1, noData(kDone, 6, 0, 0, 0, Msg().u32(0xAACCDDBB).u32(1).bytes(hidInterfaceResult(0x1000))));
    s.send(1, transferIn(hid, tsUrb(0x0B, 7, Msg().u8(2).u8(3).u16(0x409)), 255)).expect(1, completion(kDone, 7, product));
    s.send(1, transferIn(hid, tsUrb(0x08, 8, controlBody(3, 0xC0, 0x42, 0, 0, 8)), 8))
        .expect(1, noData(kDone, 8, 0xC0000E00, 0x8007001F, 0));
    s.send(1, transferOut(hid, tsUrb(0x08, 9, controlBody(0, 0x21, 9, 0x0200, 0, 1)), {0x02}))
        .expect(1, noData(kDone, 9, 0, 0, 1));
    // The composite device, full speed, once the client asked for its channel.
    s.expect(0, Msg().header(1, 1, 0, 0x100));
    s.line("open").line("created 2");
    s.send(2, channelCreated()).expect(2, Msg().header(3, 1, 0, 0x100).u32(1).u32(0).u32(0));
    s.expect(2, compositeAnnouncement(composite));
    s.send(2, registerRequestCallback(composite, kDone));
    s.send(2, transferIn(composite, tsUrb(0x00, 20, selectConfigurationBody(true, {1, 0, 0})), 0))
        .expect(2, noData(kDone, 20, 0, 0, 0, compositeConfigurationResult()));
    s.send(2, transferOut(composite, tsUrb(0x09, 21, pipeBody(0x0202, 0)), echo)).expect(2, noData(kDone, 21, 0, 0, 4096));
    s.send(2, transferIn(composite, tsUrb(0x09, 22, pipeBody(0x0283, 3)), 8192)).expect(2, completion(kDone, 22, echo));
    s.send(2, transferIn(composite, tsUrb(0x09, 23, pipeBody(0x0283, 3)), 512));
    s.send(2, cancelRequest(composite, 23)).expect(2, noData(kDone, 23, 0xC0010000, 0x800703E3, 0));
    s.send(2, transferIn(composite, tsUrb(0x09, 24, pipeBody(0x0283, 3)), 512));
    s.send(2, transferIn(composite, tsUrb(0x02, 25, Msg().u32(0x0283)), 0)).expect(2, noData(kDone, 25, 0, 0, 0));
    s.expect(2, noData(kDone, 24, 0xC0010000, 0x800703E3, 0));
    s.send(2, transferIn(composite, tsUrb(0x0A, 26, isochBody(0x0184, 3, 3)), 24)).expectStart(2, Msg().header(kDone, 1, 0, 0x101).u32(26));
    s.line("wait-file " + dir + "/go-stall");
    s.send(2, transferIn(composite, tsUrb(0x09, 27, pipeBody(0x0283, 3)), 512))
        .expect(2, noData(kDone, 27, 0xC0000004, 0x8007001F, 0));
    s.line("wait-file " + dir + "/go-end").line("end");
    std::ofstream(dir + "/script") << s.text();

    Session session;
    ASSERT_NO_FATAL_FAILURE(startSession(session, 8, 33891));
    usb.setClientPid(session.client->pid());

    ASSERT_TRUE(peerLogged("step expect 0 030000400000000000010000", 20000)) << peerLog() << readAll(dir + "/client.out");
    ASSERT_TRUE(waitFor([] { return sendCommand("INSERT:1:2\n"); }, 5000));
    ASSERT_TRUE(peerLogged("created 1 0", 10000)) << peerLog();
    ASSERT_TRUE(peerLogged("step expect 1 " + hex(noData(kDone, 9, 0, 0, 1)), 15000)) << peerLog();
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(peerLogged("step expect 2 " + hex(Msg().header(kDone, 1, 0, 0x101).u32(26)), 20000)) << peerLog();
    usb.setHalted(1, 3, 0x83);
    std::ofstream(dir + "/go-stall").flush();
    ASSERT_TRUE(peerLogged("step expect 2 " + hex(noData(kDone, 27, 0xC0000004, 0x8007001F, 0)), 10000)) << peerLog();

    // DETACH through the command pipe releases the composite at once.
    ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
    EXPECT_TRUE(waitFor([&] { return usb.state(1, 3).claimed.empty(); }, 5000));
    std::string client_out;
    ASSERT_NO_FATAL_FAILURE(endSession(session, &client_out));
    const std::string log = peerLog();

    for (const std::string &line : s.exact())
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << "not byte for byte: " << line;
    // The cancelled transfer was answered exactly once.
    int answers = 0;
    for (const Bytes &m : received(log, 2))
        answers += parse(m).request_id == 23 && u32At(m, 8) != 0x100;
    EXPECT_EQ(answers, 1);
    // The isochronous transfer: three packets, the middle one failed.
    int isochronous = 0;
    for (const Bytes &m : received(log, 2)) {
        Answer a = parse(m);
        if (a.request_id != 26)
            continue;
        isochronous++;
        ASSERT_EQ(a.result.size(), 48u);
        EXPECT_EQ(u32At(a.result, 4), 3u);
        EXPECT_EQ(u32At(a.result, 24), 8u) << "offset of the failed packet";
        EXPECT_EQ(u32At(a.result, 28), 0u);
        EXPECT_NE(u32At(a.result, 32), 0u);
        EXPECT_EQ(u32At(a.result, 36), 8u);
        Bytes packed(8, 1);
        packed.insert(packed.end(), 8, 3);
        EXPECT_EQ(a.data, packed);
    }
    EXPECT_EQ(isochronous, 1);
    EXPECT_EQ(usb.state(1, 2).control_out, std::vector<Bytes>({{0x02}})) << "SET_REPORT reached the device";
    EXPECT_EQ(usb.state(1, 1).requests.back(), (usbstandin::Setup{0xA3, 0, 0, 1, 4}));
    EXPECT_TRUE(usb.state(1, 3).claimed.empty());
    EXPECT_TRUE(usb.state(1, 2).claimed.empty()) << "released when the client ended";
    if (HasFailure())
        std::fprintf(stderr, "peer log:\n%s\nclient output:\n%s\n", log.c_str(), client_out.c_str());
}

// Hot-plug cycles in a real client, which closes a channel the plug-in
// closes on its own side only: each cycle's read and port status still wait
// when the device is detached, and the server gets each answered once, as
// failed, every cycle (URBCHAN_HOTPLUG_CYCLES, 5 by default).
TEST_F(XfreerdpPeer, EveryWaitingRequestIsAnsweredAcrossHotPlugCycles)
{
    using namespace urbdrc;
    const uint32_t kDone = 0x55;
    const char *cycles_text = getenv("URBCHAN_HOTPLUG_CYCLES");
    const int cycles = cycles_text ? std::atoi(cycles_text) : 5;
    usb.setHubLate(1, 1, true);
    auto read = [](int i) { return 100u + (uint32_t)i; };
    auto portStatus = [](int i) { return 200u + (uint32_t)i; };
    // The text that follows the waiting requests on the channel: once it is
    // answered they are being waited for.
    auto textAnswer = [](uint32_t id, int i) { return Bytes(Msg().u32(id | 2u << 30).u32(300 + i).u32(20)); };

    Script s;
    s.controlChannel();
    for (int i = 0; i < cycles; i++) {
        const int c = i + 1;
        const uint32_t id = 3 + (uint32_t)i; // a new interface id every announcement
        s.compositeChannel(c, id, kDone).waitingRead(c, id, read(i));
        s.send(c, ioControl(id, 0x102, 0x220013, {}, 4, portStatus(i)));
        s.send(c, queryDeviceText(id, 300 + (uint32_t)i, 1)).expectStart(c, textAnswer(id, i));
        s.expect(c, noData(kDone, read(i), 0xC00002B6, 0xC00002B6, 0));
        s.expect(c, ioCompletion(kDone, portStatus(i), 0xC0000001, {}));
    }
    s.line("wait-file " + dir + "/go-end").line("end");
    std::ofstream(dir + "/script") << s.text();

    Session session;
    ASSERT_NO_FATAL_FAILURE(startSession(session, 10, 33893));

    ASSERT_TRUE(peerLogged("step expect 0 030000400000000000010000", 20000)) << peerLog() << readAll(dir + "/client.out");
    for (int i = 0; i < cycles; i++) {
        SCOPED_TRACE(i);
        const int c = i + 1;
        ASSERT_TRUE(waitFor([] { return sendCommand("INSERT:1:3\n"); }, 5000));
        ASSERT_TRUE(peerLogged("step expect " + std::to_string(c) + " " + hex(textAnswer(3 + (uint32_t)i, i)), 15000))
            << peerLog();
        ASSERT_TRUE(waitFor([&] { return usb.hubWaiting(1, 1) == 1; }, 5000));
        ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
        ASSERT_TRUE(waitFor([&] { return usb.state(1, 3).claimed.empty(); }, 5000));
    }
    std::string client_out;
    ASSERT_NO_FATAL_FAILURE(endSession(session, &client_out));
    const std::string log = peerLog();
    for (int i = 0; i < cycles; i++) {
        int reads = 0, statuses = 0;
        for (const Bytes &m : received(log, i + 1)) {
            Answer a = parse(m);
            reads += a.mask == 1 && a.request_id == read(i);
            statuses += a.mask == 1 && a.request_id == portStatus(i);
        }
        EXPECT_EQ(reads, 1) << "cycle " << i;
        EXPECT_EQ(statuses, 1) << "cycle " << i;
    }
    if (HasFailure())
        std::fprintf(stderr, "peer log:\n%s\nclient output:\n%s\n", log.c_str(), client_out.c_str());
}

// A server that keeps requests out while its device is detached and inserted
// again, in a real client, which tells the server nothing of a channel the
// plug-in closes: what the server sends on the old channel after the DETACH,
// before it could know, is answered once, as failed, the device gone, for
// the stated 2 s; then the channel is closed, and what comes after gets
// nothing.
TEST_F(XfreerdpPeer, RequestsSentAfterADetachAreAnsweredOnceUntilTheChannelCloses)
{
    using namespace urbdrc;
    const uint32_t kDone = 0x55;
    constexpr int kCycles = 3;
    constexpr int kEndedAnswerMs = 2000; // as the README states
    auto waiting = [](int i) { return 100u + (uint32_t)i; };
    auto lateRead = [](int i) { return 200u + (uint32_t)i; };
    auto lateStatus = [](int i) { return 300u + (uint32_t)i; };
    auto lateText = [](int i) { return 400u + (uint32_t)i; };
    const uint32_t kAfterClose = 500, kLive = 600;
    auto textAnswer = [](uint32_t id, uint32_t message) { return Bytes(Msg().u32(id | 2u << 30).u32(message)); };

    Script s;
    s.controlChannel();
    for (int i = 0; i < kCycles; i++) {
        const int c = i + 1;
        const uint32_t id = 2 + (uint32_t)c; // a new interface id every announcement
        s.compositeChannel(c, id, kDone).waitingRead(c, id, waiting(i));
        s.send(c, queryDeviceText(id, 10 + (uint32_t)i, 1)).expectStart(c, textAnswer(id, 10 + (uint32_t)i));
        s.expect(c, noData(kDone, waiting(i), 0xC00002B6, 0xC00002B6, 0));
        // Sent once the device is gone and back, as a server does that has
        // not yet read the answer above.
        s.line("wait-file " + dir + "/go-late-" + std::to_string(i));
        s.waitingRead(c, id, lateRead(i));
        s.send(c, ioControl(id, 0x102, 0x220013, {}, 4, lateStatus(i)));
        s.send(c, queryDeviceText(id, lateText(i), 1));
        s.send(c, cancelRequest(id, waiting(i)));
        s.expect(c, noData(kDone, lateRead(i), 0xC00002B6, 0xC00002B6, 0));
        s.expect(c, ioCompletion(kDone, lateStatus(i), 0xC0000001, {}));
        s.expectStart(c, textAnswer(id, lateText(i)));
    }
    s.compositeChannel(kCycles + 1, 3 + kCycles, kDone);
    s.line("wait-file " + dir + "/go-after-close");
    s.waitingRead(kCycles, 2 + kCycles, kAfterClose);
    s.send(kCycles + 1, queryDeviceText(3 + kCycles, kLive, 1))
        .expectStart(kCycles + 1, textAnswer(3 + kCycles, kLive));
    s.line("wait-file " + dir + "/go-end").line("end");
    std::ofstream(dir + "/script") << s.text();

    Session session;
    ASSERT_NO_FATAL_FAILURE(startSession(session, 11, 33894));
    ASSERT_TRUE(peerLogged("step expect 0 030000400000000000010000", 20000)) << peerLog() << readAll(dir + "/client.out");
    ASSERT_TRUE(waitFor([] { return sendCommand("INSERT:1:3\n"); }, 5000));
    for (int i = 0; i < kCycles; i++) {
        SCOPED_TRACE(i);
        const int c = i + 1;
        const std::string waited = hex(textAnswer(2 + (uint32_t)c, 10 + (uint32_t)i));
        ASSERT_TRUE(peerLogged("step expect " + std::to_string(c) + " " + waited, 15000))
            << peerLog();
        ASSERT_TRUE(sendCommand("DETACH:1:3\n"));
        ASSERT_TRUE(waitFor([&] { return usb.state(1, 3).claimed.empty(); }, 5000));
        ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
        std::ofstream(dir + "/go-late-" + std::to_string(i)).flush();
        // Every late request is answered within the stated time.
        ASSERT_TRUE(peerLogged("step expect " + std::to_string(c) + " " + hex(textAnswer(2 + (uint32_t)c, lateText(i))),
                               kEndedAnswerMs))
            << peerLog();
    }
    // Each old channel is closed once its time is up; what is sent on one
    // after that is not answered, while the device's new channel answers.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string out = readAll(dir + "/client.out");
            size_t closed = 0;
            for (size_t at = out.find("ms after its device ended"); at != std::string::npos;
                 at = out.find("ms after its device ended", at + 1))
                closed++;
            return closed == (size_t)kCycles;
        },
        kCycles * kEndedAnswerMs + 10000))
        << readAll(dir + "/client.out");
    std::ofstream(dir + "/go-after-close").flush();
    const std::string live = hex(textAnswer(3 + kCycles, kLive));
    ASSERT_TRUE(peerLogged("step expect " + std::to_string(kCycles + 1) + " " + live, 10000))
        << peerLog();
    std::string client_out;
    ASSERT_NO_FATAL_FAILURE(endSession(session, &client_out));
    const std::string log = peerLog();
    for (int i = 0; i < kCycles; i++) {
        std::map<uint32_t, int> completions, texts;
        for (const Bytes &m : received(log, i + 1)) {
            Answer a = parse(m);
            if (a.mask == 1 && a.interface_id == kDone)
                completions[a.request_id]++;
            else if (a.mask == 2)
                texts[u32At(m, 4)]++;
        }
        EXPECT_EQ(completions, (std::map<uint32_t, int>{{waiting(i), 1}, {lateRead(i), 1}, {lateStatus(i), 1}}))
            << "cycle " << i << ": each answered once, the cancellation not";
        EXPECT_EQ(texts, (std::map<uint32_t, int>{{10 + (uint32_t)i, 1}, {lateText(i), 1}})) << "cycle " << i;
    }
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>()) << "released when the client ended";
    if (HasFailure())
        std::fprintf(stderr, "peer log:\n%s\nclient output:\n%s\n", log.c_str(), client_out.c_str());
}

} // namespace
