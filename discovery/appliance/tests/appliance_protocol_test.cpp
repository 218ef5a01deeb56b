// The appliance's answers to the manager's requests, in a network namespace
// of the test's own where the manager's address is local: the test receives
// the responses on port 39150 and reads them with the manager's library, as
// the management unit does.
#include "discovery_appl.h"
#include "discovery_cipher.h"
#include "discovery_manager_send.h"
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace discovery_appl;

namespace {

// Feeds requests to the appliance's protocol code inside the test process and checks the answer,
// the record, the files and the printed lines. The fixture builds a small LAN from a veth pair:
// eth0 is the unit's interface and lan0 the far end, where tests play other hosts. A test loads a
// state file with start(), passes a record to process() or a datagram to the daemon's entry point,
// and reads the answer through response(). The claim tests instead drive AddressClaim directly and
// exchange raw ARP packets with it over lan0.
const uint8_t kOwnMac[DISCOVERY_MAC_SIZE] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
const uint8_t kManagerMac[DISCOVERY_MAC_SIZE] = {0x00, 0x1c, 0x00, 0x00, 0x0a, 0xff};
const uint8_t kOtherManagerMac[DISCOVERY_MAC_SIZE] = {0x00, 0x1c, 0x00, 0x00, 0x0b, 0x01};
const uint8_t kOtherUnitMac[DISCOVERY_MAC_SIZE] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x21};

class discovery_appliance_protocol : public testing::Test {
protected:
    void SetUp() override
    {
        // Run for each test, so each begins with an empty set of interfaces and routes. Threads
        // started later inherit the namespace, which the ARP test's rival thread depends on.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
        ASSERT_EQ(std::system("ip link set lo up && ip link add eth0 type veth peer name lan0 && ip link set lan0 up && "
                              "ip link set eth0 address 02:00:00:00:00:20 up && "
                              "ip addr add 10.9.0.20/24 dev eth0 && ip addr add 10.9.0.1/24 dev eth0"),
                  0);
        vosttest::mountTmpfs("/usr/local");
        manager = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(manager, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(DISCOVERY_PORT);
        ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        ASSERT_EQ(discovery_appl_init_aes(), 1);
    }

    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, when the socket may not
        // exist yet.
        if (manager >= 0)
            ::close(manager);
    }

    // Starts the daemon's record from this state file, as a restart does.
    void start(const char *stateFile)
    {
        vosttest::writeFile(DISCOVERY_STATE_FILE, stateFile);
        testing::internal::CaptureStdout();
        discovery_ds_init_applianceData();
        testing::internal::GetCapturedStdout();
    }

    // A null deviceMac leaves the field zero, which names no unit. Address, netmask, gateway and
    // state stay zero too, and a Set_Req test fills in what it needs.
    static DiscoveryData request(uint16_t msgType, const uint8_t *mgrMac, const uint8_t *deviceMac)
    {
        DiscoveryData r{};
        r.msgType = msgType;
        r.version = DISCOVERY_VERSION_BASIC;
        r.length = DISCOVERY_RECORD_SIZE;
        r.origin = DISCOVERY_ORIGIN_MANAGER;
        r.msgStatus = 1;
        r.mgrIPAddress = ::inet_addr("10.9.0.1");
        std::memcpy(r.mgrMAC, mgrMac, DISCOVERY_MAC_SIZE);
        if (deviceMac != nullptr)
            std::memcpy(r.deviceMAC, deviceMac, DISCOVERY_MAC_SIZE);
        return r;
    }

    // Enters behind the deciphering step, with a plain record. The call is synchronous: when it
    // returns, the unit has done its work and an answer, if any, has been sent.
    void process(const DiscoveryData &r)
    {
        testing::internal::CaptureStdout();
        discovery_appl_processMulticastMsg(r);
        testing::internal::GetCapturedStdout();
    }

    // The response that reached the manager's port, if one came.
    bool response(DiscoveryData *record, int milliseconds = 500)
    {
        // Takes one datagram per call, so an answer left unread would be taken for the next
        // request's.
        pollfd wait{manager, POLLIN, 0};
        if (::poll(&wait, 1, milliseconds) != 1)
            return false;
        uint8_t datagram[DISCOVERY_RECEIVE_BUFFER];
        const ssize_t length = ::recv(manager, datagram, sizeof datagram, 0);
        // EXPECT rather than ASSERT, since a fatal check cannot return from a function with a
        // result. After a wrong length the manager's library still gets to judge the datagram.
        EXPECT_EQ(length, 128);
        return length > 0 &&
               discovery_mgr::discovery_manager_decipher(datagram, static_cast<std::size_t>(length), record) == 1;
    }

