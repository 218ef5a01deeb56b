// The test message server on port 1574 (in the test main's private network
// namespace): each message type becomes its event in the primary's queue,
// answered or not as the type says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "talvern_messages.h"
#include "tv_message_server.h"

namespace {

using namespace std::chrono_literals;

// Gives back a connected descriptor that the caller must close, or -1 once 20 seconds have passed
// without a connection.
int connectToServer()
{
    // The server's thread may be slow to listen on a loaded machine.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        // Each try gets a new socket, because POSIX leaves the state of a socket unspecified after
        // a failed connect. The failed one is closed below, so a long wait does not pile up
        // descriptors.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TV_MESSAGE_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&address, sizeof address) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Builds the wire bytes of one test message through the same encoder the answers are compared
// with. A size below TEST_MESSAGE_SIZE gives a record cut short; a larger one would read past the
// stream's buffer.
std::string record(int type, int x, int y, int width, int height, int value, const char *name, size_t size = TEST_MESSAGE_SIZE)
{
    test_message message{};
    message.marker = TEST_MESSAGE_MARKER;
    message.x = x;
    message.y = y;
    message.width = width;
    message.height = height;
    message.value = value;
    message.type = type;
    snprintf(message.file_name, sizeof message.file_name, "%s", name);
    wStream *s = Stream_New(NULL, TEST_MESSAGE_SIZE);
    encode_test_message(&message, s);
    // Copies from the start of the buffer with an explicit length, so zero bytes inside the record
    // are kept. The copy has to come before Stream_Free, which releases the buffer too when passed
    // TRUE.
    std::string bytes((const char *)Stream_Buffer(s), size);
    Stream_Free(s, TRUE);
    return bytes;
}

// Builds a surface command by hand: a 22-byte header, then length bytes of filler.
// surfaceCommand(100) is therefore 122 bytes long. The header's codec byte 3 and its right edge 64
// are what the queue test later reads back from the decoded command.
std::string surfaceCommand(uint32_t length)
{
    std::string bytes;
    auto u16 = [&](unsigned v) { bytes += (char)(v & 0xFF); bytes += (char)(v >> 8); };
    u16(6); u16(0); u16(0); u16(64); u16(64);
    bytes += (char)32; bytes += (char)0; bytes += (char)0; bytes += (char)3;
    u16(64); u16(64);
    // The data length goes out as four bytes, lowest first: 100 becomes 0x64, 0, 0, 0.
    for (int i = 0; i < 4; i++)
        bytes += (char)((length >> (8 * i)) & 0xFF);
    bytes += std::string(length, 'r');
    return bytes;
}

// Sends one message and returns the answer (until the server closes). The
// server writes its console lines, queues the message's event and answers
// before it closes the connection: once this returns, all of them are there.
std::string exchange(const std::string &message)
{
    int fd = connectToServer();
    // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
    // void. After a failed connection the calls below fail too and the answer comes back empty,
    // but the test is already marked as failed.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, message.data(), message.size(), 0), (ssize_t)message.size());
    // Closes only the sending half: the server sees the end of the input, while its answer can
    // still be received.
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[512];
    ssize_t n;
    // Ends on 0, when the server has closed, and also on -1, so a receive error shows up as a
    // short or empty answer.
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, (size_t)n);
    close(fd);
    return answer;
}

// Gives every test its own context, server thread and event queue. The queue is not attached to
// the context here: a test calls tv_message_server_set_queue itself, which lets one test first
// send a message while there is none.
struct MessageServer : testing::Test {
    tv_message_server_context *context = nullptr;
    tv_event_queue *events = nullptr;
    pthread_t thread{};

    void SetUp() override
    {
        context = tv_message_server_context_new();
        ASSERT_NE(context, nullptr);
        events = tv_event_queue_new();
        // Set before pthread_create, so that the new thread is certain to see it.
        context->started = 1;
        ASSERT_EQ(pthread_create(&thread, nullptr, tv_message_server_initialise, context), 0);
    }
    void TearDown() override
    {
        tv_message_server_stop(context);
        // The context may only be freed after the join, because the server thread works on it
        // until it ends.
        pthread_join(thread, nullptr);
        tv_message_server_context_free(context);
        tv_event_queue_free(events);
        free(events);
    }

