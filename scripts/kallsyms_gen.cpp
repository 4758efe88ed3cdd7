// The symbol-table generator's library (see kallsyms_gen.h).
#include "kallsyms_gen.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kallsyms_gen {

bool parse_nm(std::istream &in, std::vector<nm_symbol> &out, std::string &err) {
  std::string line;
  // lineno also counts blank lines, so the numbers in error messages match the input file's own
  // line numbers.
  for (int lineno = 1; std::getline(in, line); lineno++) {
    if (line.empty()) continue;
    // "ADDR T NAME", or "         U NAME" for a symbol without an address.
    std::istringstream fields(line);
    std::string addr, type, name;
    // A line without an address is still checked for a one-letter type and a name, so a malformed
    // line is rejected even though it adds nothing.
    if (line[0] == ' ') {
      if (!(fields >> type >> name) || type.size() != 1) {
        err = "line " + std::to_string(lineno) + ": not an nm line: " + line;
        return false;
      }
      continue;
    }
    // At most 16 hex digits are accepted, so strtoull cannot overflow. Keeping the low 32 bits
    // turns "ffffffffc0001000" into c0001000.
    if (!(fields >> addr >> type >> name) || type.size() != 1 || addr.size() > 16 ||
        addr.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      err = "line " + std::to_string(lineno) + ": not an nm line: " + line;
      return false;
    }
    // 32-bit addresses, which some nm builds print sign-extended to 64 bits.
    out.push_back({(uint32_t)std::strtoull(addr.c_str(), nullptr, 16), type[0], name});
  }
  // out is only appended to, never cleared. Empty input returns true and leaves out unchanged.
  return true;
}

namespace {

// Drops the parameter list that ends s: the last top-level parenthesised group, with the
// qualifiers written after it.
std::string strip_params(std::string s) {
  // Qualifiers are stripped repeatedly, in any order. For "f() const &", the first pass strips "
  // &" and the second strips " const", leaving "f()".
  for (bool again = true; again;) {
    again = false;
    for (const char *q : {" const", " volatile", " &&", " &", " noexcept"}) {
      size_t n = std::char_traits<char>::length(q);
      if (s.size() > n && s.compare(s.size() - n, n, q) == 0) {
        s.resize(s.size() - n);
        again = true;
      }
    }
  }
  // A name that does not end in ')', such as a demangled variable, is returned unchanged.
  if (s.empty() || s.back() != ')') return s;
  int depth = 0;
  // The scan runs from the end, counting depth, and cuts at the '(' that closes the last top-level
  // group. "f(int (*)(char))" becomes "f". A group that starts at index 0 leaves the string whole,
  // so the result is never empty.
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') depth++;
    if (s[i] == '(' && --depth == 0) return i ? s.substr(0, i) : s;
  }
  return s;
}

}  // namespace

std::string display_name(const std::string &raw) {
  std::string name = raw;
  // Only names starting with "_Z" are demangled. When demangling fails, the raw name is kept.
  if (raw.compare(0, 2, "_Z") == 0) {
    int status = -1;
    char *d = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
    if (status == 0 && d) {
      std::string s = d;
      // A compiler clone: "f(int) [clone .constprop.0]" becomes "f.constprop.0".
      std::string clones;
      // Clone suffixes are peeled off from the right and prepended, so their order is kept.
      // "f(int) [clone .isra.0] [clone .constprop.0]" gives "f.isra.0.constprop.0".
      for (size_t at; s.size() && s.back() == ']' && (at = s.rfind(" [clone ")) != std::string::npos;) {
        clones = s.substr(at + 8, s.size() - at - 9) + clones;
        s.resize(at);
      }
      name = strip_params(s) + clones;
    }
    // d is freed whether or not demangling succeeded; free on a null pointer does nothing.
    std::free(d);
  }
  // The cut is by bytes, so a long name keeps only its first max_name characters.
  if (name.size() > max_name) name.resize(max_name);
  return name;
}

