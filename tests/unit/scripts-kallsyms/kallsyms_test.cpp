// The symbol-table generator and the kernel's decoder: symbol lists in, lookups out.
#include <gtest/gtest.h>

#include <sstream>

#include "kallsyms_gen.h"

using namespace kallsyms_gen;

namespace {

// A table built from nm lines the way the build does it, with the decoder's view of it.
struct built {
  explicit built(const std::string &nm_text) {
    std::istringstream in(nm_text);
    std::string err;
    bool found = false;
    EXPECT_TRUE(parse_nm(in, nm, err)) << err;
    EXPECT_TRUE(find_ranges(nm, r, found, err)) << err;
    EXPECT_TRUE(found);
    syms = select_symbols(nm, r);
    t = build_table(syms, r.text);
    v = view(t);
  }
  // What the kernel answers for addr: name, size and offset.
  std::string lookup(uint32_t addr, unsigned long *size = nullptr, unsigned long *offset = nullptr) const {
    uint32_t end = addr >= r.sinittext && addr <= r.einittext ? r.einittext : r.etext;
    unsigned idx = kallsyms_symbol_pos(&v, addr, end, size, offset);
    char buf[128];
    kallsyms_expand_symbol(&v, kallsyms_name_offset(&v, idx), buf, sizeof(buf));
    return buf;
  }
  std::vector<nm_symbol> nm;
  ranges r{};
  std::vector<symbol> syms;
  table t;
  kallsyms_table v{};
};

const char *const marks =
    "80001000 T _text\n"
    "80002000 T _etext\n"
    "80100000 T _sinittext\n"
    "80100400 T _einittext\n";

TEST(KallsymsLookup, AliasesGapsAndInitText) {
  built b(std::string(marks) +
          "80001000 T alias_first\n"
          "80001000 t alias_second\n"
          "80001040 T last_text\n"
          "80001f00 r after_text_data\n"  // data in the text range: a mark the table keeps
          "80100000 t init_fn\n"
          "80100100 t init_last\n"
          "80200000 D far_away\n");
  unsigned long size, offset;
  // The first of two names at one address answers, both for the address and inside the symbol.
  EXPECT_EQ(b.lookup(0x80001000, &size, &offset), "_text");
  EXPECT_EQ(b.lookup(0x80001010, &size, &offset), "_text");
  EXPECT_EQ(size, 0x40u);
  EXPECT_EQ(offset, 0x10u);
  // The gap after the last text symbol: its end is the end of the text.
  EXPECT_EQ(b.lookup(0x80001f80, &size, &offset), "after_text_data");
  EXPECT_EQ(size, 0x100u);
  EXPECT_EQ(offset, 0x80u);
  // The last init-text symbol ends at the end of the init text.
  EXPECT_EQ(b.lookup(0x80100200, &size, &offset), "init_last");
  EXPECT_EQ(size, 0x300u);
  EXPECT_EQ(offset, 0x100u);
  // Nothing outside the two ranges is in the table.
  EXPECT_EQ(kallsyms_find_name(&b.v, "far_away"), -1);
  EXPECT_EQ(b.t.num_syms, 10u);
}

TEST(KallsymsTable, MarkersOverSixHundredSymbols) {
  std::string nm = marks;
  char line[64];
  for (int i = 0; i < 600; i++) {
    std::snprintf(line, sizeof(line), "%08x t fn_%03d\n", 0x80001004 + 4 * i, i);
    nm += line;
  }
  built b(nm);
  ASSERT_EQ(b.t.num_syms, 604u);  // with the four marks
  ASSERT_EQ(b.t.markers.size(), 3u);
  EXPECT_EQ(b.t.markers[0], 0u);
  // Every name decodes the same from its marker as from a sequential walk: the 257th is the
  // first after marker 1, the last one 91 entries after marker 2.
  char walk[128], seek[128];
  unsigned off = 0;
  for (unsigned i = 0; i < b.t.num_syms; i++) {
    unsigned at = kallsyms_name_offset(&b.v, i);
    ASSERT_EQ(at, off) << "symbol " << i;
    off = kallsyms_expand_symbol(&b.v, off, walk, sizeof(walk));
    kallsyms_expand_symbol(&b.v, at, seek, sizeof(seek));
    ASSERT_STREQ(walk, seek);
    EXPECT_EQ(walk, b.syms[i].name);
    EXPECT_EQ(kallsyms_symbol_type(&b.v, at), b.syms[i].type);
  }
  EXPECT_EQ(b.t.markers[1], kallsyms_name_offset(&b.v, 256));
  kallsyms_expand_symbol(&b.v, b.t.markers[1], walk, sizeof(walk));
  EXPECT_STREQ(walk, "fn_255");  // symbol 256 of the table, after _text
  EXPECT_EQ(b.lookup(0x80001004 + 4 * 599 + 2), "fn_599");
  EXPECT_EQ(kallsyms_sym_address(&b.v, (unsigned)kallsyms_find_name(&b.v, "fn_599")), 0x80001004u + 4 * 599);
  // Tokens stand for pairs: the names take fewer bytes than their text.
  EXPECT_LT(b.t.names.size(), 600u * 7);
}

TEST(KallsymsTable, ByNameTakesTheWholeNameAndTheFirstOfEqualNames) {
  built b(std::string(marks) +
          "80001100 T schedule\n"
          "80001200 t sched\n"
          "80001300 t dup\n"
          "80001400 t dup\n");
  EXPECT_EQ(kallsyms_sym_address(&b.v, (unsigned)kallsyms_find_name(&b.v, "sched")), 0x80001200u);
  EXPECT_EQ(kallsyms_sym_address(&b.v, (unsigned)kallsyms_find_name(&b.v, "schedule")), 0x80001100u);
  EXPECT_EQ(kallsyms_sym_address(&b.v, (unsigned)kallsyms_find_name(&b.v, "dup")), 0x80001300u);
  EXPECT_EQ(kallsyms_find_name(&b.v, "sch"), -1);
  EXPECT_EQ(kallsyms_find_name(&b.v, "schedule_x"), -1);
}

TEST(KallsymsNames, DisplayNames) {
  std::string long_id(200, 'a');
  struct {
    std::string raw, shown;
  } cases[] = {
      {"schedule", "schedule"},
      {"_Z8schedulev", "schedule"},
      {"_ZN12_GLOBAL__N_111symbol_textEPcmbi", "(anonymous namespace)::symbol_text"},
      {"_ZNK3foo3barEv", "foo::bar"},
      {"_ZN3fooclEi", "foo::operator()"},
      {"_Z3fooi.constprop.0", "foo.constprop.0"},
      {"_Z3fooi.part.0.cold", "foo.part.0.cold"},
      {"_Z200" + long_id + "v", long_id.substr(0, 127)},
      {long_id, long_id.substr(0, 127)},
      {"_Znot_mangled", "_Znot_mangled"},
  };
  for (const auto &c : cases) EXPECT_EQ(display_name(c.raw), c.shown) << c.raw;
  // A cut name still decodes whole into the kernel's 128-byte buffer.
  built b(std::string(marks) + "80001100 T _Z200" + long_id + "v\n");
  EXPECT_EQ(b.lookup(0x80001100), long_id.substr(0, 127));
}

TEST(KallsymsNm, ParsesAndSelects) {
  std::vector<nm_symbol> nm;
  std::string err;
  std::istringstream in(
      "ffffffff80001000 T _text\n"  // sign-extended by a 64-bit nm
      "         U undefined_one\n"
      "80001010 t $t\n"
      "80001014 t .L_local\n"
      "80001018 t real\n"
      "80002000 T _etext\n"
      "80003000 T _sinittext\n"
      "80003000 T _einittext\n");
  ASSERT_TRUE(parse_nm(in, nm, err)) << err;
  ASSERT_EQ(nm.size(), 7u);
  EXPECT_EQ(nm[0].addr, 0x80001000u);
  ranges r{};
  bool found;
  ASSERT_TRUE(find_ranges(nm, r, found, err));
  std::vector<symbol> s = select_symbols(nm, r);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[1].name, "real");

