// X11 helpers of the RDP server benchmark.
//
//   rdp_bench_x11 paints WINDOW SECONDS   counts the frames the client
//                                          window shows and prints it: bursts
//                                          of paints (X damage no more than
//                                          10 ms apart) after which the
//                                          window's middle row, which the
//                                          square crosses, differs from the
//                                          last frame's
//   rdp_bench_x11 moving WIDTH HEIGHT     draws the capture's moving test
//                                          picture on the screen, 25 times a
//                                          second, until killed
//   rdp_bench_x11 noise WIDTH HEIGHT PPM  busy content: a new picture of
//                                          noise 5 times a second, drawn on
//                                          the screen and written to the
//                                          PPM file (the simulated capture's
//                                          picture), until killed
//   rdp_bench_x11 natural WIDTH HEIGHT PPM a photograph-like picture
//                                          scrolling 10 times a second,
//                                          drawn and written as noise is
//   rdp_bench_x11 window WIDTH HEIGHT PPM  a window a third of the screen
//                                          (half its width, two thirds of
//                                          its height) moving 10 times a
//                                          second over a still picture,
//                                          drawn and written as noise is
//
// The moving picture is the simulated capture's own: eight colour bars with
// a 128-pixel light square moving 16 pixels a frame across the middle.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] = "usage: rdp_bench_x11 paints WINDOW SECONDS | moving WIDTH HEIGHT | noise WIDTH HEIGHT PPM | "
                       "natural WIDTH HEIGHT PPM | window WIDTH HEIGHT PPM\n";

int paints(Display *display, Window window, int seconds)
{
    int event_base, error_base;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        std::fprintf(stderr, "rdp_bench_x11: no DAMAGE extension\n");
        return 1;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 1 || attributes.height < 1) {
        std::fprintf(stderr, "rdp_bench_x11: no window 0x%lx\n", window);
        return 1;
    }
    const int width = attributes.width, middle = attributes.height / 2;
    Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A client may paint one frame in several pieces, and a server may send
    // again what is already shown: a frame is a new picture once the
    // client's paints settle.
    const auto settle = std::chrono::milliseconds(10);
    auto last = std::chrono::steady_clock::time_point();
    bool painted = false;
    std::vector<char> shown;
    long count = 0;
    const int fd = ConnectionNumber(display);
    while (std::chrono::steady_clock::now() < end) {
        if (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == event_base + XDamageNotify) {
                XDamageSubtract(display, damage, None, None);
                painted = true;
                last = std::chrono::steady_clock::now();
            }
            continue;
        }
        if (painted && std::chrono::steady_clock::now() - last >= settle) {
            painted = false;
            XImage *row = XGetImage(display, window, 0, middle, (unsigned)width, 1, AllPlanes, ZPixmap);
            if (!row) {
                std::fprintf(stderr, "rdp_bench_x11: window 0x%lx cannot be read\n", window);
                return 1;
            }
            std::vector<char> now(row->data, row->data + (size_t)row->bytes_per_line);
            XDestroyImage(row);
            if (now != shown) {
                count++;
                shown.swap(now);
            }
            continue;
        }
        fd_set read;
        FD_ZERO(&read);
        FD_SET(fd, &read);
        timeval wait{0, painted ? 2000 : 20000};
        select(fd + 1, &read, nullptr, nullptr, &wait);
    }
    std::printf("%ld\n", count);
    return 0;
}

void draw(std::vector<unsigned int> &pixels, int width, int height, unsigned tick)
{
    static const unsigned int bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0};
    const int box = 128;
    int bx = (int)((tick * 16) % (unsigned)(width - box)), by = (height - box) / 2;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pixels[(size_t)y * width + x] =
                x >= bx && x < bx + box && y >= by && y < by + box ? 0xF0F0F0 : bars[x * 8 / width];
}

// A picture of the screen's size, put on the screen row by row.
struct ScreenPicture {
    Display *display;
    Window root;
    GC gc;
    int width, height;
    std::vector<unsigned int> pixels;
    XImage *image;
    ScreenPicture(Display *display_, int width_, int height_)
        : display(display_), root(RootWindow(display_, DefaultScreen(display_))),
          gc(XCreateGC(display_, root, 0, nullptr)), width(width_), height(height_),
          pixels((size_t)width_ * height_),
          image(XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                             (char *)pixels.data(), (unsigned)width_, (unsigned)height_, 32, 0))
    {
    }
    void put(int top, int rows)
    {
        XPutImage(display, root, gc, image, 0, top, 0, top, (unsigned)width, (unsigned)rows);
        XSync(display, False);
    }
};

int moving(Display *display, int width, int height)
{
    ScreenPicture screen(display, width, height);
    for (unsigned tick = 0;; tick++) {
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        draw(screen.pixels, width, height, tick);
        // Only the square's band changes from one frame to the next.
        int band = (height - 128) / 2;
        screen.put(tick ? band : 0, tick ? 128 : height);
        std::this_thread::sleep_until(next);
    }
}

