// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Each variable below is the storage that one entry further down points at, and the int ones are
// parsed and printed through param_ops_int.
VX_STANDIN(drivers/ata) int param_libata__atapi_an;
VX_STANDIN(drivers/ata) int param_libata__allow_tpm;
VX_STANDIN(drivers/ata) int param_libata__noacpi;
VX_STANDIN(drivers/ata) int param_libata__ata_probe_timeout;
VX_STANDIN(drivers/ata) int param_libata__dma;
VX_STANDIN(drivers/ata) int param_libata__ignore_hpa;
VX_STANDIN(drivers/ata) int param_libata__fua;
VX_STANDIN(drivers/ata) int param_libata__atapi_passthru16;
VX_STANDIN(drivers/ata) int param_libata__atapi_dmadir;
VX_STANDIN(drivers/ata) int param_libata__atapi_enabled;
// Holds the text of the one string parameter; its size matches the 4096 in the record on the next
// line.
VX_STANDIN(drivers/ata) char param_libata__force_buf[4096];
// The string entry is registered with this record rather than the bare buffer, so param_ops_string
// gets the 4096-byte capacity along with the place to copy the text.
static const struct param_string param_libata__force_str = {4096, param_libata__force_buf};
// This is unsigned int, so its entry below uses param_ops_uint; the ops write through the stored
// pointer, so each variable's type and its entry's ops must agree.
VX_STANDIN(drivers/ata) unsigned int param_libahci__devslp_idle_timeout;
VX_STANDIN(drivers/ata) int param_libahci__ahci_em_messages;
VX_STANDIN(drivers/ata) int param_libahci__ignore_sss;
VX_STANDIN(drivers/ata) int param_libahci__skip_host_reset;

// Each entry gives the dotted name, the ops that parse and print the value, the mode 0644, a
// fourth argument that is 0 in every entry, and the storage address.
VX_STANDIN_PARAM(drivers/ata, "libata.atapi_an", &param_ops_int, 0644, 0, &param_libata__atapi_an);
VX_STANDIN_PARAM(drivers/ata, "libata.allow_tpm", &param_ops_int, 0644, 0, &param_libata__allow_tpm);
VX_STANDIN_PARAM(drivers/ata, "libata.noacpi", &param_ops_int, 0644, 0, &param_libata__noacpi);
VX_STANDIN_PARAM(drivers/ata, "libata.ata_probe_timeout", &param_ops_int, 0644, 0, &param_libata__ata_probe_timeout);
VX_STANDIN_PARAM(drivers/ata, "libata.dma", &param_ops_int, 0644, 0, &param_libata__dma);
VX_STANDIN_PARAM(drivers/ata, "libata.ignore_hpa", &param_ops_int, 0644, 0, &param_libata__ignore_hpa);
VX_STANDIN_PARAM(drivers/ata, "libata.fua", &param_ops_int, 0644, 0, &param_libata__fua);
VX_STANDIN_PARAM(drivers/ata, "libata.atapi_passthru16", &param_ops_int, 0644, 0, &param_libata__atapi_passthru16);
VX_STANDIN_PARAM(drivers/ata, "libata.atapi_dmadir", &param_ops_int, 0644, 0, &param_libata__atapi_dmadir);
VX_STANDIN_PARAM(drivers/ata, "libata.atapi_enabled", &param_ops_int, 0644, 0, &param_libata__atapi_enabled);
// This entry has mode 0 where every other entry has 0644, and it points at the param_string record
// instead of the buffer itself.
VX_STANDIN_PARAM(drivers/ata, "libata.force", &param_ops_string, 0, 0, &param_libata__force_str);
VX_STANDIN_PARAM(drivers/ata, "libahci.devslp_idle_timeout", &param_ops_uint, 0644, 0, &param_libahci__devslp_idle_timeout);
VX_STANDIN_PARAM(drivers/ata, "libahci.ahci_em_messages", &param_ops_int, 0644, 0, &param_libahci__ahci_em_messages);
VX_STANDIN_PARAM(drivers/ata, "libahci.ignore_sss", &param_ops_int, 0644, 0, &param_libahci__ignore_sss);
VX_STANDIN_PARAM(drivers/ata, "libahci.skip_host_reset", &param_ops_int, 0644, 0, &param_libahci__skip_host_reset);
