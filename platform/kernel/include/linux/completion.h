/* Stand-in for <linux/completion.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
