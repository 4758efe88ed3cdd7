// The kernel's exception table (fix-ups of faulting user accesses).
#pragma once

void sort_main_extable();
