/* Stand-in for <linux/uaccess.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
