// The CPU's cycle counter, as a cheap source of fast-changing values.
#pragma once

// A cheap, fast-changing value of the running CPU (its cycle counter where usable).
unsigned long random_get_entropy();