    // The event the last message left, popped; none when it left none. The
    // server queues it before closing the connection, which exchange()
    // waits for.
    tv_event *nextEvent() { return tv_event_pop(events); }
};

struct TypeCase {
    int type;
    int eventType;  // -1: none
    bool answered;
    const char *console;
};

// The console text must directly follow the two lines common to all types, so an empty string asks
// for those two alone. Type 12 stands for an unknown type: logged, but neither queued nor
// answered.
const TypeCase typeCases[] = {
    {0, TV_EVENT_REGION, true, ""},
    {1, TV_EVENT_TILE_FILE, true, "Added TILE_FILE message to the queue\n"},
    {2, TV_EVENT_IMAGE_FILE, true, "Added IMAGE_FILE message to the queue\n"},
    {6, TV_EVENT_FPGA_TILE, true, "Added FPGA_TILE message to the queue\n"},
    {7, TV_EVENT_CORRUPT_FPGA_TILE, true, "Added CORRUPT_FPGA_TILE message to the queue\n"},
    {9, TV_EVENT_RESOLUTION_CHANGE_IRQ, false, "Got resolution change message"},
    {10, TV_EVENT_TEST, false, "Got test message"},
    {12, -1, false, "Received unknown event type for test mode 12\n"},
};

TEST_F(MessageServer, EachTypeBecomesItsEventAndTheAnsweredOnesComeBackWithStatusOne)
{
    tv_message_server_set_queue(context, events);
    for (const TypeCase &c : typeCases) {
        SCOPED_TRACE(c.type);
        // The server runs as a thread of this process, so capturing the test's own stdout catches
        // its lines as well.
        testing::internal::CaptureStdout();
        std::string answer = exchange(record(c.type, 11, 22, 64, 32, 5, "tile1.bin"));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("tv_message_server_process_request: Got regular message\n"
                                       "tv_message_server_process_request: processed regular message\n") +
                           c.console),
                  std::string::npos)
            << out;
        if (c.answered) {
            // Fatal, because the substr at offset 288 below would throw on a shorter answer.
            ASSERT_EQ(answer.size(), (size_t)TEST_MESSAGE_SIZE);
            std::string expected = record(c.type, 11, 22, 64, 32, 5, "tile1.bin");
            // The answer is the request echoed back, except for its last four bytes, which hold
            // the status 1 with the lowest byte first. The explicit length 4 keeps the zeros of
            // that literal.
            EXPECT_EQ(answer.substr(0, TEST_MESSAGE_SIZE - 4), expected.substr(0, TEST_MESSAGE_SIZE - 4));
            EXPECT_EQ(answer.substr(TEST_MESSAGE_SIZE - 4), std::string("\1\0\0\0", 4));
        } else {
            EXPECT_EQ(answer, "");
        }
        tv_event *event = nextEvent();
        if (c.eventType < 0) {
            EXPECT_EQ(event, nullptr);
            continue;
        }
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, c.eventType);
        // The event's type decides which struct the pointer may be cast to. For type 10 the
        // message's x arrives as a (11) and its y as threshold (22).
        if (c.eventType == TV_EVENT_TILE_FILE) {
            const tv_event_file *file = (const tv_event_file *)event;
            EXPECT_EQ(file->x, 11);
            EXPECT_EQ(file->height, 32);
            EXPECT_STREQ(file->name, "tile1.bin");
        } else if (c.eventType == TV_EVENT_TEST) {
            const tv_event_test *test = (const tv_event_test *)event;
            EXPECT_EQ(test->mode, 0);
            EXPECT_EQ(test->a, 11);
            EXPECT_EQ(test->threshold, 22);
        } else if (c.eventType == TV_EVENT_CORRUPT_FPGA_TILE) {
            EXPECT_EQ(((const tv_event_corrupt_fpga_tile *)event)->a, 11);
            EXPECT_EQ(((const tv_event_corrupt_fpga_tile *)event)->b, 22);
        }
        tv_event_free(event);
    }
}

