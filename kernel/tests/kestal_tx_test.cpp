// The HID gadget registration module under the kernel stand-in: which
// platform devices each choice of parameters registers, in which order, with
// which report descriptors, and that unload removes exactly those.
#include "kernel_world.h"
#include "platform_other.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using ktest::KernelWorld;

namespace {

std::string events()
{
    // Taking the events also empties the record, so a call whose result is dropped serves to
    // forget earlier events. The text belongs to the caller and is freed once copied.
    char *text = kstandin_platform_events_take();
    std::string s = text;
    std::free(text);
    return s;
}

const std::vector<unsigned char> kSpeaker = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x09, 0xE2, 0x75, 0x01, 0x95, 0x01,
    0x81, 0x06, 0x09, 0xE9, 0x09, 0xEA, 0x95, 0x02, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0xC0};
const std::vector<unsigned char> kMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
    0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01,
    0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0x09, 0x30, 0x15, 0x81, 0x26,
    0x7F, 0x00, 0x35, 0x81, 0x46, 0x7F, 0x00, 0x95, 0x01, 0x75, 0x10, 0x81, 0x06, 0x09, 0x31, 0x15, 0x81,
    0x26, 0x7F, 0x00, 0x35, 0x81, 0x46, 0x7F, 0x00, 0x95, 0x01, 0x75, 0x10, 0x81, 0x06, 0xC0, 0xC0};
const std::vector<unsigned char> kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// What the module has to hand over for one "hidg" device. The descriptor is a pointer to one of
// the vectors above, so these must outlive the table.
struct Function {
    int id;
    unsigned char subclass, protocol;
    unsigned short reportLength;
    const std::vector<unsigned char> *descriptor;
};
// The gadget HID platform data: subclass, protocol, report length and
// descriptor length (16-bit little-endian), then the descriptor.
struct HidPlatformData {
    unsigned char subclass, protocol;
    unsigned short reportLength, descriptorLength;
    std::vector<unsigned char> descriptor;
};

HidPlatformData hidData(const void *data)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    // The low byte comes first: bytes 0x1F, 0x00 give 0x1F | 0 << 8 = 31, the size of kSpeaker.
    // The casts are needed because the shift yields an int, which the braces would not narrow
    // silently.
    HidPlatformData d{bytes[0], bytes[1], uint16_t(bytes[2] | bytes[3] << 8), uint16_t(bytes[4] | bytes[5] << 8), {}};
    // The descriptor starts right after the six header bytes, and its own length field decides how
    // many bytes are copied. The test compares that length with the expected size as well.
    d.descriptor.assign(bytes + 6, bytes + 6 + d.descriptorLength);
    return d;
}

// Log lines at the default level, as the stand-in's log shows them.
std::string atDefaultLevel(const std::string &lines)
{
    std::string out;
    // Each pass copies one line with its newline and goes on behind it, so "a\nb\n" becomes
    // "<4>a\n<4>b\n". The input must end in a newline, since the step to the next line relies on
    // finding one; an empty input gives an empty result.
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        out += "<4>" + lines.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

bool registered(const char *name, int id, const void **data = nullptr)
{
    // Only a result of 1 counts as registered. With a data pointer given, the lookup also reports
    // the device's platform data through it.
    return kstandin_module_device(name, id, data) == 1;
}

// Ordered by id, which is also the index into the announce and release arrays of the first test: 0
// speaker, 1 mouse, 2 keyboard.
const Function kFunctions[] = {
    {0, 1, 4, 4, &kSpeaker},
    {1, 1, 2, 6, &kMouse},
    {2, 1, 1, 8, &kKeyboard},
};

TEST(KestalTx, EachParameterChoiceRegistersItsDevicesInOrderAndUnloadReversesThem)
{
    // A null params string leaves the module's defaults in force, which register the three
    // functions. The last case spells the booleans as 1, N and Y, and N must switch the mouse off
    // just as 0 does.
    struct Case {
        const char *params;
        std::vector<int> hids;  // "hidg" ids registered after the two "virtg"
    } cases[] = {
        {nullptr, {0, 1, 2}},
        {"audio=0", {1, 2}},
        {"mouse=0", {0, 2}},
        {"keyboard=0", {0, 1}},
        {"audio=0 mouse=0 keyboard=0", {}},
        {"audio=1 mouse=N keyboard=Y", {0, 2}},
    };
    const char *announce[] = {"Kestal Init Registering Speaker \n", "Kestal Init Registering Mouse \n",
                              "Kestal Init Registering Keyboard \n"};
    const char *release[] = {"hid_speaker_release", "hid_mouse_release", "hid_keyboard_release"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params ? c.params : "(defaults)");
        KernelWorld world;
        // Forgets events from before the load, since the comparison below is for the exact text.
        events();
        ASSERT_EQ(world.load("kestal_tx", c.params), 0);
        std::string registrations = "register virtg.0\nregister virtg.1\n", log = "Kestal Init Virtual Devices Registered \n";
        // These two grow at the front while registrations and log grow at the end, which gives the
        // reverse order expected at unload. For ids {1, 2} unregistered ends as "unregister
        // hidg.2\nunregister hidg.1\n".
        std::string unregistered, released;
        for (int id : c.hids) {
            registrations += "register hidg." + std::to_string(id) + "\n";
            log += announce[id];
            unregistered = "unregister hidg." + std::to_string(id) + "\n" + unregistered;
            released = std::string(release[id]) + " released !\n" + released;
        }
        EXPECT_EQ(events(), registrations);
        // The build date and time are joined to the text as string literals, so the test must be
        // compiled with the same two values as the module.
        EXPECT_EQ(world.log(), atDefaultLevel(log + "Kestal Composite module loaded " VOST_BUILD_DATE " " VOST_BUILD_TIME "\n"));
        for (const Function &f : kFunctions) {
            // Asks for absent ids too, so a device registered despite its parameter being off is
            // caught here as well as in the event text.
            const bool expected = std::find(c.hids.begin(), c.hids.end(), f.id) != c.hids.end();
            EXPECT_EQ(registered("hidg", f.id), expected) << f.id;
        }
        world.unload();
        // The two "virtg" devices were registered first and therefore go last, 1 before 0. The
        // release messages below follow the same order.
        EXPECT_EQ(events(), unregistered + "unregister virtg.1\nunregister virtg.0\n");
        EXPECT_EQ(world.log(), atDefaultLevel("Kestal Composite module unloaded " VOST_BUILD_DATE " " VOST_BUILD_TIME "\n" +
                                              released + "virtual_release_2 released !\nvirtual_release_1 released !\n"));
        // Checked while the world still exists, because its destructor clears the platform devices
        // and would hide one left behind.
        EXPECT_EQ(KernelWorld::registered(), "");
    }
}

