/* What the kernel's module build adds to every module: its module record. */
#include "kstandin/kapi.h"

struct module __this_module = {"module"};
