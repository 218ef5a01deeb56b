/*
 * kestal_tx: the second-generation transmitter's USB composite device. It
 * drives nothing itself: it registers the platform devices that the USB
 * gadget drivers bind, two "virtg" devices and up to three "hidg" HID
 * functions (consumer-control speaker keys, a relative mouse with a wheel and
 * 16-bit movement fields, a boot keyboard with LEDs), each carrying the report
 * descriptor the host computer sees.
 *
 * Parameters audio, mouse and keyboard (bool, default true, writable by root)
 * choose the HID functions at load. Unload removes exactly the devices the
 * load registered, whatever the parameters say by then: a device whose
 * registration failed, or that was never registered, is never unregistered.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/platform_device.h>
#include <linux/usb/g_hid.h>

#include "kcompat.h"

static bool audio = true;
module_param(audio, bool, 0644);
MODULE_PARM_DESC(audio, "Enable Audio (default : true)");

static bool keyboard = true;
module_param(keyboard, bool, 0644);
MODULE_PARM_DESC(keyboard, "Enable Keyboard (default : true)");

static bool mouse = true;
module_param(mouse, bool, 0644);
MODULE_PARM_DESC(mouse, "Enable Mouse (default : true)");

/* Consumer control: mute (relative), volume up and down, 5 bits padding. */
static struct hidg_func_descriptor hid_speaker_data = {
    .subclass = 1,
    .protocol = 4,
    .report_length = 4,
    .report_desc_length = 31,
    .report_desc = {
        0x05, 0x0C, /* Usage Page (Consumer) */
        0x09, 0x01, /* Usage (Consumer Control) */
        0xA1, 0x01, /* Collection (Application) */
        0x15, 0x00, /*   Logical Minimum (0) */
        0x25, 0x01, /*   Logical Maximum (1) */
        0x09, 0xE2, /*   Usage (Mute) */
        0x75, 0x01, /*   Report Size (1) */
        0x95, 0x01, /*   Report Count (1) */
        0x81, 0x06, /*   Input (Data, Variable, Relative) */
        0x09, 0xE9, /*   Usage (Volume Increment) */
        0x09, 0xEA, /*   Usage (Volume Decrement) */
        0x95, 0x02, /*   Report Count (2) */
        0x81, 0x02, /*   Input (Data, Variable, Absolute) */
        0x95, 0x05, /*   Report Count (5) */
        0x81, 0x01, /*   Input (Constant) */
        0xC0,       /* End Collection */
    },
};

/* 6-byte report: buttons, wheel, X and Y as 16-bit relative fields. */
static struct hidg_func_descriptor hid_mouse_data = {
    .subclass = 1,
    .protocol = 2,
    .report_length = 6,
    .report_desc_length = 84,
    .report_desc = {
        0x05, 0x01,       /* Usage Page (Generic Desktop) */
        0x09, 0x02,       /* Usage (Mouse) */
        0xA1, 0x01,       /* Collection (Application) */
        0x09, 0x01,       /*   Usage (Pointer) */
        0xA1, 0x00,       /*   Collection (Physical) */
        0x05, 0x09,       /*     Usage Page (Button) */
        0x19, 0x01,       /*     Usage Minimum (1) */
        0x29, 0x03,       /*     Usage Maximum (3) */
        0x15, 0x00,       /*     Logical Minimum (0) */
        0x25, 0x01,       /*     Logical Maximum (1) */
        0x95, 0x03,       /*     Report Count (3) */
        0x75, 0x01,       /*     Report Size (1) */
        0x81, 0x02,       /*     Input (Data, Variable, Absolute) */
        0x95, 0x01,       /*     Report Count (1) */
        0x75, 0x05,       /*     Report Size (5) */
        0x81, 0x03,       /*     Input (Constant, Variable, Absolute) */
        0x05, 0x01,       /*     Usage Page (Generic Desktop) */
        0x09, 0x38,       /*     Usage (Wheel) */
        0x15, 0x81,       /*     Logical Minimum (-127) */
        0x25, 0x7F,       /*     Logical Maximum (127) */
        0x75, 0x08,       /*     Report Size (8) */
        0x95, 0x01,       /*     Report Count (1) */
        0x81, 0x06,       /*     Input (Data, Variable, Relative) */
        0x09, 0x30,       /*     Usage (X) */
        0x15, 0x81,       /*     Logical Minimum (-127) */
        0x26, 0x7F, 0x00, /*     Logical Maximum (127) */
        0x35, 0x81,       /*     Physical Minimum (-127) */
        0x46, 0x7F, 0x00, /*     Physical Maximum (127) */
        0x95, 0x01,       /*     Report Count (1) */
        0x75, 0x10,       /*     Report Size (16) */
        0x81, 0x06,       /*     Input (Data, Variable, Relative) */
        0x09, 0x31,       /*     Usage (Y) */
        0x15, 0x81,       /*     Logical Minimum (-127) */
        0x26, 0x7F, 0x00, /*     Logical Maximum (127) */
        0x35, 0x81,       /*     Physical Minimum (-127) */
        0x46, 0x7F, 0x00, /*     Physical Maximum (127) */
        0x95, 0x01,       /*     Report Count (1) */
        0x75, 0x10,       /*     Report Size (16) */
        0x81, 0x06,       /*     Input (Data, Variable, Relative) */
        0xC0,             /*   End Collection */
        0xC0,             /* End Collection */
    },
};

