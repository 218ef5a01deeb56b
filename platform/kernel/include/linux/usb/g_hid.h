/* Stand-in for <linux/usb/g_hid.h>: the platform data of a "hidg" device,
 * which the HID gadget function driver reads (little-endian on the boards). */
#ifndef KSTANDIN_LINUX_USB_G_HID_H
#define KSTANDIN_LINUX_USB_G_HID_H

#include "../../kstandin/kapi.h"

struct hidg_func_descriptor {
    unsigned char subclass;
    unsigned char protocol;
    unsigned short report_length;      /* largest report, interrupt packet size */
    unsigned short report_desc_length;
    unsigned char report_desc[];
};

#endif