    int manager = -1;
};

TEST_F(discovery_appliance_protocol, AnIdleUnitAdoptsTheDiscoveringManagerAndAnswersWithItsFacts)
{
    start("MGR=0:0:0:0:0:0\nSTaTE=Idle\nDEBUG=OFF\n");
    // A Discover_Req needs no device MAC: process_discover answers without comparing it, unlike
    // the set and audit paths.
    process(request(Discover_Req, kManagerMac, nullptr));
    DiscoveryData answer{};
    ASSERT_TRUE(response(&answer));
    EXPECT_EQ(answer.msgType, Discover_Resp);
    EXPECT_EQ(answer.version, DISCOVERY_VERSION_FACTS);
    EXPECT_EQ(answer.origin, DISCOVERY_ORIGIN_APPLIANCE);
    // Already Discovered, not Idle, because process_discover changes the state before it builds
    // the answer.
    EXPECT_EQ(answer.state, DISCOVERY_STATE_DISCOVERED);
    EXPECT_EQ(answer.deviceIPAddress, ::inet_addr("10.9.0.20"));
    EXPECT_EQ(answer.netmask, ::inet_addr("255.255.255.0"));
    EXPECT_EQ(std::memcmp(answer.deviceMAC, kOwnMac, DISCOVERY_MAC_SIZE), 0);
    EXPECT_EQ(std::memcmp(answer.mgrMAC, kManagerMac, DISCOVERY_MAC_SIZE), 0);
    // Each MAC byte is written in hex without a leading zero, so 00:1c:00:00:0a:ff becomes
    // 0:1c:0:0:a:ff.
    EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), "MGR=0:1c:0:0:a:ff\nSTaTE=Discovered\nDEBUG=OFF\n");
    EXPECT_EQ(vosttest::readFile(DISCOVERY_MGR_IP_FILE), "MGR_IP=10.9.0.1\n");
}

// process_set adopts the sender before it compares the device MAC, so even a request for another
// unit moves the manager address. It returns before writeDiscoveryData, which is why the state
// file keeps its text.
TEST_F(discovery_appliance_protocol, ASetRequestForAnotherUnitChangesTheManagerAddressButNotTheStateFile)
{
    const char *stateFile = "MGR=0:1c:0:0:a:ff\nSTaTE=Discovered\nDEBUG=OFF\n";
    start(stateFile);
    DiscoveryData set = request(Set_Req, kManagerMac, kOtherUnitMac);
    set.mgrIPAddress = ::inet_addr("10.9.0.2");
    set.deviceIPAddress = ::inet_addr("10.9.0.77");
    set.netmask = ::inet_addr("255.255.255.0");
    process(set);
    EXPECT_EQ(discovery_ds_getMgrIPAddress(), ::inet_addr("10.9.0.2"));
    EXPECT_EQ(vosttest::readFile(DISCOVERY_MGR_IP_FILE), "MGR_IP=10.9.0.2\n");
    EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), stateFile);
    EXPECT_EQ(vosttest::readFile(DISCOVERY_INTERFACES_FILE), "");
    EXPECT_EQ(discovery_ds_getState(), DISCOVERY_STATE_DISCOVERED);
    DiscoveryData answer{};
    EXPECT_FALSE(response(&answer, 200));
}

