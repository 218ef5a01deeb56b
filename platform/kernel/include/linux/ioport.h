/* Stand-in for <linux/ioport.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
