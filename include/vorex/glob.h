// Shell-style pattern matching with "?", "*", character classes "[...]" and "\" escapes.
#pragma once

// True when `pat` matches all of `str`. Bytes compare as unsigned values, without case folding.
bool glob_match(const char *pat, const char *str);
