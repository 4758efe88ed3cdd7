// Kernel netlink sockets: what kernel services that broadcast to user space use.
#pragma once

#include <vorex/gfp.h>
#include <vorex/skbuff.h>
#include <vorex/types.h>

struct net;
struct sock;

// Lets processes without privilege join the socket's multicast groups.
#define NL_CFG_F_NONROOT_RECV 0x1

// A kernel socket of protocol `unit` with `groups` multicast groups, or null.
struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups, unsigned int flags);
void netlink_kernel_release(struct sock *sk);
// Nonzero when some socket listens to the group.
int netlink_has_listeners(struct sock *sk, unsigned int group);
// Sends the buffer (consumed) to every listener of `group` that `filter` (when given) does not
// refuse (nonzero refuses): 0, or -ESRCH when nobody received it.
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data);

// VX_STANDIN(net/core): until sockets exist, a kernel socket records the datagrams it sends; a
// test sets the listener flag and reads them back, the newest as number 0.
extern bool standin_netlink_listening;
int standin_netlink_sent(int nr, char *buf, size_t size);
