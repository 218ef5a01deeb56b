/* Stand-in for <linux/moduleparam.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
