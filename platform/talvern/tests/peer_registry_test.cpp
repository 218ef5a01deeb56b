// The peer layer's registry in this process: peers are FreeRDP peers over
// one end of a socket pair each, whose other end shows when the layer ends
// a connection (it reads end of file); a peer that gets its type is seen
// by the listener's accept hook. Nothing runs a connection's thread: the
// test frees a peer as that thread would.
#include "talvern_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <freerdp/pointer.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Client {
    freerdp_peer *peer;
    int far;                        // the client's end of the socket pair
    bool started = false;           // given a type
    bool gone = false;              // dropped by the layer, or freed
    rdpSettings *settings = nullptr;
};

// Every connection of the running test; a peer's memory may be reused once
// the layer has dropped it, so a client is found among those not gone.
std::vector<std::unique_ptr<Client>> clients;
std::vector<Client *> accepted;

Client *live(freerdp_peer *peer)
{
    for (auto &client : clients)
        if (client->peer == peer && !client->gone)
            return client.get();
    return nullptr;
}

BOOL onAccepted(freerdp_listener *, freerdp_peer *peer)
{
    Client *client = live(peer);
    EXPECT_NE(client, nullptr);
    if (client) {
        client->started = true;
        accepted.push_back(client);
    }
    return TRUE;
}

class TalvernPeerRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        accepted.clear();
        clients.clear();
        listener.PeerAccepted = onAccepted;
        // Addresses that failed, and LEDs reported, in a test before are no
        // concern of this one.
        peer_forget_history();
    }

    void TearDown() override
    {
        freeAll();
        for (auto &client : clients)
            close(client->far);
        clients.clear();
        EXPECT_EQ(peer_count(), 0);
        // The layer's deadline watcher leaves once the registry is empty,
        // and a peer's writer once it is disconnected or freed; a thread
        // still running when the process ends is reported by the leak
        // checker of a sanitizer build.
        // A thread that exits while the task list is read can hide another
        // from that read: none are left once two reads in a row find none.
        auto end = Clock::now() + 10s;
        int threads = layerThreads(), noneInARow = threads == 0;
        while (noneInARow < 2 && Clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            threads = layerThreads();
            noneInARow = threads == 0 ? noneInARow + 1 : 0;
        }
        EXPECT_EQ(threads, 0) << "a thread of the layer outlived the last peer";
    }

    // The layer's own threads (named "tv-..."), whatever else the process
    // runs (a sanitizer's thread, another test's readers).
    static int layerThreads()
    {
        int count = 0;
        if (DIR *dir = opendir("/proc/self/task")) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] == '.')
                    continue;
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                count += name.rfind("tv-", 0) == 0;
            }
            closedir(dir);
        }
        return count;
    }

    // Whether the layer has ended the connection (its socket shut down or
    // closed), within `limit`. A held one it ends it has dropped.
    // What the server side wrote meanwhile is read and passed over.
    static bool ended(Client *client, std::chrono::milliseconds limit = 0ms)
    {
        const auto end = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p = {client->far, POLLIN, 0};
            char byte;
            if (poll(&p, 1, (int)std::max(left.count(), (long)0)) != 1)
                return false;
            const ssize_t got = recv(p.fd, &byte, 1, MSG_DONTWAIT);
            if (got < 0 && errno != EAGAIN)
                break;
            if (got == 0)
                break;
        }
        if (!client->started)
            client->gone = true;
        return true;
    }

    // A connection from `address`, registered; `type` is what the layer gave.
    // Over a socket pair, or with `tcp` over loopback TCP, whose counts and
    // times the layer reads to see whether a client identifies itself.
    // With `check`, that is the library's check of its descriptors that the
    // layer wraps.
    Client *arrive(const std::string &address, int *type = nullptr, bool tcp = false,
                   psPeerCheckFileDescriptor check = nullptr)
    {
        for (auto &client : clients)
            if (!client->gone && !client->started)
                ended(client.get());
        int pair[2];
        if (tcp)
            tcpPair(pair, smallSegments);
        else
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        clients.push_back(std::make_unique<Client>());
        Client *client = clients.back().get();
        client->peer = freerdp_peer_new(pair[0]);
        client->far = pair[1];
        snprintf(client->peer->hostname, sizeof client->peer->hostname, "%s", address.c_str());
        if (check)
            client->peer->CheckFileDescriptor = check;
        const int got = peer_register(&listener, client->peer);
        client->started = client->started || got != TV_PEER_HELD;
        client->gone = got == TV_PEER_REFUSED;
        if (type)
            *type = got;
        return client;
    }

    // Both ends of a loopback TCP connection: the server's first. With
    // `small`, the client's end takes Ethernet's segments and keeps a fixed
    // 64 KB receive buffer, so that what it acknowledges follows what it
    // reads closely (loopback's 64 KB segments open its window in steps of
    // a whole buffer).
    static void tcpPair(int pair[2], bool small)
    {
        int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ASSERT_EQ(bind(listening, (sockaddr *)&at, sizeof at), 0);
        ASSERT_EQ(listen(listening, 1), 0);
        ASSERT_EQ(getsockname(listening, (sockaddr *)&at, &size), 0);
        pair[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int segment = 1400, buffer = 64 * 1024;
        if (small) {
            ASSERT_EQ(setsockopt(pair[1], IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
            ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        }
        ASSERT_EQ(connect(pair[1], (sockaddr *)&at, sizeof at), 0);
        pair[0] = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(pair[0], 0);
        close(listening);
    }

    // What the connection's thread does when its client activates.
    static void logOn(Client *client)
    {
        freerdp_peer *peer = client->peer;
        if (!client->settings) {
            client->settings = freerdp_settings_new(FREERDP_SETTINGS_SERVER_MODE);
            peer->settings = client->settings;
            peer_set_callbacks(peer, nullptr, nullptr, nullptr, nullptr);
        }
        ASSERT_TRUE(peer->Activate(peer));
    }

    // What the connection's thread does last (the layer frees a held peer
    // it drops itself). Settings of the test's own are taken back from the
    // peer first; a context's are left alone, as a primary's writer reads
    // them until peer_free has ended it.
    static void leave(Client *client)
    {
        if (client->gone || (!client->started && ended(client)))
            return;
        client->gone = true;
        if (client->settings) {
            client->peer->settings = nullptr;
            freerdp_settings_free(client->settings);
        }
        peer_free(client->peer);
    }

    static void freeAll()
    {
        for (size_t i = 0; i < clients.size(); i++)
            leave(clients[i].get());
    }

    static int type(Client *client) { return peer_get_type(client->peer); }

    freerdp_listener listener{};
    // Clients over TCP take small segments (see tcpPair).
    bool smallSegments = false;
};

// The first connection is the primary, later ones are held until it logs
// on; then they become secondaries oldest first, a few at a time, the next
// starting as one logs on or is freed.
TEST_F(TalvernPeerRegistry, HeldPeersStartAFewAtATimeOldestFirstOnceThePrimaryLogsOn)
{
    int got = 0;
    Client *primary = arrive("10.0.0.1", &got);
    EXPECT_EQ(got, TV_PEER_PRIMARY);
    std::vector<Client *> held;
    for (int i = 0; i < TV_PEER_MAX_STARTING + 2; i++) {
        held.push_back(arrive("10.0.1." + std::to_string(i), &got));
        EXPECT_EQ(got, TV_PEER_HELD);
    }
    EXPECT_TRUE(accepted.empty());

    logOn(primary);
    ASSERT_EQ(accepted, std::vector<Client *>(held.begin(), held.begin() + TV_PEER_MAX_STARTING));
    for (int i = 0; i < TV_PEER_MAX_STARTING; i++) {
        EXPECT_EQ(type(held[i]), TV_PEER_SECONDARY);
        EXPECT_EQ(peer_get_primary(held[i]->peer), primary->peer);
        EXPECT_EQ(peer_get_secondary_peer(primary->peer, held[i]->peer), held[i]->peer);
    }
    EXPECT_EQ(type(held[TV_PEER_MAX_STARTING]), TV_PEER_HELD);

    // One logs on, another is freed: the two held ones start in turn.
    logOn(held[0]);
    EXPECT_EQ(accepted.back(), held[TV_PEER_MAX_STARTING]);
    leave(held[1]);
    EXPECT_EQ(accepted.back(), held[TV_PEER_MAX_STARTING + 1]);
    EXPECT_EQ(type(held[TV_PEER_MAX_STARTING + 1]), TV_PEER_SECONDARY);

    // With the primary logged on and a turn free, a newcomer starts at once,
    // by its own accept hook.
    logOn(held[2]);
    const size_t before = accepted.size();
    arrive("10.0.2.1", &got);
    EXPECT_EQ(got, TV_PEER_SECONDARY);
    EXPECT_EQ(accepted.size(), before);
}

// When a primary goes the oldest held peer takes its place; after a primary
// the layer ended without its logging on, one from another address goes
// first, else the newest from that one's address (a quick reconnect).
TEST_F(TalvernPeerRegistry, APrimaryThatGoesIsFollowedByTheOldestHeldPeerUnlessItFailed)
{
    struct Case {
        const char *name;
        bool failed;                    // ended for its address's share
        std::vector<std::string> held;  // addresses, in order of arrival
        int successor;                  // index into held; -1: the last arrival
    };
    const Case cases[] = {
        {"closed by its client", false, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, 0},
        {"ended, others waiting", true, {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, 2},
        {"ended, only its own address", true, {"10.0.0.1"}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        accepted.clear();
        Client *primary = arrive("10.0.0.1");
        std::vector<Client *> held;
        for (const std::string &address : c.held)
            held.push_back(arrive(address));
        Client *last = held.back();
        if (c.failed)
            while (!ended(primary))
                last = arrive("10.0.0.1");
        leave(primary);
        Client *expected = c.successor < 0 ? last : held[c.successor];
        ASSERT_EQ(accepted, std::vector<Client *>{expected});
        EXPECT_EQ(type(expected), TV_PEER_PRIMARY);
        freeAll();
    }
}

// One address holds at most its share of the places: a connection beyond it
// ends that address's oldest, and never another's; the oldest that keeps
// others waiting (held) before the one setting up beside the logged-on
// primary, which has a turn of its own. One connection of an address sets
// up at a time, so a receiver from another address starts at once during
// one address's flood, with a secondary place.
TEST_F(TalvernPeerRegistry, TheShareAndTheCapEndOnlyTheFloodingAddresssConnections)
{
    Client *primary = arrive("10.0.0.9");
    logOn(primary);
    std::vector<Client *> flood;
    std::vector<int> types;
    for (int i = 0; i < 3 * TV_PEER_MAX_PER_ADDRESS; i++) {
        int got = 0;
        flood.push_back(arrive("10.0.0.66", &got));
        types.push_back(got);
    }
    EXPECT_EQ(types[0], TV_PEER_SECONDARY);
    for (size_t i = 1; i < flood.size(); i++) {
        EXPECT_EQ(types[i], TV_PEER_HELD) << "connection " << i;
        EXPECT_EQ(ended(flood[i]) || flood[i]->gone, i + TV_PEER_MAX_PER_ADDRESS <= flood.size())
            << "connection " << i;
    }
    EXPECT_FALSE(ended(flood[0])) << "setting up, it has its own turn";
    EXPECT_FALSE(ended(primary));

    int got = 0;
    Client *receiver = arrive("10.0.0.2", &got);
    EXPECT_EQ(got, TV_PEER_SECONDARY);
    EXPECT_EQ(peer_get_secondary_peer(primary->peer, receiver->peer), receiver->peer);
    Client *more = arrive("10.0.0.66", &got);
    EXPECT_EQ(got, TV_PEER_HELD);
    EXPECT_FALSE(ended(receiver));

    // The flood's next one sets up once the one before is freed.
    const Client *next = flood[flood.size() - TV_PEER_MAX_PER_ADDRESS + 2];
    leave(flood[0]);
    EXPECT_EQ(accepted.back(), next);
    EXPECT_EQ(type(more), TV_PEER_HELD);
    freeAll();

    // The cap: a primary that has not logged on, then held peers from three
    // addresses up to the cap; a newcomer from a fourth ends the youngest of
    // the address with the most places (ties: the youngest of them).
    Client *slow = arrive("10.0.1.1");
    const std::vector<std::pair<std::string, int>> addresses = {
        {"10.0.1.2", TV_PEER_MAX_PER_ADDRESS - 1},
        {"10.0.1.3", TV_PEER_MAX_PER_ADDRESS},
        {"10.0.1.4", TV_PEER_MAX_PER_ADDRESS},
        {"10.0.1.5", TV_PEER_MAX_PENDING - 3 * TV_PEER_MAX_PER_ADDRESS}};
    std::vector<Client *> waiting;
    for (const auto &[address, count] : addresses)
        for (int i = 0; i < count; i++)
            waiting.push_back(arrive(address));
    ASSERT_EQ(peer_count(), TV_PEER_MAX_PENDING);
    Client *victim = waiting.back();
    ASSERT_STREQ(victim->peer->hostname, "10.0.1.4");
    Client *newcomer = arrive("10.0.1.6", &got);
    EXPECT_EQ(got, TV_PEER_HELD);
    EXPECT_TRUE(ended(victim));
    for (Client *client : waiting) {
        if (client != victim) {
            EXPECT_FALSE(ended(client)) << client->peer->hostname;
        }
    }
    EXPECT_FALSE(ended(slow));
    EXPECT_FALSE(ended(newcomer));
}

// At the cap with every address holding one place, a tie never ends the
// connection that has waited longest: the newcomer, the youngest, is refused,
// and so is one more from an address that already has its place. An address
// refused so has failed: a receiver from a fresh address then takes a
// failing one's place, and the flood's next ones are refused while the
// receiver and the oldest stay.
TEST_F(TalvernPeerRegistry, AtTheCapATieEndsTheYoungestAndAFailingAddressGivesWay)
{
    auto flooder = [](int i) { return "10.0.5." + std::to_string(i); };
    std::vector<Client *> waiting;
    for (int i = 0; i < TV_PEER_MAX_PENDING; i++)
        waiting.push_back(arrive(flooder(i)));
    ASSERT_EQ(type(waiting[0]), TV_PEER_PRIMARY);
    Client *oldest = waiting[0];

    int got = 0;
    arrive(flooder(TV_PEER_MAX_PENDING), &got);
    EXPECT_EQ(got, TV_PEER_REFUSED) << "a new address ties: the newcomer is the youngest";
    arrive(flooder(5), &got);
    EXPECT_EQ(got, TV_PEER_REFUSED) << "its address has the most places with it";
    for (Client *client : waiting)
        EXPECT_FALSE(ended(client)) << client->peer->hostname;

    // 10.0.5.5 failed and holds a place: the receiver takes it.
    Client *receiver = arrive("10.0.9.1", &got);
    EXPECT_EQ(got, TV_PEER_HELD);
    EXPECT_TRUE(ended(waiting[5]));
    for (int round = 0; round < 3; round++)
        for (int i : {TV_PEER_MAX_PENDING, 5}) {
            arrive(flooder(i), &got);
            EXPECT_EQ(got, TV_PEER_REFUSED) << flooder(i);
        }
    // A fresh address ties with the places' holders, none failing: refused.
    arrive("10.0.9.2", &got);
    EXPECT_EQ(got, TV_PEER_REFUSED);
    EXPECT_FALSE(ended(receiver));
    EXPECT_FALSE(ended(oldest));
    EXPECT_EQ(type(oldest), TV_PEER_PRIMARY);
}

// A connection in its set-up turn that does not take its handshake's next
// step within TV_PEER_IDENTIFY_LIMIT s is ended: one that sends nothing after
// getting its turn, one that stops after the server's answer, also when the
// server answered in the same tick of the kernel's clock as the client's
// data; one that answers each time it is spoken to goes on past that time,
// and once it has sent its log-on information the server may keep it
// waiting. A held one waits for its turn whatever it sends. The same with
// tcp_info as Linux 3.14 fills it (up to tcpi_max_pacing_rate, without the
// byte counts of later kernels).
class TalvernPeerIdentify : public TalvernPeerRegistry, public testing::WithParamInterface<socklen_t> {
protected:
    void SetUp() override
    {
        TalvernPeerRegistry::SetUp();
        peer_tcp_info_size = GetParam();
    }
    void TearDown() override
    {
        peer_tcp_info_size = sizeof(tcp_info);
        TalvernPeerRegistry::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(TcpInfo, TalvernPeerIdentify,
                         testing::Values((socklen_t)sizeof(tcp_info),
                                         (socklen_t)offsetof(tcp_info, tcpi_bytes_acked)),
                         [](const testing::TestParamInfo<socklen_t> &info) {
                             return info.param == sizeof(tcp_info) ? "Whole" : "OfLinux3_14";
                         });

TEST_P(TalvernPeerIdentify, AConnectionThatDoesNotIdentifyItselfInItsTurnIsEndedEarly)
{
    const auto limit = std::chrono::seconds(TV_PEER_IDENTIFY_LIMIT);
    const auto slack = 1500ms;
    auto speak = [](int fd) { ASSERT_EQ(write(fd, "x", 1), 1); };

    // Silent: ended by the limit after it got its turn, not before.
    auto start = Clock::now();
    Client *silent = arrive("10.0.6.1", nullptr, true);
    ASSERT_EQ(type(silent), TV_PEER_PRIMARY);
    Client *held = arrive("10.0.6.2", nullptr, true);
    ASSERT_EQ(type(held), TV_PEER_HELD);
    EXPECT_TRUE(ended(silent, limit + slack));
    EXPECT_GE(Clock::now() - start, limit - 100ms);
    leave(silent);

    // The held one became the primary (its turn begins now) after it had
    // sent its request long ago; the server answers, the client stops.
    ASSERT_EQ(type(held), TV_PEER_PRIMARY);
    speak(held->far);
    EXPECT_FALSE(ended(held, 500ms));
    speak(held->peer->sockfd);
    start = Clock::now();
    EXPECT_TRUE(ended(held, limit + slack));
    EXPECT_GE(Clock::now() - start, limit - 100ms);
    leave(held);

    // The server reads the client's data and answers at once, as it does:
    // until the kernel shows both in the same tick; then the client stops.
    Client *tied = arrive("10.0.6.4", nullptr, true);
    ASSERT_EQ(type(tied), TV_PEER_PRIMARY);
    EXPECT_FALSE(ended(tied, 100ms));
    bool tie = false;
    for (int i = 0; i < 20 && !tie; i++) {
        speak(tied->far);
        char byte;
        ASSERT_EQ(read(tied->peer->sockfd, &byte, 1), 1);
        speak(tied->peer->sockfd);
        tcp_info info{};
        socklen_t size = sizeof info;
        ASSERT_EQ(getsockopt(tied->peer->sockfd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        tie = info.tcpi_last_data_sent == info.tcpi_last_data_recv;
    }
    ASSERT_TRUE(tie) << "no answer in the same tick in 20 tries";
    start = Clock::now();
    EXPECT_TRUE(ended(tied, limit + slack));
    EXPECT_GE(Clock::now() - start, limit - 100ms);
    leave(tied);

    // One that answers each time, for twice the limit, then identifies
    // itself: the server may then take as long as it needs.
    Client *client = arrive("10.0.6.3", nullptr, true);
    ASSERT_EQ(type(client), TV_PEER_PRIMARY);
    const auto until = Clock::now() + 2 * limit;
    while (Clock::now() < until) {
        speak(client->far);
        EXPECT_FALSE(ended(client, 300ms));
        speak(client->peer->sockfd);
        EXPECT_FALSE(ended(client, 600ms));
    }
    ASSERT_TRUE(client->peer->Logon(client->peer, nullptr, FALSE));
    speak(client->peer->sockfd);
    EXPECT_FALSE(ended(client, limit + slack));
}

// Logged-on peers beyond the secondaries are auxiliaries, at most
// TV_PEER_MAX_AUXILIARIES_PER_ADDRESS of one address and
// TV_PEER_MAX_AUXILIARIES in all: the one beyond either is refused (freed,
// its socket closed) and the rest go on.
TEST_F(TalvernPeerRegistry, AuxiliariesAreCappedInAllAndPerAddress)
{
    Client *primary = arrive("10.0.7.1");
    logOn(primary);
    int got = 0;
    for (int i = 0; i < TV_PEER_MAX_SECONDARIES; i++) {
        logOn(arrive("10.0.7.2", &got));
        ASSERT_EQ(got, TV_PEER_SECONDARY);
    }
    std::vector<Client *> auxiliaries;
    for (int i = 0; i < TV_PEER_MAX_AUXILIARIES_PER_ADDRESS; i++) {
        auxiliaries.push_back(arrive("10.0.7.3", &got));
        ASSERT_EQ(got, TV_PEER_AUXILIARY);
        logOn(auxiliaries.back());
    }
    Client *beyond = arrive("10.0.7.3", &got);
    EXPECT_EQ(got, TV_PEER_REFUSED);
    EXPECT_TRUE(ended(beyond));
    for (int i = TV_PEER_MAX_AUXILIARIES_PER_ADDRESS; i < TV_PEER_MAX_AUXILIARIES; i++) {
        auxiliaries.push_back(arrive("10.0.8." + std::to_string(i / TV_PEER_MAX_AUXILIARIES_PER_ADDRESS), &got));
        ASSERT_EQ(got, TV_PEER_AUXILIARY) << i;
        logOn(auxiliaries.back());
    }
    // A held one refused when its turn comes: behind a primary that logs on
    // with every place taken.
    arrive("10.0.8.99", &got);
    EXPECT_EQ(got, TV_PEER_REFUSED);
    for (Client *client : auxiliaries)
        EXPECT_FALSE(ended(client));
    EXPECT_EQ(peer_count(), 1 + TV_PEER_MAX_SECONDARIES + TV_PEER_MAX_AUXILIARIES);

    // One freed makes room for one more.
    leave(auxiliaries.back());
    arrive("10.0.8.99", &got);
    EXPECT_EQ(got, TV_PEER_AUXILIARY);
}

// A primary ended while its activation ran (its post-connect waits for the
// HID gadget) takes no held peers when the activation finishes: they wait
// for its successor.
TEST_F(TalvernPeerRegistry, APrimaryEndedDuringItsActivationTakesNoHeldPeers)
{
    Client *primary = arrive("10.0.0.1");
    std::vector<Client *> held;
    for (int i = 0; i < 3; i++)
        held.push_back(arrive("10.0.0." + std::to_string(2 + i)));
    while (!ended(primary))
        arrive("10.0.0.1");
    logOn(primary);
    EXPECT_TRUE(accepted.empty());
    for (Client *client : held) {
        EXPECT_EQ(type(client), TV_PEER_HELD);
        EXPECT_EQ(peer_get_secondary_peer(primary->peer, client->peer), nullptr);
    }
    leave(primary);
    EXPECT_EQ(accepted, std::vector<Client *>{held[0]});
    EXPECT_EQ(type(held[0]), TV_PEER_PRIMARY);
}

// A held peer is ended TV_PEER_HELD_LIMIT s after it arrived; a peer given
// its type has TV_PEER_HANDSHAKE_LIMIT s from then, whenever it arrived.
TEST_F(TalvernPeerRegistry, HeldAndHandshakeDeadlinesCountFromArrivalAndFromGettingAType)
{
    const auto start = Clock::now();
    Client *primary = arrive("10.0.0.1");
    Client *promoted = arrive("10.0.0.2");
    Client *held = arrive("10.0.0.3");
    const auto half = std::chrono::milliseconds(TV_PEER_HELD_LIMIT * 1000 / 2);
    EXPECT_FALSE(ended(primary, half));
    leave(primary);  // its client went: the oldest held one is the primary
    const auto promotedAt = Clock::now();
    ASSERT_EQ(type(promoted), TV_PEER_PRIMARY);

    EXPECT_TRUE(ended(held, std::chrono::seconds(TV_PEER_HELD_LIMIT + 5)));
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(TV_PEER_HELD_LIMIT) - 100ms);
    EXPECT_FALSE(ended(promoted)) << "its own handshake time runs from its promotion";

    EXPECT_TRUE(ended(promoted, std::chrono::seconds(TV_PEER_HANDSHAKE_LIMIT + 5)));
    EXPECT_GE(Clock::now() - promotedAt, std::chrono::seconds(TV_PEER_HANDSHAKE_LIMIT) - 100ms);
}

bool waitFor(const std::function<bool()> &condition, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!condition() && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return condition();
}

// What a connection's client has been sent, read from the client's end of
// its socket pair until the layer ends it or the reader is told to stop.
struct Drain {
    int fd;
    std::atomic<size_t> bytes{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::thread reader;
    explicit Drain(int fd_) : fd(fd_), reader([this] { run(); }) {}
    ~Drain()
    {
        stop = true;
        reader.join();
    }
    void run()
    {
        char buf[65536];
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                ended = true;
                return;
            }
            if (n > 0)
                bytes += (size_t)n;
        }
    }
};

// A peer with a FreeRDP context of its own over its socket pair, as a
// connection's thread makes it, that has logged on with the RemoteFX codec;
// the settings are the context's.
void giveContext(Client *client, UINT32 width, UINT32 height)
{
    freerdp_peer *peer = client->peer;
    ASSERT_TRUE(freerdp_peer_context_new(peer));
    peer->settings->DesktopWidth = width;
    peer->settings->DesktopHeight = height;
    peer->settings->RemoteFxCodecId = 3;
    peer->settings->FastPathOutput = TRUE;
    peer->settings->MultifragMaxRequestSize = 1 << 20;
    // The same frame again would shrink to nothing in the bulk compressor's
    // history.
    peer->settings->CompressionEnabled = FALSE;
}

// What FreeRDP does when the client confirms an activation.
void activate(Client *client)
{
    client->peer->activated = TRUE;
    ASSERT_TRUE(client->peer->Activate(client->peer));
}

// 64 KB of noise that starts as a RemoteFX message with the codec's
// header blocks (a sync block).
std::vector<BYTE> noiseFrame()
{
    std::vector<BYTE> frame(65536);
    unsigned noise = 1;
    for (BYTE &byte : frame)
        byte = (BYTE)((noise = noise * 1103515245u + 12345u) >> 16);
    frame[0] = 0xC0;
    frame[1] = 0xCC;
    return frame;
}

SURFACE_BITS_COMMAND frameCommand(std::vector<BYTE> &frame, UINT32 width, UINT32 height)
{
    SURFACE_BITS_COMMAND command{};
    command.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
    command.destRight = width;
    command.destBottom = height;
    command.bmp.bpp = 32;
    command.bmp.codecID = 3;
    command.bmp.width = (UINT16)width;
    command.bmp.height = (UINT16)height;
    command.bmp.bitmapDataLength = (UINT32)frame.size();
    command.bmp.bitmapData = frame.data();
    return command;
}

unsigned ledReports;
BOOL reportLeds(freerdp_peer *peer)
{
    ledReports++;
    return peer_change_words(
        peer, [](tv_peer_words *words, void *) { words->led_report = 0x02, words->led_pending = 1; }, nullptr);
}

// A secondary whose client stops reading, beside a primary whose frames
// keep flowing and a secondary that reads: no send of the primary's frames,
// LED reports or size updates waits on it; it is ended, with one line naming
// it, once it has taken nothing for TV_PEER_FORWARD_LIMIT_MS (and within a
// second more), while the one that reads gets every frame; both then leave
// as their threads would while the frames go on. A send that waited on it
// would last until its end: sends that begin and end within the time it took
// nothing show that none did, however long a loaded machine makes each.
TEST_F(TalvernPeerRegistry, ASecondaryThatStopsReadingIsEndedAndHoldsUpNobody)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(giveContext(primary, width, height));
    peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, reportLeds);
    activate(primary);
    Client *reading = arrive("10.0.0.2");
    Client *stopped = arrive("10.0.0.3");
    ASSERT_EQ(type(reading), TV_PEER_SECONDARY);
    ASSERT_EQ(type(stopped), TV_PEER_SECONDARY);
    for (Client *client : {reading, stopped}) {
        ASSERT_NO_FATAL_FAILURE(giveContext(client, width, height));
        peer_set_callbacks(client->peer, nullptr, nullptr, nullptr, nullptr);
        activate(client);
    }
    Drain primaryClient(primary->far), readingClient(reading->far);

    // Frames of 64 KB, each carrying the codec's header blocks, as fast as
    // the primary's client takes them; each send, LED report and size
    // update timed. The size update makes the secondaries activate again.
    std::vector<BYTE> frame = noiseFrame();
    const SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    std::atomic<bool> sending{true}, resizing{true};
    std::atomic<int> frames{0};
    std::mutex sendsLock;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> sends; // begin, end; guarded by sendsLock
    // Nothing was queued for the stopped one before this.
    const auto started = Clock::now();
    std::thread primaryThread([&] {
        while (sending) {
            const auto start = Clock::now();
            primary->peer->update->SurfaceBits(primary->peer->context, &command);
            peer_check_output_report(primary->peer);
            if (resizing && frames % 50 == 25)
                peer_send_size_update(primary->peer, width, height);
            {
                std::lock_guard<std::mutex> hold(sendsLock);
                sends.emplace_back(start, Clock::now());
            }
            frames++;
            std::this_thread::sleep_for(10ms);
        }
    });
    testing::internal::CaptureStderr();
    const auto limit = std::chrono::milliseconds(TV_PEER_FORWARD_LIMIT_MS);
    // The secondaries re-activate after each size update, as clients do,
    // the stopped one on a thread of its own as its connection thread would:
    // its activation writes to its client, and may so wait until its end,
    // which the looks here must not. Its end lies between the last look that
    // found it and the first that did not.
    std::atomic<bool> looking{true};
    std::thread stoppedThread([&] {
        while (looking && peer_get_secondary_peer(primary->peer, stopped->peer)) {
            stopped->peer->activated = TRUE;
            stopped->peer->Activate(stopped->peer);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto stillThere = started;
    for (;;) {
        const auto look = Clock::now();
        if (!peer_get_secondary_peer(primary->peer, stopped->peer) || look >= started + limit + 10s)
            break;
        stillThere = look;
        activate(reading);
        std::this_thread::sleep_for(20ms);
    }
    const auto gone = Clock::now();
    looking = false;
    stoppedThread.join();
    const auto endedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(gone - started);
    resizing = false;
    const int resized = frames;
    EXPECT_TRUE(waitFor([&] { return frames > resized + 1; }, 10s));
    activate(reading);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(peer_get_secondary_peer(primary->peer, stopped->peer), nullptr) << "the stopped one was not ended";
    EXPECT_GE(endedAfter, limit);
    EXPECT_LE(endedAfter, limit + 1s + 2s) << "allowing 2 s for a loaded machine";
    const std::string line = "Secondary 10.0.0.3 has not taken what was sent to it within " +
                             std::to_string(TV_PEER_FORWARD_LIMIT_MS) + " ms: ending it\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once";
    EXPECT_EQ(said.find("10.0.0.2"), std::string::npos) << said;
    EXPECT_GT(frames.load(), 50) << "the primary's frames stopped";
    {
        // It took nothing in the limit before its end: sends whole within
        // that time (of it, what the looks bound) waited on nothing of it.
        std::lock_guard<std::mutex> hold(sendsLock);
        const int whole = (int)std::count_if(sends.begin(), sends.end(), [&](const auto &send) {
            return send.first >= gone - limit && send.second <= stillThere;
        });
        EXPECT_GE(whole, 2) << "sends of the primary waited on the stopped one; looks "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(gone - stillThere).count()
                            << " ms apart at its end";
    }

    // Its socket is shut down: its client reads what it was sent, then the end.
    {
        Drain stoppedClient(stopped->far);
        EXPECT_TRUE(waitFor([&] { return stoppedClient.ended.load(); }, 10s));
    }
    // The one that reads is served on.
    EXPECT_EQ(peer_get_secondary_peer(primary->peer, reading->peer), reading->peer);
    EXPECT_FALSE(readingClient.ended);
    const size_t got = readingClient.bytes, primaryGot = primaryClient.bytes;
    EXPECT_TRUE(waitFor([&] { return readingClient.bytes > got + 10 * frame.size(); }, 10s));
    EXPECT_TRUE(waitFor([&] { return primaryClient.bytes > primaryGot + 10 * frame.size(); }, 10s));

    // The stopped one's thread, then the reading one's, leave while the
    // frames go on (a sanitizer build sees any use of a freed peer).
    for (Client *client : {stopped, reading}) {
        peer_disconnect(client->peer);
        EXPECT_EQ(peer_get_secondary_peer(primary->peer, client->peer), nullptr);
        leave(client);
    }
    const int after = frames;
    EXPECT_TRUE(waitFor([&] { return frames > after + 10; }, 10s));
    sending = false;
    primaryThread.join();
    EXPECT_GT(ledReports, 0u);
}

// What a client that reads at `rate` bytes a second, `chunk` bytes at a
// time, sees of frames tagged "TVSEQ" and the steady-clock microseconds they
// were sent at: the longest gap between two frames and how far behind it
// ever was when a frame began to arrive. Reads until told to stop, then
// stops reading altogether.
struct SlowReader {
    int fd;
    size_t rate, chunk;
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<int> frames{0};
    std::atomic<size_t> bytes{0};
    std::atomic<long long> longestGapMs{0}, mostBehindMs{0};
    std::atomic<long long> lastReadUs{0}; // when it last took bytes
    std::thread reader;
    SlowReader(int fd_, size_t rate_, size_t chunk_ = 16384)
        : fd(fd_), rate(rate_), chunk(chunk_), reader([this] { run(); })
    {
    }
    ~SlowReader()
    {
        stop = true;
        reader.join();
    }
    static long long micros() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }
    void run()
    {
        std::string seen;
        std::vector<char> buf(chunk);
        const auto every = std::chrono::microseconds(1000000LL * (long long)chunk / (long long)rate);
        long long last = micros();
        while (!stop) {
            const auto start = Clock::now();
            ssize_t n = recv(fd, buf.data(), chunk, MSG_DONTWAIT);
            if (n == 0) {
                ended = true;
                return;
            }
            if (n > 0) {
                lastReadUs = micros();
                bytes += (size_t)n;
                seen.append(buf.data(), (size_t)n);
                size_t at;
                while ((at = seen.find("TVSEQ")) != std::string::npos && seen.size() >= at + 13) {
                    long long sent;
                    memcpy(&sent, seen.data() + at + 5, sizeof sent);
                    const long long now = micros();
                    frames++;
                    longestGapMs = std::max(longestGapMs.load(), (now - last) / 1000);
                    mostBehindMs = std::max(mostBehindMs.load(), (now - sent) / 1000);
                    last = now;
                    seen.erase(0, at + 13);
                }
                if (seen.size() > 12)
                    seen.erase(0, seen.size() - 12);
            }
            std::this_thread::sleep_until(start + every);
        }
    }
};

// A secondary whose client reads, but at a sixth of the rate of the primary's
// frames, is slowed, not ended: its stale frames are dropped and it asks the
// primary (its refresh hook) for a whole picture, again only once the one
// before was written to it, so it shows a new picture at least every second
// or so, never more than about a second behind, while the primary's sends
// never wait. Once it stops reading it is ended as a stopped one is.
TEST_F(TalvernPeerRegistry, ASecondaryThatReadsSlowlyIsSlowedNotEnded)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    static std::atomic<int> asks{0};
    asks = 0;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(giveContext(primary, width, height));
    peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, nullptr);
    peer_set_refresh_hook(primary->peer, [](freerdp_peer *) -> BOOL { return ++asks, TRUE; });
    activate(primary);
    Client *slow = arrive("10.0.0.2");
    ASSERT_EQ(type(slow), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(giveContext(slow, width, height));
    peer_set_callbacks(slow->peer, nullptr, nullptr, nullptr, nullptr);
    activate(slow);
    Drain primaryClient(primary->far);

    // 64 KB every 10 ms, 6.4 MB/s; a whole picture (with header blocks) at
    // first and once asked for, changed tiles otherwise.
    std::vector<BYTE> frame = noiseFrame();
    SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    std::atomic<bool> sending{true};
    std::atomic<long long> longest{0};
    std::atomic<int> frames{0};
    std::thread primaryThread([&] {
        int answered = 0;
        while (sending) {
            const bool whole = frames == 0 || asks > answered;
            answered = asks;
            frame[0] = whole ? 0xC0 : 0xC4;
            const long long now = SlowReader::micros();
            memcpy(frame.data() + 2, "TVSEQ", 5);
            memcpy(frame.data() + 7, &now, sizeof now);
            const auto start = Clock::now();
            primary->peer->update->SurfaceBits(primary->peer->context, &command);
            longest = std::max(longest.load(), (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   Clock::now() - start).count());
            frames++;
            std::this_thread::sleep_for(10ms);
        }
    });
    testing::internal::CaptureStderr();
    const auto run = 4 * std::chrono::milliseconds(TV_PEER_FORWARD_LIMIT_MS);
    auto reader = std::make_unique<SlowReader>(slow->far, 1024 * 1024);
    std::this_thread::sleep_for(run);
    const int frames_then = frames;
    printf("the slow secondary: %d pictures, %lld ms the longest gap, at most %lld ms behind, %d whole pictures "
           "asked for\n",
           reader->frames.load(), reader->longestGapMs.load(), reader->mostBehindMs.load(), asks.load());
    EXPECT_EQ(peer_get_secondary_peer(primary->peer, slow->peer), slow->peer) << "the slow one was ended";
    EXPECT_FALSE(reader->ended);
    EXPECT_GT(reader->frames.load(), 4);
    EXPECT_LE(reader->longestGapMs.load(), 1500) << "between two pictures";
    EXPECT_LE(reader->mostBehindMs.load(), 1500);
    EXPECT_GT(asks.load(), 0) << "it never skipped a frame";
    // Asked again only once a whole picture was written: those it has not
    // read yet are in its socket.
    EXPECT_LE(asks.load(), reader->frames + 2 * TV_PEER_SNDBUF / (int)frame.size() + 2);
    EXPECT_GT(frames_then, 100) << "the primary's frames stopped";
    EXPECT_LT(longest.load(), 500) << "a send of the primary waited, in ms";

    // It stops reading: ended as a stopped one is, counted from the last
    // bytes it took (a read up to a chunk before it was told to stop).
    reader->stop = true;
    EXPECT_TRUE(waitFor([&] { return !peer_get_secondary_peer(primary->peer, slow->peer); },
                        std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::milliseconds(TV_PEER_FORWARD_LIMIT_MS) + 10s)));
    const auto endedAfter = std::chrono::microseconds(SlowReader::micros() - reader->lastReadUs);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_GE(endedAfter, std::chrono::milliseconds(TV_PEER_FORWARD_LIMIT_MS));
    EXPECT_LE(endedAfter, std::chrono::milliseconds(TV_PEER_FORWARD_LIMIT_MS) + 1s + 2s)
        << "allowing 2 s for a loaded machine";
    const std::string line = "Secondary 10.0.0.2 has not taken what was sent to it within " +
                             std::to_string(TV_PEER_FORWARD_LIMIT_MS) + " ms: ending it\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once";

    reader.reset();
    peer_disconnect(slow->peer);
    leave(slow);
    sending = false;
    primaryThread.join();
}

// A primary whose client reads slowly over TCP (its frames wait in its
// socket, its writer's writes block) is slowed, never ended, however long
// that lasts; once its client stops reading, keeping its connection open,
// it is ended with one line naming it TV_PEER_PRIMARY_LIMIT_MS after it
// last took something (within about a second more), and its connection's
// sends fail from then on.
TEST_F(TalvernPeerRegistry, APrimaryThatReadsSlowlyIsSlowedAndOneThatStopsIsEnded)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    int got = -1;
    Client *primary = arrive("10.0.0.1", &got, true);
    ASSERT_EQ(got, TV_PEER_PRIMARY);
    // Its client has identified itself (the library's log-on hook), as one
    // that logs on has: a set-up slowed by a sanitizer or a loaded machine
    // is no stalled handshake.
    ASSERT_TRUE(primary->peer->Logon(primary->peer, nullptr, FALSE));
    ASSERT_NO_FATAL_FAILURE(giveContext(primary, width, height));
    peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, nullptr);
    activate(primary);

    // Frames of 64 KB with the codec's header blocks, 12.8 MB/s.
    std::vector<BYTE> frame = noiseFrame();
    const SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    std::atomic<bool> sending{true};
    std::atomic<long long> failedAt{0};
    std::thread connectionThread([&] {
        while (sending && !failedAt) {
            if (!primary->peer->update->SurfaceBits(primary->peer->context, &command))
                failedAt = SlowReader::micros();
            std::this_thread::sleep_for(5ms);
        }
    });
    testing::internal::CaptureStderr();
    const auto limit = std::chrono::milliseconds(TV_PEER_PRIMARY_LIMIT_MS);
    auto reader = std::make_unique<SlowReader>(primary->far, 256 * 1024);
    std::this_thread::sleep_for(limit + 2s);
    EXPECT_EQ(failedAt.load(), 0) << "the slow primary was ended";
    EXPECT_FALSE(reader->ended);
    EXPECT_GT(reader->bytes.load(), 2 * 256 * 1024 * (size_t)TV_PEER_PRIMARY_LIMIT_MS / 1000 / 3)
        << "it read all along";

    // It stops reading; its connection stays open.
    reader.reset();
    const long long stopped = SlowReader::micros();
    EXPECT_TRUE(waitFor([&] { return failedAt != 0; },
                        std::chrono::duration_cast<std::chrono::seconds>(limit + 10s)));
    sending = false;
    // Not ended: its client's end goes, so that no write waits on it.
    shutdown(primary->far, SHUT_RDWR);
    connectionThread.join();
    const std::string said = testing::internal::GetCapturedStderr();
    const auto endedAfter = std::chrono::milliseconds((failedAt - stopped) / 1000);
    // Its window opened last up to 64 KB (loopback's segment) of reading
    // before it stopped: a quarter of a second.
    EXPECT_GE(endedAfter, limit - 500ms);
    EXPECT_LE(endedAfter, limit + 1s + 2s) << "allowing 2 s for a loaded machine";
    const std::string line = "Primary 10.0.0.1 has not taken what was sent to it within " +
                             std::to_string(TV_PEER_PRIMARY_LIMIT_MS) + " ms: ending it\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once";

    peer_disconnect(primary->peer);
    leave(primary);
}


// A long write to a client (the layer's own pointer write stands in for
// one: it holds the client's write lock, so the client's writer waits
// behind it, owed its frames) during which the bytes waiting unsent in its
// socket keep rising while the client takes data, as after an outage,
// when the writer refills the socket as fast as TCP's window grows: every
// millisecond it tops them up to a level that rises kRise bytes a second,
// until a send fails (the layer shut the socket down) or it is told to
// stop.
namespace refill {
const int kBase = 32 * 1024, kRise = 24 * 1024;
std::atomic<bool> stop{false};
std::atomic<long long> failedAt{0}; // SlowReader::micros(); 0: none failed

BOOL write(rdpContext *context, const POINTER_SYSTEM_UPDATE *)
{
    const int fd = context->peer->sockfd;
    // The layer keeps what waits unsent small; this writer does not.
    int unsentMost = INT_MAX;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentMost, sizeof unsentMost);
    const std::vector<char> noise(64 * 1024, 'n');
    const auto began = Clock::now();
    while (!stop) {
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const int level = kBase + (int)(kRise * seconds);
        int unsent = 0;
        if (ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent < level &&
            send(fd, noise.data(), std::min((size_t)(level - unsent), noise.size()), MSG_DONTWAIT | MSG_NOSIGNAL) <
                0 &&
            errno != EAGAIN) {
            failedAt = SlowReader::micros();
            return FALSE;
        }
        std::this_thread::sleep_for(1ms);
    }
    return TRUE;
}
} // namespace refill

struct TakingClient {
    const char *name;
    bool primary;    // the primary's client, else a secondary's
    int limitMs;     // its bound
    const char *who; // as the log names it
};

class TalvernPeerProgress : public TalvernPeerRegistry, public testing::WithParamInterface<TakingClient> {};

INSTANTIATE_TEST_SUITE_P(Role, TalvernPeerProgress,
                         testing::Values(TakingClient{"Primary", true, TV_PEER_PRIMARY_LIMIT_MS, "Primary 10.0.0.1"},
                                         TakingClient{"Secondary", false, TV_PEER_FORWARD_LIMIT_MS,
                                                      "Secondary 10.0.0.2"}),
                         [](const testing::TestParamInfo<TakingClient> &info) { return info.param.name; });

// A client that takes data steadily (256 KB/s) is never ended, however full
// a long write keeps its socket (its unsent bytes never fall: only what its
// TCP end acknowledges shows it takes something), for longer than its
// bound; once it stops reading it is ended with one line naming it, its
// bound after it last took something (and within about a second more),
// the write failing from then on.
TEST_P(TalvernPeerProgress, AClientThatTakesDataWhileItsSocketStaysFullIsKeptAndOneThatStopsIsEnded)
{
    signal(SIGPIPE, SIG_IGN);
    const TakingClient role = GetParam();
    const UINT32 width = 1024, height = 768;
    smallSegments = true;
    Client *primary = arrive("10.0.0.1", nullptr, role.primary);
    ASSERT_TRUE(primary->peer->Logon(primary->peer, nullptr, FALSE));
    ASSERT_NO_FATAL_FAILURE(giveContext(primary, width, height));
    peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, nullptr);
    activate(primary);
    Client *client = primary;
    std::unique_ptr<Drain> primaryClient;
    if (!role.primary) {
        client = arrive("10.0.0.2", nullptr, true);
        ASSERT_EQ(type(client), TV_PEER_SECONDARY);
        ASSERT_TRUE(client->peer->Logon(client->peer, nullptr, FALSE));
        ASSERT_NO_FATAL_FAILURE(giveContext(client, width, height));
        peer_set_callbacks(client->peer, nullptr, nullptr, nullptr, nullptr);
        activate(client);
        primaryClient = std::make_unique<Drain>(primary->far);
    }

    // The primary's frames go on, queued for the client behind the write.
    std::vector<BYTE> frame = noiseFrame();
    const SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    std::atomic<bool> sending{true};
    std::thread connectionThread([&] {
        while (sending) {
            primary->peer->update->SurfaceBits(primary->peer->context, &command);
            std::this_thread::sleep_for(10ms);
        }
    });
    testing::internal::CaptureStderr();
    refill::stop = false;
    refill::failedAt = 0;
    client->peer->update->pointer->PointerSystem = refill::write;
    std::thread writeThread([&] { peer_send_system_pointer(client->peer, SYSPTR_DEFAULT); });
    const auto started = Clock::now();
    const auto limit = std::chrono::milliseconds(role.limitMs);
    auto reader = std::make_unique<SlowReader>(client->far, 256 * 1024, 2048);
    // Its socket looked at as the layer looks at it: the unsent bytes fall
    // at few looks, if any.
    int looks = 0, falls = 0;
    for (int unsent = 0, before = -1; Clock::now() < started + limit + 4s; before = unsent, looks++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(TV_PEER_PROGRESS_LOOK_MS));
        ioctl(client->peer->sockfd, SIOCOUTQ, &unsent);
        falls += unsent < before;
    }
    printf("the %s's socket: its unsent bytes fell at %d of %d looks while its client read\n", role.name, falls,
           looks);
    EXPECT_EQ(refill::failedAt.load(), 0) << "the client that takes data was ended";
    EXPECT_GT(reader->bytes.load(), 256 * 1024 * (size_t)role.limitMs / 1000 / 2) << "it read all along";

    // It stops reading; its connection stays open.
    reader->stop = true;
    EXPECT_TRUE(waitFor([&] { return refill::failedAt != 0; },
                        std::chrono::duration_cast<std::chrono::seconds>(limit + 10s)));
    refill::stop = true;
    writeThread.join();
    sending = false;
    connectionThread.join();
    const std::string said = testing::internal::GetCapturedStderr();
    const auto endedAfter = std::chrono::milliseconds((refill::failedAt - reader->lastReadUs) / 1000);
    reader.reset();
    printf("the %s's client, stopped: ended %lld ms after it last read\n", role.name,
           (long long)endedAfter.count());
    EXPECT_GE(endedAfter, limit - 500ms);
    EXPECT_LE(endedAfter, limit + 1s + 2s) << "allowing 2 s for a loaded machine";
    const std::string line =
        std::string(role.who) + " has not taken what was sent to it within " + std::to_string(role.limitMs) +
        " ms: ending it\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once";

    primaryClient.reset();
    peer_disconnect(client->peer);
    leave(client);
}

