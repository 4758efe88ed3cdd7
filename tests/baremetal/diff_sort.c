// Sorting: quicksort, merge sort and insertion sort of the same pseudo-random data, signed and
// unsigned keys. Output must match the native build.
#include "bm.h"

#define N 2000
// tmp is mergesort's scratch buffer, so only one merge pass may use it at a time.
static int32_t a[N], b[N], tmp[N];
static uint16_t h[N];

static void quicksort(int32_t *v, int lo, int hi) {
  while (lo < hi) {
    // This is a Hoare partition around the middle value. The inner scans stop at the pivot value
    // itself, so they stay inside lo..hi without bounds checks.
    int32_t p = v[(lo + hi) / 2];
    int i = lo, j = hi;
    while (i <= j) {
      while (v[i] < p) i++;
      while (v[j] > p) j--;
      if (i <= j) {
        int32_t t = v[i];
        v[i++] = v[j];
        v[j--] = t;
      }
    }
    // Recursing only into the smaller side and looping on the larger keeps the recursion depth
    // near log2(N), even for bad pivots.
    if (j - lo < hi - i) {
      quicksort(v, lo, j);
      lo = i;
    } else {
      quicksort(v, i, hi);
      hi = j;
    }
  }
}

static void mergesort(int32_t *v, int n) {
  for (int w = 1; w < n; w *= 2) {
    for (int lo = 0; lo < n; lo += 2 * w) {
      // Both bounds are clamped to n so the last, shorter run still merges. For example, with n =
      // 2000, w = 1024 and lo = 0, mid is 1024 and hi is 2000.
      int mid = lo + w < n ? lo + w : n, hi = lo + 2 * w < n ? lo + 2 * w : n;
      int i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = v[i] <= v[j] ? v[i++] : v[j++];
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    // Copying back after each pass means the next, doubled width reads this pass's merged runs.
    for (int i = 0; i < n; i++) v[i] = tmp[i];
  }
}

int main(void) {
  uint32_t x = 42;
  for (int i = 0; i < N; i++) {
    // This is xorshift32 with shifts 13, 17, 5. The seed must be nonzero, since 0 would stay 0
    // forever.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    a[i] = b[i] = (int32_t)x;
    // h keeps bits 7-22 of each value, so its 16-bit keys differ from a's.
    h[i] = (uint16_t)(x >> 7);
  }
  quicksort(a, 0, N - 1);
  mergesort(b, N);
  for (int i = 1; i < N; i++) {
    uint16_t k = h[i];
    int j = i - 1;
    // An insertion sort shifts larger keys right until k's place is found; j reaching -1 means k
    // is the smallest so far.
    while (j >= 0 && h[j] > k) {
      h[j + 1] = h[j];
      j--;
    }
    h[j + 1] = k;
  }
  uint32_t sum = 0, same = 1;
  for (int i = 0; i < N; i++) {
    // This rolling hash depends on order, so any misplaced element changes sum.
    sum = sum * 31 + (uint32_t)a[i];
    if (a[i] != b[i]) same = 0;
  }
  out_str("quick==merge ");
  out_u64(same);
  out_str(" sum ");
  out_hex(sum);
  out_str("\nmin ");
  out_hex((uint32_t)a[0]);
  out_str(" median ");
  out_hex((uint32_t)a[N / 2]);
  out_str(" max ");
  out_hex((uint32_t)a[N - 1]);
  out_str("\nu16 ");
  // Every 250th element is sampled, printing 8 of the 2000 sorted keys.
  for (int i = 0; i < N; i += 250) {
    out_hex(h[i]);
    out_char(' ');
  }
  out_str("\n");
  return 0;
}
