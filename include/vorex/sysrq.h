// The magic SysRq key: a key handed over from a keyboard filter or a serial break.
#pragma once

void handle_sysrq(int key);
