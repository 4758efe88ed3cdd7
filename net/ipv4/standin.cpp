// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Each line names its option by the text up to and including the '=' and gives it a keeper of its
// own, standin_ followed by the option name without the '='.
VX_STANDIN_SETUP(net/ipv4, "thash_entries=", standin_thash_entries);
VX_STANDIN_SETUP(net/ipv4, "tcpmhash_entries=", standin_tcpmhash_entries);
VX_STANDIN_SETUP(net/ipv4, "uhash_entries=", standin_uhash_entries);
VX_STANDIN_SETUP(net/ipv4, "dhcpclass=", standin_dhcpclass);
VX_STANDIN_SETUP(net/ipv4, "nfsaddrs=", standin_nfsaddrs);
VX_STANDIN_SETUP(net/ipv4, "ip=", standin_ip);

// Each variable name joins module and parameter with a double underscore, so tcp_cubic.beta is
// stored in param_tcp_cubic__beta; a renamed parameter needs both its variable and its record
// below changed together.
VX_STANDIN(net/ipv4) int param_tcp_cubic__hystart_ack_delta;
VX_STANDIN(net/ipv4) int param_tcp_cubic__hystart_low_window;
VX_STANDIN(net/ipv4) int param_tcp_cubic__hystart_detect;
VX_STANDIN(net/ipv4) int param_tcp_cubic__hystart;
VX_STANDIN(net/ipv4) int param_tcp_cubic__tcp_friendliness;
VX_STANDIN(net/ipv4) int param_tcp_cubic__bic_scale;
VX_STANDIN(net/ipv4) int param_tcp_cubic__initial_ssthresh;
VX_STANDIN(net/ipv4) int param_tcp_cubic__beta;
VX_STANDIN(net/ipv4) int param_tcp_cubic__fast_convergence;

// Each record gives the dotted name, parses the value as an int through param_ops_int, and uses
// mode 0644, so the owner may write the value and anyone may read it.
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.hystart_ack_delta", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart_ack_delta);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.hystart_low_window", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart_low_window);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.hystart_detect", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart_detect);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.hystart", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.tcp_friendliness", &param_ops_int, 0644, 0, &param_tcp_cubic__tcp_friendliness);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.bic_scale", &param_ops_int, 0644, 0, &param_tcp_cubic__bic_scale);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.initial_ssthresh", &param_ops_int, 0644, 0, &param_tcp_cubic__initial_ssthresh);
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.beta", &param_ops_int, 0644, 0, &param_tcp_cubic__beta);
// Nine records, one per variable above and in the same order, from hystart_ack_delta down to
// fast_convergence.
VX_STANDIN_PARAM(net/ipv4, "tcp_cubic.fast_convergence", &param_ops_int, 0644, 0, &param_tcp_cubic__fast_convergence);
