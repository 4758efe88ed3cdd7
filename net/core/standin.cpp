// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/skbuff.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(net/core, "netdev=", standin_netdev);
VX_STANDIN_SETUP(net/core, "ether=", standin_ether);

// No socket may use the memory reserves until the socket layer exists.
VX_STANDIN(net/core) bool sk_memalloc_socks() { return false; }

// Socket buffers and kernel netlink sockets arrive with the network subsystem. Until then a
// buffer is one linear allocation, and a kernel socket keeps copies of the last datagrams it
// broadcast, for the tests of its senders; it has listeners only while a test says so.
#include <vorex/errno.h>
#include <vorex/netlink.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

VX_STANDIN(net/core) struct sk_buff *alloc_skb(unsigned int size, gfp_t priority) {
  auto *skb = static_cast<struct sk_buff *>(kzalloc(sizeof(struct sk_buff) + size, priority));
  if (!skb) return nullptr;
  skb->head = skb->data = skb->tail = reinterpret_cast<unsigned char *>(skb + 1);
  skb->end = skb->head + size;
  return skb;
}
VX_STANDIN(net/core) void kfree_skb(struct sk_buff *skb) { kfree(skb); }

struct sock {
  int unit;
};
VX_STANDIN(net/core) bool standin_netlink_listening;
static constexpr int kStandinDatagrams = 8;
static constexpr size_t kStandinDatagramSize = 2400;
struct standin_datagram {
  size_t len;
  char data[kStandinDatagramSize];
};
static DEFINE_SPINLOCK(standin_netlink_lock);
static standin_datagram standin_datagrams[kStandinDatagrams] VX_GUARDED_BY(standin_netlink_lock);
static int standin_nr_datagrams VX_GUARDED_BY(standin_netlink_lock);

VX_STANDIN(net/core) struct sock *netlink_kernel_create(struct net *, int unit, unsigned int, unsigned int) {
  auto *sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
  if (sk) sk->unit = unit;
  return sk;
}
VX_STANDIN(net/core) void netlink_kernel_release(struct sock *sk) { kfree(sk); }
VX_STANDIN(net/core) int netlink_has_listeners(struct sock *, unsigned int) {
  return __atomic_load_n(&standin_netlink_listening, __ATOMIC_RELAXED);
}
VX_STANDIN(net/core) int netlink_broadcast_filtered(struct sock *, struct sk_buff *skb, u32, u32, gfp_t,
                                                    int (*filter)(struct sock *, struct sk_buff *, void *),
                                                    void *filter_data) {
  if (filter && filter(nullptr, skb, filter_data)) {
    kfree_skb(skb);
    return -ESRCH;
  }
  {
    spin_guard g(&standin_netlink_lock);
    standin_datagram &d = standin_datagrams[standin_nr_datagrams++ % kStandinDatagrams];
    d.len = skb->len < kStandinDatagramSize ? skb->len : kStandinDatagramSize;
    memcpy(d.data, skb->data, d.len);
  }
  kfree_skb(skb);
  return 0;
}
// Datagram `nr` (0 the newest) into buf: its length, or -ENOENT.
VX_STANDIN(net/core) int standin_netlink_sent(int nr, char *buf, size_t size) {
  spin_guard g(&standin_netlink_lock);
  if (nr < 0 || nr >= kStandinDatagrams || nr >= standin_nr_datagrams) return -ENOENT;
  const standin_datagram &d = standin_datagrams[(standin_nr_datagrams - 1 - nr) % kStandinDatagrams];
  size_t n = d.len < size ? d.len : size;
  memcpy(buf, d.data, n);
  return (int)d.len;
}

// Network interfaces are not built: no device of class "net" exists to have an index.
#include <vorex/device.h>
VX_STANDIN(net/core) unsigned int net_device_ifindex(const struct device *) { return 0; }
