/* Stand-in for <linux/io.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
