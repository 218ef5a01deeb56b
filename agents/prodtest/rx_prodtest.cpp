// rx-prodtest: the receiver's production test agent, driven by the test
// computer over the test command link (port 32000).
#include "hal.h"
#include "prodtest.h"

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using prodtest::result;

void hotplugState(int port, const char *asserted, const char *negated, const char *error)
{
    int state = hal_get_hotplug_state(port);
    if (state == 1)
        result(asserted, "Asserted");
    else if (state == 0)
        result(negated, "Negated");
    else
        result(error, "Error");
}

// A correctly flashed port carries the built-in image, so its checksum is
// the image's own byte 127.
void edidChecksum(int port, int checksum, const unsigned char image[HAL_EDID_EEPROM_SIZE], const char *passed,
                  const char *failed)
{
    std::printf("edid%d Checksum - 0x%02x\n", port, checksum);
    std::fflush(stdout);
    const bool good = checksum == image[HAL_EDID_EEPROM_SIZE - 1];
    result(good ? passed : failed, good ? "Passed" : "Failed");
}

void powerMode()
{
    tp_run({"/usr/bin/dutyprofile_write", "DESKTOP"});
    sleep(1);
    // The read tool's text names the mode; its status is not relied on.
    std::string text;
    TpRunOptions collect;
    collect.output = &text;
    tp_run({"/usr/bin/dutyprofile_read"}, collect);
    const bool desktop = text.find("DESKTOP") != std::string::npos;
    FILE *out = std::fopen("/tmp/power_mode_result.txt", "w");
    if (out) {
        std::fputs(desktop ? "Pass\n" : "Fail\n", out);
        std::fclose(out);
    }
    result(desktop ? "0065" : "0064", desktop ? "Passed" : "Failed");
}

const char Connected[] = "/tmp/test.CONNECTED";

// Ends every running RDP client by its process id (a pattern match on
// command lines would also hit the shell that started it, or this agent).
void endRdpClients()
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    while (struct dirent *entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        FILE *in = std::fopen(path.c_str(), "r");
        if (!in)
            continue;
        char cmdline[512] = {};
        size_t n = std::fread(cmdline, 1, sizeof cmdline - 1, in);
        std::fclose(in);
        // The client runs as "./dfreerdp" or "/usr/bin/dfreerdp", or as a
        // script whose interpreter names it next.
        std::vector<std::string> words;
        for (size_t at = 0; at < n; at += std::strlen(cmdline + at) + 1)
            words.push_back(cmdline + at);
        bool client = false;
        for (size_t i = 0; i < words.size() && i < 2; ++i) {
            const std::string &w = words[i];
            size_t slash = w.rfind('/');
            client = client || (slash == std::string::npos ? w : w.substr(slash + 1)) == "dfreerdp";
        }
        if (client)
            ::kill(static_cast<pid_t>(std::atol(entry->d_name)), SIGKILL);
    }
    closedir(proc);
}

void *runClient(void *argument)
{
    bool dual = argument != nullptr;
    std::vector<const char *> argv = {"./dfreerdp", "-u", "demo", "-p", "pylon", "-g", "1280x1024",
                                      "--dfb:no-banner", "--dfb:mode=1280x1024", "-a", "32", "-x", "l", "--rfx",
                                      "--ignore-certificate", "--no-tls", "--no-nla", "--composition", "-o"};
    if (dual)
        argv.push_back("--dual");
    argv.push_back("192.168.1.22");
    // The client runs until command 27 or the next 26 ends it.
    TpRunOptions client;
    client.directory = "/usr/bin/";
    client.timeoutSeconds = -1;
    tp_run(argv, client);
    return nullptr;
}