/* The boot keyboard: 8-byte input report, 1-byte LED output report. */
static struct hidg_func_descriptor hid_keyboard_data = {
    .subclass = 1,
    .protocol = 1,
    .report_length = 8,
    .report_desc_length = 63,
    .report_desc = {
        0x05, 0x01, /* Usage Page (Generic Desktop) */
        0x09, 0x06, /* Usage (Keyboard) */
        0xA1, 0x01, /* Collection (Application) */
        0x05, 0x07, /*   Usage Page (Keyboard/Keypad) */
        0x19, 0xE0, /*   Usage Minimum (Left Control) */
        0x29, 0xE7, /*   Usage Maximum (Right GUI) */
        0x15, 0x00, /*   Logical Minimum (0) */
        0x25, 0x01, /*   Logical Maximum (1) */
        0x75, 0x01, /*   Report Size (1) */
        0x95, 0x08, /*   Report Count (8) */
        0x81, 0x02, /*   Input (Data, Variable, Absolute) */
        0x95, 0x01, /*   Report Count (1) */
        0x75, 0x08, /*   Report Size (8) */
        0x81, 0x03, /*   Input (Constant, Variable, Absolute) */
        0x95, 0x05, /*   Report Count (5) */
        0x75, 0x01, /*   Report Size (1) */
        0x05, 0x08, /*   Usage Page (LEDs) */
        0x19, 0x01, /*   Usage Minimum (Num Lock) */
        0x29, 0x05, /*   Usage Maximum (Kana) */
        0x91, 0x02, /*   Output (Data, Variable, Absolute) */
        0x95, 0x01, /*   Report Count (1) */
        0x75, 0x03, /*   Report Size (3) */
        0x91, 0x03, /*   Output (Constant, Variable, Absolute) */
        0x95, 0x06, /*   Report Count (6) */
        0x75, 0x08, /*   Report Size (8) */
        0x15, 0x00, /*   Logical Minimum (0) */
        0x25, 0x65, /*   Logical Maximum (101) */
        0x05, 0x07, /*   Usage Page (Keyboard/Keypad) */
        0x19, 0x00, /*   Usage Minimum (0) */
        0x29, 0x65, /*   Usage Maximum (101) */
        0x81, 0x00, /*   Input (Data, Array, Absolute) */
        0xC0,       /* End Collection */
    },
};

/*
 * The devices are static: a release only logs, under its own name, that the
 * gadget let its device go.
 */
#define KESTAL_RELEASE(name)                 \
    static void name(struct device *dev)     \
    {                                        \
        printk("%s released !\n", __func__); \
    }

KESTAL_RELEASE(virtual_release_1)
KESTAL_RELEASE(virtual_release_2)
KESTAL_RELEASE(hid_speaker_release)
KESTAL_RELEASE(hid_mouse_release)
KESTAL_RELEASE(hid_keyboard_release)

enum { KESTAL_VIRTUAL_1, KESTAL_VIRTUAL_2, KESTAL_SPEAKER, KESTAL_MOUSE, KESTAL_KEYBOARD, KESTAL_DEVICES };

/* In registration order; unload walks it backwards. */
static struct platform_device kestal_devices[KESTAL_DEVICES] = {
    [KESTAL_VIRTUAL_1] = {.name = "virtg", .id = 0, .dev = {.release = virtual_release_1}},
    [KESTAL_VIRTUAL_2] = {.name = "virtg", .id = 1, .dev = {.release = virtual_release_2}},
    [KESTAL_SPEAKER] = {.name = "hidg", .id = 0,
                        .dev = {.platform_data = &hid_speaker_data, .release = hid_speaker_release}},
    [KESTAL_MOUSE] = {.name = "hidg", .id = 1, .dev = {.platform_data = &hid_mouse_data, .release = hid_mouse_release}},
    [KESTAL_KEYBOARD] = {.name = "hidg", .id = 2,
                         .dev = {.platform_data = &hid_keyboard_data, .release = hid_keyboard_release}},
};
static bool kestal_registered[KESTAL_DEVICES];

/* The HID functions the parameters choose, in registration order. */
static const struct {
    const bool *enabled;
    const char *name;
    unsigned int device;
} kestal_hid_functions[] = {
    {&audio, "Speaker", KESTAL_SPEAKER},
    {&mouse, "Mouse", KESTAL_MOUSE},
    {&keyboard, "Keyboard", KESTAL_KEYBOARD},
};

static void kestal_register(unsigned int index)
{
    kestal_registered[index] = platform_device_register(&kestal_devices[index]) == 0;
}

static int __init kestal_tx_init(void)
{
    unsigned int i;

    kestal_register(KESTAL_VIRTUAL_1);
    kestal_register(KESTAL_VIRTUAL_2);
    printk("Kestal Init Virtual Devices Registered \n");
    for (i = 0; i < ARRAY_SIZE(kestal_hid_functions); i++) {
        if (*kestal_hid_functions[i].enabled) {
            printk("Kestal Init Registering %s \n", kestal_hid_functions[i].name);
            kestal_register(kestal_hid_functions[i].device);
        }
    }
    printk("Kestal Composite module loaded %s %s\n", VOST_BUILD_DATE, VOST_BUILD_TIME);
    return 0;
}

static void __exit kestal_tx_exit(void)
{
    unsigned int i;

    printk("Kestal Composite module unloaded %s %s\n", VOST_BUILD_DATE, VOST_BUILD_TIME);
    for (i = ARRAY_SIZE(kestal_devices); i-- > 0;) {
        if (kestal_registered[i])
            platform_device_unregister(&kestal_devices[i]);
        kestal_registered[i] = false;
    }
}

module_init(kestal_tx_init);
module_exit(kestal_tx_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Kestal transmitter USB composite: HID gadget devices");