  for (const char *bad : {"80001000 T\n", "zz001000 T x\n", "80001000 TT x\n", "1234567890abcdef0 T x\n"}) {
    std::vector<nm_symbol> out;
    std::istringstream b(bad);
    EXPECT_FALSE(parse_nm(b, out, err)) << bad;
  }
  // A list without the text's bounds is refused; an empty one gives the empty table.
  std::vector<nm_symbol> partial{{0x80001000, 'T', "_text"}};
  EXPECT_FALSE(find_ranges(partial, r, found, err));
  std::vector<nm_symbol> none;
  EXPECT_TRUE(find_ranges(none, r, found, err));
  EXPECT_FALSE(found);
  table empty = build_table({}, 0);
  EXPECT_EQ(empty.num_syms, 0u);
  EXPECT_TRUE(empty.markers.empty());
  EXPECT_EQ(empty.token_index.size(), 256u);
}

TEST(KallsymsTable, SameInputSameBytes) {
  std::string nm = std::string(marks) + "80001100 T b_fn\n80001100 T a_fn\n80001200 t c_fn\n";
  built one(nm), two(nm);
  EXPECT_EQ(emit_assembly(one.t), emit_assembly(two.t));
  // The order of equal addresses is the input's, so that the first alias stays first.
  EXPECT_EQ(one.lookup(0x80001100), "b_fn");
  built other(std::string(marks) + "80001100 T a_fn\n80001100 T b_fn\n80001200 t c_fn\n");
  EXPECT_NE(emit_assembly(one.t), emit_assembly(other.t));
}

}  // namespace
