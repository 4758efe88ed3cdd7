// The interrupt core: descriptor numbers, flow handlers, requests and domains.
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/irqdomain.h>
#include <vorex/irqflags.h>
#include <vorex/kernel_stat.h>
#include <vorex/ktest.h>
#include <vorex/moduleparam.h>

#include "../internals.h"
#include "irq_test_fixture.h"

struct irq_test_log irq_test_log;
static void log_mask(struct irq_data *) { irq_test_log.add('M'); }
static void log_unmask(struct irq_data *) { irq_test_log.add('U'); }
static void log_ack(struct irq_data *) { irq_test_log.add('A'); }
struct irq_chip irq_test_chip = {
    .name = "ktest",
    .irq_ack = log_ack,
    .irq_mask = log_mask,
    .irq_unmask = log_unmask,
};

static int handler_runs;
static irqreturn_t log_handler(int, void *) {
  irq_test_log.add('H');
  handler_runs++;
  return IRQ_HANDLED;
}

// Installs the test chip with `flow` on `irq` and the static action on it; returns setup_irq's
// result.
static int attach(unsigned int irq, irq_flow_handler_t flow, struct irqaction *act) {
  irq_test_boot();
  irq_set_chip_and_handler(irq, &irq_test_chip, flow);
  int ret = setup_irq(irq, act);
  irq_test_log.clear();
  handler_runs = 0;
  return ret;
}

static void detach(unsigned int irq, struct irqaction *act) {
  remove_irq(irq, act);
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  irq_free_desc(irq);
}

KTEST(irq, descriptor_numbers) {
  irq_test_boot();
  KEXPECT_EQ(-EINVAL, __irq_alloc_descs(5, 7, 1, 0, nullptr, nullptr));
  KEXPECT_EQ(-EINVAL, __irq_alloc_descs(-1, 20, 0, 0, nullptr, nullptr));
  KASSERT_EQ(5, __irq_alloc_descs(5, 0, 1, 0, nullptr, nullptr));
  KEXPECT_EQ(-EEXIST, __irq_alloc_descs(5, 0, 1, 0, nullptr, nullptr));
  irq_free_descs(5, 1);
  KEXPECT_EQ(5, __irq_alloc_descs(5, 0, 1, 0, nullptr, nullptr));
  irq_free_descs(5, 1);

  // Only 151-159 free at the top: a run of 10 from 151 does not fit, although lower numbers
  // would hold one, and the table does not grow.
  KASSERT_EQ(150, __irq_alloc_descs(150, 150, 1, 0, nullptr, nullptr));
  KEXPECT_EQ(-ENOMEM, __irq_alloc_descs(-1, 151, 10, 0, nullptr, nullptr));
  KEXPECT_EQ(151, __irq_alloc_descs(-1, 151, 9, 0, nullptr, nullptr));
  irq_set_chip(155, &dummy_irq_chip);
  // A range running past the end is ignored as a whole.
  irq_free_descs(155, 10);
  KEXPECT_EQ(155u, irq_get_next_irq(155));
  KEXPECT_TRUE(irq_get_chip(155) == &dummy_irq_chip);
  irq_free_descs(150, 10);
  KEXPECT_TRUE(irq_get_chip(155) == &no_irq_chip);
  KEXPECT_EQ((unsigned int)nr_irqs, irq_get_next_irq(150));

  KEXPECT_EQ(-EINVAL, generic_handle_irq(NR_IRQS));
  KEXPECT_TRUE(irq_to_desc(NR_IRQS) == nullptr);
  KEXPECT_EQ(0u, kstat_irqs(158));
  KEXPECT_EQ(0u, kstat_irqs_cpu(158, 1));
}

KTEST(irq, default_affinity_option) {
  irq_test_boot();
  struct cpumask saved = irq_default_affinity;
  unsigned int saved_ids = nr_cpu_ids;
  nr_cpu_ids = 2;  // as on the board once both threads are possible
  static const struct { const char *list; u32 want; } cases[] = {
      {"1", 0x3},  // the boot CPU is always added
      {"0", 0x1},  // a non-empty mask is kept
  };
  for (const auto &c : cases) {
    static char text[8];
    strcpy(text, c.list);
    cpumask_clear(&irq_default_affinity);
    KEXPECT_EQ(1, irq_affinity_setup(text));
    init_irq_default_affinity();
    KEXPECT_EQ(c.want, irq_default_affinity.bits[0]);
  }
  cpumask_clear(&irq_default_affinity);
  init_irq_default_affinity();
  KEXPECT_EQ(0x3u, irq_default_affinity.bits[0]);
  nr_cpu_ids = saved_ids;
  irq_default_affinity = saved;
}