bool find_ranges(const std::vector<nm_symbol> &syms, ranges &r, bool &found, std::string &err) {
  found = false;
  // An empty list succeeds with found false: the first link has no symbols yet.
  if (syms.empty()) return true;
  bool have[4] = {};
  const char *marks[4] = {"_text", "_etext", "_sinittext", "_einittext"};
  uint32_t *dest[4] = {&r.text, &r.etext, &r.sinittext, &r.einittext};
  // If a mark appears more than once, the last occurrence in the list sets the bound.
  for (const auto &s : syms)
    for (int i = 0; i < 4; i++)
      if (s.name == marks[i]) {
        *dest[i] = s.addr;
        have[i] = true;
      }
  // Marks are checked in the order _text, _etext, _sinittext, _einittext, so the error names the
  // first one missing.
  for (int i = 0; i < 4; i++)
    if (!have[i]) {
      err = std::string("no ") + marks[i] + " in the symbol list";
      return false;
    }
  found = true;
  return true;
}

std::vector<symbol> select_symbols(const std::vector<nm_symbol> &syms, const ranges &r) {
  std::vector<symbol> out;
  for (const auto &s : syms) {
    // The upper bounds are inclusive, so a symbol exactly at _etext or _einittext, including the
    // mark itself, is kept.
    bool in_text = s.addr >= r.text && s.addr <= r.etext;
    bool in_init = s.addr >= r.sinittext && s.addr <= r.einittext;
    if (!in_text && !in_init) continue;
    if (s.name.empty() || s.name[0] == '$' || s.name.compare(0, 2, ".L") == 0) continue;
    if (s.type == 'U' || s.type == 'N' || s.type == 'n' || s.type == '?') continue;
    std::string name = display_name(s.name);
    // Guards against a display name that comes out empty.
    if (name.empty()) continue;
    out.push_back({s.addr, s.type, name});
  }
  // stable_sort keeps nm's order among equal addresses. The checker relies on this, since a lookup
  // answers with the first name at an address.
  std::stable_sort(out.begin(), out.end(), [](const symbol &a, const symbol &b) { return a.addr < b.addr; });
  return out;
}

