// The unpacker's error table and the records it must skip or merge, over archives written here
// record by record (or by GNU cpio in the formats it must refuse).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "memfs.h"
#include "tool_streams.h"

namespace {

// One newc record. `namesize` overrides the name's length field (the name is written as given,
// then padded to the next header with `pad` bytes).
struct Rec {
  std::string name;
  unsigned mode;
  std::string body = "";
  unsigned ino = 0, nlink = 1, mtime = 1234567890;
  long namesize = -1;
  char pad = '\0';
};

std::string newc(const Rec &r) {
  unsigned ns = r.namesize >= 0 ? r.namesize : r.name.size() + 1;
  char h[111];
  snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", r.ino, r.mode, 0, 0, r.nlink,
           r.mtime, (unsigned)r.body.size(), 0, 0, 0, 0, ns, 0);
  std::string out(h, 110);
  out += r.name;
  unsigned name_room = ((ns + 1) & ~3u) + 2;  // the name field's size, padding included
  if (r.name.size() < name_room) out += std::string(name_room - r.name.size(), r.pad);
  out += r.body;
  while (out.size() % 4) out += '\0';
  return out;
}

std::string archive(std::initializer_list<Rec> recs) {
  std::string out;
  for (const Rec &r : recs) out += newc(r);
  return out + newc({"TRAILER!!!", 0});
}

std::string tool(const std::string &command, const std::string &in) {
  decompress_test::Bytes b = decompress_test::tool(command, {in.begin(), in.end()});
  return {b.begin(), b.end()};
}

bool exists(const std::string &name) { return memfs::tree.count(name) != 0; }

const Rec next_file{"after", S_IFREG | 0644, "still here"};

