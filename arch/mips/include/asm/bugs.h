// Checks of known CPU errata at boot.
#pragma once

void check_bugs();
