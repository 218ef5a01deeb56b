// tilecast's connections against stock xfreerdp clients under Xvfb, with the
// server running in this process (so that a sanitizer build checks its
// teardown) on the simulated capture. Everything runs in the private mount
// and network namespaces of the test main: port 3389, /dev (with the HID
// gadget nodes, /dev/mem and the capture), /tmp and /run/platform are the
// test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "hidg_report.h"
#include "isolation.h"
#include "hidg_sim_process.h"
#include "talvern_peer.h"
#include "tv_input.h"
#include "tv_peer.h"
#include "tv_server.h"

namespace {

// The line of a connection in its set-up turn ended for not identifying
// itself (a silent one).
const std::string kNotIdentified =
    "has not identified itself within " + std::to_string(TV_PEER_IDENTIFY_LIMIT) + " s: ending it";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kDisplay[] = ":7";
const char kLog[] = "/tmp/tilecast-test.log";

void check(bool ok, const std::string &what)
{
    if (!ok) {
        perror(what.c_str());
        abort();
    }
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    // Everything is made before the fork: the child of a process with
    // threads may only call what is async-signal-safe until it execs (an
    // allocation there waits for good on a lock another thread held at the
    // fork, as AddressSanitizer's did).
    // The program's path too: execvp searches PATH with allocations of
    // its own.
    std::string path = argv[0];
    if (path.find('/') == std::string::npos) {
        const char *dirs = getenv("PATH");
        std::istringstream search(dirs ? dirs : "/usr/bin:/bin");
        for (std::string dir; std::getline(search, dir, ':');)
            if (!dir.empty() && access((dir + "/" + argv[0]).c_str(), X_OK) == 0) {
                path = dir + "/" + argv[0];
                break;
            }
    }
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(path.c_str(), args.data(), environ);
        _exit(127);
    }
    if (fd >= 0)
        close(fd);
    return pid;
}

// Waits at most `limit` for the process to end; kills it otherwise. How it
// ended goes to `status` when given.
bool reap(pid_t pid, std::chrono::seconds limit, int *status = nullptr)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// A set-up command's exit status; -1 when it was killed, or ran for more than
// a minute (the key generation on a loaded machine takes seconds) and was
// killed then: the set-up then fails at once, saying which command it was,
// instead of outlasting the test's limit with nothing said.
int run(const std::vector<std::string> &argv)
{
    int status = 0;
    const bool ended = reap(spawn(argv, "/dev/null"), 60s, &status);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int taskCount()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

// The name of each thread of this process (/proc/self/task/*/comm), sorted:
// what a failure shows of threads left over.
std::vector<std::string> taskNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string name = readFile("/proc/self/task/" + std::string(entry->d_name) + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// "<count> (<names>)", and what `names` has beyond `before`.
std::string describeTasks(const std::vector<std::string> &names, const std::vector<std::string> &before = {})
{
    std::string text = std::to_string(names.size()) + " (";
    for (size_t i = 0; i < names.size(); i++)
        text += (i ? ", " : "") + names[i];
    text += ")";
    std::vector<std::string> extra;
    std::set_difference(names.begin(), names.end(), before.begin(), before.end(), std::back_inserter(extra));
    if (!before.empty() && !extra.empty()) {
        text += ", left over:";
        for (const std::string &name : extra)
            text += " " + name;
    }
    return text;
}

// "policy/priority" of each thread of this process that runs under a
// real-time policy ("2/1": round robin at 1).
std::vector<std::string> realtimeThreads()
{
    std::vector<std::string> found;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string stat = readFile(std::string("/proc/self/task/") + entry->d_name + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        // After the name: fields 3 onwards; rt_priority is field 40, policy 41.
        std::istringstream fields(stat.substr(end + 2));
        std::vector<std::string> field{"", "", ""};
        for (std::string word; fields >> word;)
            field.push_back(word);
        if (field.size() > 41 && field[41] != "0")
            found.push_back(field[41] + "/" + field[40]);
    }
    closedir(dir);
    return found;
}

int countEntries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    while (dirent *entry = readdir(d))
        n += entry->d_name[0] != '.';
    closedir(d);
    return n;
}

// A TCP connection to the server; with `request`, it sends an X.224
// connection request (asking for TLS) and nothing more.
int rdpConnection(bool request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TV_RDP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (sockaddr *)&address, sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    static const unsigned char kRequest[] = {3, 0, 0, 19, 14, 0xE0, 0, 0, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0};
    if (request && write(fd, kRequest, sizeof kRequest) != (ssize_t)sizeof kRequest) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server answers the connection's request with an X.224
// connection confirm within `limit`.
bool answered(int fd, std::chrono::seconds limit)
{
    unsigned char data[64];
    size_t have = 0;
    auto end = Clock::now() + limit;
    while (have < 7 && Clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (poll(&p, 1, left > 0 ? left : 0) != 1)
            continue;
        ssize_t n = read(fd, data + have, sizeof data - have);
        if (n <= 0)
            break;
        have += (size_t)n;
    }
    return have >= 7 && data[0] == 3 && data[5] == 0xD0;
}

// The listening sockets of port 3389, shut down to make the listener fail
// and the server end as it does when its listener fails.
void shutDownListener()
{
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, (sockaddr *)&address, &length) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        int port = address.ss_family == AF_INET ? ntohs(((sockaddr_in *)&address)->sin_port)
                                                : ntohs(((sockaddr_in6 *)&address)->sin6_port);
        if (port == TV_RDP_PORT)
            shutdown(fd, SHUT_RDWR);
    }
    closedir(dir);
}

// Bytes the server has written to its one connected client that the client
// has not taken yet (SIOCOUTQ of the server's socket); -1 with no client.
int unsentToTheClient()
{
    int found = -1;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        sockaddr_in local{}, remote{};
        socklen_t size = sizeof local, remoteSize = sizeof remote;
        int queued = 0;
        if (getsockname(fd, (sockaddr *)&local, &size) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == TV_RDP_PORT && getpeername(fd, (sockaddr *)&remote, &remoteSize) == 0 &&
            ioctl(fd, SIOCOUTQ, &queued) == 0)
            found = queued;
    }
    closedir(dir);
    return found;
}

// Socket buffers of at most 128 KB, for the connections made while it
// lives (the test's network is its own); put back whatever happens.
struct SmallBuffers {
    std::string rmem = readFile("/proc/sys/net/ipv4/tcp_rmem"), wmem = readFile("/proc/sys/net/ipv4/tcp_wmem");
    SmallBuffers()
    {
        writeFile("/proc/sys/net/ipv4/tcp_rmem", "4096 65536 131072");
        writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 65536 131072");
    }
    ~SmallBuffers()
    {
        writeFile("/proc/sys/net/ipv4/tcp_rmem", rmem);
        writeFile("/proc/sys/net/ipv4/tcp_wmem", wmem);
    }
};

// The fast-path updates the server writes to its clients, read from the
// plain text of their TLS connections as the clients read it: the updates
// of surface commands (RemoteFX), and of those the ones that carry the
// bulk compressor's field. Fed by SSL_write below, and only while a test
// that reads it runs (a Tapping of its own). What it reads are FreeRDP's
// transport streams, which its stream pool hands from a client's writer
// thread to its connection thread under WinPR's own lock, out of
// ThreadSanitizer's sight: a read here is then reported as a race with the
// writer's copy into the stream, and the ThreadSanitizer check runs none of
// the tests that read the tap.
struct UpdateTap {
    std::atomic<bool> on{false};
    std::mutex lock; // guards what follows
    std::map<const SSL *, std::string> pending; // a connection's bytes not yet a whole PDU
    size_t surfaces = 0, compressed = 0, bytes = 0;

    void start()
    {
        std::lock_guard<std::mutex> hold(lock);
        pending.clear();
        surfaces = compressed = bytes = 0;
        on = true;
    }
    void stop()
    {
        on = false;
        std::lock_guard<std::mutex> hold(lock);
        pending.clear();
    }
    size_t surfaceBytes()
    {
        std::lock_guard<std::mutex> hold(lock);
        return bytes;
    }
    std::pair<size_t, size_t> counts()
    {
        std::lock_guard<std::mutex> hold(lock);
        return {surfaces, compressed};
    }
    void take(const SSL *ssl, const void *data, int size)
    {
        enum { Surfaces = 0x4, CompressionUsed = 2 };
        if (!on)
            return;
        std::lock_guard<std::mutex> hold(lock);
        std::string &seen = pending[ssl];
        seen.append((const char *)data, (size_t)size);
        for (;;) {
            const auto *b = reinterpret_cast<const unsigned char *>(seen.data());
            if (seen.size() < 4)
                return;
            if (b[0] == 3) { // a slow-path PDU: TPKT
                const size_t length = (size_t)b[2] << 8 | b[3];
                if (length < 4)
                    return seen.clear();
                if (seen.size() < length)
                    return;
                seen.erase(0, length);
                continue;
            }
            if ((b[0] & 3) != 0) // not a fast-path PDU: this connection is not followed
                return seen.clear();
            const size_t length = b[1] & 0x80 ? (size_t)(b[1] & 0x7F) << 8 | b[2] : b[1];
            const size_t header = b[1] & 0x80 ? 3 : 2;
            if (length <= header)
                return seen.clear();
            if (seen.size() < length)
                return;
            for (size_t at = header; at < length;) {
                const unsigned char update = b[at];
                const bool compressedField = (update >> 6 & 3) == CompressionUsed;
                const size_t sizeAt = at + 1 + (compressedField ? 1 : 0);
                if (sizeAt + 2 > length)
                    break;
                const size_t updateSize = b[sizeAt] | (size_t)b[sizeAt + 1] << 8;
                if ((update & 0x0F) == Surfaces) {
                    surfaces++;
                    compressed += compressedField;
                    bytes += updateSize;
                }
                at = sizeAt + 2 + updateSize;
            }
            seen.erase(0, length);
        }
    }
};
UpdateTap updateTap;

