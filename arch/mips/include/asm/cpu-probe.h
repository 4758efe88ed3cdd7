// CPU identification at boot.
#pragma once

void cpu_probe();
void cpu_report();
