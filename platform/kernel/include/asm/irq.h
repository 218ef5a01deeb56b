/* Stand-in for <asm/irq.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