// A Set_Req for this unit with settings that would cut it off is refused
// before anything is written: its state, files and address stay. Each
// refused case sits beside a usable one at the same edge. The manager asks
// from 10.9.0.1, the unit held 10.9.0.3 as its manager before; the unit's
// router is 10.9.0.250.
TEST_F(discovery_appliance_protocol, ASetRequestWithAnUnusableAddressIsRefusedBesideAUsableOne)
{
    ASSERT_EQ(std::system("ip route add default via 10.9.0.250 dev eth0"), 0);
    const uint32_t router = discovery_ds_get_default_route(DISCOVERY_INTERFACE);
    ASSERT_EQ(router, ::inet_addr("10.9.0.250"));
    const uint32_t heldManager = ::inet_addr("10.9.0.3");
    // The addresses are text and go through inet_addr, which yields network order as the record
    // keeps them. `usable` is the verdict expected of discovery_appl_usableSettings.
    struct Case {
        const char *address, *netmask, *gateway;
        bool usable;
    };
    const Case cases[] = {
        {"10.9.0.77", "255.255.255.0", "10.9.0.1", true},
        {"10.9.0.77", "255.255.255.0", "0.0.0.0", true},        // no gateway
        {"10.9.0.77", "255.255.255.0", "10.9.1.1", false},      // gateway off the subnet
        {"10.9.0.77", "255.255.254.0", "10.9.1.1", true},       // on the wider one
        {"10.9.0.77", "255.255.255.0", "10.9.0.77", false},     // the gateway is the unit itself
        {"10.9.0.77", "255.255.255.0", "10.9.0.255", false},    // ... the subnet's broadcast
        {"10.9.0.77", "255.255.255.0", "10.9.0.0", false},      // ... the subnet's own address
        {"10.9.0.77", "255.255.255.0", "10.9.0.254", true},
        {"10.9.0.77", "255.255.254.0", "10.9.0.255", true},
        {"10.9.1.0", "255.255.254.0", "10.9.0.0", false},
        {"10.9.1.0", "255.255.254.0", "10.9.0.255", true},
        {"224.1.1.7", "255.255.255.0", "0.0.0.0", false},       // multicast
        {"224.0.0.1", "255.255.255.0", "0.0.0.0", false},
        {"223.255.255.1", "255.255.255.0", "0.0.0.0", true},
        {"239.255.255.1", "255.255.255.0", "0.0.0.0", false},
        {"240.1.1.7", "255.255.255.0", "0.0.0.0", false},       // reserved
        {"254.255.255.1", "255.255.255.0", "0.0.0.0", false},
        {"127.0.0.1", "255.0.0.0", "0.0.0.0", false},           // loopback
        {"127.255.255.1", "255.255.255.0", "0.0.0.0", false},
        {"126.255.255.1", "255.255.255.0", "0.0.0.0", true},
        {"128.0.0.1", "255.255.255.0", "0.0.0.0", true},
        {"0.255.255.1", "255.255.255.0", "0.0.0.0", false},     // 0.0.0.0/8
        {"0.0.1.1", "255.255.255.0", "0.0.0.0", false},
        {"1.0.0.1", "255.255.255.0", "0.0.0.0", true},
        {"255.255.255.255", "255.255.255.0", "0.0.0.0", false}, // limited broadcast
        {"255.255.255.255", "255.255.255.255", "0.0.0.0", false},
        {"10.9.0.255", "255.255.255.0", "10.9.0.1", false},     // the subnet's broadcast
        {"10.9.0.254", "255.255.255.0", "10.9.0.1", true},
        {"10.9.0.255", "255.255.254.0", "10.9.0.1", true},
        {"10.9.0.0", "255.255.255.0", "10.9.0.1", false},       // the subnet's own address
        {"10.9.1.0", "255.255.254.0", "10.9.0.1", true},
        {"10.9.0.77", "255.255.255.255", "0.0.0.0", false},     // no host left
        {"10.9.0.77", "255.255.255.252", "10.9.0.78", true},
        {"10.9.0.77", "255.0.255.0", "0.0.0.0", false},         // netmask with holes
        {"10.9.0.77", "0.0.0.0", "0.0.0.0", false},
        {"10.0.0.0", "255.0.0.0", "0.0.0.0", false},            // last three octets zero
        {"10.9.0.1", "255.255.255.0", "0.0.0.0", false},        // the manager's address
        {"10.9.0.2", "255.255.255.0", "0.0.0.0", true},
        {"10.9.0.3", "255.255.255.0", "0.0.0.0", false},        // the manager held before
        {"10.9.0.4", "255.255.255.0", "10.9.0.3", true},
        {"10.9.0.250", "255.255.255.0", "0.0.0.0", false},      // the unit's router
        {"10.9.0.251", "255.255.255.0", "10.9.0.250", true},
        {"10.0.0.5", "240.0.0.0", "0.0.0.1", false},            // a gateway in 0.0.0.0/8
        {"10.0.0.5", "240.0.0.0", "1.0.0.1", true},
        {"100.0.0.5", "128.0.0.0", "127.0.0.1", false},         // ... in 127.0.0.0/8
        {"100.0.0.5", "128.0.0.0", "126.255.255.254", true},
        {"192.0.0.1", "192.0.0.0", "224.0.0.1", false},         // ... a group
        {"192.0.0.1", "192.0.0.0", "223.255.255.254", true},
        {"192.0.0.1", "192.0.0.0", "240.0.0.1", false},         // ... reserved
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + c.netmask + " via " + c.gateway);
        DiscoveryData set = request(Set_Req, kManagerMac, kOwnMac);
        set.deviceIPAddress = ::inet_addr(c.address);
        set.netmask = ::inet_addr(c.netmask);
        set.gateway = ::inet_addr(c.gateway);
        set.state = DISCOVERY_STATE_CONFIGURING;
        // The rule is asked directly first, for every row. The refused rows then go through the
        // whole request path as well, to show that process_set obeys it.
        EXPECT_EQ(discovery_appl_usableSettings(set, router, heldManager), c.usable);
        if (c.usable)
            continue;  // taking one rewrites eth0: the LAN test does that

        const char *stateFile = "MGR=0:1c:0:0:a:ff\nSTaTE=Discovered\nDEBUG=OFF\n";
        // Loads the record afresh for each refused row, so nothing a former row did can hide or
        // cause a change.
        start(stateFile);
        discovery_ds_setMgrIPAddress(heldManager);
        ::unlink(DISCOVERY_INTERFACES_FILE);
        testing::internal::CaptureStdout();
        discovery_appl_processMulticastMsg(set);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Discovery:: Set request refused"), std::string::npos) << printed;
        EXPECT_EQ(discovery_ds_getState(), DISCOVERY_STATE_DISCOVERED);
        EXPECT_EQ(discovery_ds_getIPAddress(), ::inet_addr("10.9.0.20"));
        EXPECT_EQ(discovery_ds_getConfigIPAddress(), 0u);
        // The sender was adopted in memory by now, but a refusal returns before the state file is
        // written.
        EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), stateFile);
        // The file was unlinked above, and a missing file reads as empty text here. Any content
        // would mean the unit had begun to take the settings.
        EXPECT_EQ(vosttest::readFile(DISCOVERY_INTERFACES_FILE), "");
        DiscoveryData answer{};
        // The request has been fully processed by now, so a short wait is enough to catch a wrong
        // answer.
        EXPECT_FALSE(response(&answer, 50));
    }
}

