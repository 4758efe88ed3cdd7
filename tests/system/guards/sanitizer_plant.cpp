// Planted faults for the sanitizer build: each mode commits one fault the sanitizers must report
// (and fail the program for), so a build where they are not in force cannot pass unnoticed.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opaque to the optimiser, so the faults happen at run time.
volatile int runtime_int_max = INT_MAX;
void *volatile escape;

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (!strcmp(mode, "signed-overflow")) {
    int x = runtime_int_max;
    x += 1;
    printf("%d\n", x);
  } else if (!strcmp(mode, "heap-overflow")) {
    char *p = static_cast<char *>(malloc(8));
    escape = p;
    p[8] = 1;
    free(p);
  } else if (!strcmp(mode, "leak")) {
    escape = malloc(64);
    escape = nullptr;
  } else {
    fprintf(stderr, "usage: sanitizer_plant signed-overflow|heap-overflow|leak\n");
    return 2;
  }
  return 0;
}
