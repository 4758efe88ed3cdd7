// The unpacker against GNU cpio: archives written by gen-initramfs and by `cpio -o -H newc`,
// plain and in every compression, must unpack to exactly what `cpio -itv` lists (less the link
// whose target is longer than a path), with the times, owners, modes, devices and contents the
// archive holds.
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "memfs.h"
#include "tool_streams.h"

namespace {

using decompress_test::Bytes;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The fixture tree, made once per process.
const std::string &fixture_dir() {
  static std::string dir = [] {
    char d[] = "/tmp/vorex-initramfs-XXXXXX";
    EXPECT_NE(mkdtemp(d), nullptr);
    std::string cmd = std::string(MAKE_FIXTURE) + " " + d;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return std::string(d);
  }();
  static bool cleanup = [] {
    return atexit([] { (void)!std::system(("rm -rf " + dir).c_str()); }) == 0;
  }();
  (void)cleanup;
  return dir;
}

struct Listed {
  std::string perms;
  unsigned nlink, uid, gid;
  std::string size;  // bytes, or "MAJ, MIN" for a device
  std::string date;  // "Mon D YYYY"
  std::string target;
};

std::map<std::string, Listed> listing(const std::string &lst) {
  std::map<std::string, Listed> out;
  std::istringstream in(slurp(lst));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    Listed l;
    std::string name, mon, day, year;
    w >> l.perms >> l.nlink >> l.uid >> l.gid >> l.size;
    if (l.size.back() == ',') {
      std::string minor;
      w >> minor;
      l.size += " " + minor;
    }
    w >> mon >> day >> year >> name;
    l.date = mon + " " + day + " " + year;
    std::string arrow;
    if (w >> arrow && arrow == "->") w >> l.target;
    out[name] = l;
  }
  return out;
}

std::string perms_of(unsigned mode) {
  std::string s = "?rwxrwxrwx";
  const char *types = "?pc?d?b?-?l?s???";
  s[0] = types[(mode & S_IFMT) >> 12];
  for (int i = 0; i < 9; i++)
    if (!(mode & (0400 >> i))) s[1 + i] = '-';
  if (mode & S_ISUID) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & S_ISGID) s[6] = (mode & 0010) ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = (mode & 0001) ? 't' : 'T';
  return s;
}

std::string date_of(long long t) {
  time_t tt = t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%b %e %Y", &tm);
  std::istringstream w(buf);
  std::string mon, day, year;
  w >> mon >> day >> year;
  return mon + " " + day + " " + year;
}

// Compares the tree with the listing of what was unpacked.
void expect_tree_matches(const std::map<std::string, Listed> &listed) {
  std::set<std::string> expected, got;
  for (auto &[name, l] : listed)
    if (!(l.perms[0] == 'l' && l.target.size() > 4096)) {
      expected.insert(name);
    }
  for (auto &[name, n] : memfs::tree)
    if (!name.empty()) got.insert(name);
  EXPECT_EQ(got, expected);

  for (auto &[name, l] : listed) {
    auto it = memfs::tree.find(name);
    if (it == memfs::tree.end()) continue;
    const memfs::Node &n = *it->second;
    SCOPED_TRACE(name.substr(0, 60));
    EXPECT_EQ(perms_of(n.mode), l.perms);
    EXPECT_EQ(n.uid, l.uid);
    EXPECT_EQ(n.gid, l.gid);
    EXPECT_EQ(date_of(n.mtime), l.date);
    EXPECT_EQ(n.atime, n.mtime);
    if (S_ISREG(n.mode)) {
      // cpio lists a hard-linked file's body with the last of its names only.
      size_t size = 0, names = 0;
      for (auto &[other, ol] : listed) {
        auto o = memfs::tree.find(other);
        if (o != memfs::tree.end() && o->second == it->second) size = std::max<size_t>(size, std::stoul(ol.size)), names++;
      }
      EXPECT_EQ(n.data.size(), size);
      EXPECT_EQ(names, l.nlink);
    } else if (S_ISLNK(n.mode)) {
      EXPECT_EQ(n.data, l.target);
    } else if (S_ISCHR(n.mode) || S_ISBLK(n.mode)) {
      unsigned major = (n.rdev & 0xfff00) >> 8, minor = (n.rdev & 0xff) | ((n.rdev >> 12) & 0xfff00);
      char buf[32];
      snprintf(buf, sizeof buf, "%u, %u", major, minor);
      EXPECT_EQ(std::string(buf), l.size);
    }
  }
}