// Before it takes an address the unit asks the LAN whether a host answers
// for it: the host on the far end of eth0 answers for 10.9.0.30, and a host
// that probes for 10.9.0.78 while we do wants it too. A Set_Req for an
// address so claimed is refused like an unusable one, and nothing changes.
TEST_F(discovery_appliance_protocol, AnAddressAnotherHostAnswersOrProbesForIsRefused)
{
    ASSERT_EQ(std::system("ip addr add 10.9.0.30/32 dev lan0"), 0);
    // The other host's probes, from lan0, until ours has ended.
    std::atomic<bool> probing{true};
    std::thread rival([&probing] {
        // Protocol 0 means the socket receives nothing. It only sends, and the destination in `to`
        // supplies the interface and the protocol.
        const int sock = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_ARP);
        to.sll_ifindex = static_cast<int>(::if_nametoindex("lan0"));
        to.sll_halen = ETH_ALEN;
        std::memset(to.sll_addr, 0xff, ETH_ALEN);
        // Request from 0.0.0.0 for 10.9.0.78, sender MAC 02:00:00:00:00:99.
        const uint8_t probe[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x99, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 10, 9, 0, 78};
        // Repeats because the claim hears only what arrives while its socket is bound. The claim
        // waits at least 800 ms, as its two 200 ms intervals must fit in half the wait, so a
        // packet every 50 ms falls well inside it.
        while (probing) {
            ::sendto(sock, probe, sizeof probe, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(sock);
    });
    const struct {
        const char *interface, *address;
        int claimed;
    } probes[] = {
        {"eth0", "10.9.0.30", 1},
        {"eth0", "10.9.0.78", 1},
        {"eth0", "10.9.0.77", 0},
        {"nosuch0", "10.9.0.77", -1},
    };
    for (const auto &c : probes) {
        SCOPED_TRACE(std::string(c.interface) + " " + c.address);
        // The row for the unknown interface prints the system's error to standard error, which is
        // kept out of the test's output.
        testing::internal::CaptureStderr();
        AddressClaim claim(c.interface, ::inet_addr(c.address));
        EXPECT_EQ(claim.probe(), c.claimed);
        testing::internal::GetCapturedStderr();
    }
    // Cleared before the join, or the rival's loop would not end. The checks in between are not
    // fatal: an early return would destroy a thread that is still joinable, and that terminates
    // the program.
    probing = false;
    rival.join();

    const char *stateFile = "MGR=0:1c:0:0:a:ff\nSTaTE=Discovered\nDEBUG=OFF\n";
    start(stateFile);
    ::unlink(DISCOVERY_INTERFACES_FILE);
    DiscoveryData set = request(Set_Req, kManagerMac, kOwnMac);
    set.deviceIPAddress = ::inet_addr("10.9.0.30");
    set.netmask = ::inet_addr("255.255.255.0");
    set.state = DISCOVERY_STATE_CONFIGURING;
    // The settings themselves pass, so the refusal below does not come from the settings check but
    // from a later step, the probe. The printed line is the same for both.
    ASSERT_TRUE(discovery_appl_usableSettings(set, 0, 0));
    testing::internal::CaptureStdout();
    discovery_appl_processMulticastMsg(set);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Discovery:: Set request refused, unusable address, netmask or gateway.\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(discovery_ds_getState(), DISCOVERY_STATE_DISCOVERED);
    EXPECT_EQ(discovery_ds_getConfigIPAddress(), 0u);
    EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), stateFile);
    EXPECT_EQ(vosttest::readFile(DISCOVERY_INTERFACES_FILE), "");
    // grep finding nothing gives a nonzero status, which is what is wanted. The search is limited
    // to eth0 because lan0 does hold the address.
    EXPECT_NE(std::system("ip -4 -o addr show dev eth0 | grep -q ' 10.9.0.30/'"), 0);
    DiscoveryData answer{};
    EXPECT_FALSE(response(&answer, 50));
}

