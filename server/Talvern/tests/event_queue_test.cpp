// Events and the event queue of the primary connection.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "talvern_messages.h"
#include "tv_event.h"

namespace {

// Gives each test a fresh queue. Its life ends in two steps: tv_event_queue_free releases what the
// queue holds, and the structure itself is then returned with free.
struct TalvernEventQueue : testing::Test {
    tv_event_queue *queue = nullptr;
    void SetUp() override
    {
        queue = tv_event_queue_new();
        ASSERT_NE(queue, nullptr);
        ASSERT_GE(queue->read_fd, 0);
    }
    void TearDown() override
    {
        tv_event_queue_free(queue);
        free(queue);
    }
};

TEST_F(TalvernEventQueue, SeventeenthPushDoublesTheArrayAndKeepsOrder)
{
    EXPECT_EQ(tv_event_queue_size(queue), 16);
    // The array starts with 16 slots, so the push with i = 16 is the one that makes it grow to 32.
    // The frame numbers record the order of pushing, which the copy into the larger array must
    // keep.
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(tv_event_push(queue, tv_event_fpga_irq_new(i, 0, 0, 0)), 0);
    EXPECT_EQ(tv_event_queue_size(queue), 32);
    EXPECT_EQ(tv_event_queue_length(queue), 17);
    for (int i = 0; i < 17; i++) {
        EXPECT_TRUE(tv_is_event_set(queue));
        tv_event *event = tv_event_pop(queue);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(((tv_event_fpga_irq *)event)->frame, i);
        tv_event_free(event);
    }
    EXPECT_FALSE(tv_is_event_set(queue)) << "one token per event, all consumed";
}

TEST_F(TalvernEventQueue, PopOfEmptyQueueReturnsNoneAndLeavesTheLockFree)
{
    // Both calls have to release the queue's lock on their empty path too. If either kept it, the
    // producer below would block and the join would never return.
    EXPECT_EQ(tv_event_pop(queue), nullptr);
    EXPECT_EQ(tv_event_peek(queue), nullptr);
    // A push from another thread must not block on a lock left taken.
    std::thread producer([this] { tv_event_push(queue, tv_event_new(TV_EVENT_FRAME_TICK)); });
    producer.join();
    tv_event *event = tv_event_pop(queue);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, TV_EVENT_FRAME_TICK);
    tv_event_free(event);
}

TEST_F(TalvernEventQueue, PurgeTurnsOnlyTheGivenTypeIntoNoOps)
{
    tv_event_push(queue, tv_event_fpga_irq_new(0, 0, 5, 0));
    tv_event_push(queue, tv_event_resolution_change_irq_new(0));
    tv_event_push(queue, tv_event_fpga_irq_new(1, 0, 5, 0));
    // Purged events stay in their places with their type changed, so the length, the order and the
    // tokens still agree. Whoever pops must therefore expect no-ops: here the three pops give a
    // no-op, the resolution change and another no-op.
    tv_event_purge(TV_EVENT_FPGA_IRQ, queue);
    const int expected[] = {TV_EVENT_NO_OP, TV_EVENT_RESOLUTION_CHANGE_IRQ, TV_EVENT_NO_OP};
    for (int type : expected) {
        tv_event *event = tv_event_pop(queue);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, type);
        tv_event_free(event);
    }
}

TEST_F(TalvernEventQueue, PurgeWhileAnotherThreadPushesLosesNothing)
{
    // Purge takes the queue's lock: pushes racing with it (and the array's
    // growth they cause) never lose or corrupt an event.
    const int n = 2000;
    std::thread producer([this] {
        for (int i = 0; i < n; i++)
            tv_event_push(queue, tv_event_fpga_irq_new(i, 0, 0, 0));
    });
    // None of the pushed events has the purged type, so each purge only walks the array under the
    // lock while the producer makes it grow. The count must come out at exactly 2000.
    for (int i = 0; i < 200; i++)
        tv_event_purge(TV_EVENT_AUDIO_IRQ, queue);
    producer.join();
    EXPECT_EQ(tv_event_queue_length(queue), n);
    tv_clear_event_queue(queue);
}

