/* Stand-in for <linux/version.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
