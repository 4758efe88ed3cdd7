// Clocks of the SoC.
#pragma once

struct clk;

// The clock's rate in Hz; 0 when unknown.
unsigned long clk_get_rate(struct clk *clk);