// Whole pictures the test's primary was asked for, through its refresh hook.
std::atomic<int> asksOfPrimary{0};
BOOL countAsk(freerdp_peer *)
{
    asksOfPrimary++;
    return TRUE;
}

// Frames for a primary's connection thread to send: `delta` bytes of
// changed tiles, or `whole` bytes with the codec's header blocks at first and
// once a whole picture was asked for, tagged "TVSEQ" and the microseconds
// they were made at, one every `every` on a steady schedule (sends that
// wait on a client fall behind it).
struct Frames {
    std::atomic<int> &asks = asksOfPrimary;
    std::atomic<int> made{0};
    std::atomic<bool> sending{true};
    std::atomic<long long> longestSendMs{0};
    std::thread thread;
    Frames(freerdp_peer *primary, size_t delta, size_t whole, std::chrono::milliseconds every, UINT32 width,
           UINT32 height)
    {
        asks = 0;
        thread = std::thread([=] {
            std::vector<BYTE> frame = noiseFrame();
            frame.resize(std::max(delta, whole));
            SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
            int answered = 0;
            auto next = Clock::now();
            while (sending) {
                const bool all = made == 0 || asks > answered;
                answered = asks;
                frame[0] = all ? 0xC0 : 0xC4;
                command.bmp.bitmapDataLength = (UINT32)(all ? whole : delta);
                const long long now = SlowReader::micros();
                memcpy(frame.data() + 2, "TVSEQ", 5);
                memcpy(frame.data() + 7, &now, sizeof now);
                const auto start = Clock::now();
                primary->update->SurfaceBits(primary->context, &command);
                const long long took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                longestSendMs = std::max(longestSendMs.load(), took);
                made++;
                next += every;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Frames()
    {
        sending = false;
        thread.join();
    }
};

// A logged-on primary or secondary with a RemoteFX context.
void logOnWithContext(Client *client, UINT32 width, UINT32 height)
{
    ASSERT_NO_FATAL_FAILURE(giveContext(client, width, height));
    peer_set_callbacks(client->peer, nullptr, nullptr, nullptr, nullptr);
    activate(client);
}

// A primary whose client reads at 256 KB/s (2 Mbit/s) beside frames of
// 6.4 MB/s: its connection's sends never wait for it, frames it has not
// started on are superseded by newer ones and it catches up through whole
// pictures, so it shows a new picture at least every second or two, at most
// what its bounded send buffer holds behind; it is never ended. A secondary
// that reads fast beside it is passed each frame as the primary's writer
// starts on it, not once the slow write has ended: no more pictures than
// the primary's link carries, but no later. Whole pictures are asked for at
// most once a second.
TEST_F(TalvernPeerRegistry, APrimaryThatReadsSlowlySkipsFramesAndHoldsNoReceiverBehind)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    peer_set_refresh_hook(primary->peer, countAsk);
    Client *fast = arrive("10.0.0.2");
    ASSERT_EQ(type(fast), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(fast, width, height));

    const size_t rate = 256 * 1024;
    testing::internal::CaptureStderr();
    auto slowClient = std::make_unique<SlowReader>(primary->far, rate);
    auto fastClient = std::make_unique<SlowReader>(fast->far, 64 * 1024 * 1024);
    auto frames = std::make_unique<Frames>(primary->peer, 65536, 65536, 10ms, width, height);
    const auto run = 8s;
    std::this_thread::sleep_for(run);
    const int made = frames->made, asks = frames->asks;
    const long long longestSend = frames->longestSendMs;
    frames.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    printf("the slow primary: %d pictures, %lld ms the longest gap, at most %lld ms behind; the secondary beside "
           "it: %d pictures, %lld ms, %lld ms; %d of %d frames made, %d whole pictures asked for, the longest "
           "send %lld ms\n",
           slowClient->frames.load(), slowClient->longestGapMs.load(), slowClient->mostBehindMs.load(),
           fastClient->frames.load(), fastClient->longestGapMs.load(), fastClient->mostBehindMs.load(), made,
           (int)(run / 10ms), asks, longestSend);
    EXPECT_GT(made, (int)(run / 10ms) / 2) << "the connection's sends waited on the slow client";
    EXPECT_EQ(said.find("ending it"), std::string::npos) << said;
    EXPECT_FALSE(slowClient->ended);
    // What its send buffer holds (the kernel doubles it) and a frame, at its
    // rate, after a frame waited at most TV_PEER_SKIP_AFTER_MS; and a second
    // for a loaded machine.
    const long long bound = (long long)(2 * TV_PEER_SNDBUF + 65536) * 1000 / (long long)rate +
                            TV_PEER_SKIP_AFTER_MS + 1000;
    EXPECT_GT(slowClient->frames.load(), 4);
    EXPECT_LE(slowClient->mostBehindMs.load(), bound);
    EXPECT_LE(slowClient->longestGapMs.load(), bound);
    EXPECT_GE(fastClient->frames.load(), slowClient->frames.load());
    EXPECT_LE(fastClient->mostBehindMs.load(), TV_PEER_SKIP_AFTER_MS + 1000)
        << "the secondary waited for the primary's writes";
    EXPECT_LE(fastClient->longestGapMs.load(), bound);
    EXPECT_GT(asks, 0) << "the primary never skipped a frame";
    EXPECT_LE(asks, (int)(run / std::chrono::milliseconds(TV_PEER_CATCH_UP_INTERVAL_MS)) + 1);

    fastClient.reset();
    slowClient.reset();
    peer_disconnect(fast->peer);
    leave(fast);
    peer_disconnect(primary->peer);
    leave(primary);
}

// Frames of changed tiles ten times a second, then a still picture: from
// then on the only frames are whole pictures that repeat it (the capture's
// frames of all tiles, asked for or captured while all tiles were asked
// for, three for each ask). A primary reading 256 KB/s, which skipped frames
// and catches up, and a secondary that keeps up (it is passed the frames
// the primary's link carries, so it lacks the changes the primary skipped):
// each is sent at most one whole picture, the primary besides what it was
// owed when the picture stopped; then nothing more is sent or asked for. A
// secondary that joins then is sent the picture once, the others nothing.
TEST_F(TalvernPeerRegistry, AStillPictureCostsNothingOnceEveryClientHasItsWholePicture)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    peer_set_refresh_hook(primary->peer, countAsk);
    asksOfPrimary = 0;
    Client *fast = arrive("10.0.0.2");
    ASSERT_EQ(type(fast), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(fast, width, height));
    auto slowClient = std::make_unique<SlowReader>(primary->far, 256 * 1024);
    Drain fastClient(fast->far);

    const size_t whole = 256 * 1024, delta = 64 * 1024;
    std::atomic<bool> still{false}, sending{true};
    std::thread connectionThread([&] {
        std::vector<BYTE> frame = noiseFrame();
        frame.resize(whole);
        SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
        int answered = 0, repeats = 0;
        bool first = true;
        while (sending) {
            const bool asked = asksOfPrimary > answered;
            answered = asksOfPrimary;
            if (asked)
                repeats = 3;
            const bool all = first || asked || (still && repeats > 0);
            if (!still || all) {
                if (still) {
                    repeats--;
                    peer_frame_repeats_picture(primary->peer);
                }
                frame[0] = all ? 0xC0 : 0xC4;
                command.bmp.bitmapDataLength = (UINT32)(all ? whole : delta);
                primary->peer->update->SurfaceBits(primary->peer->context, &command);
                first = false;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(4s);
    const int asksWhileChanging = asksOfPrimary;
    still = true;
    const size_t fastAtStill = fastClient.bytes, slowAtStill = slowClient->bytes;
    // What the primary's client was owed then: its socket's unsent bytes
    // and what its kernel held for it, and a frame being written.
    int unsent = 0;
    ioctl(primary->peer->sockfd, SIOCOUTQ, &unsent);
    // Until the primary's client has read for a second with nothing new.
    size_t last = slowClient->bytes;
    auto quietSince = Clock::now();
    const auto limit = Clock::now() + 20s;
    while (Clock::now() < limit && Clock::now() - quietSince < 1500ms) {
        std::this_thread::sleep_for(100ms);
        if (slowClient->bytes != last) {
            last = slowClient->bytes;
            quietSince = Clock::now();
        }
    }
    const size_t toSlow = slowClient->bytes - slowAtStill, toFast = fastClient.bytes - fastAtStill;
    const int asksAfter = asksOfPrimary;
    std::this_thread::sleep_for(3s);
    printf("once the picture stood still: the slow primary's client was sent %zu bytes (%d unsent then), the "
           "secondary %zu; %d whole pictures asked for while it changed, %d after\n",
           toSlow, unsent, toFast, asksWhileChanging, asksAfter - asksWhileChanging);
    EXPECT_GT(asksWhileChanging, 0) << "the primary never skipped a frame";
    EXPECT_LE(toFast, whole + 2 * delta) << "the secondary was sent the picture more than once";
    EXPECT_LE(toSlow, (size_t)unsent + 2 * whole + delta) << "more than it was owed and one whole picture";
    EXPECT_EQ(slowClient->bytes - slowAtStill, toSlow) << "still sending to the primary";
    EXPECT_EQ(fastClient.bytes - fastAtStill, toFast) << "still sending to the secondary";
    EXPECT_EQ(asksOfPrimary.load(), asksAfter) << "whole pictures still asked for";

    // A secondary that joins now is sent the picture (through the primary's
    // writer, which does not write it to its own client), once; the others
    // nothing.
    Client *late = arrive("10.0.0.3");
    ASSERT_EQ(type(late), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(late, width, height));
    Drain lateClient(late->far);
    const size_t fastBefore = fastClient.bytes, slowBefore = slowClient->bytes;
    asksOfPrimary++;
    EXPECT_TRUE(waitFor([&] { return lateClient.bytes >= whole; }, 10s)) << "the joining secondary got nothing";
    std::this_thread::sleep_for(1s);
    EXPECT_LT(lateClient.bytes.load(), 2 * whole) << "sent the picture more than once";
    EXPECT_EQ(fastClient.bytes, fastBefore);
    EXPECT_EQ(slowClient->bytes, slowBefore);
    sending = false;
    connectionThread.join();
    EXPECT_FALSE(slowClient->ended || fastClient.ended || lateClient.ended);

    slowClient.reset();
    peer_disconnect(late->peer);
    leave(late);
    peer_disconnect(fast->peer);
    leave(fast);
    peer_disconnect(primary->peer);
    leave(primary);
}

// Slow secondaries catch up through frames of all tiles that go to every
// client of the primary's stream, in place of a frame of changed tiles:
// with one or two of them (reading 384 KB/s beside 640 KB/s of frames, a
// whole picture twice a frame of changed tiles, as when half the picture
// changes), the primary's client and a secondary that keeps up are sent at
// most a quarter more than without them, as whole pictures are asked for at
// most once a second for all of them together, and one serves each
// secondary waiting for one.
TEST_F(TalvernPeerRegistry, CatchUpFramesCostTheOthersAtMostAQuarterMore)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    peer_set_refresh_hook(primary->peer, countAsk);
    Client *keeping = arrive("10.0.0.2");
    ASSERT_EQ(type(keeping), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(keeping, width, height));
    Drain primaryClient(primary->far), keepingClient(keeping->far);

    auto frames = std::make_unique<Frames>(primary->peer, 65536, 131072, 100ms, width, height);
    const auto run = 6s;
    // Bytes a second each is sent over `run`, and whole pictures asked for.
    auto measure = [&](double *toPrimary, double *toKeeping, int *asks) {
        const size_t p0 = primaryClient.bytes, k0 = keepingClient.bytes;
        const int a0 = frames->asks;
        std::this_thread::sleep_for(run);
        *toPrimary = (double)(primaryClient.bytes - p0) / std::chrono::duration<double>(run).count();
        *toKeeping = (double)(keepingClient.bytes - k0) / std::chrono::duration<double>(run).count();
        *asks = frames->asks - a0;
    };
    double primaryAlone = 0, keepingAlone = 0;
    int asks = 0;
    std::this_thread::sleep_for(1s);
    measure(&primaryAlone, &keepingAlone, &asks);
    EXPECT_LE(asks, 1);

    std::vector<Client *> slow;
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (const char *address : {"10.0.0.3", "10.0.0.4"}) {
        slow.push_back(arrive(address));
        ASSERT_EQ(type(slow.back()), TV_PEER_SECONDARY);
        ASSERT_NO_FATAL_FAILURE(logOnWithContext(slow.back(), width, height));
        readers.push_back(std::make_unique<SlowReader>(slow.back()->far, 384 * 1024));
        // The whole picture a client that has just joined is given.
        frames->asks++;
        // Its socket fills, then it skips.
        std::this_thread::sleep_for(3s);
        double toPrimary = 0, toKeeping = 0;
        measure(&toPrimary, &toKeeping, &asks);
        printf("with %zu slow secondaries: the primary's client is sent %.0f%%, one that keeps up %.0f%% of what "
               "they are sent without, %d whole pictures asked for in %.0f s, the slow ones showed %d and %d "
               "pictures\n",
               slow.size(), 100 * toPrimary / primaryAlone, 100 * toKeeping / keepingAlone, asks,
               std::chrono::duration<double>(run).count(), readers[0]->frames.load(),
               readers.size() > 1 ? readers[1]->frames.load() : 0);
        EXPECT_GT(asks, 0) << "no slow secondary skipped";
        EXPECT_LE(asks, (int)(run / std::chrono::milliseconds(TV_PEER_CATCH_UP_INTERVAL_MS)) + 1);
        EXPECT_LE(toPrimary, 1.25 * primaryAlone);
        EXPECT_LE(toKeeping, 1.25 * keepingAlone);
    }
    EXPECT_FALSE(primaryClient.ended || keepingClient.ended);
    EXPECT_GT(readers[1]->frames.load(), 0);

    frames.reset();
    readers.clear();
    for (Client *client : {slow[0], slow[1], keeping, primary}) {
        peer_disconnect(client->peer);
        leave(client);
    }
}

// A secondary whose each frame takes longer than TV_PEER_FORWARD_LIMIT_MS
// through its link (a whole picture of 960 KB, read at 256 KB/s) takes some
// of it all along, its socket's unsent bytes falling: it is slowed, never
// ended, and shows the pictures one after another.
TEST_F(TalvernPeerRegistry, ASecondaryWhoseFramesTakeLongerThanTheBoundIsNotEnded)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    peer_set_refresh_hook(primary->peer, countAsk);
    Client *slow = arrive("10.0.0.2");
    ASSERT_EQ(type(slow), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(slow, width, height));
    Drain primaryClient(primary->far);

    // Within the client's largest request (1 MB, giveContext).
    const size_t rate = 256 * 1024, frame = 960 * 1024;
    ASSERT_GT(frame * 1000 / rate, (size_t)TV_PEER_FORWARD_LIMIT_MS);
    testing::internal::CaptureStderr();
    auto reader = std::make_unique<SlowReader>(slow->far, rate);
    auto frames = std::make_unique<Frames>(primary->peer, frame, frame, 500ms, width, height);
    const auto run = 4 * std::chrono::milliseconds(TV_PEER_FORWARD_LIMIT_MS);
    std::this_thread::sleep_for(run);
    frames.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    printf("a secondary reading 960 KB frames at 256 KB/s: %d pictures in %lld ms\n", reader->frames.load(),
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(run).count());
    EXPECT_EQ(peer_get_secondary_peer(primary->peer, slow->peer), slow->peer) << said;
    EXPECT_FALSE(reader->ended);
    EXPECT_GE(reader->frames.load(), 2);

    reader.reset();
    peer_disconnect(slow->peer);
    leave(slow);
    peer_disconnect(primary->peer);
    leave(primary);
}


// The ids of the frame markers a client was sent, begin and end, read at
// `rate` bytes a second until told to finish; the test's ids carry 0x7E57
// in their high half.
struct MarkerReader {
    int fd;
    size_t rate;
    std::atomic<bool> stop{false};
    std::mutex lock; // guards what follows
    std::vector<UINT32> begun, ended;
    std::thread reader;
    MarkerReader(int fd_, size_t rate_) : fd(fd_), rate(rate_), reader([this] { run(); }) {}
    ~MarkerReader() { finish(); }
    void finish()
    {
        stop = true;
        if (reader.joinable())
            reader.join();
    }
    void run()
    {
        std::string seen;
        char buf[16384];
        const auto chunk = std::chrono::microseconds(1000000LL * (long long)sizeof buf / (long long)rate);
        while (!stop) {
            const auto start = Clock::now();
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                return;
            if (n > 0) {
                seen.append(buf, (size_t)n);
                // A frame marker command: its type (4), its action (0 begin,
                // 1 end), its id.
                for (size_t at = 0; at + 8 <= seen.size(); at++) {
                    const auto *p = reinterpret_cast<const unsigned char *>(seen.data() + at);
                    if (p[0] == 4 && p[1] == 0 && p[2] <= 1 && p[3] == 0 && p[6] == 0x57 && p[7] == 0x7E) {
                        std::lock_guard<std::mutex> hold(lock);
                        (p[2] ? ended : begun).push_back(0x7E570000u | p[4] | p[5] << 8);
                    }
                }
                if (seen.size() > 7)
                    seen.erase(0, seen.size() - 7);
            }
            std::this_thread::sleep_until(start + chunk);
        }
    }
    // The ids of frames begun without their end marker (yet).
    std::vector<UINT32> unended()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<UINT32> open;
        for (UINT32 id : begun)
            if (std::find(ended.begin(), ended.end(), id) == ended.end())
                open.push_back(id & 0xFFFF);
        return open;
    }
};

// Frames between begin and end markers (as the simulated desktop sends
// them) of 256 KB every 50 ms, to a secondary that reads 1 MB/s: it skips
// frames, but never the end marker of a frame it has begun (its client
// waits for that end).
TEST_F(TalvernPeerRegistry, ASkipKeepsTheEndMarkerOfAFrameBegun)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    static std::atomic<int> asks{0};
    asks = 0;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    peer_set_refresh_hook(primary->peer, [](freerdp_peer *) -> BOOL { return ++asks, TRUE; });
    Client *slow = arrive("10.0.0.2");
    ASSERT_EQ(type(slow), TV_PEER_SECONDARY);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(slow, width, height));
    Drain primaryClient(primary->far);
    MarkerReader reader(slow->far, 1024 * 1024);

    std::vector<BYTE> frame = noiseFrame();
    frame.resize(256 * 1024);
    SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    int answered = 0;
    const auto end = Clock::now() + 6s;
    for (UINT32 id = 0x7E570001u; Clock::now() < end && id < 0x7E57FFFFu; id++) {
        frame[0] = id == 0x7E570001u || asks > answered ? 0xC0 : 0xC4;
        answered = asks;
        SURFACE_FRAME_MARKER marker = {SURFACECMD_FRAMEACTION_BEGIN, id};
        primary->peer->update->SurfaceFrameMarker(primary->peer->context, &marker);
        primary->peer->update->SurfaceBits(primary->peer->context, &command);
        marker.frameAction = SURFACECMD_FRAMEACTION_END;
        primary->peer->update->SurfaceFrameMarker(primary->peer->context, &marker);
        std::this_thread::sleep_for(50ms);
    }
    // What was written to it reaches it: the end of a frame begun comes.
    EXPECT_TRUE(waitFor([&] { return reader.unended().empty(); }, 10s))
        << "frames begun without their end: " << testing::PrintToString(reader.unended());
    reader.finish();
    printf("the slow secondary was sent %zu of %d frames' begin markers and %zu end markers, %d whole pictures "
           "asked for\n",
           reader.begun.size(), 6000 / 50, reader.ended.size(), asks.load());
    EXPECT_GT(asks.load(), 0) << "it never skipped";

    peer_disconnect(slow->peer);
    leave(slow);
    peer_disconnect(primary->peer);
    leave(primary);
}

// The fast-path updates a client is sent, read whole from its end of the
// socket pair: how many frames (surface commands) it got complete, how each
// RemoteFX message began (the codec's header blocks start with a sync
// block), and the first place its stream broke, if any: an update between
// the fragments of another, or a length past what a PDU holds.
struct UpdateReader {
    int fd;
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0}, pointers{0};
    // Slow-path PDUs: all of them, Deactivate All, and keyboard indicators.
    std::atomic<int> slowPath{0}, deactivations{0}, indicators{0};
    std::atomic<size_t> bytes{0};
    std::mutex lock; // guards what follows
    std::string broken;
    std::vector<bool> syncFirst; // of each message of surface bits, whether it starts with a sync block
    std::thread reader;
    explicit UpdateReader(int fd_) : fd(fd_), reader([this] { run(); }) {}
    std::vector<bool> messages()
    {
        std::lock_guard<std::mutex> hold(lock);
        return syncFirst;
    }
    ~UpdateReader()
    {
        stop = true;
        reader.join();
    }
    std::string fault()
    {
        std::lock_guard<std::mutex> hold(lock);
        return broken;
    }
    void fail(const std::string &why)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (broken.empty())
            broken = why;
    }
    void run()
    {
        enum { Surfaces = 0x4, PointerDefault = 0x6, Single = 0, Last = 1, First = 2, Next = 3 };
        std::string seen;
        int inside = -1; // the update code whose fragments are coming
        char buf[65536];
        while (!stop && fault().empty()) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                return;
            if (n < 0)
                continue;
            bytes += (size_t)n;
            seen.append(buf, (size_t)n);
            for (;;) {
                const auto *b = reinterpret_cast<const unsigned char *>(seen.data());
                if (seen.size() < 4)
                    break;
                if (b[0] == 3) { // a slow-path PDU: TPKT
                    const size_t length = (size_t)b[2] << 8 | b[3];
                    if (length < 4)
                        return fail("a TPKT of length " + std::to_string(length));
                    if (seen.size() < length)
                        break;
                    slowPath++;
                    // After the X.224 header, an MCS send data indication
                    // (initiator, channel, flags, its length), a share
                    // control header (its type at 2) and for a data PDU a
                    // share data header (its type at 14).
                    size_t at = 7;
                    if (length > at + 7 && b[at] >> 2 == 26) {
                        at += 6;
                        at += b[at] & 0x80 ? 2 : 1;
                        if (length > at + 2 && (b[at + 2] & 0x0F) == 6)
                            deactivations++;
                        if (length > at + 14 && (b[at + 2] & 0x0F) == 7 && b[at + 14] == 0x29)
                            indicators++;
                    }
                    seen.erase(0, length);
                    continue;
                }
                if ((b[0] & 3) != 0)
                    return fail("a PDU that is neither slow-path nor fast-path: " + std::to_string(b[0]));
                const size_t length = b[1] & 0x80 ? (size_t)(b[1] & 0x7F) << 8 | b[2] : b[1];
                const size_t header = b[1] & 0x80 ? 3 : 2;
                if (length <= header)
                    return fail("a fast-path PDU of length " + std::to_string(length));
                if (seen.size() < length)
                    break;
                for (size_t at = header; at < length;) {
                    const unsigned char update = b[at];
                    const int code = update & 0x0F, fragment = update >> 4 & 3;
                    const size_t sizeAt = at + 1 + ((update >> 6 & 3) == 2 ? 1 : 0);
                    if (sizeAt + 2 > length)
                        return fail("an update header past its PDU");
                    const size_t size = b[sizeAt] | (size_t)b[sizeAt + 1] << 8;
                    if (sizeAt + 2 + size > length)
                        return fail("an update of " + std::to_string(size) + " bytes past its PDU");
                    // Surface bits (command type 6) start their data after
                    // a 22-byte header.
                    if (code == Surfaces && (fragment == Single || fragment == First) && size >= 24 &&
                        b[sizeAt + 2] == 6 && b[sizeAt + 3] == 0) {
                        std::lock_guard<std::mutex> hold(lock);
                        syncFirst.push_back(b[sizeAt + 24] == 0xC0 && b[sizeAt + 25] == 0xCC);
                    }
                    const bool continues = fragment == Next || fragment == Last;
                    if (continues != (inside >= 0) || (continues && code != inside))
                        return fail("update " + std::to_string(code) + ", fragment " + std::to_string(fragment) +
                                    ", while update " + std::to_string(inside) + " was in fragments");
                    inside = fragment == First || fragment == Next ? code : -1;
                    if (inside < 0 && code == Surfaces)
                        frames++;
                    if (inside < 0 && code == PointerDefault)
                        pointers++;
                    at = sizeAt + 2 + size;
                }
                seen.erase(0, length);
            }
        }
    }
};

