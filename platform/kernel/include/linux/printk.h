/* Stand-in for <linux/printk.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