// The tap on for as long as it lives, whatever ends the test.
struct Tapping {
    Tapping() { updateTap.start(); }
    ~Tapping() { updateTap.stop(); }
};

} // namespace

// FreeRDP's TLS layer writes through OpenSSL's SSL_write, which resolves to
// this one, exported from the test program: the bytes are written, then
// shown to the tap.
extern "C" int SSL_write(SSL *ssl, const void *data, int size)
{
    using Write = int (*)(SSL *, const void *, int);
    static const Write real = (Write)dlsym(RTLD_NEXT, "SSL_write");
    const int written = real(ssl, data, size);
    if (written > 0)
        updateTap.take(ssl, data, written);
    return written;
}

namespace {

class TilecastPeers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A world of the test's own: /tmp, /run/platform and a /dev that
        // has the few real nodes clients need and the board's stand-ins.
        // The build tree stays reachable when it lies under /tmp: the gadget
        // stand-in and the server are run from it.
        check(vosttest::hideTmpKeepingTrees(), "mount /tmp");
        mkdir("/run/platform", 0755);
        check(mount("tmpfs", "/run/platform", "tmpfs", 0, nullptr) == 0, "mount /run/platform");
        check(mkdir("/tmp/dev", 0755) == 0, "mkdir /tmp/dev");
        for (const char *node : {"null", "zero", "random", "urandom", "tty"}) {
            std::string target = std::string("/tmp/dev/") + node;
            writeFile(target, "");
            check(mount((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
                  "bind " + target);
        }
        mkdir("/tmp/dev/shm", 01777);
        mkdir("/tmp/dev/pts", 0755);
        // The HID gadget nodes: each report the server writes is read back
        // from their taps.
        hidg = new hidgtest::HidgSim("/tmp/hidg", {{"hidg0", "/tmp/dev/hidg0"}, {"hidg1", "/tmp/dev/hidg1"}});
        mkdir("/tmp/dev/tvcapture", 0755);
        writeFile("/tmp/dev/tvcapture/picture", colourBars(1024, 768));
        // Physical memory: the USB device controller's control register
        // holds a value whose other bits the re-enumeration must keep.
        int mem = open("/tmp/dev/mem", O_RDWR | O_CREAT, 0600);
        check(mem >= 0 && ftruncate(mem, (off_t)TV_UDPHS_BASE + TV_UDPHS_SIZE) == 0, "/dev/mem");
        uint32_t control = 0x11;
        check(pwrite(mem, &control, 4, (off_t)TV_UDPHS_BASE + TV_UDPHS_CONTROL) == 4, "/dev/mem control");
        close(mem);
        check(mount("/tmp/dev", "/dev", nullptr, MS_BIND, nullptr) == 0, "bind /dev");
        std::string debug = "/run/platform/sys/kernel/debug";
        check(run({"mkdir", "-p", debug}) == 0, "mkdir debugfs stand-in");
        for (const char *name : {"hid_x_max_logical", "hid_x_max_physical", "hid_y_max_logical", "hid_y_max_physical"})
            writeFile(debug + "/" + name, "");

        // The server's certificate and keys where it looks for them.
        setenv("HOME", "/tmp/server-home", 1);
        setenv("XDG_CONFIG_HOME", "/tmp/server-home/.config", 1);
        std::string keys = "/tmp/server-home/.config/freerdp/server";
        check(run({"mkdir", "-p", keys}) == 0, "mkdir keys");
        check(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keys + "/server.key",
                   "-out", keys + "/server.crt", "-days", "2", "-subj", "/CN=tilecast"}) == 0,
              "openssl");
        check(run({"cp", keys + "/server.key", keys + "/rdp.key"}) == 0, "rdp.key");

        xvfb = spawn({"Xvfb", kDisplay, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, "/tmp/xvfb.log");
        // Beside a loaded suite the X server can take a while; a client
        // started before it listens would fail without a word to the server.
        auto end = Clock::now() + 60s;
        while (access("/tmp/.X11-unix/X7", F_OK) != 0 && Clock::now() < end)
            std::this_thread::sleep_for(50ms);
        check(access("/tmp/.X11-unix/X7", F_OK) == 0, "Xvfb did not start listening within 60 s");

        // The server's console (and this test's) goes to a file the tests read.
        fflush(stdout);
        fflush(stderr);
        savedOut = dup(1);
        savedErr = dup(2);
        int log = open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        close(log);
        setvbuf(stdout, nullptr, _IONBF, 0);

        static bool sayingWhy = atexit(endedByTheServer) == 0;
        (void)sayingWhy;
        serverEnded = false;
        suiteRunning = true;
        watching = true;
        check(pthread_create(&watchThread, nullptr, watchForAStuckTest, nullptr) == 0, "watch thread");
        check(pthread_create(&serverThread, nullptr, runServer, nullptr) == 0, "server thread");
        // Said by the listener's thread itself: once it is there, the
        // server's threads are all there for the count, but for those of a
        // simulator mode's message server, which starts beside the listener:
        // its last (or its end, when it could not listen) is waited for too.
        // Counted without it, it would look left over by every connection.
        serverUp = waitForText("Taking connections on port 3389\n", 20s);
        if (tv_message_server_context *messages = tv_server_message_server()) {
            waitUntil([messages] {
                if (__atomic_load_n(&messages->has_handler_thread, __ATOMIC_ACQUIRE))
                    return true;
                pthread_mutex_lock(&messages->done_lock);
                bool done = messages->done;
                pthread_mutex_unlock(&messages->done_lock);
                return done;
            }, 20s);
        }
        baselineTasks = taskCount();
        baselineNames = taskNames();
    }

    static void TearDownTestSuite()
    {
        shutDownListener();
        bool ended = waitUntil([] { return serverEnded.load(); }, 20s);
        if (ended)
            pthread_join(serverThread, nullptr);
        suiteRunning = false;
        {
            std::lock_guard<std::mutex> hold(watchLock);
            watching = false;
        }
        watchWake.notify_all();
        pthread_join(watchThread, nullptr);
        kill(xvfb, SIGTERM);
        reap(xvfb, 10s);
        fflush(stdout);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        // The whole console, for a reader of a failed run.
        fprintf(stderr, "---- server console\n%s---- end of server console\n", readFile(kLog).c_str());
        delete hidg;
        hidg = nullptr;
        if (!ended) {
            fprintf(stderr, "the server did not end after its listener failed\n");
            abort();
        }
        EXPECT_EQ(serverResult, 0);
    }

    // The server on a thread of its own, as tilecast's main runs it.
    static void *runServer(void *)
    {
        std::vector<char *> argv;
        for (auto &word : serverArgs)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        optind = 0;
        serverResult = tv_server_main((int)argv.size() - 1, argv.data());
        serverEnded = true;
        return nullptr;
    }

    // A server thread may end the whole process (exit(-666) when the HID
    // devices cannot be opened): nothing at exit waits for the server, and
    // this says why the test process ended, with the server's console, and
    // stops the programs the suite started.
    // CTest ends a test past its limit without a word, and this test's
    // output goes to the server's console file: a test still running after
    // kStuckAfter prints that console and every thread's stack first.
    static constexpr auto kStuckAfter = 150s;
    static void *watchForAStuckTest(void *)
    {
        std::unique_lock<std::mutex> hold(watchLock);
        if (watchWake.wait_for(hold, kStuckAfter, [] { return !watching; }))
            return nullptr;
        hold.unlock();
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        dprintf(savedErr, "%s.%s still runs after %d s\n---- server console so far\n%s---- end of server console\n",
                test ? test->test_suite_name() : "set-up", test ? test->name() : "",
                (int)std::chrono::duration_cast<std::chrono::seconds>(kStuckAfter).count(), readFile(kLog).c_str());
        const std::string stacks = "command -v gdb >/dev/null && gdb -p " + std::to_string(getpid()) +
                                   " -batch -ex 'thread apply all bt' </dev/null >&" + std::to_string(savedErr) +
                                   " 2>&1";
        if (system(stacks.c_str()) != 0)
            dprintf(savedErr, "no stacks: gdb is missing or could not attach\n");
        // Counted among the suite's threads until its end.
        hold.lock();
        watchWake.wait(hold, [] { return !watching; });
        return nullptr;
    }

    static void endedByTheServer()
    {
        if (!suiteRunning)
            return;
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        dprintf(savedErr >= 0 ? savedErr : 2,
                "the process ended while the server ran (a server thread called exit), during %s.%s\n"
                "---- server console\n%s---- end of server console\n",
                test ? test->test_suite_name() : "set-up", test ? test->name() : "", readFile(kLog).c_str());
        for (pid_t pid : startedClients)
            kill(pid, SIGKILL);
        if (xvfb > 0)
            kill(xvfb, SIGKILL);
        delete hidg;
        hidg = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(serverUp) << "the server never listened";
        mark = readFile(kLog).size();
    }

