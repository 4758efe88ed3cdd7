// I/O schedulers.
#pragma once

void load_default_elevator_module();