TEST(InitramfsErrors, MessagesAndWhatStaysUnpacked) {
  std::string plain = archive({{"d", S_IFDIR | 0755}, {"d/f", S_IFREG | 0600, "body"}});
  // A host file for GNU cpio to archive in the formats the unpacker refuses.
  std::string odc = tool("printf 'fixture.bin\\n' | cpio -o -H odc --quiet", "x");
  std::string crc = tool("printf 'fixture.bin\\n' | cpio -o -H crc --quiet", "x");
  std::string xz_half = tool("xz --check=crc32 -c FILE", plain.substr(0, 120));
  struct Case {
    const char *what;
    std::string input;
    const char *message;
    const char *kept;  // a name that must exist afterwards, or null
  } cases[] = {
      {"odc", odc, "incorrect cpio method used: use -H newc option", nullptr},
      {"crc", crc, "no cpio magic", nullptr},
      {"junk after a plain archive", plain + "JUNK", "junk in compressed archive", "d/f"},
      {"non-zero byte at an unaligned offset", plain + std::string("\0\0X", 3), "broken padding", "d/f"},
      {"non-zero byte at an aligned offset", plain + std::string("\0\0\0\0X", 5), "junk in compressed archive", "d/f"},
      {"xz piece with half an archive", plain + xz_half, "junk in compressed archive", "d/f"},
      {"plain piece cut inside a record", plain.substr(0, 130), "", nullptr},
      {"compressed piece that fails", plain + tool("gzip -n -c FILE", plain).substr(0, 30), "read error", "d/f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(memfs::unpack(c.input), c.message);
    if (c.kept) {
      EXPECT_TRUE(exists(c.kept));
    }
  }
}

TEST(InitramfsErrors, UnusableNamesAreSkippedAndTheNextRecordUnpacks) {
  std::string name4096(4096, 'n');  // with its zero byte, a name size of 4,097
  struct Case {
    const char *what;
    Rec rec;
  } cases[] = {
      {"name size 0", {"", S_IFREG | 0644, "lost", 0, 1, 0, 0}},
      {"name size 4097", {name4096, S_IFREG | 0644, "lost"}},
      {"symbolic link target of 4097 bytes", {"l", S_IFLNK | 0777, std::string(4097, 't')}},
      // The field says 6 bytes, but the sixth is not the zero byte: not a name, not a C string
      // that runs on into the body.
      {"name without its zero byte", {"abcdef", S_IFREG | 0644, "lost", 0, 1, 0, 6, 'Z'}},
      {"directory name without its zero byte", {"dirxx", S_IFDIR | 0755, "", 0, 1, 0, 5, 'Z'}},
      {"symbolic link name without its zero byte", {"lnkxx", S_IFLNK | 0777, "target", 0, 1, 0, 5, 'Z'}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier archive cut inside a header leaves the parser mid-record; the next one starts
    // afresh.
    memfs::unpack(archive({next_file}).substr(0, 200));
    EXPECT_EQ(memfs::unpack(archive({c.rec, next_file})), "");
    EXPECT_EQ(memfs::tree.size(), 2u);  // the root and "after"
    ASSERT_TRUE(exists("after"));
    EXPECT_EQ(memfs::tree["after"]->data, "still here");
  }
}

TEST(InitramfsErrors, FileOverADirectoryReplacesItOnlyWhenEmpty) {
  EXPECT_EQ(memfs::unpack(archive({{"d", S_IFDIR | 0755}, {"d/x", S_IFREG | 0644, "inside"},
                                   {"d", S_IFREG | 0644, "over a full directory"}, next_file})),
            "");
  EXPECT_TRUE(S_ISDIR(memfs::tree["d"]->mode));
  EXPECT_EQ(memfs::tree["d/x"]->data, "inside");
  EXPECT_EQ(memfs::tree["after"]->data, "still here");  // the body was skipped, not parsed

  EXPECT_EQ(memfs::unpack(archive({{"d", S_IFDIR | 0755}, {"d", S_IFREG | 0640, "replaced"}})), "");
  EXPECT_TRUE(S_ISREG(memfs::tree["d"]->mode));
  EXPECT_EQ(memfs::tree["d"]->data, "replaced");
  EXPECT_EQ(memfs::tree["d"]->mode & 07777, 0640u);
}

TEST(InitramfsErrors, HardLinkedRecordsShareOneFileWithoutTruncating) {
  // Body with the first name (the second record has none) and with the last (as cpio writes).
  EXPECT_EQ(memfs::unpack(archive({{"a", S_IFREG | 0755, "first body", 9, 2}, {"b", S_IFREG | 0755, "", 9, 2}})), "");
  ASSERT_TRUE(exists("a") && exists("b"));
  EXPECT_EQ(memfs::tree["a"], memfs::tree["b"]);
  EXPECT_EQ(memfs::tree["b"]->data, "first body");

  EXPECT_EQ(memfs::unpack(archive({{"a", S_IFREG | 0755, "", 9, 2}, {"b", S_IFREG | 0755, "last body", 9, 2}})), "");
  EXPECT_EQ(memfs::tree["a"], memfs::tree["b"]);
  EXPECT_EQ(memfs::tree["a"]->data, "last body");

  // Same inode number, another type: not a link.
  EXPECT_EQ(memfs::unpack(archive({{"a", S_IFREG | 0644, "x", 9, 2}, {"p", S_IFIFO | 0644, "", 9, 2}})), "");
  EXPECT_TRUE(S_ISFIFO(memfs::tree["p"]->mode));
}

TEST(InitramfsErrors, DirectoryTimesAreSetAfterTheirEntries) {
  EXPECT_EQ(memfs::unpack(archive({{"d", S_IFDIR | 0755, "", 0, 2, 1000}, {"d/e", S_IFDIR | 0700, "", 0, 2, 2000},
                                   {"d/e/f", S_IFREG | 0644, "x", 0, 1, 3000}})),
            "");
  EXPECT_EQ(memfs::tree["d"]->mtime, 1000);
  EXPECT_EQ(memfs::tree["d/e"]->mtime, 2000);
  EXPECT_EQ(memfs::tree["d/e/f"]->mtime, 3000);
}

}  // namespace

namespace {

// The list script refuses a bad list with the line and the reason, and writes nothing.
TEST(GenInitramfs, BadListsAreRefusedWithoutOutput) {
  char d[] = "/tmp/vorex-gen-initramfs-XXXXXX";
  ASSERT_NE(mkdtemp(d), nullptr);
  const std::string dir = d;
  struct Case {
    std::string line, reason;
  } cases[] = {
      {"dir a 999 0 0", "bad mode '999'"},
      {"dir a 17777 0 0", "mode '17777' out of range"},
      {"dir a 755 0", "wrong number of fields for dir"},
      {"file a /nonexistent/x 644 0 0", "cannot read /nonexistent/x"},
      {"nod a 600 0 0 x 1 2", "device type must be c or b"},
      {"pipe a 644 -1 0", "uid '-1' out of range"},
      {"frob a 644 0 0", "unknown entry type 'frob'"},
      {"dir / 755 0 0", "empty name"},
      {"dir " + std::string(4096, 'n') + " 755 0 0", "name longer than 4095 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    {
      FILE *f = fopen((dir + "/list").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fprintf(f, "# a good line first\ndir ok 755 0 0\n%s\n", c.line.c_str());
      fclose(f);
    }
    std::string cmd = VOREX_SOURCE_DIR "/scripts/gen-initramfs -o " + dir + "/out " + dir + "/list 2> " + dir + "/err";
    int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    FILE *e = fopen((dir + "/err").c_str(), "r");
    ASSERT_NE(e, nullptr);
    char buf[512] = {};
    EXPECT_NE(fgets(buf, sizeof buf, e), nullptr);
    fclose(e);
    EXPECT_NE(std::string(buf).find("list:3: " + c.reason), std::string::npos) << buf;
    EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
  }
  (void)!std::system(("rm -rf " + dir).c_str());
}

}  // namespace
