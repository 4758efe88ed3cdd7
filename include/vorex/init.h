// Start-up helpers shared by the boot code.
#pragma once

#include <vorex/compiler.h>

void parse_early_param();