KTEST(irq, level_flow) {
  static struct irqaction act = {.handler = log_handler, .name = "ktest-level"};
  KASSERT_EQ(0, attach(140, handle_level_irq, &act));
  unsigned int sum = kstat_cpu(0).irqs_sum;
  KEXPECT_EQ(0, irq_test_deliver(140));
  KEXPECT_TRUE(irq_test_log.is("MAHU"));
  KEXPECT_EQ(1u, kstat_irqs(140));
  KEXPECT_EQ(sum + 1, kstat_cpu(0).irqs_sum);
  KEXPECT_TRUE(irqs_disabled());
  detach(140, &act);
}

// An edge that arrives while the handlers run (delivered from inside the handler, as from the
// other CPU) is only masked and acknowledged there; the first run then unmasks the line and runs
// the handlers again.
static irqreturn_t edge_again_handler(int irq, void *) {
  irq_test_log.add('H');
  if (++handler_runs == 1) generic_handle_irq(irq);
  return IRQ_HANDLED;
}

KTEST(irq, edge_flow_replays_edge_during_handler) {
  static struct irqaction act = {.handler = edge_again_handler, .name = "ktest-edge"};
  KASSERT_EQ(0, attach(141, handle_edge_irq, &act));
  KEXPECT_EQ(0, irq_test_deliver(141));
  KEXPECT_TRUE(irq_test_log.is("AHMAUH"));
  KEXPECT_EQ(2, handler_runs);
  KEXPECT_EQ(0u, READ_ONCE(irq_to_desc(141)->istate) & IRQS_PENDING);
  detach(141, &act);
}

KTEST(irq, lazy_disable_masks_at_next_event) {
  static struct irqaction act = {.handler = log_handler, .name = "ktest-lazy"};
  KASSERT_EQ(0, attach(142, handle_level_irq, &act));
  struct irq_desc *desc = irq_to_desc(142);
  disable_irq(142);
  KEXPECT_TRUE(irq_test_log.is(""));
  KEXPECT_EQ(0u, desc->irq_common_data.state & IRQD_IRQ_MASKED);
  irq_test_deliver(142);
  KEXPECT_TRUE(irq_test_log.is("MA"));
  KEXPECT_EQ(0, handler_runs);
  KEXPECT_EQ((unsigned)IRQS_PENDING, READ_ONCE(desc->istate) & IRQS_PENDING);
  KEXPECT_EQ((unsigned)IRQD_IRQ_MASKED, desc->irq_common_data.state & IRQD_IRQ_MASKED);
  enable_irq(142);
  KEXPECT_TRUE(irq_test_log.is("MAU"));
  // The level is still high: the controller raises the line again.
  irq_test_deliver(142);
  KEXPECT_EQ(1, handler_runs);
  KEXPECT_TRUE(irq_test_log.is("MAUMAHU"));
  detach(142, &act);
}

static irqreturn_t enabling_handler(int, void *) {
  handler_runs++;
  local_irq_enable();
  return IRQ_HANDLED;
}

KTEST(irq, handler_enabling_interrupts_is_reported) {
  static struct irqaction act = {.handler = enabling_handler, .name = "ktest-enabler"};
  KASSERT_EQ(0, attach(143, handle_level_irq, &act));
  for (int i = 0; i < 2; i++) {
    irq_test_deliver(143);
    KEXPECT_TRUE(irqs_disabled());
  }
  KEXPECT_EQ(2, handler_runs);
  detach(143, &act);
}

KTEST(irq, free_line_event_is_reported) {
  irq_test_boot();
  unsigned int before = kstat_irqs(150);
  KEXPECT_EQ(0, irq_test_deliver(150));
  KEXPECT_EQ(before + 1, kstat_irqs(150));
}

