// High-resolution timers.
#pragma once

void hrtimers_init();
