// Supplementary group lists: up to 32 ids inline, more in whole pages of 1,024; kept sorted
// (unsigned) once installed, so membership is a binary search.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>

struct group_info *groups_alloc(int gidsetsize) {
  // Round up to whole blocks: with NGROUPS_PER_BLOCK of 1,024, a size of 1,025 gives 2 blocks and
  // 1,024 gives 1.
  int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
  // Make sure we always allocate at least one indirect block pointer.
  nblocks = nblocks ? nblocks : 1;
  struct group_info *group_info = (struct group_info *)kmalloc(
      sizeof(*group_info) + (size_t)nblocks * sizeof(kgid_t *), GFP_USER);
  if (!group_info) return nullptr;
  group_info->ngroups = gidsetsize;
  group_info->nblocks = nblocks;
  atomic_set(&group_info->usage, 1);

  // Small sets use the inline small_block and no pages. groups_free tells the two layouts apart by
  // checking whether blocks[0] is small_block.
  if (gidsetsize <= NGROUPS_SMALL) {
    group_info->blocks[0] = group_info->small_block;
  } else {
    int i;
    for (i = 0; i < nblocks; i++) {
      kgid_t *b = (kgid_t *)__get_free_page(GFP_USER);
      if (!b) goto out_undo_partial_alloc;
      group_info->blocks[i] = b;
    }
    return group_info;
  // Here i is the index of the page that failed, so the loop frees only the pages already taken.
  out_undo_partial_alloc:
    while (--i >= 0) free_page((unsigned long)group_info->blocks[i]);
    kfree(group_info);
    return nullptr;
  }
  return group_info;
}

void groups_free(struct group_info *group_info) {
  if (group_info->blocks[0] != group_info->small_block)
    for (int i = 0; i < group_info->nblocks; i++) free_page((unsigned long)group_info->blocks[i]);
  kfree(group_info);
}

// Shell sort with the gaps 1, 4, 13, 40, ...
void groups_sort(struct group_info *group_info) {
  int base, max, stride;
  int gidsetsize = group_info->ngroups;

  // Climb the 3x+1 sequence to the first gap not below the size, then step back once. For 20 ids
  // the loop stops at 40, and the gaps used are 13, 4 and 1.
  for (stride = 1; stride < gidsetsize; stride = 3 * stride + 1)
    ;
  stride /= 3;

  while (stride) {
    max = gidsetsize - stride;
    for (base = 0; base < max; base++) {
      int left = base;
      int right = left + stride;
      kgid_t tmp = GROUP_AT(group_info, right);
      // Gap insertion sort that compares the raw u32 values, the same unsigned order that
      // groups_search assumes.
      while (left >= 0 && GROUP_AT(group_info, left).val > tmp.val) {
        GROUP_AT(group_info, right) = GROUP_AT(group_info, left);
        right = left;
        left -= stride;
      }
      GROUP_AT(group_info, right) = tmp;
    }
    stride /= 3;
  }
}

int groups_search(const struct group_info *group_info, kgid_t grp) {
  if (!group_info) return 0;
  // Binary search over the half-open range [left, right). It needs the list sorted, which
  // set_groups ensures before any cred holds it.
  unsigned int left = 0, right = (unsigned int)group_info->ngroups;
  while (left < right) {
    unsigned int mid = (left + right) / 2;
    u32 v = GROUP_AT(group_info, mid).val;
    if (grp.val > v) left = mid + 1;
    else if (grp.val < v) right = mid;
    else return 1;
  }
  return 0;
}

void set_groups(struct cred *new_cred, struct group_info *group_info) {
  // The old list's reference is dropped first. The new list is sorted, and the cred then takes its
  // own reference.
  put_group_info(new_cred->group_info);
  groups_sort(group_info);
  get_group_info(group_info);
  new_cred->group_info = group_info;
}

int set_current_groups(struct group_info *group_info) {
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  set_groups(new_cred, group_info);
  return commit_creds(new_cred);
}

long sys_getgroups(int gidsetsize, u32 *grouplist) {
  if (gidsetsize < 0) return -EINVAL;
  const struct cred *cred = current_cred();
  int i = cred->group_info->ngroups;
  // When gidsetsize is 0, nothing is copied and only the count is returned.
  if (gidsetsize) {
    if (i > gidsetsize) return -EINVAL;
    for (int n = 0; n < i; n++) {
      u32 gid = GROUP_AT(cred->group_info, n).val;
      if (gid == (u32)-1) gid = overflowgid;
      if (copy_to_user(grouplist + n, &gid, sizeof(gid))) return -EFAULT;
    }
  }
  return i;
}

bool may_setgroups() { return ns_capable(&init_user_ns, CAP_SETGID); }

long sys_setgroups(int gidsetsize, u32 *grouplist) {
  if (!may_setgroups()) return -EPERM;
  // A negative size wraps to a large unsigned value, so a single comparison checks both bounds.
  if ((unsigned)gidsetsize > NGROUPS_MAX) return -EINVAL;
  struct group_info *group_info = groups_alloc(gidsetsize);
  if (!group_info) return -ENOMEM;
  long retval = 0;
  for (int i = 0; i < gidsetsize; i++) {
    u32 gid;
    if (copy_from_user(&gid, grouplist + i, sizeof(gid))) {
      retval = -EFAULT;
      break;
    }
    if (gid == (u32)-1) {
      retval = -EINVAL;
      break;
    }
    GROUP_AT(group_info, i).val = gid;
  }
  if (!retval) retval = set_current_groups(group_info);
  // This drops the reference from groups_alloc. On success the cred keeps its own; on error the
  // list loses its last reference.
  put_group_info(group_info);
  return retval;
}

int in_group_p(kgid_t grp) {
  const struct cred *cred = current_cred();
  // Membership first checks the fsgid, and in_egroup_p first checks the egid. After that, both
  // search the supplementary list.
  if (gid_eq(grp, cred->fsgid)) return 1;
  return groups_search(cred->group_info, grp);
}

int in_egroup_p(kgid_t grp) {
  const struct cred *cred = current_cred();
  if (gid_eq(grp, cred->egid)) return 1;
  return groups_search(cred->group_info, grp);
}