    // Eight vertical bars: white, yellow, cyan, green, magenta, red, blue,
    // black.
    static constexpr unsigned char kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                                  {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    static std::string colourBars(int width, int height, bool reversed = false)
    {
        std::string data = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                data.append((const char *)kBars[reversed ? 7 - x * 8 / width : x * 8 / width], 3);
        return data;
    }

    static std::string picture(int width, int height)
    {
        std::string data = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
        for (int i = 0; i < width * height * 3; i++)
            data.push_back((char)((i * 7) & 0xFF));
        return data;
    }

    // A picture of noise: every tile changes and compresses badly, a few MB
    // a frame. `seed` carries on from one picture to the next.
    static std::string noise(unsigned *seed)
    {
        std::string data = "P6 1024 768 255\n";
        for (int i = 0; i < 1024 * 768 * 3; i++)
            data.push_back((char)((*seed = *seed * 1103515245u + 12345u) >> 16));
        return data;
    }

    // What the capture sees from its next frame on, replaced whole.
    static void replacePicture(const std::string &ppm)
    {
        writeFile("/tmp/dev/tvcapture/picture.new", ppm);
        check(rename("/tmp/dev/tvcapture/picture.new", "/tmp/dev/tvcapture/picture") == 0, "replace picture");
    }

    // Console text since the test began.
    std::string console() const { return readFile(kLog).substr(mark); }

    static bool waitForText(const std::string &text, std::chrono::seconds limit, size_t from = 0)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            std::string log = readFile(kLog);
            if (log.size() > from && log.find(text, from) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool waitFor(const std::string &text, std::chrono::seconds limit = 30s) { return waitForText(text, limit, mark); }

    static bool waitUntil(const std::function<bool()> &condition, std::chrono::seconds limit)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (condition())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }

    // One deadline for all of a test's waits, well within CTest's limit
    // with the suite's set-up and teardown: each wait is given at most what
    // is left, so that a test that gives up still ends, says which wait ran
    // out and prints the server's console.
    struct Budget {
        Clock::time_point end;
        explicit Budget(std::chrono::seconds total) : end(Clock::now() + total) {}
        std::chrono::seconds operator()(std::chrono::seconds limit) const
        {
            auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
            return std::max(0s, std::min(limit, left));
        }
    };

    pid_t client(const std::string &name, const std::vector<std::string> &options)
    {
        std::string home = "/tmp/client-" + name;
        mkdir(home.c_str(), 0700);
        std::vector<std::string> argv = {"env", "DISPLAY=" + std::string(kDisplay), "HOME=" + home,
                                         "XDG_CONFIG_HOME=" + home + "/.config", "xfreerdp", "/v:127.0.0.1",
                                         "/cert:ignore", "-sec-nla", "/u:user", "/p:secret"};
        argv.insert(argv.end(), options.begin(), options.end());
        pid_t pid = spawn(argv, home + ".log");
        clients.push_back(pid);
        startedClients.push_back(pid);
        return pid;
    }

    void TearDown() override
    {
        // A client a failed test left connected would join the next test.
        for (pid_t pid : clients)
            if (kill(pid, SIGTERM) == 0)
                reap(pid, 10s);
        waitUntil([] { return tv_peer_running_threads() == 0; }, 30s);
    }

    // Every connection's thread has ended and freed what it had.
    void expectAllTornDown()
    {
        EXPECT_TRUE(waitUntil([] { return tv_peer_running_threads() == 0; }, 30s)) << "connection threads left";
        EXPECT_TRUE(waitUntil([] { return peer_count() == 0; }, 5s)) << "peers left: " << peer_count();
        // A thread that has ended its work still has to exit, which under
        // a loaded machine and a sanitizer takes its time.
        EXPECT_TRUE(waitUntil([] { return taskCount() == baselineTasks; }, 30s))
            << "threads: " << describeTasks(taskNames(), baselineNames)
            << ", before: " << describeTasks(baselineNames);
    }

    // Output of a command run on the test's X display.
    static std::string output(const std::string &command)
    {
        std::string line = "DISPLAY=" + std::string(kDisplay) + " " + command;
        FILE *pipe = popen(line.c_str(), "r");
        std::string text;
        char buf[4096];
        size_t n;
        while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0)
            text.append(buf, n);
        if (pipe)
            pclose(pipe);
        return text;
    }

    // The window of the client started last (xfreerdp names it "FreeRDP: ...").
    static std::string clientWindow()
    {
        std::string ids;
        waitUntil([&] { return !(ids = output("xdotool search --name 'FreeRDP'")).empty(); }, 30s);
        std::string last;
        std::istringstream lines(ids);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                last = line;
        return last;
    }

    struct Shot {
        int width = 0, height = 0;
        std::string rgb;
        const unsigned char *at(int x, int y) const { return (const unsigned char *)rgb.data() + ((size_t)y * width + x) * 3; }
    };

    // The client window's content, as the X server shows it.
    static Shot screenshot(const std::string &window, const std::string &saveAs = "")
    {
        Shot shot;
        std::string path = "/tmp/shot.ppm";
        // import waits for a click, without end, when the window is gone (a
        // client that ended): bounded, and no older picture is read instead.
        unlink(path.c_str());
        output("timeout 20 import -window '" + window + "' -depth 8 ppm:" + path);
        if (!saveAs.empty())
            output("convert " + path + " " + saveAs);
        std::string ppm = readFile(path);
        std::istringstream in(ppm);
        std::string magic;
        int max = 0;
        in >> magic >> shot.width >> shot.height >> max;
        in.get();
        if (magic != "P6" || max != 255)
            return Shot();
        shot.rgb = ppm.substr((size_t)in.tellg());
        if (shot.rgb.size() < (size_t)shot.width * shot.height * 3)
            return Shot();
        return shot;
    }

    // Where each bar's middle is: its colour, within RemoteFX's loss.
    static bool showsColourBars(const Shot &shot, int width, int height, std::string *why, bool reversed = false)
    {
        if (shot.width < width || shot.height < height) {
            *why = "screenshot " + std::to_string(shot.width) + "x" + std::to_string(shot.height);
            return false;
        }
        for (int bar = 0; bar < 8; bar++) {
            for (int y : {height / 4, height / 2, height * 3 / 4}) {
                int x = width * bar / 8 + width / 16;
                const unsigned char *p = shot.at(x, y);
                const unsigned char *want = kBars[reversed ? 7 - bar : bar];
                for (int c = 0; c < 3; c++)
                    if (abs((int)p[c] - (int)want[c]) > 24) {
                        *why = "bar " + std::to_string(bar) + " at " + std::to_string(x) + "," + std::to_string(y) +
                               ": " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
                        return false;
                    }
            }
        }
        return true;
    }

    // The simulated desktop's grey over the whole fixed 1280x1024 desktop.
    static bool showsGrey(const Shot &shot)
    {
        if (shot.width < 1280 || shot.height < 1024)
            return false;
        for (int y : {10, 512, 1000})
            for (int x : {10, 640, 1270})
                for (int c = 0; c < 3; c++)
                    if (abs((int)shot.at(x, y)[c] - 160) > 8)
                        return false;
        return true;
    }

    // Reports the server wrote to a gadget since the tap was opened.
    static std::vector<std::string> reports(int tap, int quietMs = 700)
    {
        std::vector<std::string> seen;
        unsigned char buf[64];
        int n;
        while ((n = hidg_tap_next(tap, buf, sizeof buf, quietMs)) > 0)
            seen.push_back(hidg_hex(buf, (size_t)n));
        return seen;
    }

    // Reports on the tap until `count` have come or `limit` has passed: under
    // load a report may come well after the key that made it.
    static std::vector<std::string> reportsUntil(int tap, size_t count, std::chrono::seconds limit = 30s)
    {
        std::vector<std::string> seen;
        unsigned char buf[64];
        auto end = Clock::now() + limit;
        while (seen.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            int n = left > 0 ? hidg_tap_next(tap, buf, sizeof buf, (int)left) : 0;
            if (n <= 0)
                break;
            seen.push_back(hidg_hex(buf, (size_t)n));
        }
        return seen;
    }

    // Types `key` in the focused client window again and again until its
    // press (`pressed`) reaches the tap and its release follows, or `end`
    // passes; a client refused the control has each try dropped. The
    // reports of the try that came through, nothing when none did.
    static std::vector<std::string> typeUntilItComes(int tap, const std::string &key, const std::string &pressed,
                                                     Clock::time_point end)
    {
        while (Clock::now() < end) {
            output("xdotool key " + key);
            std::vector<std::string> seen = reports(tap, 300);
            auto press = std::find(seen.begin(), seen.end(), pressed);
            if (press == seen.end())
                continue;
            // A release before the press is that of an earlier try whose
            // press was dropped as the control passed.
            seen.erase(seen.begin(), press);
            if (seen.size() == 1)
                for (const std::string &more : reportsUntil(tap, 1))
                    seen.push_back(more);
            return seen;
        }
        return {};
    }

    // Everything the focused client sent before now has been written to the
    // gadgets: a key typed after it comes through, in order, on the
    // keyboard tap. What came before it is dropped.
    static bool settled(int keyboardTap)
    {
        output("xdotool key z");
        unsigned char buf[64];
        auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            int n = hidg_tap_next(keyboardTap, buf, sizeof buf, (int)std::max<long long>(left, 1));
            if (n <= 0)
                return false;
            if (hidg_hex(buf, (size_t)n) == kZ)
                return reportsUntil(keyboardTap, 1) == std::vector<std::string>{kReleased};
        }
        return false;
    }

    static inline const std::string kReleased = "00 00 00 00 00 00 00 00";
    static inline const std::string kZ = "00 00 1d 00 00 00 00 00";

    static inline std::vector<std::string> serverArgs = {"tilecast"};
    static inline hidgtest::HidgSim *hidg = nullptr;
    static inline pthread_t serverThread;
    static inline std::atomic<bool> serverEnded{false};
    static inline std::atomic<bool> suiteRunning{false};
    static inline int serverResult = -1;
    static inline std::vector<pid_t> startedClients;
    static inline pid_t xvfb = -1;
    static inline int savedOut = -1;
    static inline int savedErr = -1;
    static inline pthread_t watchThread;
    static inline std::mutex watchLock;
    static inline std::condition_variable watchWake;
    static inline bool watching = false; // guarded by watchLock
    static inline bool serverUp = false;
    static inline int baselineTasks = 0;
    static inline std::vector<std::string> baselineNames;
    size_t mark = 0;
    std::vector<pid_t> clients;
};

