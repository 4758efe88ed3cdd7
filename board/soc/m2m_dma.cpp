// Memory-to-memory DMA engine (0x374200). Setting the run bit starts the descriptor chain at the
// first-descriptor register; the engine then reads busy (status bits 0-1 = 1) while it works
// through the chain in virtual time, one descriptor per event: a descriptor takes
// kDescCycles + ceil(length / kBytesPerCycle) cycles and its data lands when that time is up.
// Clearing the run bit stops the chain after the descriptor in progress is dropped. The engine
// has no interrupt line: drivers poll the status word.
//
// Descriptor (32 bytes): source, destination, length (bits 0-24) with "last" in bit 30, next
// descriptor (bits 5-31), and a control word: key (bits 0-7), mode (bits 8-9), first (bit 12),
// last (bit 13). Mode 0 copies. Mode 1 is the keyed hash: the engine runs a digest over the
// source bytes of the whole chain and stores the running 16-byte digest in the last 16 bytes of
// each destination piece, leaving the rest of the piece alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "soc_block.h"

namespace vxb::soc {

namespace {

// Work one start may do: a chain that loops (or is merely huge) stops here.
constexpr uint64_t kMaxChainBytes = 1ull << 32;
constexpr uint32_t kMaxChainDescs = 1u << 16;
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint64_t kDescCycles = 32;     // fetching and decoding one descriptor
constexpr uint64_t kBytesPerCycle = 4;   // data moved per CPU cycle
constexpr int kMaxLogged = 20;

// Model-defined 128-bit keyed digest: two 64-bit multiply-xorshift lanes over 8-byte words.
class Digest {
 public:
  void start(uint32_t key) {
    a_ = 0x9e3779b97f4a7c15ull ^ key;
    b_ = 0xc2b2ae3d27d4eb4full ^ (static_cast<uint64_t>(key) << 32);
    tail_len_ = 0;
    total_ = 0;
  }
  void update(const uint8_t *p, size_t n) {
    total_ += n;
    while (n) {
      size_t take = std::min(n, sizeof tail_ - tail_len_);
      std::memcpy(tail_ + tail_len_, p, take);
      tail_len_ += take;
      p += take;
      n -= take;
      if (tail_len_ == sizeof tail_) {
        uint64_t w;
        std::memcpy(&w, tail_, 8);
        mix(w);
        tail_len_ = 0;
      }
    }
  }
  // The digest so far (little-endian a, b), without disturbing the running state.
  void peek(uint8_t out[16]) const {
    Digest d = *this;
    uint64_t w = 0;
    std::memcpy(&w, d.tail_, d.tail_len_);
    d.mix(w ^ (static_cast<uint64_t>(d.tail_len_) << 56));
    d.mix(d.total_);
    uint64_t a = fmix(d.a_ ^ d.b_), b = fmix(d.b_ + a);
    for (int i = 0; i < 8; i++) {
      out[i] = static_cast<uint8_t>(a >> (8 * i));
      out[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
  }

 private:
  static uint64_t fmix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    return k ^ (k >> 33);
  }
  void mix(uint64_t w) {
    a_ = (a_ ^ w) * 0x100000001b3ull;
    a_ ^= a_ >> 29;
    b_ = ((b_ << 23) | (b_ >> 41)) + w * 0x9ddfea08eb382d69ull;
  }
  uint64_t a_ = 0, b_ = 0, total_ = 0;
  uint8_t tail_[8] = {};
  size_t tail_len_ = 0;
};

class M2mDma : public Block {
 public:
  explicit M2mDma(Ctx &ctx) : ctx_(ctx), step_event_([this](uint64_t) { step(); }) {}
  enum : uint32_t { kFirstDesc = 0x04, kControl = 0x08, kStatus = 0x14 };

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    switch (off) {
      case kFirstDesc: *val = first_; return true;
      case kControl: *val = control_; return true;
      case kStatus: *val = busy() ? 1 : 0; return true;
      default: return false;
    }
  }
  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    switch (off) {
      case kFirstDesc: first_ = merge(first_, val, mask); return true;
      case kControl: {
        uint32_t old = control_;
        control_ = merge(control_, val, mask);
        if ((control_ & 1) && !(old & 1)) start();
        if (!(control_ & 1) && (old & 1)) ctx_.schedule(step_event_, UINT64_MAX);
        return true;
      }
      case kStatus: return true;
      default: return false;
    }
  }
  void reset(bool) override {
    first_ = control_ = 0;
    logged_ = 0;  // a board that starts over reports its first chains again
    ctx_.schedule(step_event_, UINT64_MAX);
  }

