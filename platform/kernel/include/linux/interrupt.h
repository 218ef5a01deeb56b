/* Stand-in for <linux/interrupt.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