TEST_F(MessageServer, SurfaceCommandsAreQueuedUntilFiveHundredEventsWait)
{
    tv_message_server_set_queue(context, events);
    EXPECT_EQ(exchange(surfaceCommand(100)), "");
    tv_event *event = nextEvent();
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->type, TV_EVENT_RFX_SURFACE_COMMAND);
    SURFACE_BITS_COMMAND *command = ((tv_event_rfx_surface_command *)event)->command;
    EXPECT_EQ(command->bmp.bitmapDataLength, 100u);
    EXPECT_EQ(command->destRight, 64u);
    EXPECT_EQ(command->bmp.codecID, 3);
    tv_event_free(event);

    // A command file named by a type 3 message.
    char path[] = "/tmp/surfaceXXXXXX";
    // mkstemp writes the final name into path, which is why it is a writable array. That name then
    // travels in the record's file_name.
    int fd = mkstemp(path);
    std::string file = surfaceCommand(40);
    ASSERT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
    close(fd);
    EXPECT_EQ(exchange(record(3, 0, 0, 0, 0, 0, path)), "");
    event = nextEvent();
    // The file is removed before the assertions that follow, so their failure does not leave it
    // behind.
    unlink(path);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, TV_EVENT_RFX_SURFACE_COMMAND);
    EXPECT_EQ(((tv_event_rfx_surface_command *)event)->command->bmp.bitmapDataLength, 40u);
    tv_event_free(event);

    // Fills the queue directly, without the server, up to exactly the limit. The next command must
    // then leave the length unchanged and print a single dot on stderr.
    for (int i = 0; i < TV_MESSAGE_QUEUE_LIMIT; i++)
        tv_event_push(events, tv_event_new(TV_EVENT_NO_OP));
    testing::internal::CaptureStderr();
    exchange(surfaceCommand(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ".") << "the command refused with a full queue";
    EXPECT_EQ(tv_event_queue_length(events), TV_MESSAGE_QUEUE_LIMIT);
    tv_clear_event_queue(events);
}

TEST_F(MessageServer, MessagesWithoutAPrimaryOrCutShortQueueNothing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(exchange(record(0, 1, 2, 3, 4, 5, "")), "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Message_server: Queue not initialised. Have you connected the client?"),
              std::string::npos);

    tv_message_server_set_queue(context, events);
    testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(record(0, 1, 2, 3, 4, 5, "", TEST_MESSAGE_SIZE - 1)), "") << "a record needs its 292 bytes";
    // The first 60 bytes hold the whole 22-byte header but only 38 of the 100 data bytes it
    // announces.
    EXPECT_EQ(exchange(surfaceCommand(100).substr(0, 60)), "") << "a command needs its data";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test message of 291 bytes, 292 expected"), std::string::npos) << err;
    EXPECT_NE(err.find("surface command cut short"), std::string::npos) << err;
    EXPECT_EQ(tv_event_queue_length(events), 0);

    // A sender that stays silent is given up, and the next one is served.
    int silent = connectToServer();
    ASSERT_GE(silent, 0);
    // The silent connection was made first and is still open, so this exchange gets its answer
    // only if the server does not wait for that sender forever.
    EXPECT_EQ(exchange(record(7, 1, 2, 0, 0, 0, "")).size(), (size_t)TEST_MESSAGE_SIZE);
    close(silent);
    tv_event *event = nextEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, TV_EVENT_CORRUPT_FPGA_TILE);
    tv_event_free(event);
}

// Runs without the fixture, on the descriptor ring alone. With room for 3, the ring takes 0, 4 and
// 5 and refuses 6; popping 0 frees a place for 7, which comes out last, after 4 and 5.
TEST(MessageServerQueue, TheRingKeepsOrderAndRefusesAFullQueue)
{
    fifo_init(3);
    // An empty ring answers -1, which no valid descriptor can be, so 0 remains usable as an entry.
    EXPECT_EQ(pop(), -1);
    EXPECT_EQ(push(0), 1) << "descriptor 0 is a socket like any other";
    EXPECT_EQ(push(4), 1);
    EXPECT_EQ(push(5), 1);
    EXPECT_EQ(push(6), 0);
    EXPECT_EQ(fifo_length(), 3);
    EXPECT_EQ(pop(), 0);
    EXPECT_EQ(push(7), 1);
    EXPECT_EQ(pop(), 4);
    EXPECT_EQ(pop(), 5);
    EXPECT_EQ(pop(), 7);
    EXPECT_EQ(fifo_empty(), 1);
    fifo_destroy();
}

} // namespace
