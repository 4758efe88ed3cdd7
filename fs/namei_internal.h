// The path walk's state and steps, shared by the lookups and by opening, which drives the same
// walk to its last component.
#pragma once

#include <vorex/compiler.h>
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/namei.h>
#include <vorex/path.h>

struct inode;
struct nameidata;

// Step flags of walk_component.
enum { STEP_FOLLOW = 1, STEP_POP = 2 };
static_assert(STEP_FOLLOW == 1 && STEP_POP == 2);

// One symbolic link being walked: where it is, what pins its body, and where to resume in the
// text that named it (null for a trailing link).
struct saved_link {
  struct path link;
  struct delayed_call done;
  const char *name;
  unsigned seq;
};

#define EMBEDDED_LEVELS 2

// The walk state. It lives on the stack of the function running the walk; the running task
// points at the innermost one, so that walks nested inside a file system share the link budget.
struct nameidata {
  struct path path;
  struct qstr last;
  struct path root;
  struct inode *inode;  // of path.dentry
  unsigned int flags;
  unsigned seq, m_seq;
  int last_type;
  unsigned depth;
  int total_link_count;
  struct saved_link *stack;
  struct saved_link internal[EMBEDDED_LEVELS];
  struct filename *name;
  struct nameidata *saved;
  struct inode *link_inode;
  unsigned root_seq;
  int dfd;
};

// Links the state into the running task (stack, dfd, name, the shared link count) and back out.
void set_nameidata(struct nameidata *nd, int dfd, struct filename *name);
void restore_nameidata();
// Gives a new pass of one walk the link budget the task had when the walk started.
void start_pass(struct nameidata *nd);
// A whole walk of nd->name to its last component (one pass): 0 with *path held, or the error.
int path_lookupat(struct nameidata *nd, unsigned flags, struct path *path);

// The steps. Each returns 0, a positive "link pushed" (1) where noted, or a negative errno;
// -ECHILD only inside the lock-free walk.
const char *path_init(struct nameidata *nd, unsigned flags);
int link_path_walk(const char *name, struct nameidata *nd);
int walk_component(struct nameidata *nd, int flags);
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp);
int follow_managed(struct path *path, struct nameidata *nd);
int pick_link(struct nameidata *nd, struct path *link, struct inode *inode, unsigned seq);
const char *trailing_symlink(struct nameidata *nd);
int complete_walk(struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
// Pops the top link (its release callback; its references in the reference walk).
void put_link(struct nameidata *nd);
// Moves onto a looked-up path, or pushes it (1) when it is a link and STEP_FOLLOW is given.
int step_into(struct nameidata *nd, struct path *path, int flags, struct inode *inode, unsigned seq);
int unlazy_walk(struct nameidata *nd, struct dentry *dentry, unsigned seq);
void set_root(struct nameidata *nd);
int nd_jump_root(struct nameidata *nd);
int follow_dotdot(struct nameidata *nd);
int follow_dotdot_rcu(struct nameidata *nd);
void follow_mount(struct path *path);
struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags);
// The cached dentry (revalidated) or a new one through the directory's lookup; the caller holds
// the directory's inode lock.
struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags);
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags);

// The dentry's type, as the walk tests it.
static inline unsigned dentry_type(const struct dentry *d) { return READ_ONCE(d->d_flags) & DF_TYPE; }
static inline bool d_can_lookup(const struct dentry *d) { return dentry_type(d) == DF_DIRECTORY_TYPE; }
static inline bool d_is_symlink(const struct dentry *d) { return dentry_type(d) == DF_SYMLINK_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return dentry_type(d) == DF_REGULAR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) {
  return dentry_type(d) == DF_DIRECTORY_TYPE || dentry_type(d) == DF_AUTODIR_TYPE;
}

// Helpers the walk's files share. drop_path drops what a path holds (either half may be
// missing). path_to_nameidata moves the walk onto a looked-up path, taking over its references;
// path_put_conditional drops a looked-up path that does not become the position.
// legitimize_path turns a path seen lock-free into references (false: what was taken stays in
// *path for the caller to drop). drop_links runs the release callbacks of the stacked links.
void drop_path(struct path *p);
void path_to_nameidata(const struct path *path, struct nameidata *nd);
void path_put_conditional(struct path *path, struct nameidata *nd);
bool legitimize_path(struct nameidata *nd, struct path *path, unsigned seq);
void drop_links(struct nameidata *nd);
// Lock-free crossing of the mounts on path->dentry: true when it holds.
bool follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp);
// The body of the top link: the text to walk, null for an empty body, or an error pointer.
const char *get_link(struct nameidata *nd);

// Whether the walk is still the lock-free one.
static inline bool nd_in_rcu(const struct nameidata *nd) { return nd->flags & LK_RCU; }

// Counters for tests and benchmarks: lock-free walks that fell back to the reference walk, and
// link stacks allocated.
struct namei_stats {
  unsigned long rcu_fallbacks;
  unsigned long stack_allocs;
  unsigned long reval_passes;
};
extern struct namei_stats namei_stats;
