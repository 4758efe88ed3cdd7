// The tick management.
#pragma once

void tick_init();
