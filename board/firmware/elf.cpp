// ELF32 parsing for the loader. Every offset and size read from the file is checked against the
// file's length: a truncated or hostile image is refused with a message, never read past.
#include "elf.h"

#include <algorithm>
#include <cstring>

namespace vxb {

namespace {

struct Reader {
  const std::vector<uint8_t> &b;
  // Written as len <= size - off so that a huge off + len cannot wrap round and pass the check.
  bool ok(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
  // Reads bytes in host order with no bounds check, so every caller checks ok() first.
  uint32_t u32(uint64_t off) const {
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return v;
  }
  uint16_t u16(uint64_t off) const {
    uint16_t v;
    memcpy(&v, &b[off], 2);
    return v;
  }
};

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint16_t EM_MIPS = 8;

}  // namespace

std::string Image::symbolize(uint32_t addr) const {
  auto it = std::upper_bound(symbols.begin(), symbols.end(), addr,
                             [](uint32_t a, const ImageSymbol &s) { return a < s.addr; });
  // The address lies below the first symbol.
  if (it == symbols.begin()) return "";
  --it;
  uint32_t off = addr - it->addr;
  // A symbol of size 0 covers offsets below 0x10000: a symbol at 0x80001000 gives "name+0x10" for
  // 0x80001010.
  if (it->size ? off >= it->size : off >= 0x10000) return "";
  char b[32];
  snprintf(b, sizeof b, "+0x%x", off);
  return it->name + b;
}

uint32_t Image::lookup(const std::string &name) const {
  for (auto &s : symbols)
    if (s.name == name) return s.addr;
  // Symbols with value 0 are never stored, so 0 cannot be a real match.
  return 0;
}

std::string parse_image(const std::vector<uint8_t> &bytes, uint32_t raw_addr, Image *out) {
  *out = Image{};
  Reader r{bytes};
  // Anything without the ELF magic is treated as a raw binary of one segment.
  if (bytes.size() < 4 || memcmp(bytes.data(), "\x7F" "ELF", 4) != 0) {
    if (bytes.empty()) return "image is empty";
    ImageSegment s;
    s.vaddr = raw_addr;
    // Clearing the top three bits maps a KSEG0 address such as 0x80001000 to physical 0x1000.
    s.paddr = raw_addr & 0x1FFFFFFFu;
    s.data = bytes;
    s.memsz = (uint32_t)bytes.size();
    out->segments.push_back(std::move(s));
    out->entry = raw_addr;
    return "";
  }
  out->is_elf = true;
  if (!r.ok(0, 52)) return "ELF header truncated";
  // Byte 4 is the ELF class and byte 5 the data encoding.
  if (bytes[4] != 1) return "not a 32-bit ELF file";
  if (bytes[5] != 1) return "not a little-endian ELF file";
  if (r.u16(18) != EM_MIPS) return "not a MIPS ELF file";
  out->entry = r.u32(24);
  uint32_t phoff = r.u32(28), shoff = r.u32(32);
  uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);
  // 32 is the size of one 32-bit program header, which covers every field read below.
  if (phnum && phentsize < 32) return "bad program header size";
  // The 64-bit product cannot overflow the way phnum * phentsize in 32 bits could.
  if (!r.ok(phoff, (uint64_t)phnum * phentsize)) return "program headers truncated";
  for (unsigned i = 0; i < phnum; i++) {
    uint64_t h = phoff + (uint64_t)i * phentsize;
    if (r.u32(h) != PT_LOAD) continue;
    uint32_t off = r.u32(h + 4), vaddr = r.u32(h + 8), paddr = r.u32(h + 12),
             filesz = r.u32(h + 16), memsz = r.u32(h + 20);
    // Checked before the bounds test, so memsz covers the copied bytes.
    if (filesz > memsz) return "segment's file size exceeds its memory size";
    if (!r.ok(off, filesz)) return "segment data truncated";
    if (memsz == 0) continue;
    ImageSegment s;
    s.vaddr = vaddr;
    s.paddr = paddr & 0x1FFFFFFFu;
    s.data.assign(bytes.begin() + off, bytes.begin() + off + filesz);
    s.memsz = memsz;
    out->segments.push_back(std::move(s));
  }
  if (out->segments.empty()) return "ELF file has no loadable segment";
  // Symbols are optional; a damaged table is ignored rather than refused.
  if (shnum && shentsize >= 40 && r.ok(shoff, (uint64_t)shnum * shentsize)) {
    for (unsigned i = 0; i < shnum; i++) {
      uint64_t h = shoff + (uint64_t)i * shentsize;
      if (r.u32(h + 4) != SHT_SYMTAB) continue;
      uint32_t off = r.u32(h + 16), size = r.u32(h + 20), link = r.u32(h + 24),
               entsize = r.u32(h + 36);
      // link names the string table, which must be an index within the section headers.
      if (entsize < 16 || !r.ok(off, size) || link >= shnum) continue;
      uint64_t sh = shoff + (uint64_t)link * shentsize;
      uint32_t stroff = r.u32(sh + 16), strsize = r.u32(sh + 20);
      if (!r.ok(stroff, strsize)) continue;
      // The e + 16 limit keeps every 16-byte entry inside the checked table.
      for (uint64_t e = off; e + 16 <= (uint64_t)off + size; e += entsize) {
        uint32_t name = r.u32(e), value = r.u32(e + 4), ssize = r.u32(e + 8);
        uint8_t type = bytes[e + 12] & 0xF;
        // Only ELF types NOTYPE, OBJECT and FUNC are kept, and name must start inside the string
        // table.
        if ((type != 1 && type != 2 && type != 0) || name >= strsize || value == 0) continue;
        const char *n = (const char *)&bytes[stroff + name];
        // Bounded by the table's end, so an unterminated name stops there.
        size_t len = strnlen(n, strsize - name);
        if (len == 0 || n[0] == '$' || (type == 0 && n[0] == '.')) continue;
        out->symbols.push_back({value, ssize, std::string(n, len)});
      }
    }
    // Sorted by address for the binary search in symbolize.
    std::sort(out->symbols.begin(), out->symbols.end(),
              [](const ImageSymbol &a, const ImageSymbol &b) { return a.addr < b.addr; });
  }
  return "";
}

}  // namespace vxb
