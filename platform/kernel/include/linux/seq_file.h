/* Stand-in for <linux/seq_file.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
