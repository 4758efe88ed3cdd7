// Memory-to-memory DMA engine (0x374200). Setting the run bit walks the descriptor chain at the
// first-descriptor register to its end before the write returns, so the engine never reads busy.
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

constexpr uint64_t kMaxChainBytes = 1ull << 32;  // guards against a chain that loops
constexpr uint32_t kMaxChainDescs = 1u << 20;
constexpr uint32_t kChunk = 64 * 1024;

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
  explicit M2mDma(Ctx &ctx) : ctx_(ctx) {}
  enum : uint32_t { kFirstDesc = 0x04, kControl = 0x08, kStatus = 0x14 };

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    switch (off) {
      case kFirstDesc: *val = first_; return true;
      case kControl: *val = control_; return true;
      case kStatus: *val = 0; return true;  // never busy: chains run synchronously
      default: return false;
    }
  }
  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    switch (off) {
      case kFirstDesc: first_ = merge(first_, val, mask); return true;
      case kControl: {
        uint32_t old = control_;
        control_ = merge(control_, val, mask);
        if ((control_ & 1) && !(old & 1)) run();
        return true;
      }
      case kStatus: return true;
      default: return false;
    }
  }
  void reset(bool) override { first_ = control_ = 0; }

 private:
  void fail(uint32_t desc, const char *what) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "m2m: descriptor at 0x%08x: %s; chain stopped", desc, what);
    ctx_.host.log(buf);
  }

  void run() {
    Digest digest;
    digest.start(0);
    uint64_t done = 0;
    uint32_t count = 0;
    for (uint32_t pa = first_;;) {
      if (++count > kMaxChainDescs) return fail(pa, "chain too long");
      uint32_t d[8];
      if (!ctx_.host.dma_read(pa, d, sizeof d)) return fail(pa, "not in RAM");
      uint32_t src = d[0], dst = d[1], len = d[2] & 0x1ffffff, ctl = d[4];
      unsigned mode = (ctl >> 8) & 3;
      if ((ctl & (1u << 12)) || pa == first_) digest.start(ctl & 0xff);
      if ((done += len) > kMaxChainBytes) return fail(pa, "chain too long");
      if (mode == 0 ? !copy(src, dst, len) : !hash(digest, src, dst, len))
        return fail(pa, "buffer not in RAM");
      uint32_t next = d[3] & ~0x1fu;
      if ((d[2] & (1u << 30)) || (ctl & (1u << 13)) || next == 0) return;
      pa = next;
    }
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
};

}  // namespace

std::unique_ptr<Block> make_m2m_dma(Ctx &ctx) { return std::make_unique<M2mDma>(ctx); }

}  // namespace vxb::soc
