// Key management.
#pragma once

void key_init();
