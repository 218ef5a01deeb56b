// Event queues: order, growth, tokens in the pipe, purge, several pushers, and
// a queue that cannot grow.
#include "discovery_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Exercises the event queue through its own calls and checks the pipe beside it: an accepted push
// adds one event and writes one four-byte token, and a pop takes both away. The fixture gives each
// of its tests a fresh queue, so pushes, pops and purges in one cannot disturb another. Two
// helpers look at the pipe without consuming tokens, which lets a test compare the token count
// with the queue length. The last tests close the pipe's write end or cap the address space, to
// show that a refused push leaves neither an event nor a token behind.
constexpr int TOKEN_SIZE = 4;

// FIONREAD reports the unread bytes and leaves them in the pipe, so this can be called between
// pushes and pops. After 65 pushes it finds 260 bytes, and 260 / 4 gives 65.
int tokens_in_pipe(eq_queue *queue)
{
    int bytes = 0;
    EXPECT_EQ(::ioctl(eq_get_queue_fd(queue), FIONREAD, &bytes), 0);
    return bytes / TOKEN_SIZE;
}

// A zero timeout turns select into a poll: it returns 1 when a token is waiting and 0 at once when
// the pipe is empty, so the test cannot hang here.
bool readable_now(int fd)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval none = {0, 0};
    return ::select(fd + 1, &set, nullptr, nullptr, &none) == 1;
}

class discovery_queue : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(queue = eq_queue_new(), nullptr); }
    void TearDown() override
    {
        eq_clear_events(queue);
        eq_queue_free(queue);
    }
    eq_queue *queue = nullptr;
};

TEST_F(discovery_queue, GrowsPastSixtyFourAndPopsInPushOrderWithOneTokenPerEvent)
{
    EXPECT_EQ(eq_queue_size(queue), 64);
    // Types 100 to 163 fill the 64 slots; the push of type 164 is the one that has to double the
    // array to 128.
    for (int i = 0; i < 65; ++i)
        ASSERT_EQ(eq_push(queue, eq_event_new(100 + i)), TOKEN_SIZE);
    EXPECT_EQ(eq_queue_size(queue), 128);
    EXPECT_EQ(eq_queue_length(queue), 65);
    EXPECT_EQ(tokens_in_pipe(queue), 65);
    EXPECT_EQ(eq_peek(queue)->type, 100);

    for (int i = 0; i < 65; ++i) {
        // Checked before each pop: while events remain, a consumer waiting on the descriptor must
        // still be woken for the next one.
        ASSERT_TRUE(readable_now(eq_get_queue_fd(queue)));
        eq_event *event = eq_pop(queue);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, 100 + i);
        eq_event_free(event);
    }
    EXPECT_EQ(eq_queue_length(queue), 0);
    EXPECT_FALSE(readable_now(eq_get_queue_fd(queue)));
    EXPECT_EQ(eq_is_signal_set(queue), 0);
    EXPECT_EQ(eq_queue_size(queue), 128) << "the array never shrinks";
}

TEST_F(discovery_queue, PopOnAnEmptyQueueReturnsNullAndLeavesItUsable)
{
    EXPECT_EQ(eq_pop(queue), nullptr);
    EXPECT_EQ(eq_peek(queue), nullptr);
    ASSERT_EQ(eq_push(queue, eq_event_new(7)), TOKEN_SIZE);
    EXPECT_EQ(eq_is_signal_set(queue), 1);
    eq_event *event = eq_pop(queue);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, 7);
    eq_event_free(event);
}

TEST_F(discovery_queue, NullQueueIsRefusedByEveryOperation)
{
    // A refused push leaves the event with the caller, so the same event is freed at the end of
    // the test.
    eq_event *event = eq_event_new(1);
    EXPECT_EQ(eq_push(nullptr, event), 0);
    EXPECT_EQ(eq_pop(nullptr), nullptr);
    EXPECT_EQ(eq_peek(nullptr), nullptr);
    EXPECT_EQ(eq_get_queue_fd(nullptr), -1);
    eq_clear_events(nullptr);
    eq_purge(1, nullptr);
    eq_event_free(event);
    eq_event_free(nullptr);
}

