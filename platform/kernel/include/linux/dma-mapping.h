/* Stand-in for <linux/dma-mapping.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
