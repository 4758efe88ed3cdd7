// The timer wheel.
#pragma once

void init_timers();
