// The markers around the compressed build configuration in the image, which let tools find it in
// an image file. Shared by the generated data file (assembly) and kernel/configs.cpp.
#pragma once

#define IKCFG_ST "IKCFG_ST"
#define IKCFG_ED "IKCFG_ED"