// Frames of the primary, written by its writer in fragments, and this
// layer's own writes to its client from another thread (the pointer, as
// the server's events send it) reach the client one whole update at a time:
// an update written between two fragments of a frame breaks the client's
// stream, and it drops the connection.
TEST_F(TalvernPeerRegistry, WritesFromOtherThreadsNeverComeBetweenTheFragmentsOfAFrame)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    UpdateReader client(primary->far);
    std::atomic<bool> framing{true};
    std::thread pointers([&] {
        while (framing) {
            peer_send_system_pointer(primary->peer, SYSPTR_DEFAULT);
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<BYTE> frame = noiseFrame();
    SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    const int frames = 40;
    for (int n = 1; n <= frames && client.fault().empty(); n++) {
        primary->peer->update->SurfaceBits(primary->peer->context, &command);
        EXPECT_TRUE(waitFor([&] { return client.frames >= n || !client.fault().empty(); }, 10s))
            << "frame " << n << " did not come whole";
    }
    framing = false;
    pointers.join();
    EXPECT_EQ(client.fault(), "");
    EXPECT_EQ(client.frames, frames);
    EXPECT_GT(client.pointers, 0) << "no pointer was written beside the frames";

    peer_disconnect(primary->peer);
    leave(primary);
}

// Whether the client's end of its connection stays without a byte for
// `limit`: a write that came would come within a few milliseconds.
bool quietFor(const UpdateReader &client, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (client.bytes == 0 && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return client.bytes == 0;
}

// The host's picture changes size, as the server announces it: the
// primary's settings and the size update for its secondaries.
void hostResizes(Client *primary, UINT32 width, UINT32 height)
{
    peer_set_desktop_size(primary->peer, width, height);
    peer_send_size_update(primary->peer, width, height);
}

// A frame of the primary's `width` x `height`, for a secondary's client to
// show once it is served.
void sendFrame(Client *primary, UINT32 width, UINT32 height)
{
    static std::vector<BYTE> frame = noiseFrame();
    const SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
    primary->peer->update->SurfaceBits(primary->peer->context, &command);
}

BOOL stepOfTheLibrary(freerdp_peer *)
{
    return TRUE;
}

std::function<void()> duringActivation;
BOOL activationHook(freerdp_peer *)
{
    if (duringActivation)
        duringActivation();
    return TRUE;
}

// The host changes its picture's size while a secondary's client logs on,
// at each step of it: while its connection's thread makes its context,
// between two steps of the library's handshake, once it has identified
// itself, and while its activation runs. Nothing is written to it before
// its activation but what the library itself writes (nothing here: a
// desktop resize in the handshake breaks it); its activation resizes it
// once, to the new size, and it is served once it has activated again.
TEST_F(TalvernPeerRegistry, AResizeDuringEachStepOfALogOnIsWrittenOnlyByItsActivationAndOnce)
{
    signal(SIGPIPE, SIG_IGN);
    enum Step { WhileItsContextIsMade, BetweenHandshakeSteps, OnceIdentified, DuringItsActivation };
    for (Step step : {WhileItsContextIsMade, BetweenHandshakeSteps, OnceIdentified, DuringItsActivation}) {
        SCOPED_TRACE("step " + std::to_string(step));
        Client *primary = arrive("10.0.0.1");
        ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, 1024, 768));
        Client *secondary = arrive("10.0.0.2", nullptr, false, stepOfTheLibrary);
        ASSERT_EQ(type(secondary), TV_PEER_SECONDARY);
        UpdateReader primaryClient(primary->far), client(secondary->far);
        auto change = [&] { hostResizes(primary, 800, 600); };

        // From another thread, as the server's, while the connection's
        // thread makes the context.
        std::thread server;
        if (step == WhileItsContextIsMade)
            server = std::thread(change);
        giveContext(secondary, 1024, 768);
        if (server.joinable())
            server.join();
        ASSERT_FALSE(HasFatalFailure());
        secondary->peer->settings->DesktopResize = TRUE;
        if (step == DuringItsActivation) {
            secondary->peer->Activate = activationHook;
            duringActivation = change;
        }
        peer_set_callbacks(secondary->peer, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(secondary->peer->CheckFileDescriptor(secondary->peer));
        if (step == BetweenHandshakeSteps)
            change();
        ASSERT_TRUE(secondary->peer->CheckFileDescriptor(secondary->peer));
        SEC_WINNT_AUTH_IDENTITY identity{};
        ASSERT_TRUE(secondary->peer->Logon(secondary->peer, &identity, FALSE));
        if (step == OnceIdentified)
            change();
        EXPECT_TRUE(quietFor(client, 300ms)) << "written to while it logs on";

        activate(secondary);
        duringActivation = nullptr;
        EXPECT_TRUE(waitFor([&] { return client.deactivations == 1; }, 10s)) << "its activation did not resize it";
        EXPECT_EQ(secondary->peer->settings->DesktopWidth, 800u);
        EXPECT_EQ(secondary->peer->settings->DesktopHeight, 600u);
        // Not served until it has activated again: a frame (passed on as the
        // primary's writer starts on it) does not reach it.
        sendFrame(primary, 800, 600);
        ASSERT_TRUE(waitFor([&] { return primaryClient.frames == 1; }, 10s));
        activate(secondary);
        sendFrame(primary, 800, 600);
        EXPECT_TRUE(waitFor([&] { return client.frames == 1 || !client.fault().empty(); }, 10s));
        EXPECT_EQ(client.frames, 1);
        EXPECT_EQ(client.deactivations, 1);
        EXPECT_EQ(client.fault(), "");

        peer_disconnect(secondary->peer);
        leave(secondary);
        peer_disconnect(primary->peer);
        leave(primary);
    }
}

std::atomic<int> resizesComplete{0};
BOOL countResizeComplete(freerdp_peer *)
{
    resizesComplete++;
    return TRUE;
}

// The host changes size again, and again, before the clients (the
// primary's and a secondary's) have re-activated after the first change:
// neither is sent another Deactivate All until it has; then each is sent
// one, to the latest size, or none when that is the size it has; the
// server hears of the resize's completion once, when it is served again.
TEST_F(TalvernPeerRegistry, AClientIsResizedAgainOnlyOnceItHasReactivated)
{
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        UINT32 width, height;  // the size the last change leaves
        int deactivations;     // each client is sent in all
    };
    for (const Case &c : {Case{1280, 1024, 2}, Case{800, 600, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        resizesComplete = 0;
        Client *primary = arrive("10.0.0.1");
        ASSERT_NO_FATAL_FAILURE(giveContext(primary, 1024, 768));
        primary->peer->settings->DesktopResize = TRUE;
        peer_set_callbacks(primary->peer, nullptr, countResizeComplete, nullptr, nullptr);
        Client *secondary = arrive("10.0.0.2");
        activate(primary);
        ASSERT_EQ(type(secondary), TV_PEER_SECONDARY);
        ASSERT_NO_FATAL_FAILURE(giveContext(secondary, 1024, 768));
        secondary->peer->settings->DesktopResize = TRUE;
        peer_set_callbacks(secondary->peer, nullptr, countResizeComplete, nullptr, nullptr);
        activate(secondary);
        UpdateReader primaryClient(primary->far), secondaryClient(secondary->far);
        const std::vector<UpdateReader *> readers = {&primaryClient, &secondaryClient};

        // As the server does on a resolution change.
        auto change = [&](UINT32 width, UINT32 height) {
            ASSERT_TRUE(peer_desktop_resize(primary->peer, width, height));
            peer_send_size_update(primary->peer, width, height);
        };
        change(800, 600);
        for (UpdateReader *reader : readers)
            EXPECT_TRUE(waitFor([&] { return reader->deactivations == 1; }, 10s));
        change(1024, 768);
        change(c.width, c.height);
        // A write that came would come within milliseconds.
        std::this_thread::sleep_for(300ms);
        for (UpdateReader *reader : readers)
            EXPECT_EQ(reader->deactivations, 1) << "sent before it had re-activated";

        activate(primary);
        activate(secondary);
        for (UpdateReader *reader : readers)
            EXPECT_TRUE(waitFor([&] { return reader->deactivations == c.deactivations; }, 10s));
        for (Client *each : {primary, secondary}) {
            EXPECT_EQ(each->peer->settings->DesktopWidth, c.width);
            EXPECT_EQ(each->peer->settings->DesktopHeight, c.height);
        }
        if (c.deactivations == 2) {
            EXPECT_EQ(resizesComplete, 0) << "complete before the last re-activation";
            activate(primary);
            activate(secondary);
        }
        EXPECT_EQ(resizesComplete, 2);
        sendFrame(primary, c.width, c.height);
        for (UpdateReader *reader : readers) {
            EXPECT_TRUE(waitFor([&] { return reader->frames == 1; }, 10s)) << "not served again";
            EXPECT_EQ(reader->deactivations, c.deactivations);
            EXPECT_EQ(reader->fault(), "");
        }

        peer_disconnect(secondary->peer);
        leave(secondary);
        peer_disconnect(primary->peer);
        leave(primary);
    }
}

// The host's keyboard LEDs reach each client as it is served: one that
// joins after they were reported is written them on its activation, and
// one that re-activates after a desktop resize (an LED change meanwhile is
// not written in the middle of its activation) is written the last ones
// once it has activated again, and only then. A frame passed on to it after
// that comes through its writer behind any LED report queued for it before.
TEST_F(TalvernPeerRegistry, EachClientGetsTheHostsLastLedsAsItIsServed)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768;
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(primary, width, height));
    peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, reportLeds);
    UpdateReader primaryClient(primary->far);
    peer_check_output_report(primary->peer);

    Client *secondary = arrive("10.0.0.2");
    ASSERT_EQ(type(secondary), TV_PEER_SECONDARY);
    UpdateReader client(secondary->far);
    ASSERT_NO_FATAL_FAILURE(logOnWithContext(secondary, width, height));
    EXPECT_TRUE(waitFor([&] { return client.indicators == 1; }, 10s)) << "a late joiner never got the LEDs";

    secondary->peer->settings->DesktopResize = TRUE;
    hostResizes(primary, 800, 600);
    ASSERT_TRUE(waitFor([&] { return client.deactivations == 1; }, 10s)) << client.fault();
    peer_check_output_report(primary->peer);
    EXPECT_EQ(client.indicators, 1) << "written while its client re-activated";

    activate(secondary);
    EXPECT_TRUE(waitFor([&] { return client.indicators >= 2; }, 10s)) << "not written as it was served again";
    sendFrame(primary, 800, 600);
    EXPECT_TRUE(waitFor([&] { return client.frames == 1 || !client.fault().empty(); }, 10s)) << "not served again";
    EXPECT_EQ(client.indicators, 2) << "written while its client re-activated, or more than once as it was served";
    EXPECT_EQ(client.deactivations, 1);
    EXPECT_EQ(client.fault(), "");

    peer_disconnect(secondary->peer);
    leave(secondary);
    peer_disconnect(primary->peer);
    leave(primary);
}