TEST_F(TalvernEventQueue, ClearingTheQueueFreesEventsWithTheirTokens)
{
    // The command and its bitmap data are separate heap blocks, and the event takes over both once
    // it is made. The test must not free them itself.
    auto *command = (SURFACE_BITS_COMMAND *)calloc(1, sizeof(SURFACE_BITS_COMMAND));
    command->bmp.bitmapData = (BYTE *)malloc(64);
    tv_event_push(queue, tv_event_rfx_surface_command_new(command));
    tv_event_push(queue, tv_event_test_new(0, 1, 32));
    tv_clear_event_queue(queue);
    EXPECT_EQ(tv_event_queue_length(queue), 0);
    EXPECT_FALSE(tv_is_event_set(queue));
    // The surface command went with its event (a leak shows under ASan).
}

TEST_F(TalvernEventQueue, FreeingTheQueueFreesWhatItStillHolds)
{
    auto *command = (SURFACE_BITS_COMMAND *)calloc(1, sizeof(SURFACE_BITS_COMMAND));
    command->bmp.bitmapData = (BYTE *)malloc(64);
    tv_event_push(queue, tv_event_rfx_surface_command_new(command));
    tv_event_push(queue, tv_event_image_file_new(0, 0, 64, 64, "tile.bin"));
    tv_event_queue_free(queue);
    // The structure is still readable after the call: its descriptors are marked -1 and its length
    // is 0.
    EXPECT_EQ(queue->read_fd, -1);
    EXPECT_EQ(queue->write_fd, -1);
    EXPECT_EQ(queue->length, 0);
    free(queue);
    // With the pointer cleared, TearDown does not touch the released structure again.
    queue = nullptr;
}

TEST_F(TalvernEventQueue, DrainingTokensKeepsTheTokensOfQueuedEvents)
{
    tv_event_push(queue, tv_event_new(TV_EVENT_FRAME_TICK));
    // The queue now has three tokens for one event. Draining may take only the two surplus ones,
    // since a reader that waits on the descriptor would otherwise sleep with an event still
    // queued. The pop then uses up the last token.
    tv_set_event(queue);  // a wake-up without an event
    tv_set_event(queue);
    EXPECT_EQ(tv_clear_events(queue), 0);
    EXPECT_TRUE(tv_is_event_set(queue)) << "the queued event keeps its token";
    tv_event *event = tv_event_pop(queue);
    ASSERT_NE(event, nullptr);
    tv_event_free(event);
    EXPECT_FALSE(tv_is_event_set(queue));
}

TEST(TalvernEvents, ConstructorsFillTheirRecords)
{
    // The value is not stored as given: 5 becomes 0, while 1 stays 1.
    tv_event *vsync = tv_event_vsync_change_irq_new(5);
    EXPECT_EQ(vsync->type, TV_EVENT_VSYNC_CHANGE_IRQ);
    EXPECT_EQ(((tv_event_value *)vsync)->value, 0);
    tv_event_vsync_change_irq_free(vsync);

    tv_event *back = tv_event_vsync_change_irq_new(1);
    EXPECT_EQ(((tv_event_value *)back)->value, 1);
    tv_event_free(back);

    // A 400-character name is far too long for the record, so 255 characters and the terminating
    // zero are what remains.
    std::string longName(400, 'x');
    tv_event *file = tv_event_tile_file_new(1, 2, 3, 4, longName.c_str());
    auto *record = (tv_event_file *)file;
    EXPECT_EQ(file->type, TV_EVENT_TILE_FILE);
    EXPECT_EQ(record->x + record->y + record->width + record->height, 10);
    EXPECT_EQ(strlen(record->name), 255u) << "the name is cut to its 256-byte field";
    tv_event_tile_file_free(file);

    tv_event *irq = tv_event_fpga_irq_new(2, 10, 30, TV_FRAME_PARTIAL_END);
    auto *fields = (tv_event_fpga_irq *)irq;
    EXPECT_EQ(std::vector<int>({fields->frame, fields->first_tile, fields->tile_count, fields->frame_type}),
              std::vector<int>({2, 10, 30, 3}));
    tv_event_fpga_irq_free(irq);
}

TEST(TalvernSignalPair, OneSetWakesOneClear)
{
    // A plain pipe serves as the signal pair, with pair[0] the end to read and pair[1] the end to
    // write. One set is undone by exactly one clear, and asking about an empty pair must return
    // false without blocking.
    int pair[2];
    ASSERT_EQ(pipe(pair), 0);
    EXPECT_FALSE(tv_is_signal_set(pair));
    EXPECT_EQ(tv_signal_set(pair), 0);
    EXPECT_TRUE(tv_is_signal_set(pair));
    EXPECT_EQ(tv_signal_clear(pair), 0);
    EXPECT_FALSE(tv_is_signal_set(pair));
    close(pair[0]);
    close(pair[1]);
}

} // namespace
