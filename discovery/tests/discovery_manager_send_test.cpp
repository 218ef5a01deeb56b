// The manager's sends over real sockets, inside a network namespace of the
// test's own: multicast images of the right length to the chosen group with
// TTL 64, ending on a whole second; unicast images of 128 bytes.
#include "discovery_cipher.h"
#include "discovery_manager_send.h"
#include "discovery_record_sample.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace discovery_mgr;

namespace {

// Sends through the manager's own functions and receives on a real socket to see what went out.
// Before each test the fixture enters a fresh network namespace, gives its loopback device a
// multicast route and binds a socket that has joined all three groups. What arrives is returned as
// bytes, destination address and TTL, the last two taken from control messages. The tests decipher
// the bytes and compare them with the sample record's wire form. The chosen group is a global, so
// the fixture sets it back after each test.
struct Datagram {
    std::vector<uint8_t> bytes;
    std::string destination;
    int ttl = -1;
};

class discovery_manager_send : public testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the socket is opened, since a socket belongs to the namespace it was
        // created in.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
        // A new namespace starts with its loopback device down and without routes, so a send to a
        // group would find no way out. The commands inherit the namespace from this process.
        ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && "
                              "ip route add 224.0.0.0/4 dev lo"),
                  0);
        ASSERT_GE(sock = ::socket(AF_INET, SOCK_DGRAM, 0), 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(DISCOVERY_PORT);
        // Bound to any address so that one socket receives both the group datagrams and the
        // unicast one.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        for (const char *group : {DISCOVERY_GROUP_INTERNETWORK, DISCOVERY_GROUP_LOCAL, DISCOVERY_GROUP_ADHOC}) {
            ip_mreq join{};
            join.imr_multiaddr.s_addr = address_of(group);
            join.imr_interface.s_addr = address_of("127.0.0.1");
            ASSERT_EQ(::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << group;
        }
        // Makes the kernel attach the destination address and the TTL to each datagram; recvfrom's
        // sender address would tell neither.
        const int on = 1;
        ASSERT_EQ(::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
        ASSERT_EQ(::setsockopt(sock, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
        // A datagram that never comes ends the wait after 3 seconds instead of hanging the test.
        const timeval limit = {3, 0};
        ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    }

    void TearDown() override
    {
        discovery_group_set(&ubMulticastGroup, DISCOVERY_GROUP_INTERNETWORK);
        // SetUp may have stopped before the socket was opened, which leaves sock at -1.
        if (sock >= 0)
            ::close(sock);
    }

    Datagram receive()
    {
        Datagram got;
        uint8_t buffer[DISCOVERY_RECEIVE_BUFFER];
        // Control messages are read through cmsghdr pointers, so the buffer needs that type's
        // alignment, which a plain char array does not promise.
        alignas(cmsghdr) char control[256];
        iovec part = {buffer, sizeof buffer - 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(sock, &message, 0);
        // Covers the timeout too. The caller then gets no bytes, no destination and TTL -1, so its
        // comparisons fail as well.
        if (length < 0) {
            ADD_FAILURE() << "nothing received";
            return got;
        }
        got.bytes.assign(buffer, buffer + length);
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because CMSG_DATA need not be aligned for the type stored there.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[DISCOVERY_ADDRESS_TEXT_SIZE];
                got.destination = discovery_address_text(info.ipi_addr.s_addr, text);
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                std::memcpy(&got.ttl, CMSG_DATA(c), sizeof got.ttl);
            }
        }
        return got;
    }

    int sock = -1;
};

// Deciphers with the manager's own function and encodes the record again, so that images of any
// length can be compared as full wire records. What a short image did not carry appears as zeros.
std::vector<uint8_t> image_fields(const Datagram &got)
{
    DiscoveryData record;
    EXPECT_EQ(discovery_manager_decipher(got.bytes.data(), got.bytes.size(), &record), 1);
    uint8_t wire[DISCOVERY_RECORD_SIZE];
    discovery_message_encode(record, wire);
    return std::vector<uint8_t>(wire, wire + sizeof wire);
}

// The sample as it looks after a short image: all bytes from length on are 0 while the size stays
// that of the full record.
std::vector<uint8_t> sample_cut_at(std::size_t length)
{
    std::vector<uint8_t> expected = sample_wire();
    for (std::size_t i = length; i < expected.size(); ++i)
        expected[i] = 0;
    return expected;
}

TEST_F(discovery_manager_send, MulticastGoesToTheChosenGroupAsAnImageOfItsTypesLengthAndEndsOnAWholeSecond)
{
    const struct {
        // Each row picks another group as well as another type, so a send to a fixed group or with
        // a fixed length would be noticed.
        uint16_t msgType;
        const char *group;
        std::size_t length;
    } cases[] = {
        {Discover_Req, DISCOVERY_GROUP_INTERNETWORK, 32},
        {Set_Req, DISCOVERY_GROUP_LOCAL, 96},
        {Audit_Req, DISCOVERY_GROUP_ADHOC, 32},
    };
    ASSERT_EQ(discovery_manager_init_aes(), 1);
    for (const auto &c : cases) {
        discovery_group_set(&ubMulticastGroup, c.group);
        DiscoveryData request = sample_record();
        request.msgType = c.msgType;
        // The time of day is read around the send; the whole seconds must differ, because the send
        // waits for the next boundary before it returns.
        timespec before{}, after{};
        ::clock_gettime(CLOCK_REALTIME, &before);
        ASSERT_EQ(discovery_manager_send_multicast(request), 0);
        ::clock_gettime(CLOCK_REALTIME, &after);
        EXPECT_GT(after.tv_sec, before.tv_sec) << "the send returns in the next second of the time of day";

        const Datagram got = receive();
        EXPECT_EQ(got.bytes.size(), c.length);
        EXPECT_EQ(got.destination, c.group);
        EXPECT_EQ(got.ttl, DISCOVERY_MULTICAST_TTL);
        std::vector<uint8_t> expected = sample_cut_at(c.length);
        // The type is the first field, low byte first, and these request codes fit into one byte,
        // so the second byte is 0.
        expected[0] = static_cast<uint8_t>(c.msgType);
        expected[1] = 0;
        EXPECT_EQ(image_fields(got), expected);
    }
}

TEST_F(discovery_manager_send, UnicastSendsTheWhole128ByteImageToTheDevice)
{
    DiscoveryData request = sample_record();
    // The address in the record is also where the datagram goes, so the loopback address brings it
    // back to this test's socket.
    request.deviceIPAddress = address_of("127.0.0.1");
    ASSERT_EQ(discovery_manager_send_unicast(request), 0);
    const Datagram got = receive();
    EXPECT_EQ(got.bytes.size(), DISCOVERY_UNICAST_IMAGE);
    std::vector<uint8_t> expected = sample_wire();
    // The device address fills bytes 24 to 27 and is already in network order, so it is copied
    // without conversion.
    std::memcpy(expected.data() + 24, &request.deviceIPAddress, 4);
    EXPECT_EQ(image_fields(got), expected);
}

TEST_F(discovery_manager_send, GroupTextThatIsNoAddressSendsNothing)
{
    // Three numbers are no complete address: the send must return -1 and name the text on standard
    // error.
    discovery_group_set(&ubMulticastGroup, "224.0.1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(discovery_manager_send_multicast(sample_record()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("224.0.1"), std::string::npos);
    // Text that is too long is cut and still terminated: 20 characters remain, as the comparison
    // below shows.
    discovery_group_set(&ubMulticastGroup, "224.0.1.249 and a much longer text");
    discovery_group_text kept;
    discovery_group_get(&ubMulticastGroup, kept);
    EXPECT_STREQ(kept, "224.0.1.249 and a mu");
}

TEST(discovery_manager_utils, AddressesAndBytesPrintAsTheConsoleShowsThem)
{
    EXPECT_EQ(discovery_manager_utils_ConvertIPAddress(address_of("10.0.0.1")), address_of("1.0.0.10"));
    testing::internal::CaptureStdout();
    // The label is padded before the address is printed, while print_data puts " : " after its
    // label and a space after each byte, the last one included.
    discovery_manager_utils_printNetworkSetting("Gateway:  ", address_of("10.0.0.1"));
    const uint8_t bytes[] = {0x5b, 0xe0};
    print_data("key", bytes, sizeof bytes);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Gateway:           10.0.0.1\nkey : 5B E0 \n");
}

} // namespace
