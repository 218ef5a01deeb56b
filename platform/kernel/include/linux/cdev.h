/* Stand-in for <linux/cdev.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
