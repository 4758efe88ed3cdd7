// What the files of system sleep share among themselves.
#pragma once

// Whether hibernation can be offered ("disk" in /sys/power/state).
bool hibernation_available();
