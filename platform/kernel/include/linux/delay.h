/* Stand-in for <linux/delay.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