TEST_F(TilecastPeers, RemoteFxClientGetsSoundAndHostSizeAndIsTornDownOnDisconnect)
{
    pid_t viewer = client("rfx", {"/rfx", "/sound:sys:fake"});
    ASSERT_TRUE(waitFor("RDP Sound Activated.")) << console();
    ASSERT_TRUE(waitFor("_____________Enabling Video____________")) << console();
    std::string text = console();
    EXPECT_NE(text.find("Client 127.0.0.1 is activated and wants to login automatically as \\user "), std::string::npos);
    EXPECT_NE(text.find("tv_peer_post_connect: setting width to 1024\n"), std::string::npos);
    EXPECT_NE(text.find("tv_peer_rdpsnd_init: initialising sound ------------------\n"), std::string::npos);
    EXPECT_NE(text.find("____________CLIENT SIDE IS READY_____________\n"), std::string::npos);
    // The connection's thread runs round robin at 1, its input events
    // thread first-in first-out at 99.
    // (Threads they start inherit theirs.)
    std::vector<std::string> realtime = realtimeThreads();
    std::string shown;
    for (const std::string &thread : realtime)
        shown += thread + " ";
    EXPECT_NE(std::find(realtime.begin(), realtime.end(), "2/1"), realtime.end()) << shown;
    EXPECT_NE(std::find(realtime.begin(), realtime.end(), "1/99"), realtime.end()) << shown;
    for (const std::string &thread : realtime)
        EXPECT_TRUE(thread == "2/1" || thread == "1/99") << shown;

    // The HID gadget's pointer range: the captured size, 4 bytes each.
    const std::string debug = "/run/platform/sys/kernel/debug/";
    EXPECT_EQ(readFile(debug + "hid_x_max_logical"), "1024");
    EXPECT_EQ(readFile(debug + "hid_x_max_physical"), "1024");
    EXPECT_EQ(readFile(debug + "hid_y_max_logical"), std::string("768\0", 4));
    EXPECT_EQ(readFile(debug + "hid_y_max_physical"), std::string("768\0", 4));
    uint32_t control = 0;
    int mem = open("/dev/mem", O_RDONLY);
    ASSERT_EQ(pread(mem, &control, 4, (off_t)TV_UDPHS_BASE + TV_UDPHS_CONTROL), 4);
    close(mem);
    EXPECT_EQ(control, 0x11u) << "attached again, other bits kept";

    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    EXPECT_TRUE(waitFor("Server exiting: status was Monitor thread exited")) << console();
    expectAllTornDown();
}

TEST_F(TilecastPeers, ClientWithoutRemoteFxIsRefused)
{
    // RemoteFX needs 32 bits a pixel: this client offers none.
    pid_t viewer = client("plain", {"/bpp:16"});
    EXPECT_TRUE(waitFor("Client does not support RemoteFX\n")) << console();
    EXPECT_TRUE(reap(viewer, 20s)) << "the refused client was left connected";
    EXPECT_EQ(console().find("CLIENT SIDE IS READY"), std::string::npos);
    expectAllTornDown();
}

TEST_F(TilecastPeers, MissingKeysAreNamedInOneErrorLineAndTheClientIsRefused)
{
    const std::string keys = "/tmp/server-home/.config/freerdp/server";
    ASSERT_EQ(rename((keys + "/server.key").c_str(), "/tmp/server.key.aside"), 0);
    ASSERT_EQ(rename((keys + "/rdp.key").c_str(), "/tmp/rdp.key.aside"), 0);
    pid_t viewer = client("nokeys", {"/rfx"});
    bool named = waitFor("no server.key, rdp.key in " + keys + ": clients will be refused\n");
    bool refused = reap(viewer, 20s);
    rename("/tmp/server.key.aside", (keys + "/server.key").c_str());
    rename("/tmp/rdp.key.aside", (keys + "/rdp.key").c_str());
    EXPECT_TRUE(named) << console();
    EXPECT_TRUE(refused) << "the client was left connected";
    expectAllTornDown();

    size_t before = readFile(kLog).size();
    viewer = client("keysback", {"/rfx"});
    EXPECT_TRUE(waitFor("_____________Enabling Video____________")) << console();
    EXPECT_EQ(readFile(kLog).find("clients will be refused", before), std::string::npos);
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

TEST_F(TilecastPeers, SecondariesComeAndGoAndEndWithTheirPrimary)
{
    pid_t primary = client("primary", {"/rfx"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________")) << console();

    size_t before = readFile(kLog).size();
    pid_t second = client("second", {"/rfx"});
    ASSERT_TRUE(waitForText("_______________Disabling VIDEO on new secondary client join", 30s, before)) << console();
    EXPECT_TRUE(waitForText("tv_peer_secondary_loop ASSIGNING with=1024, height=768\n", 1s, before));
    EXPECT_EQ(peer_count(), 2);
    kill(second, SIGTERM);
    reap(second, 10s);
    EXPECT_TRUE(waitForText("tv_peer_secondary_loop:Secondary peer has finished\n", 30s, before)) << console();
    EXPECT_TRUE(waitUntil([] { return peer_count() == 1; }, 10s));
    EXPECT_GE(tv_hid_mouse_fd, 0) << "the secondary leaving keeps the primary's input devices open";
    EXPECT_GE(tv_hid_keyboard_fd, 0);

    // The primary leaves first, two secondaries connected: they are ended
    // by the server, and the primary's context lives until the last of
    // them has let it go (which the ThreadSanitizer check runs: the
    // primary's thread lets its peer go as the secondaries' threads end).
    before = readFile(kLog).size();
    pid_t third = client("third", {"/rfx"});
    ASSERT_TRUE(waitForText("____________CLIENT SIDE IS READY_____________", 30s, before)) << console();
    size_t joined = readFile(kLog).size();
    pid_t fourth = client("fourth", {"/rfx"});
    ASSERT_TRUE(waitForText("____________CLIENT SIDE IS READY_____________", 30s, joined)) << console();
    ASSERT_EQ(peer_count(), 3);
    kill(primary, SIGTERM);
    reap(primary, 10s);
    EXPECT_TRUE(reap(third, 30s)) << "a secondary was not ended with its primary";
    EXPECT_TRUE(reap(fourth, 30s)) << "a secondary was not ended with its primary";
    EXPECT_TRUE(waitForText("Server exiting: status was Monitor thread exited", 30s, before));
    expectAllTornDown();
    EXPECT_EQ(tv_hid_mouse_fd, -1) << "closed with the last connection";
}

// The primary's frames reach its secondary's client too, as the captured
// picture changes; the secondary leaving leaves the primary's video going.
TEST_F(TilecastPeers, SecondarySeesThePrimarysVideoAndLeavesItRunning)
{
    pid_t primary = client("vprimary", {"/rfx"});
    ASSERT_TRUE(waitFor("Sent first frame")) << console();
    std::string primaryWindow = clientWindow();
    ASSERT_FALSE(primaryWindow.empty());
    size_t before = readFile(kLog).size();
    pid_t second = client("vsecond", {"/rfx", "/size:800x600"});
    ASSERT_TRUE(waitForText("_______________Disabling VIDEO on new secondary client join", 30s, before)) << console();
    std::string secondWindow;
    waitUntil([&] { return (secondWindow = clientWindow()) != primaryWindow; }, 30s);
    ASSERT_NE(secondWindow, primaryWindow);

    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(secondWindow), 1024, 768, &why); }, 20s))
        << "the secondary, resized to the primary's desktop: " << why;
    screenshot(secondWindow, TILECAST_SHOT_DIR "/secondary_screen.png");

    replacePicture(colourBars(1024, 768, true));
    for (const std::string &window : {primaryWindow, secondWindow})
        EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why, true); }, 20s))
            << window << ": " << why;

    kill(second, SIGTERM);
    reap(second, 10s);
    EXPECT_TRUE(waitForText("tv_peer_secondary_loop:Secondary peer has finished\n", 30s, before)) << console();
    replacePicture(colourBars(1024, 768));
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(primaryWindow), 1024, 768, &why); }, 20s))
        << "the primary after its secondary left: " << why;

    kill(primary, SIGTERM);
    reap(primary, 10s);
    expectAllTornDown();
}

