// A failed check inside a fuzz target: says what broke and aborts, so the
// fuzzer keeps the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, what)                                                    \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", __FILE__, __LINE__,      \
                   #condition, std::string(what).c_str());                             \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