// The library's writes while it activates a client (here a check of its
// descriptors that writes one slow-path PDU in two pieces) and a write of
// this layer from another thread meanwhile (the pointer, asked for between
// the two pieces): the pointer comes after the whole PDU, never inside it.
std::thread pointerWriter;
BOOL activationWrites(freerdp_peer *peer)
{
    std::string pdu(64, '\0');
    pdu[0] = 3;
    pdu[3] = (char)pdu.size();
    if (send(peer->sockfd, pdu.data(), 32, MSG_NOSIGNAL) != 32)
        return FALSE;
    pointerWriter = std::thread([peer] { peer_send_system_pointer(peer, SYSPTR_DEFAULT); });
    // The other thread's write has time to come between, if it can.
    std::this_thread::sleep_for(200ms);
    return send(peer->sockfd, pdu.data() + 32, 32, MSG_NOSIGNAL) == 32;
}

TEST_F(TalvernPeerRegistry, AWriteFromAnotherThreadWaitsForTheActivationsWrites)
{
    signal(SIGPIPE, SIG_IGN);
    Client *primary = arrive("10.0.0.1", nullptr, false, activationWrites);
    ASSERT_NO_FATAL_FAILURE(giveContext(primary, 1024, 768));
    peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, nullptr);
    // FreeRDP has it activated; the layer serves it only once its activation
    // hook has run.
    primary->peer->activated = TRUE;
    UpdateReader client(primary->far);
    EXPECT_TRUE(primary->peer->CheckFileDescriptor(primary->peer));
    ASSERT_TRUE(pointerWriter.joinable());
    pointerWriter.join();
    EXPECT_TRUE(waitFor([&] { return (client.pointers == 1 && client.slowPath == 1) || !client.fault().empty(); },
                        10s));
    EXPECT_EQ(client.fault(), "");
    EXPECT_EQ(client.slowPath, 1);
    EXPECT_EQ(client.pointers, 1);

    peer_disconnect(primary->peer);
    leave(primary);
}

