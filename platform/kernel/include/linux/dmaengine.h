/* Stand-in for <linux/dmaengine.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