// Pictures drawn on the screen and written to the PPM file (the simulated
// capture's picture) every `interval`, each made by `make`, until killed.
template <typename Make>
int pictures(Display *display, int width, int height, const char *ppm, std::chrono::milliseconds interval, Make make)
{
    ScreenPicture screen(display, width, height);
    std::vector<unsigned int> &pixels = screen.pixels;
    const std::string header = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    const std::string aside = std::string(ppm) + ".new";
    std::vector<unsigned char> rgb((size_t)width * height * 3);
    for (unsigned tick = 0;; tick++) {
        auto next = std::chrono::steady_clock::now() + interval;
        make(pixels, tick);
        for (size_t i = 0; i < pixels.size(); i++) {
            rgb[i * 3] = (unsigned char)(pixels[i] >> 16);
            rgb[i * 3 + 1] = (unsigned char)(pixels[i] >> 8);
            rgb[i * 3 + 2] = (unsigned char)pixels[i];
        }
        if (FILE *file = std::fopen(aside.c_str(), "wb")) {
            const bool whole = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                               std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
            if (std::fclose(file) == 0 && whole)
                std::rename(aside.c_str(), ppm);
        }
        screen.put(0, height);
        std::this_thread::sleep_until(next);
    }
}

// Noise compresses badly and changes every tile, as video does: a few MB a
// frame at 1080p, a new picture 5 times a second.
int noise(Display *display, int width, int height, const char *ppm)
{
    unsigned seed = 1;
    return pictures(display, width, height, ppm, std::chrono::milliseconds(200),
                    [&](std::vector<unsigned int> &pixels, unsigned) {
                        for (unsigned int &pixel : pixels)
                            pixel = (seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF;
                    });
}

// A photograph-like picture (smooth shading, edges and a little grain) of
// `width` by `tall`.
std::vector<unsigned int> photograph(int width, int tall)
{
    std::vector<unsigned int> source((size_t)width * tall);
    unsigned seed = 1;
    for (int y = 0; y < tall; y++)
        for (int x = 0; x < width; x++) {
            const double u = x * 6.2832 / width, v = y * 6.2832 / tall;
            unsigned int pixel = 0;
            for (int k = 0; k < 3; k++) {
                double value = 128 + 60 * std::sin(u * (1 + k) + v * 2 + k) + 40 * std::cos(v * (3 + k) - u * 2) +
                               ((x / 97 + y / 61 + k) % 5 == 0 ? 30 : 0);
                seed = seed * 1103515245u + 12345u;
                value += (double)(seed >> 16 & 15) - 8; // grain
                pixel = pixel << 8 | (unsigned int)std::min(255.0, std::max(0.0, value));
            }
            source[(size_t)y * width + x] = pixel;
        }
    return source;
}

// Natural content: the photograph scrolling up 8 rows 10 times a second, as
// a page with pictures scrolls.
int natural(Display *display, int width, int height, const char *ppm)
{
    const int tall = height * 2;
    const std::vector<unsigned int> source = photograph(width, tall);
    return pictures(display, width, height, ppm, std::chrono::milliseconds(100),
                    [&](std::vector<unsigned int> &pixels, unsigned tick) {
                        const size_t top = tick * 8 % (unsigned)(tall - height);
                        std::copy(source.begin() + (std::ptrdiff_t)(top * width),
                                  source.begin() + (std::ptrdiff_t)((top + height) * width), pixels.begin());
                    });
}

// Part of the screen changing: a window of half the screen's width and two
// thirds of its height, showing the lower half of the photograph, dragged
// 24 pixels a frame, 10 times a second, to and fro across the upper half
// of it, which stays still.
int window(Display *display, int width, int height, const char *ppm)
{
    const std::vector<unsigned int> source = photograph(width, height * 2);
    const int window_width = width / 2, window_height = height * 2 / 3;
    const int travel = width - window_width, top = (height - window_height) / 2;
    return pictures(display, width, height, ppm, std::chrono::milliseconds(100),
                    [&](std::vector<unsigned int> &pixels, unsigned tick) {
                        const int step = (int)(tick * 24 % (unsigned)(2 * travel));
                        const int left = step < travel ? step : 2 * travel - step;
                        std::copy(source.begin(), source.begin() + (std::ptrdiff_t)pixels.size(), pixels.begin());
                        for (int y = 0; y < window_height; y++)
                            std::copy_n(source.begin() + (std::ptrdiff_t)((size_t)(height + y) * width),
                                        window_width,
                                        pixels.begin() + (std::ptrdiff_t)((size_t)(top + y) * width + left));
                    });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 4 && argc != 5) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "rdp_bench_x11: cannot open the display\n");
        return 1;
    }
    if (std::strcmp(argv[1], "paints") == 0)
        return paints(display, (Window)std::strtoul(argv[2], nullptr, 0), std::atoi(argv[3]));
    if (std::strcmp(argv[1], "moving") == 0 && argc == 4)
        return moving(display, std::atoi(argv[2]), std::atoi(argv[3]));
    if (std::strcmp(argv[1], "noise") == 0 && argc == 5)
        return noise(display, std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (std::strcmp(argv[1], "natural") == 0 && argc == 5)
        return natural(display, std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (std::strcmp(argv[1], "window") == 0 && argc == 5)
        return window(display, std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    std::fputs(kUsage, stderr);
    return 2;
}
