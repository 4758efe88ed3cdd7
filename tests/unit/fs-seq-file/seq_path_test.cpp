// Path names in sequential files, over path routines of the test's own that build a given name
// at the end of the buffer as the dentry cache's do: escapes, and what each routine returns and
// leaves when the name is missing, unreachable or too long.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/seq_file.h>

namespace {

const char *g_name;  // nullptr: not below the root
int g_err;           // an error the path routine gives instead

char *build_name(char *buf, int buflen) {
  if (g_err) return static_cast<char *>(ERR_PTR(g_err));
  int len = (int)strlen(g_name) + 1;
  if (len > buflen) return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
  char *p = buf + buflen - len;
  memcpy(p, g_name, (size_t)len);
  return p;
}

}  // namespace

char *d_path(const struct path *, char *buf, int buflen) { return build_name(buf, buflen); }
char *dentry_path(struct dentry *, char *buf, int buflen) { return build_name(buf, buflen); }
char *__d_path(const struct path *, const struct path *, char *buf, int buflen) {
  return g_name || g_err ? build_name(buf, buflen) : nullptr;
}

namespace {

enum class routine { path, dentry, root };

int put(routine r, struct seq_file *m) {
  static struct path p, root;
  static const char esc[] = " \t\n\\";
  switch (r) {
    case routine::path:
      return seq_path(m, &p, esc);
    case routine::dentry:
      return seq_dentry(m, nullptr, esc);
    default:
      return seq_path_root(m, &p, &root, esc);
  }
}

}  // namespace

TEST(SeqPath, EscapesAndResults) {
  static const struct {
    routine r;
    const char *name;
    int err;
    size_t size, fill;
    int result;
    const char *appended;  // nullptr: overflow
  } cases[] = {
      {routine::path, "/mnt/a b", 0, 64, 2, 11, "/mnt/a\\040b"},
      {routine::dentry, "/x\ty", 0, 64, 0, 7, "/x\\011y"},
      {routine::path, "/mnt/abcdef", 0, 12, 2, -1, nullptr},  // the name does not fit
      {routine::path, "/a  b", 0, 12, 2, -1, nullptr},        // the name fits, its escapes do not
      {routine::path, "/a", 0, 8, 8, -1, nullptr},            // already full
      {routine::path, "/a", -ENOENT, 64, 2, -1, nullptr},
      {routine::root, "/srv/x y", 0, 64, 2, 0, "/srv/x\\040y"},
      {routine::root, nullptr, 0, 64, 2, SEQ_SKIP_RECORD, ""},  // not below root: nothing changes
      {routine::root, "/much/too/long/for/it", 0, 12, 2, 0, nullptr},
      {routine::root, "/a", 0, 8, 8, 0, nullptr},
      {routine::root, "/a", -ENOENT, 64, 2, -ENOENT, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(unreachable)") << " size " << c.size);
    g_name = c.name;
    g_err = c.err;
    char buf[64];
    memset(buf, '#', sizeof(buf));
    struct seq_file m = {};
    m.buf = buf;
    m.size = c.size;
    m.count = c.fill;
    EXPECT_EQ(c.result, put(c.r, &m));
    if (c.appended) {
      EXPECT_EQ(std::string(c.fill, '#') + c.appended, std::string(buf, m.count));
    } else {
      EXPECT_EQ(m.size, m.count) << "overflow marked";
    }
  }
}