table build_table(const std::vector<symbol> &syms, uint32_t base) {
  // Every text is first one token per character; a character's token number is its code. The
  // unused numbers then take, one at a time, the most frequent pair of adjacent tokens (the lowest
  // pair number among equal counts, so the result is fixed by the input).
  std::array<std::string, KALLSYMS_TOKENS> tokens;
  // Codes taken by single characters (the type letter and every name character) are marked used,
  // so merged pairs are given only the codes left free.
  std::array<bool, KALLSYMS_TOKENS> used{};
  std::vector<std::vector<uint8_t>> texts;
  texts.reserve(syms.size());
  for (const auto &s : syms) {
    std::vector<uint8_t> text;
    text.push_back((uint8_t)s.type);
    for (char c : s.name) text.push_back((uint8_t)c);
    for (uint8_t c : text) {
      used[c] = true;
      tokens[c] = std::string(1, (char)c);
    }
    texts.push_back(std::move(text));
  }
  // Token 0 stays empty: a NUL character never occurs in a name.
  used[0] = true;
  std::vector<uint32_t> counts(KALLSYMS_TOKENS * KALLSYMS_TOKENS);
  for (int code = 1; code < KALLSYMS_TOKENS; code++) {
    if (used[code]) continue;
    // The counts are rebuilt from scratch each round, because every merge changes the texts.
    std::fill(counts.begin(), counts.end(), 0);
    for (const auto &text : texts)
      for (size_t i = 0; i + 1 < text.size(); i++) counts[text[i] * KALLSYMS_TOKENS + text[i + 1]]++;
    // max_element returns the first of equal maxima, which is the lowest pair number.
    auto best = std::max_element(counts.begin(), counts.end());
    if (*best < 2) break;  // no pair repeats: nothing left to gain
    unsigned pair = (unsigned)(best - counts.begin());
    uint8_t a = (uint8_t)(pair / KALLSYMS_TOKENS), b = (uint8_t)(pair % KALLSYMS_TOKENS);
    tokens[code] = tokens[a] + tokens[b];
    used[code] = true;
    for (auto &text : texts) {
      // The text is compacted in place; out never passes i, so no unread byte is overwritten.
      size_t out = 0;
      for (size_t i = 0; i < text.size(); i++) {
        // Replacement runs left to right without overlap. "aaa" counted the pair (a,a) twice but
        // becomes [code, a].
        if (i + 1 < text.size() && text[i] == a && text[i + 1] == b) {
          text[out++] = (uint8_t)code;
          i++;
        } else {
          text[out++] = text[i];
        }
      }
      text.resize(out);
    }
  }

  table t;
  t.num_syms = (uint32_t)syms.size();
  t.relative_base = base;
  for (size_t i = 0; i < syms.size(); i++) {
    // A marker is taken every KALLSYMS_MARKER_STRIDE symbols. It records the offset in names of
    // that symbol's length byte, so the decoder can skip there directly.
    if (i % KALLSYMS_MARKER_STRIDE == 0) t.markers.push_back((uint32_t)t.names.size());
    // The offsets are unsigned differences, so the precondition is that every address is at or
    // above base.
    t.offsets.push_back(syms[i].addr - base);
    // Each name is one length byte followed by its token codes. Before merging, a text holds at
    // most 1 + max_name = 128 codes, which fits in the byte.
    t.names.push_back((uint8_t)texts[i].size());
    t.names.insert(t.names.end(), texts[i].begin(), texts[i].end());
  }
  // Every code gets an entry, including unused ones, which hold only their NUL. token_index
  // therefore has exactly KALLSYMS_TOKENS entries.
  for (const auto &tok : tokens) {
    t.token_index.push_back((uint16_t)t.token_table.size());
    t.token_table.insert(t.token_table.end(), tok.begin(), tok.end());
    t.token_table.push_back('\0');
  }
  return t;
}

// The pointers borrow t's vectors; nothing is copied.
kallsyms_table view(const table &t) {
  return {t.num_syms,       t.relative_base,        t.offsets.data(),    t.names.data(),
          t.markers.data(), t.token_table.data(), t.token_index.data()};
}

namespace {

template <typename T>
void emit_array(std::string &out, const char *name, const char *directive, const std::vector<T> &v, int align) {
  char line[64];
  out += "\t.globl " + std::string(name) + "\n\t.balign " + std::to_string(align) + "\n" + name + ":\n";
  for (size_t i = 0; i < v.size(); i++) {
    std::snprintf(line, sizeof(line), "%s%s%u", i % 8 ? ", " : "\t", i % 8 ? "" : directive,
                  (unsigned)(std::make_unsigned_t<T>)v[i]);
    out += line;
    if (i % 8 == 7 || i + 1 == v.size()) out += "\n";
  }
}

}  // namespace

// The output is in the read-only allocatable section. Each array is aligned to its element size
// (.balign 4 for .long, 2 for .short), and the labels are global so that check can find them by
// name.
std::string emit_assembly(const table &t) {
  std::string out = "# Generated by scripts/kallsyms from the linked image's symbols.\n"
                    "\t.section .kallsyms,\"a\"\n";
  // Scalars are emitted as one-element arrays so they share the label and alignment code.
  emit_array(out, "kallsyms_num_syms", ".long ", std::vector<uint32_t>{t.num_syms}, 4);
  emit_array(out, "kallsyms_relative_base", ".long ", std::vector<uint32_t>{t.relative_base}, 4);
  emit_array(out, "kallsyms_offsets", ".long ", t.offsets, 4);
  emit_array(out, "kallsyms_markers", ".long ", t.markers, 4);
  emit_array(out, "kallsyms_token_index", ".short ", t.token_index, 2);
  emit_array(out, "kallsyms_names", ".byte ", t.names, 1);
  emit_array(out, "kallsyms_token_table", ".byte ", t.token_table, 1);
  return out;
}

}  // namespace kallsyms_gen