// A connection that sends nothing, made first, is ended once it has not
// identified itself in time, and the client that came behind it is served as the
// primary, never attached to the silent one.
TEST_F(TilecastPeers, ASilentConnectionIsEndedAndTheClientBehindItBecomesThePrimary)
{
    int silent = rdpConnection(false);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([] { return peer_count() == 1; }, 10s));
    pid_t viewer = client("behind", {"/rfx"});
    EXPECT_TRUE(waitFor(kNotIdentified, 40s)) << console();
    ASSERT_TRUE(waitFor("Sent first frame", 40s))
        << console() << "---- the client (its output is buffered while it runs)\n"
        << readFile("/tmp/client-behind.log") << "---- its process: "
        << readFile("/proc/" + std::to_string(viewer) + "/stat") << "waiting in "
        << readFile("/proc/" + std::to_string(viewer) + "/wchan") << "\n---- peers: " << peer_count()
        << "\n---- connections of port 3389\n"
        << output("ss -tan '( sport = :3389 or dport = :3389 )'");
    std::string window = clientWindow();
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, 20s)) << why;
    EXPECT_EQ(console().find("Disabling VIDEO"), std::string::npos) << console();
    char byte;
    EXPECT_EQ(read(silent, &byte, 1), 0) << "the silent connection was closed";
    close(silent);
    EXPECT_EQ(waitpid(viewer, nullptr, WNOHANG), 0) << "the client stays connected";
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// A silent connection after the primary has logged on is a secondary that
// never logs on: the primary's video goes on, and it is ended in time.
TEST_F(TilecastPeers, ASilentSecondaryLeavesThePrimarysVideoRunning)
{
    pid_t primary = client("notpaused", {"/rfx"});
    ASSERT_TRUE(waitFor("Sent first frame")) << console();
    std::string window = clientWindow();
    int silent = rdpConnection(false);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([] { return peer_count() == 2; }, 10s));
    replacePicture(colourBars(1024, 768, true));
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why, true); }, 10s))
        << why;
    EXPECT_TRUE(waitFor(kNotIdentified, 40s)) << console();
    EXPECT_TRUE(waitFor("tv_peer_secondary_loop:Secondary peer has finished\n")) << console();
    replacePicture(colourBars(1024, 768));
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, 20s)) << why;
    close(silent);
    kill(primary, SIGTERM);
    reap(primary, 10s);
    expectAllTornDown();
}

// Stalled handshakes (an X.224 request and nothing more) cost what a few
// connections cost however many there are: beyond its address's share of
// the places the oldest waiting ones are ended. A client connecting from
// that address while they are all open is served.
TEST_F(TilecastPeers, StalledHandshakesCostBoundedResourcesAndAClientStillConnects)
{
    int fds = countEntries("/proc/self/fd"), tasks = taskCount();
    std::vector<int> stalled;
    for (int i = 0; i < 40; i++) {
        int fd = rdpConnection(true);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    EXPECT_TRUE(waitFor("have not logged on: ending the oldest")) << console();
    // One started (about 20 descriptors and 8 threads), one being torn
    // down, and at most the cap held with a descriptor each; the test's own
    // 40.
    int mostFds = 0, mostTasks = 0;
    for (int i = 0; i < 20; i++) {
        mostFds = std::max(mostFds, countEntries("/proc/self/fd"));
        mostTasks = std::max(mostTasks, taskCount());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(mostFds, fds + 40 + 2 * 20 + TV_PEER_MAX_PENDING) << "before: " << fds;
    EXPECT_LE(mostTasks, tasks + 2 * 8 + 1) << "before: " << tasks;

    pid_t viewer = client("throughflood", {"/rfx"});
    ASSERT_TRUE(waitFor("Sent first frame", 60s)) << console();
    std::string window = clientWindow();
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, 20s)) << why;
    for (int fd : stalled)
        close(fd);
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// Connections that ask for TLS in their X.224 request, send a real
// ClientHello once the confirm arrives, then nothing: each is ended within a
// second of TV_PEER_IDENTIFY_LIMIT s after it stopped, twenty in a row (the
// server's answer often leaves in the same tick of the kernel's clock as
// the client's data came).
TEST_F(TilecastPeers, StalledTlsHandshakesAreEachEndedSoonAfterTheIdentifyLimit)
{
    const auto limit = std::chrono::seconds(TV_PEER_IDENTIFY_LIMIT);
    Clock::duration shortest = Clock::duration::max(), longest{};
    SSL_CTX *tls = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(tls, nullptr);
    for (int i = 0; i < 20; i++) {
        int fd = rdpConnection(true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(answered(fd, 20s)) << i;
        // The client's TLS goes through memory: the ClientHello is sent,
        // and the server's answer never reaches it.
        SSL *ssl = SSL_new(tls);
        SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        ASSERT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
        char *hello = nullptr;
        const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &hello);
        ASSERT_GT(size, 0);
        const auto start = Clock::now();
        ASSERT_EQ(write(fd, hello, (size_t)size), size);
        // What the server answers is passed over until it closes.
        bool closed = false;
        while (!closed && Clock::now() - start < limit + 10s) {
            pollfd p = {fd, POLLIN, 0};
            char data[4096];
            closed = poll(&p, 1, 1000) == 1 && read(fd, data, sizeof data) <= 0;
        }
        const auto took = Clock::now() - start;
        shortest = std::min(shortest, took);
        longest = std::max(longest, took);
        EXPECT_TRUE(closed) << i;
        EXPECT_GE(took, limit - 100ms) << i;
        EXPECT_LT(took, limit + 1s) << i << ": "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(tls);
    fprintf(stderr, "stalled TLS handshakes ended %.2f to %.2f s after their ClientHello\n",
            std::chrono::duration<double>(shortest).count(), std::chrono::duration<double>(longest).count());
    EXPECT_EQ(console().find("has not logged on within"), std::string::npos) << console();
    expectAllTornDown();
}

// Connections one right after the other, each closed once answered: each
// waits for the primary before it to go and is answered as the primary.
TEST_F(TilecastPeers, QuickReconnectsEachWaitForThePrimaryBeforeThemToGo)
{
    int served = 0;
    for (int i = 0; i < 20; i++) {
        int fd = rdpConnection(true);
        ASSERT_GE(fd, 0);
        served += answered(fd, 20s);
        close(fd);
    }
    EXPECT_EQ(served, 20);
    expectAllTornDown();
    EXPECT_EQ(console().find("Disabling VIDEO"), std::string::npos) << console();
    EXPECT_EQ(console().find("Secondary peer has finished"), std::string::npos) << console();
}

TEST_F(TilecastPeers, HidDevicesNotBackAfterReenumerationLeaveTheServerWithoutInput)
{
    pid_t viewer = client("nohid", {"/rfx"});
    ASSERT_TRUE(waitFor("Cursor Resolution: 1024X768")) << console();
    // The keyboard function does not come back from the re-enumeration.
    ASSERT_EQ(unlink("/dev/hidg1"), 0);
    EXPECT_TRUE(waitFor("did not come back after re-enumeration")) << console();
    EXPECT_TRUE(waitFor("_____________Enabling Video____________")) << "the connection goes on";
    ASSERT_EQ(symlink(hidg->node(1).c_str(), "/dev/hidg1"), 0);
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// The USB re-enumeration says which step failed, "/dev/mem" that cannot be
// opened or the controller's window that cannot be mapped, and the
// connection goes on.
TEST_F(TilecastPeers, PhysicalMemoryThatCannotBeOpenedOrMappedIsSaidAndTheClientIsServed)
{
    struct Case {
        const char *name;
        bool present;       // a /dev/mem, too short for the window
        const char *said;
        const char *notSaid;
    };
    const Case cases[] = {
        {"no /dev/mem", false, "Failed to open /dev/mem (No such file or directory)\n", "Failed to map"},
        {"too short", true, "Failed to map UDPHS space 0xfff70000:0x00010000 (", "Failed to open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rename("/tmp/dev/mem", "/tmp/mem.aside"), 0);
        if (c.present)
            writeFile("/tmp/dev/mem", std::string(4096, '\0'));
        const size_t before = readFile(kLog).size();
        pid_t viewer = client("nomem", {"/rfx"});
        const bool said = waitForText(c.said, 30s, before);
        const bool served = waitForText("_____________Enabling Video____________", 30s, before);
        unlink("/tmp/dev/mem");
        ASSERT_EQ(rename("/tmp/mem.aside", "/tmp/dev/mem"), 0);
        EXPECT_TRUE(said) << console();
        EXPECT_TRUE(served) << console();
        EXPECT_EQ(readFile(kLog).find(c.notSaid, before), std::string::npos) << console();
        kill(viewer, SIGTERM);
        reap(viewer, 10s);
        expectAllTornDown();
    }
}

// A secondary whose client stops (SIGSTOP, as a receiver whose link
// stalls) while the picture changes with large frames: the primary's
// picture follows every change, the stopped one is ended with one line, and
// when it goes on (SIGCONT) it finds its connection closed; the server
// serves on.
TEST_F(TilecastPeers, AStoppedSecondaryFreezesNobodyAndIsEnded)
{
    // A fault runs out of this, not a loaded machine: the whole road takes
    // under 20 s here.
    const Budget left(100s);
    pid_t primary = client("sprimary", {"/rfx"});
    ASSERT_TRUE(waitFor("Sent first frame", left(30s))) << "the primary's first frame\n" << console();
    std::string primaryWindow = clientWindow();
    size_t before = readFile(kLog).size();
    pid_t stopped = client("sstopped", {"/rfx"});
    ASSERT_TRUE(waitForText("____________CLIENT SIDE IS READY_____________", left(30s), before))
        << "the secondary's log-on\n" << console();
    std::string secondWindow;
    ASSERT_TRUE(waitUntil([&] { return (secondWindow = clientWindow()) != primaryWindow; }, left(30s)))
        << "the secondary's window";
    Shot shot;
    std::string why;
    ASSERT_TRUE(
        waitUntil([&] { return showsColourBars(shot = screenshot(secondWindow), 1024, 768, &why); }, left(20s)))
        << "the secondary's picture: " << why;
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);

    // Noise (all tiles, a few MB a frame) fills what the stopped client's
    // socket holds; the bars between show the primary following.
    const std::string ended = "Secondary 127.0.0.1 has not taken what was sent to it within " +
                              std::to_string(TV_PEER_FORWARD_LIMIT_MS) + " ms: ending it\n";
    unsigned seed = 1;
    for (int round = 0; round < 6; round++) {
        replacePicture(noise(&seed));
        // The capture keeps only the latest picture: the noise is sent once
        // the primary shows it, and only then the bars replace it.
        ASSERT_TRUE(waitUntil(
            [&] {
                shot = screenshot(primaryWindow);
                return !showsColourBars(shot, 1024, 768, &why, false) && !showsColourBars(shot, 1024, 768, &why, true);
            },
            left(10s)))
            << "round " << round << ": the noise never reached the primary";
        const bool reversed = round % 2 == 0;
        replacePicture(colourBars(1024, 768, reversed));
        ASSERT_TRUE(waitUntil(
            [&] { return showsColourBars(shot = screenshot(primaryWindow), 1024, 768, &why, reversed); }, left(10s)))
            << "round " << round << ": the primary's bars: " << why;
        if (readFile(kLog).find(ended, before) != std::string::npos && round >= 2)
            break;
    }
    EXPECT_TRUE(waitForText(ended, left(10s), before)) << "the stopped secondary's end\n" << console();
    std::string log = readFile(kLog);
    EXPECT_EQ(log.find(ended, before), log.rfind(ended)) << "said once";

    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    EXPECT_TRUE(reap(stopped, left(30s))) << "the stopped client's connection was left open";
    EXPECT_TRUE(waitForText("tv_peer_secondary_loop:Secondary peer has finished\n", left(30s), before))
        << "the secondary's thread's end\n" << console();
    replacePicture(colourBars(1024, 768));
    EXPECT_TRUE(
        waitUntil([&] { return showsColourBars(shot = screenshot(primaryWindow), 1024, 768, &why); }, left(20s)))
        << "the primary after the secondary went: " << why;
    EXPECT_EQ(waitpid(primary, nullptr, WNOHANG), 0) << "the primary's client stays connected";
    kill(primary, SIGTERM);
    reap(primary, 10s);
    expectAllTornDown();
}

// The host changes resolution and its keyboard LEDs while a secondary comes
// and goes and the primary's client moves its mouse and takes sound: the
// server's threads (the primary's connection, network loop and capture
// monitor, each secondary's and the writers) all act at once, which the
// ThreadSanitizer check runs to find what they share unguarded. Each round
// changes the resolution again and again while its secondary joins, and once
// more when it has joined (one whose join failed is started again first),
// and at the end the capture fails to reset; the primary's session lasts
// through it all and everything is torn down at the end.
// TILECAST_STRESS_ROUNDS sets the number of rounds (3).
TEST_F(TilecastPeers, ResizesLedsAndAReconnectingSecondaryTogetherLeaveThePrimaryServed)
{
    const char *scale = getenv("TILECAST_STRESS_ROUNDS");
    const int rounds = scale && atoi(scale) > 0 ? atoi(scale) : 3;
    const Budget left(std::chrono::seconds(40 + 60 * rounds));
    int keyboardTap = hidg_tap_connect(hidg->tap(1).c_str());
    ASSERT_GE(keyboardTap, 0);
    pid_t primary = client("stress-primary", {"/rfx", "/sound:sys:fake"});
    ASSERT_TRUE(waitFor("RDP Sound Activated.", left(30s))) << console();
    ASSERT_TRUE(waitFor("Sent first frame", left(30s))) << console();
    const std::string window = clientWindow();
    ASSERT_FALSE(window.empty());

    size_t from = readFile(kLog).size();
    int changes = 0;
    bool small = false;
    // A resolution change (to the other size) with an LED change and a few
    // moves of the primary's mouse beside it; done once the primary's client
    // has re-activated.
    auto change = [&] {
        small = !small;
        const unsigned char leds = small ? HIDG_LED_CAPS_LOCK | HIDG_LED_NUM_LOCK : 0;
        EXPECT_EQ(hidg_tap_send(keyboardTap, &leds, 1), 0);
        replacePicture(colourBars(small ? 800 : 1024, small ? 600 : 768));
        output("xdotool mousemove --window " + window + " 100 100 mousemove --window " + window +
               " 300 200 mousemove --window " + window + " 150 250");
        changes++;
        return waitUntil(
            [&] {
                const std::string log = readFile(kLog);
                int n = 0;
                for (size_t at = log.find("Desktop Resize Complete", from); at != std::string::npos;
                     at = log.find("Desktop Resize Complete", at + 1))
                    n++;
                return n >= changes;
            },
            left(30s));
    };
    // Whether the secondary `pid` has joined (its client ready after its
    // log-on) or its client has ended (`gone`).
    auto joinedOrGone = [&](pid_t pid, size_t since, bool *gone) {
        const std::string log = readFile(kLog);
        const size_t on = log.find("Disabling VIDEO on new secondary client join", since);
        return (on != std::string::npos &&
                log.find("____________CLIENT SIDE IS READY_____________", on) != std::string::npos) ||
               (*gone = waitpid(pid, nullptr, WNOHANG) == pid);
    };
    for (int round = 0; round < rounds; round++) {
        size_t since = readFile(kLog).size();
        pid_t second = client("stress-second", {"/rfx"});
        bool gone = false;
        for (int n = 0; n < 8 && !joinedOrGone(second, since, &gone); n++)
            ASSERT_TRUE(change()) << "round " << round << ": a change during the join\n" << console();
        if (gone) {
            since = readFile(kLog).size();
            second = client("stress-second", {"/rfx"});
            gone = false;
        }
        waitUntil([&] { return joinedOrGone(second, since, &gone); }, left(30s));
        ASSERT_TRUE(change()) << "round " << round << ": the change after the join\n" << console();
        if (!gone) {
            kill(second, SIGTERM);
            reap(second, 10s);
        }
        EXPECT_TRUE(waitUntil([] { return peer_count() == 1; }, left(30s)))
            << "round " << round << ": the secondary's end\n" << console();
    }
    if (small) {
        ASSERT_TRUE(change()) << "back to the first size\n" << console();
    }
    // The capture fails to reset, which the network loop finds: the capture
    // is initialised again and the primary's client resized.
    const size_t failing = readFile(kLog).size();
    writeFile("/tmp/dev/tvcapture/failed-reset", "");
    const bool forced = waitForText("FPGA reset check failed, forcing Resolution change", left(30s), failing);
    unlink("/tmp/dev/tvcapture/failed-reset");
    ASSERT_TRUE(forced) << console();
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string log = readFile(kLog);
            const size_t at = log.find("FPGA reset check failed", failing);
            return at != std::string::npos && log.find("Desktop Resize Complete", at) != std::string::npos;
        },
        left(30s)))
        << "the forced resize\n" << console();
    EXPECT_EQ(waitpid(primary, nullptr, WNOHANG), 0) << "the primary's client stays connected\n" << console();
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, left(20s)))
        << "the primary's picture after the changes: " << why;
    close(keyboardTap);
    kill(primary, SIGTERM);
    reap(primary, 10s);
    expectAllTornDown();
}

