// Shell-style glob matching.
#include <vorex/glob.h>

// One backtrack point (the last "*") is enough: any earlier star could only take characters the
// later one can take as well.
bool glob_match(const char *pat, const char *str) {
  const char *back_pat = nullptr;
  const char *back_str = nullptr;

  for (;;) {
    unsigned char c = (unsigned char)*str++;
    unsigned char d = (unsigned char)*pat++;

    switch (d) {
    case '?':
      if (c == '\0') return false;
      break;
    case '*':
      if (*pat == '\0') return true;
      back_pat = pat;
      back_str = --str;
      break;
    case '[': {
      // A class needs a character to test: the end of the text matches neither a class nor a
      // literal "[".
      if (c == '\0') return false;
      bool match = false;
      bool inverted = *pat == '!';
      const char *cls = pat + inverted;
      unsigned char a = (unsigned char)*cls++;

      // The first member may be "]"; after it a "]" closes the class.
      do {
        unsigned char b = a;
        if (a == '\0') goto literal;  // no closing "]": not a class
        if (cls[0] == '-' && cls[1] != ']') {
          b = (unsigned char)cls[1];
          if (b == '\0') goto literal;
          cls += 2;
        }
        match |= a <= c && c <= b;
      } while ((a = (unsigned char)*cls++) != ']');

      if (match == inverted) goto backtrack;
      pat = cls;
      break;
    }
    case '\\':
      // A trailing backslash has nothing to escape and stands for itself.
      if (*pat) d = (unsigned char)*pat++;
      goto literal;
    default:
    literal:
      if (c == d) {
        if (d == '\0') return true;
        break;
      }
    backtrack:
      if (c == '\0' || !back_pat) return false;
      pat = back_pat;
      str = ++back_str;
      break;
    }
  }
}
