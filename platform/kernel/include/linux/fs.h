/* Stand-in for <linux/fs.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