// The primary's client ended abruptly (kill -9, which resets the
// connection since data waits unread) while the connection's thread is
// inside the write of a frame to it that cannot finish: the client stopped
// (SIGSTOP), its frames of noise far larger than what the sockets hold
// (the test's network makes them hold little). Nothing crashes (the
// sanitizer build runs this too), the connection is torn down, and the
// client that comes next is served as the primary.
TEST_F(TilecastPeers, APrimaryEndedDuringAFrameWriteIsTornDownAndTheNextIsServed)
{
    const SmallBuffers small;
    ASSERT_EQ(readFile("/proc/sys/net/ipv4/tcp_rmem"), "4096\t65536\t131072\n");

    const int kRounds = 2;
    unsigned seed = 7;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t from = readFile(kLog).size();
        pid_t viewer = client("abrupt" + std::to_string(round), {"/rfx"});
        ASSERT_TRUE(waitForText("_____________Enabling Video____________", 60s, from)) << console();
        ASSERT_EQ(readFile(kLog).find("Disabling VIDEO", from), std::string::npos) << "served as the primary";
        ASSERT_EQ(kill(viewer, SIGSTOP), 0);
        // The noise frame (megabytes) is far more than the sockets hold:
        // once 64 KB of it waits unsent, its write has begun and cannot end.
        replacePicture(noise(&seed));
        EXPECT_TRUE(waitUntil([] { return unsentToTheClient() >= 64 * 1024; }, 20s))
            << "unsent: " << unsentToTheClient();
        kill(viewer, SIGKILL);
        reap(viewer, 10s);
        replacePicture(colourBars(1024, 768));
        ASSERT_TRUE(waitForText("Server exiting: status was Monitor thread exited", 30s, from)) << console();
    }
    pid_t viewer = client("afterabrupt", {"/rfx"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________", 60s)) << console();
    std::string window = clientWindow();
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, 20s)) << why;
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// The primary's client stops (SIGSTOP, as a receiver whose client hangs)
// and keeps its connection open while a frame of noise, far more than the
// sockets hold, waits for it: it is ended with one line once it has taken
// nothing for the primary's bound (within about a second more), and the
// next receiver is served as the primary and shows the picture. The
// stopped client, let go on, finds its connection closed.
TEST_F(TilecastPeers, AStoppedPrimaryIsEndedAndTheNextIsServedAsThePrimary)
{
    const SmallBuffers small;
    const Budget left(120s);
    const auto limit = std::chrono::milliseconds(TV_PEER_PRIMARY_LIMIT_MS);
    const size_t from = readFile(kLog).size();
    pid_t stopped = client("pstopped", {"/rfx"});
    ASSERT_TRUE(waitForText("_____________Enabling Video____________", left(60s), from)) << console();
    const std::string stoppedWindow = clientWindow();
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    unsigned seed = 11;
    const auto changed = Clock::now();
    replacePicture(noise(&seed));
    ASSERT_TRUE(waitUntil([] { return unsentToTheClient() >= 64 * 1024; }, left(20s)))
        << "unsent: " << unsentToTheClient();
    const auto blocked = Clock::now();
    const std::string ended = "Primary 127.0.0.1 has not taken what was sent to it within " +
                              std::to_string(TV_PEER_PRIMARY_LIMIT_MS) + " ms: ending it\n";
    ASSERT_TRUE(waitForText(ended, left(std::chrono::duration_cast<std::chrono::seconds>(limit) + 20s), from))
        << "the stopped primary's end\n" << console();
    const auto endedAt = Clock::now();
    printf("the stopped primary: ended %lld ms after its frame of noise began to wait\n",
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - blocked).count());
    EXPECT_GE(endedAt - changed, limit);
    EXPECT_LE(endedAt - blocked, limit + 1s + 3s) << "allowing 3 s for a loaded machine";
    std::string log = readFile(kLog);
    EXPECT_EQ(log.find(ended, from), log.rfind(ended)) << "said once";

    replacePicture(colourBars(1024, 768));
    const size_t before = log.size();
    pid_t next = client("pnext", {"/rfx"});
    ASSERT_TRUE(waitForText("_____________Enabling Video____________", left(60s), before))
        << "the next client's log-on\n" << console();
    EXPECT_EQ(readFile(kLog).find("Disabling VIDEO", before), std::string::npos) << "served as the primary";
    std::string window;
    ASSERT_TRUE(waitUntil([&] { return (window = clientWindow()) != stoppedWindow; }, left(30s)))
        << "the next client's window";
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, left(20s)))
        << why;

    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    EXPECT_TRUE(reap(stopped, left(30s))) << "the stopped client's connection was left open";
    EXPECT_EQ(waitpid(next, nullptr, WNOHANG), 0) << "the next client stays connected";
    kill(next, SIGTERM);
    reap(next, 10s);
    expectAllTornDown();
}

