/* Stand-in for <linux/poll.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
