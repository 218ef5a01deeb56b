/* Stand-in for <linux/of_device.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