TEST_F(TilecastPeers, TheClientSeesTheCapturedPictureAndItsInputReachesTheHost)
{
    int keyboardTap = hidg_tap_connect(hidg->tap(1).c_str());
    int mouseTap = hidg_tap_connect(hidg->tap(0).c_str());
    ASSERT_GE(keyboardTap, 0);
    ASSERT_GE(mouseTap, 0);
    pid_t viewer = client("video", {"/rfx"});
    ASSERT_TRUE(waitFor("Sent first frame")) << console();
    std::string window = clientWindow();
    ASSERT_FALSE(window.empty());
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, 20s)) << why;
    screenshot(window, TILECAST_SHOT_DIR "/client_screen.png");

    // The focus change and the move make reports of their own: once a key
    // typed after them has come through, they have all been written.
    output("xdotool windowfocus --sync " + window + " mousemove --window " + window + " --sync 200 200");
    ASSERT_TRUE(settled(keyboardTap)) << "no key came through after the focus change";
    reports(mouseTap, 300);
    output("xdotool key a");
    EXPECT_EQ(reportsUntil(keyboardTap, 2), (std::vector<std::string>{"00 00 04 00 00 00 00 00", kReleased}));
    output("xdotool keydown shift key a keyup shift");
    EXPECT_EQ(reportsUntil(keyboardTap, 4), (std::vector<std::string>{"02 00 00 00 00 00 00 00", "02 00 04 00 00 00 00 00",
                                                                      "02 00 00 00 00 00 00 00", kReleased}));
    output("xdotool click 1");
    EXPECT_EQ(reportsUntil(mouseTap, 2), (std::vector<std::string>{"01 00 00 00 00 00", "00 00 00 00 00 00"}));
    // A key typed after the click comes after anything the click typed.
    output("xdotool key a");
    EXPECT_EQ(reportsUntil(keyboardTap, 2), (std::vector<std::string>{"00 00 04 00 00 00 00 00", kReleased}))
        << "a click types nothing";

    // The host turns Caps Lock on: the client's X server follows.
    EXPECT_EQ(output("xset q").find("Caps Lock:   on"), std::string::npos);
    const unsigned char caps = HIDG_LED_CAPS_LOCK;
    ASSERT_EQ(hidg_tap_send(keyboardTap, &caps, 1), 0);
    EXPECT_TRUE(waitUntil([&] { return output("xset q").find("Caps Lock:   on") != std::string::npos; }, 10s))
        << output("xset q");
    const unsigned char off = 0;
    ASSERT_EQ(hidg_tap_send(keyboardTap, &off, 1), 0);
    EXPECT_TRUE(waitUntil([&] { return output("xset q").find("Caps Lock:   off") != std::string::npos; }, 10s));

    close(keyboardTap);
    close(mouseTap);
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// RemoteFX is entropy-coded already: a client that asks for bulk
// compression, as xfreerdp does by default, is written the RemoteFX
// updates of busy content (noise, megabytes a frame) without the bulk
// compressor, none of them carrying its field, and shows the picture.
TEST_F(TilecastPeers, BusyContentReachesAClientAskingForCompressionInUncompressedUpdates)
{
    Tapping tapping;
    pid_t viewer = client("plain", {"/rfx", "+compression"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________", 60s)) << console();
    std::string window = clientWindow();
    ASSERT_FALSE(window.empty());
    unsigned seed = 11;
    for (int picture = 0; picture < 3; picture++) {
        const size_t before = updateTap.surfaceBytes();
        replacePicture(noise(&seed));
        // A picture of noise is megabytes of RemoteFX.
        EXPECT_TRUE(waitUntil([&] { return updateTap.surfaceBytes() >= before + (1 << 20); }, 30s))
            << "picture " << picture << ": " << updateTap.surfaceBytes() - before << " bytes";
    }
    replacePicture(colourBars(1024, 768));
    Shot shot;
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return showsColourBars(shot = screenshot(window), 1024, 768, &why); }, 20s)) << why;
    const auto [surfaces, compressed] = updateTap.counts();
    EXPECT_GT(surfaces, 3u);
    EXPECT_EQ(compressed, 0u) << "of " << surfaces << " RemoteFX updates";

    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// The client that types first holds keyboard and mouse for
