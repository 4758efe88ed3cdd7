// Signals.
#pragma once

void signals_init();
