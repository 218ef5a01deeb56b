/* Stand-in for <linux/irq.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