// The primary's connection leaves while two secondaries are connected: its
// thread lets its peer go first, and the last secondary's thread to end frees
// it. Nothing reads the primary's peer once its thread has let it go: the
// secondaries' threads end here with no sign from the primary's thread that
// a sanitizer would take for an order (the ThreadSanitizer check runs this).
TEST_F(TalvernPeerRegistry, APrimaryThatLeavesFirstIsFreedByTheLastOfItsSecondaries)
{
    Client *primary = arrive("10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(logOn(primary));
    Client *secondaries[2] = {arrive("10.0.0.2"), arrive("10.0.0.3")};
    std::atomic<bool> primaryLeft{false};
    std::vector<std::thread> threads;
    for (Client *secondary : secondaries) {
        ASSERT_EQ(type(secondary), TV_PEER_SECONDARY);
        ASSERT_NO_FATAL_FAILURE(logOn(secondary));
        threads.emplace_back([secondary, &primaryLeft] {
            while (!primaryLeft.load(std::memory_order_relaxed))
                std::this_thread::yield();
            leave(secondary);
        });
    }
    peer_remove_all_secondary_peers(primary->peer);
    leave(primary);
    primaryLeft.store(true, std::memory_order_relaxed);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(peer_count(), 0);
    for (Client *client : {primary, secondaries[0], secondaries[1]})
        EXPECT_TRUE(ended(client)) << client->peer;
}

// A frame larger than a client takes in one update (the largest it
// announced, the multifragment request size) is refused by the library, and
// is not taken as written: that client, the primary's or a secondary's, is
// written no frame without the codec's header blocks that the refused one
// brought, a whole picture is asked for, and the next frame it is written
// brings them; the log says so once for that client. The other client is
// written each frame.
TEST_F(TalvernPeerRegistry, ARefusedFrameIsNotTakenAsWrittenAndTheNextOneBringsTheHeaderBlocks)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1024, height = 768, takes = 256 * 1024;
    for (bool primaryRefuses : {false, true}) {
        SCOPED_TRACE(primaryRefuses ? "the primary's client takes less" : "a secondary's client takes less");
        Client *primary = arrive("10.0.0.1");
        ASSERT_NO_FATAL_FAILURE(giveContext(primary, width, height));
        Client *secondary = arrive("10.0.0.2");
        ASSERT_EQ(type(secondary), TV_PEER_HELD);
        Client *small = primaryRefuses ? primary : secondary, *large = primaryRefuses ? secondary : primary;
        if (small == primary)
            primary->peer->settings->MultifragMaxRequestSize = takes;
        peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, nullptr);
        activate(primary);
        peer_set_refresh_hook(primary->peer, countAsk);
        asksOfPrimary = 0;
        ASSERT_EQ(type(secondary), TV_PEER_SECONDARY);
        ASSERT_NO_FATAL_FAILURE(giveContext(secondary, width, height));
        if (small == secondary)
            secondary->peer->settings->MultifragMaxRequestSize = takes;
        peer_set_callbacks(secondary->peer, nullptr, nullptr, nullptr, nullptr);
        activate(secondary);
        EXPECT_EQ(peer_frame_part_limit(primary->peer), takes - TV_PEER_UPDATE_HEADER);
        UpdateReader toSmall(small->far), toLarge(large->far);
        testing::internal::CaptureStderr();

        std::vector<BYTE> frame = noiseFrame();
        frame.resize(2 * takes);
        SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
        auto send = [&](size_t size, bool whole) {
            frame[0] = whole ? 0xC0 : 0xC4;
            command.bmp.bitmapDataLength = (UINT32)size;
            primary->peer->update->SurfaceBits(primary->peer->context, &command);
        };
        // Twice: a whole picture too large for one of them, then a frame of
        // changes, then a whole picture it takes.
        for (int round = 1; round <= 2; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            send(2 * takes, true);
            EXPECT_TRUE(waitFor([&] { return asksOfPrimary >= round; }, 10s)) << "no whole picture asked for";
            send(takes / 4, false);
            send(takes / 2, true);
            EXPECT_TRUE(waitFor([&] { return (int)toSmall.messages().size() >= round; }, 10s))
                << "the whole picture it takes never came";
        }
        EXPECT_TRUE(waitFor([&] { return toLarge.frames >= (primaryRefuses ? 4 : 6); }, 10s))
            << "the other client got " << toLarge.frames;
        std::this_thread::sleep_for(200ms);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(toSmall.messages(), std::vector<bool>({true, true})) << "a frame without the header blocks";
        EXPECT_EQ(toSmall.fault(), "");
        EXPECT_EQ(toLarge.fault(), "");
        const std::string line = std::string(primaryRefuses ? "Primary" : "Secondary") + " " +
                                 small->peer->hostname + ": a frame was not written to it (a message of " +
                                 std::to_string(2 * takes) + " bytes; it takes updates of up to " +
                                 std::to_string(takes) + " bytes): asking for a whole picture\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once";

        peer_disconnect(secondary->peer);
        leave(secondary);
        peer_disconnect(primary->peer);
        leave(primary);
    }
}

