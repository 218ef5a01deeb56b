/* Stand-in for <linux/device.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
