// A dynamic channel add-in that asks a real FreeRDP 2 client how its channel
// Write behaves when two threads are in it, by experiment (write_probe.sh runs
// it in xfreerdp against urbdrc_peer). Loaded in place of the plug-in, it
// takes the four "URBDRC" channels the peer opens; the peer's first message
// starts it:
//  - hold: a thread writing on channel 0 is stopped by a signal wherever it is
//    inside the client's Write (its frames are recorded) and held there; a
//    second thread then writes on channel 1, or on channel 0, and is given
//    1 s to come back;
//  - overlap: four threads write numbered messages of 16 to 4000 bytes (past
//    one channel PDU, so the client splits them) at the same time, two on
//    channel 2 and two on channel 3; the peer logs what arrives and the script
//    checks every message whole and each thread's in order;
//  - unload: the frames that run the add-in's destructor tell whether the
//    client unloads it after Terminated (dlclose) or only the exit does.
// Each step done sends a 'T' on channel 3 (the peer waits for each). Results
// go to the file named by URBPROBE_OUT; "done" ends it.
#include <freerdp/dvc.h>

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr int kChannels = 4;
constexpr int kOverlapMessages = 1000;

struct Callback {
    IWTSVirtualChannelCallback iface;
    int index;
};

IWTSVirtualChannel *channels[kChannels];
Callback callbacks[kChannels];
std::atomic<int> opened{0};
std::atomic<bool> started{false};
FILE *out;

// The held writer.
std::atomic<int> in_write{0};
std::atomic<bool> writing{true};
sem_t held, missed, release_held;
void *frames[64];
int frame_count;

void timedWaitSet(timespec &at, int ms)
{
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += (long)ms * 1000000L;
    at.tv_sec += at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
}

