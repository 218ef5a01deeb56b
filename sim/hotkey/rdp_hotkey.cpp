// rdp-hotkey: the hot key of the demo receivers' RDP client. The demo's
// client is xfreerdp, which knows no "--hotkey"; this runs it and watches
// the unit's screen for the launch line's hot key while it runs. The gesture
// ends the client and the session with exit code 11, the code of a session
// the user left. The demo's client has no on-screen display to call up, so
// the hot key leaves the session at once.
//
// xfreerdp grabs the keyboard while its window has the focus, so no other
// client gets its key events; X Input 2.1 raw events reach every client that
// asks for them on the root window whatever grab is active.
//
// Usage: rdp-hotkey NUMBER PROGRAM [ARGUMENT]...
// Ends with the program's exit code (128 + the signal that ended it), or 11
// when the hot key ended it.
#include "hotkey_gesture.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

using hotkey::Clock;
using hotkey::Key;

const int UserLeftSession = 11;
// How long the client gets to end after SIGTERM before it is killed.
const std::chrono::seconds EndGrace{5};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

volatile sig_atomic_t clientPid = 0;

void forwardSignal(int signo)
{
    if (clientPid > 0)
        kill(clientPid, signo);
}

Key keyOfSymbol(xcb_keysym_t sym)
{
    switch (sym) {
    case 0xff61: // Print
        return Key::Print;
    case 0xffe3: // Control_L
    case 0xffe4: // Control_R
        return Key::Control;
    case 0xffe9: // Alt_L
    case 0xffea: // Alt_R
        return Key::Alt;
    case 0xffe1: // Shift_L
    case 0xffe2: // Shift_R
        return Key::Shift;
    default:
        return Key::Other;
    }
}

class ScreenWatch {
public:
    explicit ScreenWatch(hotkey::Gesture gesture) : detector(gesture) {}
    ~ScreenWatch()
    {
        if (c)
            xcb_disconnect(c);
    }

    // Whether the screen can be watched; says why not on standard error.
    bool open()
    {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            std::fprintf(stderr, "rdp-hotkey: cannot open the display; the hot key is not watched\n");
            return false;
        }
        const xcb_query_extension_reply_t *input = xcb_get_extension_data(c, &xcb_input_id);
        Reply<xcb_input_xi_query_version_reply_t> version(
            input && input->present ? xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)
                                    : nullptr,
            &std::free);
        if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1)) {
            std::fprintf(stderr, "rdp-hotkey: the X server has no X Input 2.1; the hot key is not watched\n");
            return false;
        }
        inputOpcode = input->major_opcode;
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } select = {{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                        XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &select.head)), &std::free);
        if (error) {
            std::fprintf(stderr, "rdp-hotkey: the X server refused raw input events; the hot key is not watched\n");
            return false;
        }
        loadKeymap();
        return true;
    }

    int fd() const { return xcb_get_file_descriptor(c); }

    // Milliseconds until a held gesture completes, or -1 when none is held.
    int timeoutMs(Clock::time_point now) const
    {
        if (!detector.holdPending())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(detector.holdDeadline() - now).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    // Reads what the X server sent; whether the hot key is complete. A lost
    // connection ends the watch (lost() says so).
    bool readEvents()
    {
        bool done = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            done = handle(event) || done;
            std::free(event);
        }
        return done || detector.holdElapsed(Clock::now());
    }

    bool lost() const { return xcb_connection_has_error(c) != 0; }

