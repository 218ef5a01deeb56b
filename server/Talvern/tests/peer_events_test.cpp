// The primary connection's handling of its queue's events.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "tv_peer.h"

namespace {

// Runs tv_peer_check_fds on a hand-built peer, with no socket or client behind it. Tests push
// events onto the context's queue, and each handle() call makes one pass; the printed text, the
// settings and the capture fields then show what that pass did.
struct TalvernPeerEvents : testing::Test {
    freerdp_peer peer{};
    tv_peer_context context{};
    tv_settings *settings = nullptr;

    void SetUp() override
    {
        settings = tv_settings_new();
        context.settings = settings;
        context.event_queue = tv_event_queue_new();
        context.rfx_context = tv_rfx_context_new();
        context.activated = 1;
        // The call under test is given only the peer, so the queue, settings and RemoteFX context
        // have to hang from it.
        peer.context = &context._p;
    }
    void TearDown() override
    {
        tv_event_queue_free(context.event_queue);
        // tv_event_queue_free leaves the queue's own struct allocated, hence the second call.
        free(context.event_queue);
        tv_rfx_context_free(context.rfx_context);
        tv_settings_free(settings);
    }

    // Handles one event; returns what it printed on standard output and error.
    std::string handle()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tv_peer_check_fds(&peer), 1);
        // Standard output comes first in the result, whatever order the two streams were written
        // in.
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
};

TEST_F(TalvernPeerEvents, EachEventIsTakenOffTheQueueAndActedOn)
{
    tv_event_push(context.event_queue, tv_event_test_new(0, 7, 48));
    tv_event_push(context.event_queue, tv_event_corrupt_fpga_tile_new(3, 4));
    tv_event_push(context.event_queue, tv_event_region_new(0, 0, 64, 64, 1));
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(0, 0, 4, 0));
    // Purging keeps the entry: four events stay queued, three after the first pass, and the fourth
    // pass reports a NO_OP in the interrupt's place.
    tv_event_purge(TV_EVENT_FPGA_IRQ, context.event_queue);

    EXPECT_EQ(handle(), "Got a test event with mode 0\n");
    EXPECT_EQ(settings->frame_mode, 0);
    EXPECT_EQ(tv_event_queue_length(context.event_queue), 3);

    EXPECT_EQ(handle(), "");
    EXPECT_EQ(context.rfx_context->capture.corrupt_tile_a, 3);
    EXPECT_EQ(context.rfx_context->capture.corrupt_tile_b, 4);

    // The region event has no handler here, yet it is still consumed and the pass still returns 1.
    EXPECT_EQ(handle(), "tv_peer: Unknown event received (0)\n");
    EXPECT_EQ(handle(), "Handling NO_OP event after res change");
    EXPECT_EQ(tv_event_queue_length(context.event_queue), 0);
    EXPECT_FALSE(tv_is_event_set(context.event_queue)) << "every event went with its token";
}

TEST_F(TalvernPeerEvents, NothingHappensBeforeActivationAndWakeUpsDoNotSpin)
{
    context.activated = 0;
    tv_event_push(context.event_queue, tv_event_test_new(0, 0, 0));
    EXPECT_EQ(handle(), "");
    EXPECT_EQ(tv_event_queue_length(context.event_queue), 1) << "kept for after activation";
    // The waiting event carries mode 0, so a 1 shows it was not applied.
    EXPECT_EQ(settings->frame_mode, 1);

    context.activated = 1;
    tv_set_event(context.event_queue);  // a wake-up that carries no event
    handle();
    EXPECT_EQ(tv_event_queue_length(context.event_queue), 0);
    EXPECT_FALSE(tv_is_event_set(context.event_queue)) << "a left-over token would wake the loop for ever";
}

} // namespace