TEST_F(discovery_queue, PurgeTurnsEventsOfTheTypeIntoNoOpsAndNamesTheType)
{
    for (int type : {5, 4, 5})
        eq_push(queue, eq_event_new(type));
    testing::internal::CaptureStdout();
    eq_purge(5, queue);
    // Two events match, yet the type is named once. The name is "unknown event 5" because 5 has no
    // entry among the printed names.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Event Type:unknown event 5\n\n");
    // The purged events keep their places as type 1, the no-op, so 5, 4, 5 comes out as 1, 4, 1
    // and the number of pops still matches the number of pushes.
    for (int expected : {1, 4, 1}) {
        eq_event *event = eq_pop(queue);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, expected);
        eq_event_free(event);
    }
}

TEST(discovery_queue_names, EventTypeNamesAsPrinted)
{
    // The strings are compared byte for byte, including the comma after EQ_EVENT_END and the
    // second newline that only the unknown form prints.
    const struct {
        int type;
        const char *printed;
    } cases[] = {
        {0, "Event Type:EQ_EVENT_MARKER\n"},          {1, "Event Type:EQ_EVENT_NO_OP\n"},
        {2, "Event Type:EQ_EVENT_CONTROL\n"},         {3, "Event Type:EQ_EVENT_END,\n"},
        {4, "Event Type:EQ_EVENT_MOUSE\n"},           {6, "Event Type:EQ_EVENT_RESOLUTION_CHANGE\n"},
        {7, "Event Type:EQ_EVENT_SYNC_LOSS\n"},       {8, "Event Type:EQ_EVENT_NEW_CONNECTION\n"},
        {9, "Event Type:EQ_EVENT_VIDEO_FRAME(9)\n"},  {10, "Event Type:EQ_EVENT_DESKTOP_RESIZE\n"},
        {23, "Event Type:EQ_EVENT_DECODE_DONE(23)\n"}, {-2, "Event Type:unknown event -2\n\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        eq_show_event_type(c.type);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST_F(discovery_queue, TokensSignalledByHandAreCountedAndCleared)
{
    // Tokens can exist without events. One call takes the queue and the other its descriptor pair,
    // but both write to the same pipe, and each clear removes exactly one token.
    EXPECT_EQ(eq_set_event(queue), TOKEN_SIZE);
    EXPECT_EQ(eq_signal_set(queue->fds), TOKEN_SIZE);
    EXPECT_EQ(tokens_in_pipe(queue), 2);
    EXPECT_EQ(eq_clear_event(queue), TOKEN_SIZE);
    EXPECT_EQ(eq_signal_clear(queue->fds), TOKEN_SIZE);
    EXPECT_EQ(eq_is_signal_set(queue), 0);
}

// Four threads push past several growths while one consumer waits with
// select and pops: every event arrives once, each pusher's in its own order,
// and every token woken on finds its event.
TEST_F(discovery_queue, SeveralPushersAndOneSelectingConsumerLoseNothing)
{
    constexpr int PUSHERS = 4;
    constexpr int EACH = 300;
    std::vector<std::thread> pushers;
    for (int p = 0; p < PUSHERS; ++p) {
        pushers.emplace_back([this, p] {
            for (int i = 0; i < EACH; ++i) {
                // The type carries the pusher's number and data.state its running count, so the
                // consumer can check each pusher's order although the four streams interleave
                // freely.
                eq_event *event = eq_event_new(p);
                event->data.state = static_cast<uint16_t>(i);
                ASSERT_EQ(eq_push(queue, event), TOKEN_SIZE);
            }
        });
    }
    int next[PUSHERS] = {};
    int received = 0;
    const int fd = eq_get_queue_fd(queue);
    while (received < PUSHERS * EACH) {
        // select overwrites the set, and on Linux the timeout too, so both are built anew on each
        // round.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval limit = {10, 0};
        ASSERT_EQ(::select(fd + 1, &set, nullptr, nullptr, &limit), 1) << "no token after " << received;
        eq_event *event = eq_pop(queue);
        ASSERT_NE(event, nullptr) << "a token without its event";
        // The type is used as an index into next below, so a value out of range must end the test
        // first.
        ASSERT_GE(event->type, 0);
        ASSERT_LT(event->type, PUSHERS);
        EXPECT_EQ(event->data.state, next[event->type]++);
        eq_event_free(event);
        ++received;
    }
    for (std::thread &t : pushers)
        t.join();
    EXPECT_EQ(eq_queue_length(queue), 0);
    EXPECT_GE(eq_queue_size(queue), 128);
    EXPECT_EQ(tokens_in_pipe(queue), 0);
}

// The callers free an event that a push refused: a refused event must never
// stay queued, whatever made its token fail.
TEST_F(discovery_queue, APushWhoseTokenCannotBeWrittenLeavesNothingQueued)
{
    struct Case {
        const char *what;
        bool noPipe; // the pipe could not be made at creation
    };
    const Case cases[] = {{"a queue without a pipe", true}, {"a token write that fails", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This test uses a queue of its own because it closes the write end; the fixture's queue
        // stays intact for TearDown.
        eq_queue *broken = eq_queue_new();
        ASSERT_NE(broken, nullptr);
        ::close(broken->fds[1]);
        // Writing to a descriptor opened for reading fails with EBADF.
        broken->fds[1] = c.noPipe ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        eq_event *event = eq_event_new(5);
        ASSERT_EQ(eq_push(broken, event), -1);
        eq_event_free(event); // as the callers do: it must not be queued
        EXPECT_EQ(eq_queue_length(broken), 0);
        EXPECT_EQ(eq_peek(broken), nullptr);
        eq_queue_free(broken);
    }
}

// Child process: the heap keeps no spare room and the address space is then
// capped, so the next growth of the event array (to 128 KiB) fails for real.
int push_into_a_queue_that_cannot_grow()
{
    // With 8-byte pointers, 8192 slots take 64 KiB and the next doubling to 16384 slots needs 128
    // KiB. That is above the mmap threshold set below, so the request needs fresh address space.
    constexpr int FULL = 8192;
    ::mallopt(M_TOP_PAD, 0);
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    eq_queue *queue = eq_queue_new();
    std::vector<eq_event *> events;
    // All 8193 events are made before the cap, so the last push is the only step that needs new
    // memory for the queue.
    for (int i = 0; i <= FULL; ++i)
        events.push_back(eq_event_new(i));
    for (int i = 0; i < FULL; ++i)
        eq_push(queue, events[i]);
    if (eq_queue_size(queue) != FULL || eq_queue_length(queue) != FULL)
        return 2;
    ::fcntl(queue->fds[1], F_SETFL, O_NONBLOCK);

    long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1)
        return 3;
    std::fclose(statm);
    // The first field of statm is the total program size in pages. Multiplied by the page size it
    // gives the bytes already mapped, so the cap leaves no room for a further mapping.
    const rlimit cap = {static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0)
        return 4;

    const int pushed = eq_push(queue, events[FULL]);
    int tokens = 0;
    ::ioctl(queue->fds[0], FIONREAD, &tokens);
    if (pushed != -1)
        return 5;
    // The refused push must leave 8192 events, 8192 slots and 8192 * 4 = 32768 bytes of tokens.
    if (eq_queue_length(queue) != FULL || eq_queue_size(queue) != FULL || tokens != FULL * TOKEN_SIZE)
        return 6;
    // Popping everything in order shows that the failed growth left the old array whole.
    for (int i = 0; i < FULL; ++i) {
        eq_event *event = eq_pop(queue);
        if (event == nullptr || event->type != i)
            return 7;
    }
    return 0;
}

TEST(discovery_queue_growth, AQueueThatCannotGrowRefusesTheEventWithoutAToken)
{
    // The child process keeps the malloc settings and the address-space limit away from the other
    // tests. Its exit code tells which check failed, from 2 to 7, and _Exit ends it without
    // running exit handlers.
    EXPECT_EXIT(std::_Exit(push_into_a_queue_that_cannot_grow()), testing::ExitedWithCode(0), "");
}

} // namespace