// Past its probes a claim answers another host's probe for the address with
// an announcement, and announces when asked, both in RFC 5227's form: a
// request from our MAC whose sender and target are the address. Another
// host's announcement of it is a conflict.
TEST_F(discovery_appliance_protocol, AClaimPastItsProbesAnswersAProberAndAnnouncesAndHearsAnotherHolder)
{
    // Opened and bound before the claim exists, so it also queues the claim's own probes.
    const int lan = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
    ASSERT_GE(lan, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ARP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("lan0"));
    ASSERT_EQ(::bind(lan, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    // Copies the family, protocol and interface of lan0 and adds the Ethernet broadcast address.
    sockaddr_ll to = at;
    to.sll_halen = ETH_ALEN;
    std::memset(to.sll_addr, 0xff, ETH_ALEN);
    // From 02:00:00:00:00:99: sender 0.0.0.0 (a probe) or 10.9.0.79.
    const auto sendFromLan = [&](uint8_t senderLast) {
        const uint8_t packet[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x99, senderLast ? uint8_t(10) : uint8_t(0),
                                    senderLast ? uint8_t(9) : uint8_t(0), 0, senderLast, 0, 0, 0, 0, 0, 0, 10, 9, 0, 79};
        ASSERT_EQ(::sendto(lan, packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), 28);
    };
    const uint8_t announcement[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x20, 10, 9, 0, 79,
                                      0, 0, 0, 0, 0, 0, 10, 9, 0, 79};
    // What eth0 sent since the last look, until an announcement (or 5 s).
    const auto heardAnnouncement = [&](AddressClaim &claim) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // The claim has no thread of its own. It reads its socket and answers a prober only
            // inside this call, so without it the wait below would run out.
            claim.watch();
            pollfd readable{lan, POLLIN, 0};
            if (::poll(&readable, 1, 20) != 1)
                continue;
            uint8_t packet[64];
            const ssize_t length = ::recv(lan, packet, sizeof packet, 0);
            if (length >= 28 && std::memcmp(packet, announcement, sizeof announcement) == 0)
                return true;
        }
        return false;
    };

    AddressClaim claim("eth0", ::inet_addr("10.9.0.79"));
    testing::internal::CaptureStderr();
    // Has to run to its end with 0: only then does the claim defend the address. Before that, the
    // prober sent next would count as a conflict.
    ASSERT_EQ(claim.probe(), 0);
    testing::internal::GetCapturedStderr();
    sendFromLan(0);
    EXPECT_TRUE(heardAnnouncement(claim));
    EXPECT_FALSE(claim.conflict());
    ASSERT_TRUE(claim.announce());
    // The former announcement was read off the socket by the call above, so this one has to be the
    // frame announce() sent.
    EXPECT_TRUE(heardAnnouncement(claim));

    sendFromLan(79);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // watch() does not wait for a frame, so it is repeated until the packet has crossed from lan0
    // or 5 s have passed.
    while (!claim.conflict() && std::chrono::steady_clock::now() < deadline) {
        claim.watch();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(claim.conflict());
    ::close(lan);
}

TEST_F(discovery_appliance_protocol, AManagedUnitAnswersOnlyItsOwnManagerAfterARestart)
{
    start("MGR=0:1c:0:0:a:ff\nSTaTE=Managed\nDEBUG=OFF\n");
    // The state file keeps the manager's MAC but not its address, so after a restart the unit
    // knows who its manager is but not where.
    ASSERT_EQ(discovery_ds_getMgrIPAddress(), 0u);
    DiscoveryData answer{};

    // The group audit names no unit; a second manager is not this unit's.
    process(request(Audit_Req, kManagerMac, nullptr));
    process(request(Audit_Req, kOtherManagerMac, kOwnMac));
    EXPECT_FALSE(response(&answer, 300));

    process(request(Audit_Req, kManagerMac, kOwnMac));
    ASSERT_TRUE(response(&answer));
    EXPECT_EQ(answer.msgType, Audit_Resp);
    EXPECT_EQ(answer.state, DISCOVERY_STATE_MANAGED);
    EXPECT_EQ(answer.version, DISCOVERY_VERSION_FACTS);
    // The address is learned again from the request, since the MAC in it matched the stored one.
    EXPECT_EQ(discovery_ds_getMgrIPAddress(), ::inet_addr("10.9.0.1"));
    EXPECT_EQ(vosttest::readFile(DISCOVERY_MGR_IP_FILE), "MGR_IP=10.9.0.1\n");
    EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), "MGR=0:1c:0:0:a:ff\nSTaTE=Managed\nDEBUG=OFF\n");
}

