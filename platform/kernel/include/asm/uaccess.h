/* Stand-in for <asm/uaccess.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