private:
    bool handle(const xcb_generic_event_t *event)
    {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            // xdotool and VNC viewers give keysyms that the map lacks a
            // keycode of their own, so key meanings change while we watch.
            loadKeymap();
            return false;
        }
        if (type != XCB_GE_GENERIC)
            return false;
        const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
        if (generic->extension != inputOpcode)
            return false;
        const auto *raw = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(event);
        const Clock::time_point now = Clock::now();
        switch (generic->event_type) {
        case XCB_INPUT_RAW_KEY_PRESS:
            if (raw->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT)
                return false;
            return detector.keyPressed(raw->detail < keys.size() ? keys[raw->detail] : Key::Other, now);
        case XCB_INPUT_RAW_BUTTON_PRESS:
            return detector.buttonPressed(static_cast<int>(raw->detail), now);
        case XCB_INPUT_RAW_BUTTON_RELEASE:
            detector.buttonReleased(static_cast<int>(raw->detail));
            return false;
        default:
            return false;
        }
    }

    // Each keycode's meaning from the first symbol of its row.
    void loadKeymap()
    {
        const xcb_setup_t *setup = xcb_get_setup(c);
        const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> map(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr),
            &std::free);
        keys.assign(256, Key::Other);
        if (!map || map->keysyms_per_keycode == 0)
            return;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(map.get());
        for (int i = 0; i < count && (i + 1) * map->keysyms_per_keycode <= length; i++)
            keys[setup->min_keycode + i] = keyOfSymbol(syms[i * map->keysyms_per_keycode]);
    }

    xcb_connection_t *c = nullptr;
    uint8_t inputOpcode = 0;
    std::vector<Key> keys = std::vector<Key>(256, Key::Other);
    hotkey::GestureDetector detector;
};

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// Waits for the client to end, at most `limit` when one is given.
bool reap(pid_t pid, int pidfd, int *status, int limitMs)
{
    pollfd p = {pidfd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, limitMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return false;
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

int endClient(pid_t pid, int pidfd)
{
    int status = 0;
    kill(pid, SIGTERM);
    if (!reap(pid, pidfd, &status, static_cast<int>(std::chrono::milliseconds(EndGrace).count()))) {
        std::fprintf(stderr, "rdp-hotkey: the client did not end within %lld s; killing it\n",
                     static_cast<long long>(EndGrace.count()));
        kill(pid, SIGKILL);
        reap(pid, pidfd, &status, -1);
    }
    std::fprintf(stderr, "rdp-hotkey: the hot key ended the session\n");
    return UserLeftSession;
}

int usage(FILE *out)
{
    std::fprintf(out, "usage: rdp-hotkey NUMBER PROGRAM [ARGUMENT]...\n"
                      "Runs PROGRAM (the RDP client) and ends it with exit code 11 when the hot key\n"
                      "NUMBER is made on the screen: 0 PrintScrn, 1 Ctrl twice, 2 Alt twice, 3 Shift\n"
                      "twice (within half a second), 4 left and right mouse buttons held for a second.\n");
    return out == stdout ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(stdout);
    if (argc < 3)
        return usage(stderr);
    char *end = nullptr;
    const long number = std::strtol(argv[1], &end, 10);
    const hotkey::Gesture gesture = hotkey::gestureFromNumber(*argv[1] && !*end ? static_cast<int>(number) : 0);

    // The watch starts before the client, so that no press made as its
    // window comes up is missed.
    ScreenWatch screen(gesture);
    bool watching = screen.open();
    if (watching)
        fcntl(screen.fd(), F_SETFD, FD_CLOEXEC);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
    if (spawned != 0) {
        std::fprintf(stderr, "rdp-hotkey: cannot run %s: %s\n", argv[2], std::strerror(spawned));
        return 127;
    }
    clientPid = pid;
    struct sigaction forward = {};
    forward.sa_handler = forwardSignal;
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);

    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int status = 0;
        std::fprintf(stderr, "rdp-hotkey: cannot watch the client: %s\n", std::strerror(errno));
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return exitCodeOf(status);
    }

    int status = 0;
    for (;;) {
        if (!watching) {
            reap(pid, pidfd, &status, -1);
            return exitCodeOf(status);
        }
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {screen.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, screen.timeoutMs(Clock::now()));
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "rdp-hotkey: poll: %s\n", std::strerror(errno));
            watching = false;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            reap(pid, pidfd, &status, -1);
            return exitCodeOf(status);
        }
        if (screen.readEvents())
            return endClient(pid, pidfd);
        if (screen.lost()) {
            std::fprintf(stderr, "rdp-hotkey: the display went away; the hot key is no longer watched\n");
            watching = false;
        }
    }
}