TEST_F(discovery_appliance_protocol, AnAuditForThisUnitMakesItManagedByTheAuditingManager)
{
    start("MGR=0:0:0:0:0:0\nSTaTE=Idle\nDEBUG=OFF\n");
    // Without the unit's MAC process_audit returns before it adopts anyone, so the unit stays Idle
    // and has no manager.
    process(request(Audit_Req, kManagerMac, nullptr));
    EXPECT_EQ(discovery_ds_getState(), DISCOVERY_STATE_IDLE);

    // Adoption and answer happen in one call: the unit stores the sender and turns Managed, and
    // the check against the stored manager that follows then passes.
    process(request(Audit_Req, kManagerMac, kOwnMac));
    DiscoveryData answer{};
    ASSERT_TRUE(response(&answer));
    EXPECT_EQ(answer.msgType, Audit_Resp);
    EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), "MGR=0:1c:0:0:a:ff\nSTaTE=Managed\nDEBUG=OFF\n");
}

TEST_F(discovery_appliance_protocol, AnAddressChangeOfEth0IsTakenUnlessItsHostPartIsZero)
{
    start("MGR=0:0:0:0:0:0\nSTaTE=Idle\nDEBUG=OFF\n");
    ASSERT_EQ(std::system("ip addr flush dev eth0 && ip addr add 10.9.0.33/24 dev eth0"), 0);
    testing::internal::CaptureStdout();
    discovery_utils_checkIPAddress();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("discovery::IP Address Change, New "), std::string::npos);
    EXPECT_EQ(discovery_ds_getIPAddress(), ::inet_addr("10.9.0.33"));

    ASSERT_EQ(std::system("ip addr flush dev eth0 && ip addr add 10.0.0.0/8 dev eth0"), 0);
    testing::internal::CaptureStdout();
    discovery_utils_checkIPAddress();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR::discovery:IP Address Change Failure, New "),
              std::string::npos);
    EXPECT_EQ(discovery_ds_getIPAddress(), ::inet_addr("10.9.0.33"));
}

