// Runs a program on the X screen of DISPLAY and prints the milliseconds from
// its exec to the first drawing into a window it created (X DAMAGE), then
// ends it:
//   first_paint <program> [<argument>...]
// Used by vostgui_start_bench inside a simulated unit.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

int usage(FILE *out, int status)
{
    std::fprintf(out, "usage: first_paint <program> [<argument>...]\n");
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(stderr, 2);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))
        return usage(stdout, 0);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "first_paint: no X display\n");
        return 1;
    }
    int damageEvent = 0, damageError = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "first_paint: the X server has no DAMAGE extension\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const double start = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        // Only the figure goes to standard output.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execv(argv[1], argv + 1);
        std::perror("exec");
        _exit(127);
    }
    // Bounded: 30 s without a paint is a failure.
    const int fd = ConnectionNumber(display);
    double painted = -1;
    while (painted < 0 && nowMs() - start < 30000) {
        if (!XPending(display)) {
            fd_set read;
            FD_ZERO(&read);
            FD_SET(fd, &read);
            timeval wait{0, 100000};
            select(fd + 1, &read, nullptr, nullptr, &wait);
            if (waitpid(child, nullptr, WNOHANG) == child) {
                std::fprintf(stderr, "first_paint: the program ended before it drew\n");
                return 1;
            }
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify) {
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (event.type == damageEvent + XDamageNotify) {
            painted = nowMs() - start;
        }
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    if (painted < 0) {
        std::fprintf(stderr, "first_paint: nothing drawn within 30 s\n");
        return 1;
    }
    std::printf("%.1f\n", painted);
    return 0;
}
