/* Stand-in for <linux/mm.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