void rdpTestConnection(const char *argument)
{
    std::remove(Connected);
    endRdpClients();
    endRdpClients();
    void *dual = nullptr;
    bool start = true;
    if (std::strstr(argument, "single"))
        dual = nullptr;
    else if (std::strstr(argument, "dual"))
        dual = reinterpret_cast<void *>(1);
    else
        start = false;
    pthread_t client;
    if (start && pthread_create(&client, nullptr, runClient, dual) == 0)
        pthread_detach(client);
    for (int miss = 0; miss < 20; ++miss) {
        FILE *in = std::fopen(Connected, "r");
        if (!in) {
            sleep(1);
            continue;
        }
        std::string text;
        char chunk[256];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            text.append(chunk, n);
        std::fclose(in);
        if (text.find("Passed") != std::string::npos) {
            tp_run({"/usr/sbin/i2cset", "-y", "1", "0x3b", "0x08", "0xbe"});
            struct timespec pause = {0, 15 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            tp_run({"/usr/sbin/i2cset", "-y", "1", "0x3b", "0x08", "0xbf"});
            sleep(2);
            result("0001", "Passed");
        } else if (text.find("Failed") != std::string::npos) {
            result("0002", "Failed");
        } else {
            result("0003", "FNF");
        }
        std::remove(Connected);
        return;
    }
    result("0003", "FNF");
}

void closeConnection()
{
    endRdpClients();
    endRdpClients();
    const char *const starts[] = {"0x3240000", "0x39C0000", "0x4140000", "0x48c0000",
                                  "0x5040000", "0x57c0000", "0x5f40000", "0x66c0000"};
    for (const char *start : starts)
        tp_run({"/opt/vostrane/txbuf_wipe.elf", start, "0", "0x3C0000"});
    result("0038", "Closed");
}

void audioLoopback()
{
    // Each runs in the scripts' directory, started by its whole path.
    const char *const scripts[] = {"/opt/vostrane/hw_scripts/audio/init_spi_controller_0.sh",
                                   "/opt/vostrane/hw_scripts/audio/dump_codec_page2_regs.sh",
                                   "/opt/vostrane/hw_scripts/audio/setup_codec_for_loopback_test.sh"};
    TpRunOptions audio;
    audio.directory = "/opt/vostrane/hw_scripts/audio/";
    for (const char *script : scripts)
        tp_run({script}, audio);
    result("0044", "PlayAudio");
}

// Sticks found good by the last stick test.
int usb_test;

// Counts the sticks whose TEST.txt begins with "test"; each is mounted
// read-only and unmounted again.
void usbSticks()
{
    const char *const sticks[3][2] = {{"/dev/sda1", "/mnt/sda"}, {"/dev/sdb1", "/mnt/sdb"}, {"/dev/sdc1", "/mnt/sdc"}};
    int good = 0;
    for (const auto &stick : sticks)
        mkdir(stick[1], 0777);
    for (const auto &stick : sticks) {
        if (tp_run({"mount", "-t", "vfat", "-o", "ro", stick[0], stick[1]}) != 0)
            continue;
        std::string file = std::string(stick[1]) + "/TEST.txt";
        FILE *in = std::fopen(file.c_str(), "r");
        if (in) {
            char head[5] = {};
            size_t n = std::fread(head, 1, 4, in);
            head[n] = '\0';
            good += std::strstr(head, "test") != nullptr;
            std::fclose(in);
        }
        tp_run({"umount", stick[1]});
    }
    for (const auto &stick : sticks)
        rmdir(stick[1]);
    usb_test = good;
    const char count[2] = {static_cast<char>('0' + good), '\0'};
    result("0046", count);
}

const char *const SplashPartitions[2] = {"/dev/mtd16", "/dev/mtd17"};

std::string readBytes(const char *path, size_t length, long offset = 0)
{
    std::string bytes;
    FILE *in = std::fopen(path, "rb");
    if (!in)
        return bytes;
    if (std::fseek(in, offset, SEEK_SET) == 0) {
        bytes.resize(length);
        bytes.resize(std::fread(&bytes[0], 1, length, in));
    }
    std::fclose(in);
    return bytes;
}

std::string wholeFile(const char *path)
{
    std::string bytes;
    FILE *in = std::fopen(path, "rb");
    if (!in)
        return bytes;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        bytes.append(chunk, n);
    std::fclose(in);
    return bytes;
}

// A BMP whose header holds together: "BM", its declared size within the
// file, its pixels after the 54-byte headers.
bool isBitmap(const std::string &bytes)
{
    if (bytes.size() < 57 || bytes[0] != 'B' || bytes[1] != 'M')
        return false;
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                                     static_cast<uint8_t>(bytes[at + 2]) << 16 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24);
    };
    return le32(2) <= bytes.size() && le32(10) >= 54 && le32(10) < bytes.size();
}

int runIn(const char *directory, std::initializer_list<const char *> argv)
{
    TpRunOptions options;
    options.directory = directory;
    return tp_run(argv, options);
}

// Erases one partition, writes the image and reads it back.
bool writeSplash(const char *partition, const char *image, const std::string &bytes)
{
    runIn("/usr/sbin", {"/usr/sbin/flash_erase", "-q", partition, "0", "0"});
    runIn("/usr/sbin", {"/usr/sbin/nandwrite", "-m", "-q", partition, image, "-p"});
    return readBytes(partition, bytes.size()) == bytes;
}