std::string compress(const std::string &command, const std::string &archive) {
  Bytes in(archive.begin(), archive.end());
  Bytes out = command.empty() ? in : decompress_test::tool(command, in);
  return std::string(out.begin(), out.end());
}

TEST(InitramfsDifferential, EveryFormatUnpacksWhatCpioLists) {
  const std::string &dir = fixture_dir();
  std::string both = slurp(dir + "/find.cpio") + slurp(dir + "/script.cpio");
  auto listed = listing(dir + "/find.cpio.lst");
  auto script = listing(dir + "/script.cpio.lst");
  listed.insert(script.begin(), script.end());
  for (const char *command : {"", "gzip -n -c FILE", "gzip -N -c FILE", "bzip2 -c FILE", "xz --format=lzma -c FILE",
                              "xz --check=crc32 -c FILE", "lzop -c FILE", "lz4 -l -c FILE"}) {
    SCOPED_TRACE(command[0] ? command : "plain");
    EXPECT_EQ(memfs::unpack(compress(command, both)), "");
    expect_tree_matches(listed);
    // The host tree behind find.cpio gives exact times and contents.
    std::map<std::string, Listed> host_part;
    for (auto &[name, l] : listed)
      if (name.rfind("f", 0) == 0) host_part[name] = l;
    // Relative to the fixture's directory: the deep path would not fit in an absolute one.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (auto &[name, l] : host_part) {
      struct stat st;
      ASSERT_EQ(fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name.substr(0, 60);
      EXPECT_EQ(memfs::tree[name]->mtime, (long long)st.st_mtime) << name.substr(0, 60);
      if (S_ISREG(st.st_mode)) {
        int fd = openat(dfd, name.c_str(), O_RDONLY);
        std::string body(st.st_size, '\0');
        EXPECT_EQ(read(fd, body.data(), body.size()), (ssize_t)body.size());
        close(fd);
        EXPECT_TRUE(memfs::tree[name]->data == body) << name.substr(0, 60);
      }
    }
    close(dfd);
    EXPECT_TRUE(memfs::tree["s/bin/busybox"]->data == slurp(dir + "/f/bin/big"));
  }
}

TEST(InitramfsDifferential, PiecesInEveryFormatSeparatedByZeroRuns) {
  char d[] = "/tmp/vorex-initramfs-pieces-XXXXXX";
  ASSERT_NE(mkdtemp(d), nullptr);
  const std::string dir = d;
  ASSERT_EQ(std::system(("mkdir " + dir + "/f && head -c 4097 /dev/urandom > " + dir + "/f/page").c_str()), 0);
  struct Piece {
    const char *name, *command;
  } pieces[] = {{"plain", ""},
                {"gzip", "gzip -n -c FILE"},
                {"bzip2", "bzip2 -c FILE"},
                {"lzma", "xz --format=lzma -c FILE"},
                {"xz", "xz --check=crc32 -c FILE"},
                {"lzo", "lzop -c FILE"},
                {"lz4", "lz4 -l -c FILE"}};  // last: an LZ4 legacy stream has no end
  std::string input;
  std::map<std::string, Listed> listed;
  // Zero runs of any length, except after the plain piece: a plain archive's padding keeps its
  // records aligned, so what follows it starts at a multiple of 4.
  const int zero_runs[] = {4, 1, 2, 3, 5, 7, 0};
  int i = 0;
  for (const Piece &p : pieces) {
    int zeros = zero_runs[i++];
    std::string base = dir + "/piece-" + p.name;
    std::ofstream(base + ".list") << "dir " << p.name << " 750 3 4\n"
                                  << "file " << p.name << "/page f/page 644 0 0 " << p.name << "/again\n"
                                  << "slink " << p.name << "/up .. 777 0 0\n";
    std::string cmd = "cd " + dir + " && SOURCE_DATE_EPOCH=" + std::to_string(1000000000 + 86400 * 40 * i) + " " +
                      VOREX_SOURCE_DIR "/scripts/gen-initramfs -o " + base + ".cpio " + base + ".list && " +
                      "TZ=UTC cpio -itv --numeric-uid-gid --quiet < " + base + ".cpio > " + base + ".lst";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto l = listing(base + ".lst");
    listed.insert(l.begin(), l.end());
    input += compress(p.command, slurp(base + ".cpio"));
    input += std::string(zeros, '\0');
  }
  EXPECT_EQ(memfs::unpack(input), "");
  expect_tree_matches(listed);
  EXPECT_EQ(memfs::tree["lz4/again"]->data, slurp(dir + "/f/page"));
  (void)!std::system(("rm -rf " + dir).c_str());
}

}  // namespace
