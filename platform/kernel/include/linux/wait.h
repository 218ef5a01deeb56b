/* Stand-in for <linux/wait.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
