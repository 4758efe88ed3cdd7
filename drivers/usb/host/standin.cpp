// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/usb/host) bool param_ehci_tlmd__ignore_oc;
VX_STANDIN(drivers/usb/host) unsigned int param_ehci_tlmd__park;
VX_STANDIN(drivers/usb/host) int param_ehci_tlmd__log2_irq_thresh;
VX_STANDIN(drivers/usb/host) bool param_ohci_tlmd__no_handshake;
VX_STANDIN(drivers/usb/host) bool param_ohci_tlmd__distrust_firmware;

VX_STANDIN_PARAM(drivers/usb/host, "ehci_tlmd.ignore_oc", &param_ops_bool, 0644, 0, &param_ehci_tlmd__ignore_oc);
VX_STANDIN_PARAM(drivers/usb/host, "ehci_tlmd.park", &param_ops_uint, 0644, 0, &param_ehci_tlmd__park);
VX_STANDIN_PARAM(drivers/usb/host, "ehci_tlmd.log2_irq_thresh", &param_ops_int, 0644, 0, &param_ehci_tlmd__log2_irq_thresh);
VX_STANDIN_PARAM(drivers/usb/host, "ohci_tlmd.no_handshake", &param_ops_bool, 0, 0, &param_ohci_tlmd__no_handshake);
VX_STANDIN_PARAM(drivers/usb/host, "ohci_tlmd.distrust_firmware", &param_ops_bool, 0, 0, &param_ohci_tlmd__distrust_firmware);