KTEST(irq, shared_flags_must_agree) {
  static struct irqaction first = {.handler = log_handler, .dev_id = &first, .flags = IRQF_SHARED | IRQF_TRIGGER_HIGH,
                                   .name = "ktest-share-a"};
  static struct irqaction second = {.handler = log_handler, .dev_id = &second,
                                    .flags = IRQF_SHARED | IRQF_TRIGGER_LOW, .name = "ktest-share-b"};
  static struct irqaction probe = {.handler = log_handler, .dev_id = &probe,
                                   .flags = IRQF_SHARED | IRQF_PROBE_SHARED | IRQF_TRIGGER_LOW,
                                   .name = "ktest-probe-quiet"};
  static struct irqaction third = {.handler = log_handler, .dev_id = &third, .flags = IRQF_SHARED | IRQF_TRIGGER_HIGH,
                                   .name = "ktest-share-c"};
  KASSERT_EQ(0, attach(144, handle_level_irq, &first));
  KEXPECT_EQ(-EBUSY, setup_irq(144, &second));
  KEXPECT_EQ(-EBUSY, setup_irq(144, &probe));
  KEXPECT_EQ(1, can_request_irq(144, IRQF_SHARED));
  KEXPECT_EQ(0, can_request_irq(144, 0));
  KEXPECT_EQ(0, setup_irq(144, &third));
  irq_test_deliver(144);
  KEXPECT_EQ(2, handler_runs);
  remove_irq(144, &third);
  detach(144, &first);
}

KTEST(irq, nested_disable_and_unbalanced_enable) {
  static struct irqaction act = {.handler = log_handler, .name = "ktest-nest"};
  KASSERT_EQ(0, attach(145, handle_level_irq, &act));
  struct irq_desc *desc = irq_to_desc(145);
  disable_irq(145);
  disable_irq(145);
  enable_irq(145);
  KEXPECT_EQ(1u, READ_ONCE(desc->depth));
  irq_test_deliver(145);
  KEXPECT_EQ(0, handler_runs);
  enable_irq(145);
  KEXPECT_EQ(0u, READ_ONCE(desc->depth));
  enable_irq(145);  // "Unbalanced enable"
  KEXPECT_EQ(0u, READ_ONCE(desc->depth));
  irq_test_deliver(145);
  KEXPECT_EQ(1, handler_runs);
  detach(145, &act);
}

KTEST(irq, free_unknown_cookie_keeps_line_and_free_masks) {
  static int cookie, stranger;
  static struct irqaction act = {.handler = log_handler, .dev_id = &cookie, .name = "ktest-free"};
  KASSERT_EQ(0, attach(146, handle_level_irq, &act));
  KEXPECT_TRUE(free_irq(146, &stranger) == nullptr);  // "Trying to free already-free IRQ"
  irq_test_deliver(146);
  KEXPECT_EQ(1, handler_runs);
  irq_test_log.clear();
  remove_irq(146, &act);
  struct irq_desc *desc = irq_to_desc(146);
  KEXPECT_TRUE(irq_test_log.is("M"));
  KEXPECT_EQ(1u, READ_ONCE(desc->depth));
  KEXPECT_TRUE(desc->action == nullptr);
  // An event now reaches no handler and leaves the line masked.
  irq_test_deliver(146);
  KEXPECT_EQ(1, handler_runs);
  KEXPECT_TRUE(irq_test_log.is("MMA"));
  irq_set_chip_and_handler(146, nullptr, nullptr);
  irq_free_desc(146);
}

KTEST(irq, request_irq_allocates_its_action) {
  irq_test_boot();
  irq_set_chip_and_handler(147, &irq_test_chip, handle_level_irq);
  static int dev;
  KEXPECT_EQ(-ENOTCONN, request_irq(IRQ_NOTCONNECTED, log_handler, 0, "x", &dev));
  KEXPECT_EQ(-EINVAL, request_irq(147, log_handler, IRQF_SHARED, "x", nullptr));
  KEXPECT_EQ(-EINVAL, request_irq(NR_IRQS, log_handler, 0, "x", &dev));
  KEXPECT_EQ(-EINVAL, request_threaded_irq(147, nullptr, nullptr, 0, "x", &dev));
  int ret = request_irq(147, log_handler, 0, "ktest-request", &dev);
  if (!slab_is_available()) {
    // The general allocator is not up yet: the action cannot be allocated.
    KEXPECT_EQ(-ENOMEM, ret);
  } else {
    KASSERT_EQ(0, ret);
    handler_runs = 0;
    irq_test_deliver(147);
    KEXPECT_EQ(1, handler_runs);
    // A threaded request that cannot share the line: its thread is stopped again.
    KEXPECT_EQ(-EBUSY, request_threaded_irq(147, log_handler, log_handler, IRQF_SHARED, "t", &dev));
    KEXPECT_TRUE(free_irq(147, &dev) != nullptr);
    irq_test_deliver(147);
    KEXPECT_EQ(1, handler_runs);
  }
  irq_set_chip_and_handler(147, nullptr, nullptr);
  irq_free_desc(147);
}

