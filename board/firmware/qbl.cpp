/*
 * Keeps the boot environment as an ordered list of name/value pairs and does the firmware's part
 * of a boot. load() copies the kernel image into RAM, and load_initrd() places a RAM disk and
 * records where it is in BOOT_FLAGS. hand_over() then puts both hardware threads and the board
 * into their start state. Each later call through the gate reaches call(), which reads a request
 * record from guest memory, lets serve() act on its function code and writes the status back.
 * QBL_GETENV answers from the Environment that Qbl was built with.
 */
#include "qbl.h"

#include <cstring>

namespace vxb {

Environment::Environment() {
  // The defaults in list order; set() keeps a name's position and adds new names at the end, so
  // all() shows them in insertion order.
  vars_ = {
      {"ETH0_HWADDR", "02:00:00:00:00:01"},
      {"ETH0_MDIO_MODE", "boot"},
      {"ETH0_PHY", "INT"},
      {"ETH0_PHYADDR", "1"},
      {"DRAM0_SIZE", "512"},
      {"DRAM1_SIZE", "0"},
      {"QBL_BOARDNAME", "VOREXSIM"},
      {"BOOT_FLAGS", "earlycon=uart,mmio32,0x10406800"},
      {"VOREX_PART_STARTAD", "0x00200000"},
      {"VOREX_PART_SIZE", "0x00800000"},
      {"MACADR_PART_STARTAD", "0x00A00000"},
      {"MACADR_PART_SIZE", "0x00020000"},
      {"VOREX_FFS_STARTAD", "0x00C00000"},
      {"VOREX_FFS_SIZE", "0x0F400000"},
      {"FLASH_SIZE", "256"},
      {"FLASH_TYPE", "NAND"},
  };
}

// Linear search; the returned pointer points into vars_, so a set() that adds a name (and may grow
// the vector) can leave it dangling.
const std::string *Environment::get(const std::string &name) const {
  for (auto &v : vars_)
    if (v.first == name) return &v.second;
  return nullptr;
}

void Environment::set(const std::string &name, const std::string &value) {
  for (auto &v : vars_)
    if (v.first == name) {
      v.second = value;
      return;
    }
  vars_.emplace_back(name, value);
}

void Environment::append(const std::string &name, const std::string &value) {
  // The old value is joined into a new string before set() runs; e.g. "a" plus "b" becomes "a b".
  const std::string *old = get(name);
  if (!old || old->empty())
    set(name, value);
  else
    set(name, *old + " " + value);
}

bool Environment::set_assignment(const std::string &a, bool app) {
  // Splits at the first '=', so the value may hold more: "BOOT_FLAGS=x=y" sets BOOT_FLAGS to
  // "x=y".
  size_t eq = a.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  if (app)
    append(a.substr(0, eq), a.substr(eq + 1));
  else
    set(a.substr(0, eq), a.substr(eq + 1));
  return true;
}

uint32_t Environment::dram0_mb() const {
  const std::string *v = get("DRAM0_SIZE");
  if (!v || v->empty()) return 512;
  char *end = nullptr;
  // Base 0 picks the radix from the prefix: "0x400" gives 1024 and "010" gives 8.
  unsigned long n = strtoul(v->c_str(), &end, 0);
  // Trailing text, zero or a minus sign (which strtoul would wrap to a huge value) all fall back
  // to 512.
  if (*end != 0 || n == 0 || v->c_str()[0] == '-') return 512;
  // The model backs at most kMaxDramMb; the memory list then shows what is really there.
  return n > kMaxDramMb ? kMaxDramMb : (uint32_t)n;
}

// The backed range that holds [pa, pa + len) whole, without wrapping through a small DRAM0's
// aliases; false when there is none.
static bool fits_ram(const Machine &m, uint64_t pa, uint64_t len) {
  // Low RAM is the part of ram_size below kLowRamLimit; the rest is backed starting at
  // kUpperRamBase.
  uint64_t low = std::min<uint64_t>(m.ram_size, kLowRamLimit);
  if (pa + len <= low) return true;
  uint64_t upper = m.ram_size - low;
  // A range counts only if it lies whole in one of the two pieces; one that starts low and runs
  // past the low piece fails.
  return pa >= kUpperRamBase && pa - kUpperRamBase + len <= upper;
}

std::string Qbl::load(const Image &img) {
  // Every segment is checked before any is written, so a bad image costs nothing.
  for (const ImageSegment &s : img.segments) {
    if (!fits_ram(m_, s.paddr, s.memsz)) {
      char b[128];
      snprintf(b, sizeof b, "image segment at physical 0x%08x (%u bytes) does not fit in RAM",
               s.paddr, s.memsz);
      return b;
    }
  }
  for (const ImageSegment &s : img.segments) {
    // Writes in chunks that never cross a 4 KB page, so each ram_ptr() result only has to cover
    // one page.
    for (uint32_t off = 0; off < s.memsz;) {
      uint32_t pa = s.paddr + off;
      // E.g. pa 0x1F00 with 0x300 bytes left gives n = min(0x300, 0x100) = 0x100, and the next
      // chunk starts on the page at 0x2000.
      uint32_t n = std::min<uint32_t>(s.memsz - off, 0x1000 - (pa & 0xFFF));
      uint8_t *p = m_.ram_ptr(pa);
      // Bytes past the file data up to memsz are zero-filled, so a segment with no data at all is
      // cleared entirely.
      uint32_t from_file = off < s.data.size() ? std::min<uint32_t>(n, (uint32_t)s.data.size() - off) : 0;
      if (from_file) memcpy(p, s.data.data() + off, from_file);
      memset(p + from_file, 0, n - from_file);
      m_.note_write(pa, n, -1);
      off += n;
    }
  }
  // Kept until hand_over() points thread 0 at it.
  entry_ = img.entry;
  return "";
}

std::string Qbl::load_initrd(const Image &img, const std::vector<uint8_t> &data) {
  // Rounded up to whole 4 KB pages: 5000 bytes give 8192.
  uint64_t len = (data.size() + 0xFFF) & ~uint64_t(0xFFF);
  if (len > kInitrdEnd) return "initrd of " + std::to_string(data.size()) + " bytes does not fit below 64 MB";
  // The disk ends exactly at kInitrdEnd: with 8192 bytes it starts at 0x03FFE000.
  uint32_t start = kInitrdEnd - (uint32_t)len;
  if (!fits_ram(m_, start, len)) return "initrd does not fit in RAM";
  for (const ImageSegment &s : img.segments) {
    // Any segment meeting [start, kInitrdEnd) is refused, which is why load_initrd needs the image
    // that load() placed.
    if ((uint64_t)s.paddr + s.memsz > start && s.paddr < kInitrdEnd) {
      char b[128];
      snprintf(b, sizeof b, "initrd at physical 0x%08x (%zu bytes) overlaps the kernel image", start,
               data.size());
      return b;
    }
  }
  // Whole pages are written, and the tail past the data is zero-filled up to the rounded length.
  for (uint32_t off = 0; off < len; off += 0x1000) {
    uint8_t *p = m_.ram_ptr(start + off);
    size_t n = off < data.size() ? std::min<size_t>(0x1000, data.size() - off) : 0;
    if (n) memcpy(p, data.data() + off, n);
    memset(p + n, 0, 0x1000 - n);
    m_.note_write(start + off, 0x1000, -1);
  }
  char flags[64];
  // The start goes out as its KSEG0 address (0x03FFE000 becomes 0x83FFE000); the size is the
  // unrounded byte count.
  snprintf(flags, sizeof flags, "rd_start=0x%08x rd_size=%zu", 0x80000000u | start, data.size());
  env_.append("BOOT_FLAGS", flags);
  return "";
}

void Qbl::hand_over() {
  Cpu &c = *m_.cpu[0];
  // Both threads are reset, but only thread 0 is set running.
  cpu_reset(c, 0, &m_);
  cpu_reset(*m_.cpu[1], 1, &m_);
  c.running = true;
  c.status = ST_CU0;
  c.config0 = (c.config0 & ~7u) | 3;  // K0 = 3, cacheable
  mode_changed(c);
  m_.r22[2] = 0;
  m_.core_block[kRelocOff[0] / 4] = 0;
  m_.core_block[kRelocOff[1] / 4] = 0;
  // Arguments in a0-a3: the firmware handle, zero, the gate address and the seal (zero when seal
  // is false).
  c.r[4] = kQblHandle;
  c.r[5] = 0;
  c.r[6] = kQblEntry;
  c.r[7] = seal ? kQblSeal : 0;
  c.r[29] = kQblStack;
  // The return address is the gate, so returning from the entry point lands in the firmware.
  c.r[31] = kQblEntry;
  c.pc = entry_;
  // An exception before the kernel installs its vectors stops the model with a report.
  for (uint32_t pa : {0x000u, 0x180u, 0x200u}) {
    // ram_ptr() can give null, so only backed vectors get the stop word.
    if (uint8_t *p = m_.ram_ptr(pa)) {
      memcpy(p, &kStopWord, 4);
      m_.note_write(pa, 4, -1);
    }
  }
  // Devices as the firmware leaves them: UART 0 8N1, USB power/over-current polarity set.
  m_.soc->write(0x40680C, 4, 0x03);
  uint32_t usb = 0;
  m_.soc->read(0x480200, 4, &usb);
  // Read-modify-write keeps the register's other bits.
  m_.soc->write(0x480200, 4, usb | 0x30);
}

static bool rd64(Machine &m, Cpu &c, uint32_t va, uint64_t *v) { return m.virt_read(c, va, v, 8); }
static bool wr64(Machine &m, Cpu &c, uint32_t va, uint64_t v) { return m.virt_write(c, va, &v, 8); }

void Qbl::call(Cpu &c) {
  // a1 holds the guest address of the request record; its first 8 bytes are the function code.
  uint32_t rec = c.r[5];
  uint64_t fcode = 0;
  int64_t status;
  if (!rd64(m_, c, rec, &fcode)) {
    char b[96];
    snprintf(b, sizeof b, "firmware call with an unreadable request record at 0x%08x", rec);
    m_.log(b);
    status = -1;
  } else {
    status = serve(c, rec, fcode);
    // The status goes both into the record at +8 and into v0; an unreadable record gets only v0 =
    // -1.
    wr64(m_, c, rec + 8, (uint64_t)status);
  }
  c.r[2] = (uint32_t)status;
  // Resumes at ra, as a plain subroutine return would.
  c.pc = c.r[31];
}

int64_t Qbl::serve(Cpu &c, uint32_t rec, uint64_t fcode) {
  uint64_t f[6] = {};
  // Argument slots f[0]..f[5] sit at +40..+80; a failed read leaves a slot at 0.
  for (int i = 0; i < 6; i++) rd64(m_, c, rec + 40 + 8 * i, &f[i]);
  uint64_t flags = 0;
  rd64(m_, c, rec + 24, &flags);
  switch (fcode) {
    case QBL_GETENV: {
      uint32_t name_va = (uint32_t)f[1], value_va = (uint32_t)f[3];
      uint64_t name_len = f[2], size = f[4];
      // The name may be 1 to 256 bytes and is cut at its first NUL.
      if (name_len == 0 || name_len > 256) return -1;
      std::string name(name_len, '\0');
      if (!m_.virt_read(c, name_va, name.data(), (uint32_t)name_len)) return -1;
      name.resize(strnlen(name.c_str(), name.size()));
      const std::string *v = env_.get(name);
      if (!v) return -1;
      // A zero-size buffer only asks whether the variable exists.
      if (size == 0) return 0;
      if (size > kEnvValueMax) size = kEnvValueMax;
      // Writes at most size-1 bytes plus a NUL: value "512" with size 2 stores "5\0".
      std::string out = v->substr(0, (size_t)size - 1);
      out.push_back('\0');
      if (!m_.virt_write(c, value_va, out.data(), (uint32_t)out.size())) return -1;
      return 0;
    }
    case QBL_GETSTDHANDLE:
      wr64(m_, c, rec + 16, kQblConsoleHandle);
      return 0;
    case QBL_WRITE: {
      uint32_t buf = (uint32_t)f[1];
      uint64_t len = f[2];
      // At most 1 MB per call; the count written is stored in the f[3] slot at +64.
      if (len > (1u << 20)) return -1;
      std::vector<uint8_t> bytes(len);
      if (!m_.virt_read(c, buf, bytes.data(), (uint32_t)len)) return -1;
      if (console) console(bytes.data(), bytes.size());
      wr64(m_, c, rec + 64, len);
      return 0;
    }
    case QBL_EXIT:
      // Bit 0 of the flags word picks a warm restart over an exit.
      if (flags & 1) {
        m_.reboot_requested = true;
        m_.stop(Stop::Reboot, 0, "firmware warm restart");
      } else {
        // The exit code is the low 32 bits of f[0], sign-extended.
        m_.stop(Stop::Exit, (int)(int32_t)f[0], "firmware exit");
      }
      return 0;
    // E.g. with cpu_hz 600000000, 1200000000 cycles (2 s) give 54000000 ticks, stored in the f[0]
    // slot.
    case QBL_GETTICKS:
      // 27 MHz ticks; the product needs more than 64 bits after a few hours of virtual time.
      wr64(m_, c, rec + 40,
           (uint64_t)((unsigned __int128)m_.now_cycles() * 27000000u / m_.cfg.cpu_hz));
      return 0;
    case QBL_ENUMMEM: {
      uint64_t idx = f[0];
      uint64_t dram = m_.ram_size;
      uint64_t low = std::min<uint64_t>(dram, kLowRamLimit);
      // Entry 0 is always low RAM from 0; the results go in the f[1]..f[3] slots at +48, +56 and
      // +64.
      if (idx == 0) {
        wr64(m_, c, rec + 48, 0);
        wr64(m_, c, rec + 56, 0);
        wr64(m_, c, rec + 64, low);
        return 0;
      }
      // Entry 1 exists only when DRAM goes past the low limit.
      if (idx == 1 && dram > low) {
        wr64(m_, c, rec + 48, 0);
        wr64(m_, c, rec + 56, kUpperRamBase);
        wr64(m_, c, rec + 64, dram - low);
        return 0;
      }
      // Any later index fails, which is how the caller sees the end of the list.
      return -1;
    }
    default:
      return -1;
  }
}

}  // namespace vxb
