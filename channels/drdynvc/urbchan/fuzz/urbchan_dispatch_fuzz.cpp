// libFuzzer target over the plug-in's dispatcher: each input is one message
// delivered, as the client hands it over, on the control channel or on a
// listed device channel whose device has no libusb handle (requests are then
// answered as device gone, after every field was read). The first byte picks
// the channel; the rest is the message. With URBCHAN_FUZZ_SEEDS=<dir> the
// target writes a seed of every message kind there and exits.
#include "urbchan.h"
#include "urbdrc_messages.h"

#include <winpr/stream.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace urbdrc;

namespace {

UINT discard(IWTSVirtualChannel *, ULONG, const BYTE *, void *)
{
    return 0;
}

UINT close_channel(IWTSVirtualChannel *)
{
    return 0;
}

IWTSVirtualChannel sink = {discard, close_channel};
urbchan_channel *device;

urbchan_channel *newRecord()
{
    auto *r = static_cast<urbchan_channel *>(calloc(1, sizeof(urbchan_channel)));
    r->iface.OnDataReceived = urbchan_on_data_received;
    r->iface.OnClose = urbchan_on_close;
    r->channel = &sink;
    urbchan_writer_start(r);
    return r;
}

void writeSeeds(const std::string &dir)
{
    const uint32_t d = 3;
    const std::pair<const char *, Bytes> seeds[] = {
        {"capability", capabilityRequest(1)},
        {"created", channelCreated()},
        {"register", registerRequestCallback(d, 0x55)},
        {"cancel", cancelRequest(d, 5)},
        {"ioctl", ioControl(d, 0x102, 0x220420, {}, 16, 1)},
        {"ioctl-name", ioControl(d, 0x102, 0x220020, {}, 64, 1)},
        {"internal", ioControl(d, 0x103, 0x224000, {}, 4, 1)},
        {"text", queryDeviceText(d, 1, 1)},
        {"select-config", transferIn(d, tsUrb(0x00, 1, selectConfigurationBody(true, {2, 1})), 0)},
        {"select-interface", transferIn(d, tsUrb(0x01, 1, Msg().u32(0xAACCDDBB).u16(28).u16(1).u8(0).u8(0).u16(0)
                                                       .u32(1).u16(64).u16(0).u32(0x1000).u32(0)), 0)},
        {"abort", transferIn(d, tsUrb(0x02, 1, Msg().u32(0x0283)), 0)},
        {"frame", transferIn(d, tsUrb(0x07, 1, {}), 0)},
        {"control-in", transferIn(d, tsUrb(0x08, 1, controlBody(3, 0x80, 6, 0x100, 0, 18)), 18)},
        {"control-out", transferOut(d, tsUrb(0x08, 1, controlBody(0, 0x21, 9, 0x200, 0, 2)), {1, 2})},
        {"bulk-in", transferIn(d, tsUrb(0x09, 1, pipeBody(0x0283, 3)), 64)},
        {"bulk-out", transferOut(d, tsUrb(0x09, 1, pipeBody(0x0202, 0)), {1, 2, 3})},
        {"isoch-in", transferIn(d, tsUrb(0x0A, 1, isochBody(0x0184, 3, 3)), 24)},
        {"isoch-out", transferOut(d, tsUrb(0x0A, 1, isochBody(0x0104, 0, 2), true), {1, 2, 3, 4})},
        {"vendor", transferIn(d, tsUrb(0x17, 1, Msg().u32(1).u8(0).u8(1).u16(2).u16(3).u16(0)), 4)},
        {"retract", retractDevice(d)},
    };
    for (const auto &[name, message] : seeds) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.put(0);
        out.write(reinterpret_cast<const char *>(message.data()), (std::streamsize)message.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = getenv("URBCHAN_FUZZ_SEEDS")) {
        writeSeeds(dir);
        exit(0);
    }
    // Error lines are echoed on standard output; libFuzzer reports on
    // standard error.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    urbchan_data_queues_init();
    urbchan_log_init();
    channelListInit();
    channelCriticalSectionInit();
    urbchan_control_record = newRecord();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (!device) {
        device = newRecord();
        device->bus_id = 1;
        device->device_address = 2;
        device->request_interface_id = 3;
        device->completion_interface_id = 0x55;
        addToChannelList(device);
    }
    wStream *s = Stream_New(nullptr, size - 1 ? size - 1 : 1);
    Stream_Write(s, data + 1, size - 1);
    Stream_SealLength(s);
    Stream_SetPosition(s, 0);
    urbchan_channel *target = data[0] & 1 ? urbchan_control_record : device;
    urbchan_on_data_received(&target->iface, s);
    Stream_Free(s, TRUE);
    if (!validChannel(device)) {
        // Retired (RETRACT_DEVICE, a device that could not be announced):
        // the client's close frees the record.
        urbchan_on_close(&device->iface);
        device = nullptr;
    }
    return 0;
}