bool waitSem(sem_t *sem, int ms)
{
    timespec at;
    timedWaitSet(at, ms);
    while (sem_timedwait(sem, &at) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

void onHold(int)
{
    if (!in_write.load()) {
        sem_post(&missed);
        return;
    }
    frame_count = backtrace(frames, 64);
    sem_post(&held);
    while (sem_wait(&release_held) != 0) {
    }
}

void *heldWriter(void *)
{
    BYTE message[16] = {'H', 'O', 'L', 'D'};
    while (writing) {
        in_write = 1;
        channels[0]->Write(channels[0], sizeof message, message, nullptr);
        in_write = 0;
    }
    return nullptr;
}

struct Second {
    int channel;
    sem_t done;
    UINT rc;
};

void *secondWriter(void *argument)
{
    Second *s = (Second *)argument;
    BYTE message[16] = {'S', 'E', 'C', 'O'};
    s->rc = channels[s->channel]->Write(channels[s->channel], sizeof message, message, nullptr);
    sem_post(&s->done);
    return nullptr;
}

std::string frameName(void *pc)
{
    Dl_info info;
    char text[256];
    if (dladdr(pc, &info) && info.dli_fname) {
        const char *lib = strrchr(info.dli_fname, '/');
        snprintf(text, sizeof text, "%s:%s+%#lx", lib ? lib + 1 : info.dli_fname,
                 info.dli_sname ? info.dli_sname : "?",
                 (unsigned long)((char *)pc - (char *)(info.dli_saddr ? info.dli_saddr : info.dli_fbase)));
    } else {
        snprintf(text, sizeof text, "%p", pc);
    }
    return text;
}

// One message on channel 3 per step done: the peer's script waits for each.
void tick()
{
    BYTE message[4] = {'T'};
    channels[3]->Write(channels[3], sizeof message, message, nullptr);
}

void holdExperiment()
{
    void *warm[4];
    backtrace(warm, 4); // loads what backtrace needs before any signal
    sem_init(&held, 0, 0);
    sem_init(&missed, 0, 0);
    sem_init(&release_held, 0, 0);
    struct sigaction action = {};
    action.sa_handler = onHold;
    sigaction(SIGUSR2, &action, nullptr);
    pthread_t writer;
    pthread_create(&writer, nullptr, heldWriter, nullptr);
    int blocked[2] = {0, 0}, returned[2] = {0, 0};
    const char *samples_text = getenv("URBPROBE_SAMPLES");
    const int samples = samples_text ? atoi(samples_text) : 100;
    for (int sample = 0; sample < samples;) {
        usleep((useconds_t)(rand() % 400));
        pthread_kill(writer, SIGUSR2);
        sem_t *which = nullptr;
        for (int i = 0; i < 200 && !which; i++) {
            if (sem_trywait(&held) == 0)
                which = &held;
            else if (sem_trywait(&missed) == 0)
                which = &missed;
            else
                usleep(1000);
        }
        if (!which) {
            fprintf(out, "signal lost\n");
            continue;
        }
        if (which == &missed)
            continue;
        // Frames 0-1 are the handler and the signal trampoline.
        std::string where;
        for (int f = 2; f < frame_count && f < 10; f++) {
            std::string name = frameName(frames[f]);
            where += name + " ";
            if (name.find("write_probe") != std::string::npos || name.find("liburbchan") != std::string::npos)
                break;
        }
        Second second;
        second.channel = sample % 2; // 1: another channel, 0: the same one
        second.rc = 99;
        sem_init(&second.done, 0, 0);
        pthread_t t;
        pthread_create(&t, nullptr, secondWriter, &second);
        bool back = waitSem(&second.done, 1000);
        int kind = second.channel == 0 ? 0 : 1;
        (back ? returned : blocked)[kind]++;
        fprintf(out, "sample %d %s channel: second Write %s (rc %u); first held at %s\n", sample,
                kind ? "other" : "same", back ? "returned" : "BLOCKED", back ? second.rc : 0u, where.c_str());
        sem_post(&release_held);
        if (!back && !waitSem(&second.done, 5000))
            fprintf(out, "second Write never returned after the first was let go\n");
        pthread_join(t, nullptr);
        sem_destroy(&second.done);
        sample++;
        tick();
    }
    writing = false;
    pthread_join(writer, nullptr);
    fprintf(out, "hold: other channel %d returned %d blocked; same channel %d returned %d blocked\n", returned[1],
            blocked[1], returned[0], blocked[0]);
    fflush(out);
}

void *overlapWriter(void *argument)
{
    int thread = (int)(intptr_t)argument;
    IWTSVirtualChannel *channel = channels[2 + thread / 2];
    std::vector<BYTE> message(4000);
    for (int seq = 0; seq < kOverlapMessages; seq++) {
        size_t size = 16 + (size_t)((seq * 397 + thread * 131) % 3985);
        message[0] = 'P';
        message[1] = (BYTE)thread;
        message[2] = (BYTE)(seq & 0xFF);
        message[3] = (BYTE)(seq >> 8);
        for (size_t i = 4; i < size; i++)
            message[i] = (BYTE)(i * 7 + (size_t)seq + (size_t)thread);
        UINT rc = channel->Write(channel, (ULONG)size, message.data(), nullptr);
        if (rc != 0)
            fprintf(out, "overlap thread %d seq %d Write rc %u\n", thread, seq, rc);
    }
    return nullptr;
}

void overlapExperiment()
{
    pthread_t threads[4];
    for (int t = 0; t < 4; t++)
        pthread_create(&threads[t], nullptr, overlapWriter, (void *)(intptr_t)t);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    fprintf(out, "overlap: 4 threads x %d messages written\n", kOverlapMessages);
}

void *experiment(void *)
{
    holdExperiment();
    overlapExperiment();
    tick();
    fprintf(out, "done\n");
    fclose(out);
    return nullptr;
}

UINT onData(IWTSVirtualChannelCallback *callback, wStream *)
{
    if (((Callback *)callback)->index == 0 && !started.exchange(true)) {
        pthread_t t;
        pthread_create(&t, nullptr, experiment, nullptr);
        pthread_detach(t);
    }
    return 0;
}

UINT onClose(IWTSVirtualChannelCallback *)
{
    return 0;
}

UINT onNewChannel(IWTSListenerCallback *, IWTSVirtualChannel *channel, BYTE *, BOOL *accept,
                  IWTSVirtualChannelCallback **callback)
{
    int index = opened++;
    if (index >= kChannels) {
        *accept = FALSE;
        return 0;
    }
    channels[index] = channel;
    callbacks[index].iface.OnDataReceived = onData;
    callbacks[index].iface.OnClose = onClose;
    callbacks[index].index = index;
    *callback = &callbacks[index].iface;
    return 0;
}

const char *outPath()
{
    const char *path = getenv("URBPROBE_OUT");
    return path ? path : "/tmp/urbprobe.out";
}

void note(const char *text)
{
    FILE *f = fopen(outPath(), "a");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

IWTSListenerCallback listener = {onNewChannel};

UINT initialize(IWTSPlugin *, IWTSVirtualChannelManager *manager)
{
    out = fopen(outPath(), "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    return manager->CreateListener(manager, "URBDRC", 0, &listener, nullptr);
}

UINT terminated(IWTSPlugin *)
{
    note("terminated\n");
    return 0;
}

// Whether the client unloads the add-in after Terminated (dlclose in the
// frames) or only the process's exit does.
__attribute__((destructor)) void unloading()
{
    void *frames[32];
    int n = backtrace(frames, 32);
    note("unloading, from:\n");
    FILE *f = fopen(outPath(), "a");
    if (f) {
        fflush(f);
        backtrace_symbols_fd(frames, n, fileno(f));
        fclose(f);
    }
}

IWTSPlugin plugin = {initialize, nullptr, nullptr, terminated, nullptr, nullptr, nullptr};

} // namespace

extern "C" __attribute__((visibility("default"))) UINT DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry)
{
    return entry->RegisterPlugin(entry, "urbchan", &plugin);
}
