/* Stand-in for <linux/platform_device.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