// Downloads the brand's image and writes it to both partitions, the second
// only once the first reads back whole, so one good copy always remains.
void writeSplashImage(const char *brand)
{
    std::string remote = std::string("Decoder/OEM/") + brand + ".bmp";
    std::string image = std::string("/usr/local/") + brand + ".bmp";
    runIn("/usr/local/", {"/usr/bin/tftp", "-g", "-r", remote.c_str(), prodtest::TestComputer});
    std::string bytes = wholeFile(image.c_str());
    if (!isBitmap(bytes)) {
        std::printf("Splash image %s is not a bitmap: nothing written\n", image.c_str());
    } else if (!writeSplash(SplashPartitions[0], image.c_str(), bytes)) {
        std::printf("Splash image does not read back from %s: %s left as it was\n", SplashPartitions[0],
                    SplashPartitions[1]);
    } else if (!writeSplash(SplashPartitions[1], image.c_str(), bytes)) {
        std::printf("Splash image does not read back from %s\n", SplashPartitions[1]);
    }
    std::fflush(stdout);
    std::remove(image.c_str());
}

const char SplashState[] = "/usr/local/splashscreen.txt";

void recordSplash(const char *text)
{
    FILE *out = std::fopen(SplashState, "w");
    if (out) {
        std::fprintf(out, "%s\n", text);
        std::fclose(out);
    }
}

// The partition the state file names after the search; none when it names
// neither, or cannot be opened (then said, and taken as empty).
const char *splashFound()
{
    FILE *in = std::fopen(SplashState, "r");
    if (!in) {
        std::printf("Couldn't open %s\n", SplashState);
        std::fflush(stdout);
        return nullptr;
    }
    char text[41] = {};
    size_t n = std::fread(text, 1, 40, in);
    text[n] = '\0';
    std::fclose(in);
    if (std::strstr(text, "Found16"))
        return SplashPartitions[0];
    if (std::strstr(text, "Found17"))
        return SplashPartitions[1];
    return nullptr;
}

void splashImage(const char *argument)
{
    writeSplashImage(std::strstr(argument, "Vostrane") ? "Vostrane" : "Tarnwell");
    if (readBytes(SplashPartitions[0], 2) == "BM")
        recordSplash("Splashscreen: Found16");
    else if (readBytes(SplashPartitions[1], 2) == "BM")
        recordSplash("Splashscreen: Found17");
    else
        recordSplash("Splashscreen: NotFound");
    const char *found = splashFound();
    std::string pixel = found ? readBytes(found, 3, 54) : std::string();
    if (pixel == "\xff\xff\xff") {
        recordSplash("Vostrane");
        result("0006", "Vostrane");
    } else if (pixel == std::string(3, '\0')) {
        recordSplash("Tarnwell");
        result("0005", "Tarnwell");
    } else {
        recordSplash("No Splash");
        result("0007", "Unknown");
    }
}

int check_commands(int code, char *argument)
{
    switch (code) {
    case 23: splashImage(argument); break;
    case 26: rdpTestConnection(argument); break;
    case 27: closeConnection(); break;
    case 28: prodtest::setMac(argument); break;
    case 29: prodtest::setModel(argument); break;
    case 30: prodtest::setSerial(argument); break;
    case 31: prodtest::writeIdentity(argument); break;
    case 32: prodtest::writeWorkOrder(argument); break;
    case 40: prodtest::stay(); break;
    case 42: audioLoopback(); break;
    case 43: {
        bool pcb = std::strtoul(argument, nullptr, 10) & 0x100;
        std::vector<prodtest::TestBit> tests = {pcb ? prodtest::TestBit{0x200, "Power"}
                                                    : prodtest::TestBit{0x001, "Splashscreen"},
                                                {0x002, "Connection"}, {0x004, "Frame"}, {0x008, "Keystrokes"},
                                                {0x010, "Edids"}, {0x020, "Audio"}, {0x040, "USB"},
                                                {0x080, "Hotplug"}};
        prodtest::appendTestLog(argument, tests, true);
        break;
    }
    case 45: usbSticks(); break;
    case 47: prodtest::setTesterName(argument); break;
    case 56: hotplugState(0, "0177", "0178", "0179"); break;
    case 58: hotplugState(1, "0187", "0188", "0189"); break;
    case 70: edidChecksum(0, hal_get_edid0_checksum(), dvi_0, "0060", "0061"); break;
    case 71: edidChecksum(1, hal_get_edid1_checksum(), dvi_1, "0062", "0063"); break;
    case 72: powerMode(); break;
    case 400: prodtest::setDate(argument); break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    return prodtest::run(argv[0], "0002", "0004", check_commands) == 0 ? 0 : 1;
}