// TV_INPUT_CONTROL_MS from taking them: the other's keys are dropped until
// then and come through after.
TEST_F(TilecastPeers, OnlyOneClientControlsTheHostUntilItsTimeIsUp)
{
    const auto window = std::chrono::milliseconds(TV_INPUT_CONTROL_MS);
    const std::string pressedA = "00 00 04 00 00 00 00 00", pressedB = "00 00 05 00 00 00 00 00";
    int keyboardTap = hidg_tap_connect(hidg->tap(1).c_str());
    ASSERT_GE(keyboardTap, 0);
    pid_t first = client("first", {"/rfx"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________")) << console();
    std::string firstWindow = clientWindow();
    size_t before = readFile(kLog).size();
    pid_t second = client("second", {"/rfx"});
    ASSERT_TRUE(waitForText("____________CLIENT SIDE IS READY_____________", 30s, before)) << console();
    std::string secondWindow;
    waitUntil([&] { return (secondWindow = clientWindow()) != firstWindow; }, 10s);
    ASSERT_NE(secondWindow, firstWindow);

    // Whether the second's key is dropped tells something only while the
    // first's time runs, which a loaded machine may use up before the key
    // is checked: such a round says nothing, and another is played.
    const int kRounds = 4;
    bool dropped = false;
    Clock::time_point taken;
    for (int round = 0; round < kRounds && !dropped; round++) {
        // Focus changes make the clients send releases of their own; the
        // first's have been dealt with once its own key came through.
        output("xdotool windowfocus --sync " + firstWindow);
        ASSERT_FALSE(typeUntilItComes(keyboardTap, "a", pressedA, Clock::now() + window + 30s).empty())
            << "the first client's key never reached the host";
        // Nothing marks the end of a client's time but the time itself: once
        // it has run out for both, the first's next key takes the control
        // afresh, no earlier than `taken`.
        std::this_thread::sleep_for(window + 500ms);
        taken = Clock::now();
        output("xdotool key a");
        ASSERT_EQ(reportsUntil(keyboardTap, 2), (std::vector<std::string>{pressedA, kReleased}));

        output("xdotool windowfocus --sync " + secondWindow);
        std::vector<std::string> seen = reports(keyboardTap, 300);
        output("xdotool key b");
        for (const std::string &report : reports(keyboardTap))
            seen.push_back(report);
        auto checked = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - taken);
        dropped = seen.empty();
        // Within the window a key that came through is a fault; after it,
        // the round was too slow to tell.
        if (!dropped) {
            ASSERT_GE(checked, window - 500ms)
                << "the second client's key came through " << checked.count()
                << " ms after the first took the control: the first holds it";
        }
    }
    ASSERT_TRUE(dropped) << "in " << kRounds << " rounds the second client's key was never typed and checked within "
                         << TV_INPUT_CONTROL_MS << " ms of the first's taking the control";

    EXPECT_EQ(typeUntilItComes(keyboardTap, "b", pressedB, taken + window + 30s),
              (std::vector<std::string>{pressedB, kReleased}))
        << "the second client's key after the first's time was up";

    close(keyboardTap);
    kill(second, SIGTERM);
    reap(second, 10s);
    kill(first, SIGTERM);
    reap(first, 10s);
    expectAllTornDown();
}

// Full-frame mode (frame mode 0): frame-ready events send nothing. The
// per-frame log's switch is looked at on every frame-ready event the
// connection takes, before its frame mode is: with the switch there, the
// log's "Starting logging" line shows that one was taken. /usr/local, where
// the switch and the log live, is the suite's own.
class TilecastFullFrameMode : public TilecastPeers {
protected:
    static void SetUpTestSuite()
    {
        check(mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") == 0, "mount /usr/local");
        check(mkdir(TV_LOG_SWITCH, 0755) == 0, "mkdir " TV_LOG_SWITCH);
        serverArgs = {"tilecast", "-c", "0"};
        TilecastPeers::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        TilecastPeers::TearDownTestSuite();
        umount2("/usr/local", MNT_DETACH);
    }
};

TEST_F(TilecastFullFrameMode, FrameReadyEventsSendNothing)
{
    pid_t viewer = client("fullframes", {"/rfx"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________")) << console();
    ASSERT_TRUE(waitFor("Starting logging to " TV_DEFAULT_LOG_FILE)) << "no frame-ready event reached the connection\n"
                                                                     << console();
    std::string window = clientWindow();
    Shot shot = screenshot(window);
    std::string why;
    EXPECT_FALSE(showsColourBars(shot, 1024, 768, &why));
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    // The connection's thread has ended: whatever its frame-ready events
    // would have sent or logged is written by now.
    expectAllTornDown();
    EXPECT_EQ(console().find("Sent first frame"), std::string::npos) << console();
    EXPECT_EQ(readFile(TV_DEFAULT_LOG_FILE), "Frame_Number Encode_Done_Time Dropped_Frame_Count Tiles_Changing "
                                             "HIF_Read_Done_Time TCP_Start_Time TCP_End_Time Size Frame_Type\n")
        << "the per-frame log holds its header alone";
}

// Simulation mode 1 with the background on: the simulated desktop's grey,
// and no capture monitor to paint over it.
class TilecastGreyDesktop : public TilecastPeers {
protected:
    static void SetUpTestSuite()
    {
        serverArgs = {"tilecast", "-s", "1", "-b", "1"};
        TilecastPeers::SetUpTestSuite();
    }
};

TEST_F(TilecastGreyDesktop, ActivationPaintsTheDesktopGrey)
{
    pid_t viewer = client("grey", {"/rfx"});
    ASSERT_TRUE(waitFor("Server is running in Simulation Mode 1....monitor thread will not run")) << console();
    std::string window = clientWindow();
    Shot shot;
    EXPECT_TRUE(waitUntil([&] { return showsGrey(shot = screenshot(window)); }, 20s))
        << shot.width << "x" << shot.height;
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// Simulation mode 1 on a unit without a capture: the fixed desktop all the
// same, never a desktop of nothing that the client gives up on.
class TilecastFixedDesktopWithoutCapture : public TilecastGreyDesktop {
protected:
    static void SetUpTestSuite()
    {
        TilecastGreyDesktop::SetUpTestSuite();
        run({"rm", "-rf", "/dev/tvcapture"});
    }
};

TEST_F(TilecastFixedDesktopWithoutCapture, ClientGetsTheFixedDesktop)
{
    pid_t viewer = client("nocapture", {"/rfx"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________")) << console();
    EXPECT_NE(console().find("tv_peer_post_connect: setting width to 1280\n"), std::string::npos) << console();
    EXPECT_EQ(console().find("no res"), std::string::npos) << console();
    std::string window = clientWindow();
    Shot shot;
    EXPECT_TRUE(waitUntil([&] { return showsGrey(shot = screenshot(window)); }, 20s))
        << shot.width << "x" << shot.height << "\n---- the client\n" << readFile("/tmp/client-nocapture.log");
    EXPECT_EQ(waitpid(viewer, nullptr, WNOHANG), 0) << "the client stays connected\n---- the client\n"
                                                    << readFile("/tmp/client-nocapture.log");
    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    expectAllTornDown();
}

// In simulator mode the test message server holds the primary's queue.
class TilecastSimulatorPeers : public TilecastPeers {
protected:
    static void SetUpTestSuite()
    {
        serverArgs = {"tilecast", "-s", "2"};
        TilecastPeers::SetUpTestSuite();
    }
};

TEST_F(TilecastSimulatorPeers, MessageServerReachesThePrimaryAndLosesItsQueueWhenItLeaves)
{
    tv_message_server_context *messages = tv_server_message_server();
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(tv_message_server_push(messages, tv_event_test_new(0, 0, 16)), -1) << "no primary yet";

    pid_t viewer = client("simulated", {"/rfx"});
    ASSERT_TRUE(waitFor("_____________Enabling Video____________")) << console();
    EXPECT_TRUE(waitFor("Server is running in Simulation Mode 2....monitor thread will run\n"));
    EXPECT_EQ(tv_message_server_push(messages, tv_event_test_new(0, 0, 16)), 0);
    EXPECT_TRUE(waitFor("Got a test event with mode 0\n")) << console();

    kill(viewer, SIGTERM);
    reap(viewer, 10s);
    EXPECT_TRUE(waitFor("Server exiting: status was Monitor thread exited")) << console();
    pthread_mutex_lock(&messages->queue_lock);
    EXPECT_EQ(messages->event_queue, nullptr) << "the freed queue is no longer reachable";
    pthread_mutex_unlock(&messages->queue_lock);
    EXPECT_EQ(tv_message_server_push(messages, tv_event_test_new(0, 0, 16)), -1);
    expectAllTornDown();
}

// A FreeRDP peer over one end of a socket pair (`pair[0]`), registered: the
// primary.
void primaryOverSocketPair(int pair[2], freerdp_peer **peer)
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    *peer = freerdp_peer_new(pair[0]);
    ASSERT_NE(*peer, nullptr);
    ASSERT_EQ(peer_register(nullptr, *peer), TV_PEER_PRIMARY);
}

// Disconnects of the peer below, and those made while its stand-in writer
// was inside its write.
std::atomic<int> disconnects{0};
std::atomic<bool> writing{false};
std::atomic<int> disconnectsDuringAWrite{0};

// The primary's network loop ends (its client has gone) while the
// connection's thread is inside a long write to that client, one that
// reads nothing: the loop shuts the socket down, which ends the write, and
// leaves the disconnect (which frees the transport) to the writer; it
// marks the connection closing once the write has stopped, and wakes the
// connection's thread.
TEST(TilecastPrimaryTeardown, TheNetworkLoopEndingDuringAWriteShutsTheSocketAndLeavesTheDisconnect)
{
    int pair[2];
    freerdp_peer *peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(primaryOverSocketPair(pair, &peer));
    tv_peer_context context{};
    pthread_mutex_init(&context.closing_lock, nullptr);
    context.event_queue = tv_event_queue_new();
    ASSERT_NE(context.event_queue, nullptr);
    context.activated = 1;
    peer->context = &context._p;
    disconnects = 0;
    disconnectsDuringAWrite = 0;
    peer->Disconnect = [](freerdp_peer *) {
        disconnects++;
        disconnectsDuringAWrite += writing.load();
    };
    // The client has gone.
    peer->GetFileDescriptor = [](freerdp_peer *, void **, int *) { return FALSE; };

    // The connection's thread writing a frame, with the write lock held as
    // around every write it makes.
    int writeError = 0;
    std::thread writer([&] {
        pthread_mutex_lock(&context.closing_lock);
        writing = true;
        std::vector<char> frame(1 << 20);
        while (send(pair[0], frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
        }
        writeError = errno;
        writing = false;
        pthread_mutex_unlock(&context.closing_lock);
    });
    auto blocked = [&] {
        pollfd p = {pair[0], POLLOUT, 0};
        return writing && poll(&p, 1, 0) == 0;
    };
    auto end = Clock::now() + 10s;
    while (!blocked() && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(blocked()) << "the write never filled the socket";

    std::atomic<bool> ended{false};
    std::thread network([&] {
        tv_peer_monitor_events(peer);
        ended = true;
    });
    end = Clock::now() + 10s;
    while (!ended && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << "the network loop waits for the write";
    EXPECT_EQ(disconnectsDuringAWrite, 0) << "the transport was freed under the write";
    EXPECT_EQ(disconnects, 0) << "the writer disconnects the peer";
    EXPECT_FALSE(writing) << "the write goes on";
    EXPECT_EQ(writeError, EPIPE);
    EXPECT_EQ(context.closing, 1);
    EXPECT_EQ(context.activated, 0);
    pollfd token = {context.event_queue->read_fd, POLLIN, 0};
    EXPECT_EQ(poll(&token, 1, 0), 1) << "the connection's thread is not woken";

    // Whatever happened, nothing is left blocked.
    shutdown(pair[0], SHUT_RDWR);
    writer.join();
    network.join();
    peer->context = nullptr;
    peer_free(peer);
    EXPECT_EQ(peer_count(), 0);
    close(pair[1]);
    tv_event_queue_free(context.event_queue);
    free(context.event_queue);
    pthread_mutex_destroy(&context.closing_lock);
}

TEST(TilecastPeerTypes, UnknownTypeFreesItsPeerAndClosesItsSocket)
{
    int pair[2];
    freerdp_peer *peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(primaryOverSocketPair(pair, &peer));
    peer_set_type(peer, 7);
    EXPECT_FALSE(tv_peer_accepted(nullptr, peer, nullptr, nullptr));
    EXPECT_EQ(peer_count(), 0);
    EXPECT_EQ(tv_peer_running_threads(), 0);
    char byte;
    EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the peer's socket is closed";
    close(pair[1]);
}

} // namespace
