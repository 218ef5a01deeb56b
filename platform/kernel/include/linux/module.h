/* Stand-in for <linux/module.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