// A secondary whose client goes away (killed) while a frame larger than
// its sockets hold is written to it is ended as a lost connection is: no
// line about the size of its updates, no whole picture asked for it; the
// primary's client is written on. Over a socket pair, and over TCP, where
// a client closing with bytes unread resets the connection.
TEST_F(TalvernPeerRegistry, ASecondaryGoneDuringAFrameWriteIsEndedWithoutASizeLineOrAWholePicture)
{
    signal(SIGPIPE, SIG_IGN);
    const UINT32 width = 1920, height = 1080, takes = 32 << 20;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "over TCP" : "over a socket pair");
        Client *primary = arrive("10.0.0.1", nullptr, tcp);
        ASSERT_NO_FATAL_FAILURE(giveContext(primary, width, height));
        primary->peer->settings->MultifragMaxRequestSize = takes;
        peer_set_callbacks(primary->peer, nullptr, nullptr, nullptr, nullptr);
        activate(primary);
        peer_set_refresh_hook(primary->peer, countAsk);
        asksOfPrimary = 0;
        Client *secondary = arrive("10.0.0.2", nullptr, tcp);
        ASSERT_EQ(type(secondary), TV_PEER_SECONDARY);
        ASSERT_NO_FATAL_FAILURE(giveContext(secondary, width, height));
        secondary->peer->settings->MultifragMaxRequestSize = takes;
        peer_set_callbacks(secondary->peer, nullptr, nullptr, nullptr, nullptr);
        activate(secondary);
        Drain primaryClient(primary->far);
        testing::internal::CaptureStderr();

        // 16 MB, more than the sockets hold (TCP's buffers grow to a few
        // MB): once some of it waits unread at the client, its write has
        // begun and cannot end before the client reads.
        std::vector<BYTE> frame = noiseFrame();
        frame.resize(16 << 20);
        const SURFACE_BITS_COMMAND command = frameCommand(frame, width, height);
        primary->peer->update->SurfaceBits(primary->peer->context, &command);
        int unread = 0;
        EXPECT_TRUE(waitFor([&] { return ioctl(secondary->far, FIONREAD, &unread) == 0 && unread > 0; }, 10s));
        close(secondary->far);
        secondary->far = -1;
        EXPECT_TRUE(waitFor([&] { return !peer_get_secondary_peer(primary->peer, secondary->peer); }, 10s))
            << "the secondary whose client went was not ended";
        const size_t got = primaryClient.bytes;
        primary->peer->update->SurfaceBits(primary->peer->context, &command);
        EXPECT_TRUE(waitFor([&] { return primaryClient.bytes >= got + frame.size(); }, 10s))
            << "the primary's client was not written the next frame";
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("a frame was not written"), std::string::npos) << said;
        EXPECT_EQ(asksOfPrimary, 0) << "a whole picture was asked for a client that is gone";
        EXPECT_FALSE(primaryClient.ended);

        peer_disconnect(secondary->peer);
        leave(secondary);
        peer_disconnect(primary->peer);
        leave(primary);
    }
}

} // namespace