static int test_map(struct irq_domain *, unsigned int virq, unsigned long) {
  irq_set_chip_and_handler(virq, &irq_test_chip, handle_level_irq);
  return 0;
}
static const struct irq_domain_ops test_domain_ops = {.map = test_map, .xlate = irq_domain_xlate_onecell};

// A hardware number past the linear map that cannot enter the reverse tree (a second descriptor
// for a number already mapped): the association is undone, the descriptor keeps no domain, and
// the number still finds the first.
KTEST_LATE(irq, failed_tree_insertion_is_undone) {
  struct irq_domain *tree = __irq_domain_add(nullptr, 16, 1024, 0, &test_domain_ops, nullptr);
  KASSERT_TRUE(tree != nullptr);
  unsigned int virq = irq_create_mapping(tree, 200);
  KASSERT_TRUE(virq != 0);
  int other = __irq_alloc_descs(-1, 1, 1, 0, nullptr, nullptr);
  KASSERT_TRUE(other > 0);
  KEXPECT_EQ(-EEXIST, irq_domain_associate(tree, (unsigned int)other, 200));
  KEXPECT_TRUE(irq_get_irq_data((unsigned int)other)->domain == nullptr);
  KEXPECT_EQ(0ul, irq_get_irq_data((unsigned int)other)->hwirq);
  KEXPECT_EQ(virq, irq_find_mapping(tree, 200));
  irq_set_chip_and_handler((unsigned int)other, nullptr, nullptr);
  irq_free_desc((unsigned int)other);
  irq_dispose_mapping(virq);
  KEXPECT_EQ(0u, irq_find_mapping(tree, 200));
  irq_domain_remove(tree);
}

KTEST(irq, domains_map_both_ways) {
  irq_test_boot();
  // Legacy: hardware 0-7 on 152-159 (the CPU lines' real numbers belong to the architecture).
  KASSERT_EQ(152, __irq_alloc_descs(152, 152, 8, 0, nullptr, nullptr));
  struct irq_domain *legacy = irq_domain_add_legacy(nullptr, 8, 152, 0, &test_domain_ops, nullptr);
  if (!slab_is_available()) {
    // Domains come from the general allocator, which is not up yet.
    KEXPECT_TRUE(legacy == nullptr);
    irq_free_descs(152, 8);
    return;
  }
  KASSERT_TRUE(legacy != nullptr);
  KEXPECT_EQ(155u, irq_find_mapping(legacy, 3));
  KEXPECT_EQ(3ul, irq_get_irq_data(155)->hwirq);
  KEXPECT_TRUE(irq_get_chip(155) == &irq_test_chip);
  KEXPECT_EQ(0u, irq_to_desc(155)->status_use_accessors & IRQ_NOREQUEST);

  struct irq_domain *tree = __irq_domain_add(nullptr, 16, 1024, 0, &test_domain_ops, nullptr);
  KASSERT_TRUE(tree != nullptr);
  unsigned int virq = irq_create_mapping(tree, 200);
  KASSERT_TRUE(virq != 0);
  KEXPECT_EQ(virq, irq_create_mapping(tree, 200));
  KEXPECT_EQ(virq, irq_find_mapping(tree, 200));
  KEXPECT_EQ(0u, irq_find_mapping(tree, 201));
  u32 cell = 200;
  unsigned long hw = 0;
  unsigned int type = 99;
  KEXPECT_EQ(0, irq_domain_xlate_onecell(tree, nullptr, &cell, 1, &hw, &type));
  KEXPECT_EQ(200ul, hw);
  KEXPECT_EQ(0u, type);
  irq_dispose_mapping(virq);
  KEXPECT_EQ(0u, irq_find_mapping(tree, 200));
  irq_domain_remove(tree);
  for (unsigned int i = 152; i < 160; i++) irq_domain_disassociate(legacy, i);
  irq_domain_remove(legacy);
  irq_free_descs(152, 8);
}
