// Mounting the root file system.
#pragma once

void prepare_namespace();