TEST(KestalTx, HidFunctionsCarryTheirReportDescriptorsByteForByte)
{
    KernelWorld world;
    ASSERT_EQ(world.load("kestal_tx"), 0);
    for (const Function &f : kFunctions) {
        SCOPED_TRACE(f.id);
        const void *data = nullptr;
        ASSERT_TRUE(registered("hidg", f.id, &data));
        // hidData reads through the pointer without a check, so a device lacking platform data has
        // to end the test here.
        ASSERT_NE(data, nullptr);
        const HidPlatformData d = hidData(data);
        EXPECT_EQ(d.subclass, f.subclass);
        EXPECT_EQ(d.protocol, f.protocol);
        EXPECT_EQ(d.reportLength, f.reportLength);
        EXPECT_EQ(d.descriptorLength, f.descriptor->size());
        EXPECT_EQ(d.descriptor, *f.descriptor);
    }
    for (int id : {0, 1}) {
        // Starts as a non-null address on purpose: finding nullptr afterwards proves that the
        // lookup wrote it, and did not merely leave the variable alone.
        const void *data = &id;
        ASSERT_TRUE(registered("virtg", id, &data));
        EXPECT_EQ(data, nullptr);
    }
    struct Param {
        const char *name, *description;
    } params[] = {
        {"audio", "Enable Audio (default : true)"},
        {"keyboard", "Enable Keyboard (default : true)"},
        {"mouse", "Enable Mouse (default : true)"},
    };
    for (const Param &p : params) {
        unsigned int perm = 0;
        const char *description = nullptr;
        ASSERT_EQ(kstandin_module_param(world.module(), p.name, &perm, &description), 0) << p.name;
        // Mode 0644 lets the owner write the parameter while the module is loaded, the situation
        // the next test covers.
        EXPECT_EQ(perm, 0644u);
        EXPECT_STREQ(description, p.description);
    }
    world.unload();
    // Drops the load and unload events, which this test does not compare.
    events();
}

// The parameters stay writable after load; unload still removes what the
// load registered, and never a device whose registration failed.
TEST(KestalTx, UnloadRemovesExactlyWhatTheLoadRegistered)
{
    {
        KernelWorld world;
        events();
        ASSERT_EQ(world.load("kestal_tx", "audio=0"), 0);
        // The load registered hidg 1 and 2. Now mouse goes off and audio on, so an unload that
        // went by the current parameters would leave 1 behind and try to remove 0, which was never
        // registered.
        ASSERT_EQ(kstandin_module_param_set(world.module(), "mouse", "0"), 0);
        ASSERT_EQ(kstandin_module_param_set(world.module(), "audio", "1"), 0);
        events();
        world.unload();
        EXPECT_EQ(events(), "unregister hidg.2\nunregister hidg.1\nunregister virtg.1\nunregister virtg.0\n");
    }
    {
        // Another "hidg" 1 is there first: the module's mouse is refused.
        ASSERT_EQ(platform_other_register("hidg", 1), 0);
        KernelWorld world;
        // Drops whatever was recorded up to here, so that the list below holds the module's own
        // registrations.
        events();
        ASSERT_EQ(world.load("kestal_tx"), 0) << "the load succeeds all the same";
        // The announcement appears although the registration is refused, so the log alone does not
        // tell whether the mouse exists; the events below do, as they lack hidg.1.
        EXPECT_NE(world.log().find("Kestal Init Registering Mouse \n"), std::string::npos);
        EXPECT_EQ(events(), "register virtg.0\nregister virtg.1\nregister hidg.0\nregister hidg.2\n");
        world.unload();
        EXPECT_EQ(events(), "unregister hidg.2\nunregister hidg.0\nunregister virtg.1\nunregister virtg.0\n");
        const void *data = nullptr;
        ASSERT_TRUE(registered("hidg", 1, &data));
        // The name and id are the same for both drivers, so the platform data pointer is what
        // tells whose device is still there.
        EXPECT_EQ(data, platform_other_data()) << "the other driver's device stays";
        platform_other_unregister();
        events();
    }
}

} // namespace
