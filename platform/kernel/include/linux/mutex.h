/* Stand-in for <linux/mutex.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