// What the daemon reads off its socket: only a manager's request as long as
// its image is taken, and never before its type is known to be one.
TEST_F(discovery_appliance_protocol, DatagramsThatAreNoManagersRequestChangeNothing)
{
    const uint8_t noMac[DISCOVERY_MAC_SIZE] = {};
    // `image` and `sent` differ only in the row that is cut: 32 bytes are enciphered and 16 handed
    // over. The short Set_Req is whole but has the length of the other two request types, and for
    // the unknown types discovery_request_image_length gives 0.
    struct Case {
        const char *what;
        uint16_t msgType;
        const uint8_t *mgrMac;
        std::size_t image;  // bytes enciphered
        std::size_t sent;   // bytes of it sent
        bool taken;
    };
    const Case cases[] = {
        {"a Discover_Req as the manager sends it", Discover_Req, kManagerMac, 32, 32, true},
        {"a Discover_Req cut to one block", Discover_Req, kManagerMac, 32, 16, false},
        {"a Discover_Req without a manager MAC", Discover_Req, noMac, 32, 32, false},
        {"a Set_Req of the short image", Set_Req, kManagerMac, 32, 32, false},
        {"an unknown type", 7, kManagerMac, 128, 128, false},
        {"a response", Discover_Resp, kManagerMac, 128, 128, false},
        {"type 0", 0, kManagerMac, 128, 128, false},
    };
    // The sending side's own cipher context, apart from the one SetUp prepared for the unit. It is
    // freed at the end of the test.
    discovery_cipher sender{};
    ASSERT_EQ(discovery_cipher_init(&sender), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Discovered but no manager address known yet: the unit restarted.
        const char *stateFile = "MGR=0:1c:0:0:a:ff\nSTaTE=Discovered\nDEBUG=OFF\n";
        // With the manager's MAC known and its address still 0, a request that is taken shows at
        // once as a change to 10.9.0.1.
        start(stateFile);
        ::unlink(DISCOVERY_MGR_IP_FILE);
        DiscoveryData r = request(c.msgType, c.mgrMac, kOwnMac);
        r.mgrIPAddress = ::inet_addr("10.9.0.1");
        r.deviceIPAddress = ::inet_addr("10.9.0.77");
        r.netmask = ::inet_addr("255.255.255.0");
        // Sized for the unicast image, the longest used in these rows, with only the first c.image
        // bytes enciphered.
        uint8_t image[DISCOVERY_UNICAST_IMAGE] = {};
        ASSERT_EQ(discovery_image_encipher(&sender, r, c.image, image), 1);
        testing::internal::CaptureStdout();
        discovery_appl_processDatagram(image, c.sent);
        testing::internal::GetCapturedStdout();
        DiscoveryData answer{};
        // A refused row waits for the full 100 ms, while a taken one returns as soon as the answer
        // is there.
        EXPECT_EQ(response(&answer, c.taken ? 500 : 100), c.taken);
        EXPECT_EQ(discovery_ds_getMgrIPAddress(), c.taken ? ::inet_addr("10.9.0.1") : 0u);
        EXPECT_EQ(vosttest::readFile(DISCOVERY_MGR_IP_FILE), c.taken ? "MGR_IP=10.9.0.1\n" : "");
        // Holds for the taken row as well: a Discover_Req in state Discovered does write the file,
        // but with the same manager MAC and state, so the text is equal.
        EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), stateFile);
    }

    // Noise of the length a unicast request has, as a scan might send it.
    start("MGR=0:1c:0:0:a:ff\nSTaTE=Discovered\nDEBUG=OFF\n");
    ::unlink(DISCOVERY_MGR_IP_FILE);
    // A fixed seed repeats the same bytes with the same C library, so a failure can be reproduced.
    std::srand(12);
    // The record is not reloaded between rounds, so a manager address taken from any one datagram
    // would normally still show in the checks after the loop.
    for (int datagram = 0; datagram < 50; ++datagram) {
        uint8_t noise[DISCOVERY_UNICAST_IMAGE];
        for (uint8_t &byte : noise)
            byte = static_cast<uint8_t>(std::rand());
        testing::internal::CaptureStdout();
        discovery_appl_processDatagram(noise, sizeof noise);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(discovery_ds_getMgrIPAddress(), 0u);
    EXPECT_EQ(vosttest::readFile(DISCOVERY_MGR_IP_FILE), "");
    discovery_cipher_free(&sender);
}

} // namespace