 private:
  bool busy() const { return step_event_.queued(); }

  void fail(uint32_t desc, const char *what) {
    ctx_.schedule(step_event_, UINT64_MAX);
    if (logged_ > kMaxLogged) return;
    char buf[96];
    if (++logged_ > kMaxLogged)
      std::snprintf(buf, sizeof buf, "m2m: more failing chains; not logging them");
    else
      std::snprintf(buf, sizeof buf, "m2m: descriptor at 0x%08x: %s; chain stopped", desc, what);
    ctx_.host.log(buf);
  }

  void start() {
    pa_ = first_;
    done_ = 0;
    count_ = 0;
    digest_.start(0);
    plan();
  }

  // Reads the descriptor at pa_ and schedules its completion.
  void plan() {
    if (++count_ > kMaxChainDescs) return fail(pa_, "chain too long");
    if (!ctx_.host.dma_read(pa_, d_, sizeof d_)) return fail(pa_, "not in RAM");
    uint64_t len = d_[2] & 0x1ffffff;
    if ((done_ += len) > kMaxChainBytes) return fail(pa_, "chain too long");
    ctx_.schedule(step_event_, ctx_.now() + kDescCycles + (len + kBytesPerCycle - 1) / kBytesPerCycle);
  }

  // The descriptor's time is up: move its data, then go on to the next one.
  void step() {
    uint32_t src = d_[0], dst = d_[1], len = d_[2] & 0x1ffffff, ctl = d_[4];
    unsigned mode = (ctl >> 8) & 3;
    if ((ctl & (1u << 12)) || pa_ == first_) digest_.start(ctl & 0xff);
    if (mode == 0 ? !copy(src, dst, len) : !hash(digest_, src, dst, len))
      return fail(pa_, "buffer not in RAM");
    uint32_t next = d_[3] & ~0x1fu;
    if ((d_[2] & (1u << 30)) || (ctl & (1u << 13)) || next == 0) return;  // idle again
    pa_ = next;
    plan();
  }

  bool copy(uint32_t src, uint32_t dst, uint32_t len) {
    buf_.resize(kChunk);
    for (uint32_t o = 0; o < len; o += kChunk) {
      uint32_t n = std::min(kChunk, len - o);
      if (!ctx_.host.dma_read(src + o, buf_.data(), n) ||
          !ctx_.host.dma_write(dst + o, buf_.data(), n))
        return false;
    }
    return true;
  }

  bool hash(Digest &digest, uint32_t src, uint32_t dst, uint32_t len) {
    buf_.resize(kChunk);
    for (uint32_t o = 0; o < len; o += kChunk) {
      uint32_t n = std::min(kChunk, len - o);
      if (!ctx_.host.dma_read(src + o, buf_.data(), n)) return false;
      digest.update(buf_.data(), n);
    }
    if (len < 16) return true;
    uint8_t out[16];
    digest.peek(out);
    return ctx_.host.dma_write(dst + len - 16, out, sizeof out);
  }

  Ctx &ctx_;
  uint32_t first_ = 0, control_ = 0;
  std::vector<uint8_t> buf_;
  // The chain in progress: the descriptor being worked on and what came before it.
  uint32_t pa_ = 0, d_[8] = {};
  uint64_t done_ = 0;
  uint32_t count_ = 0;
  Digest digest_;
  int logged_ = 0;
  Event step_event_;
};

}  // namespace

std::unique_ptr<Block> make_m2m_dma(Ctx &ctx) { return std::make_unique<M2mDma>(ctx); }

}  // namespace vxb::soc
