/* Stand-in for <linux/string.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
