#pragma once

// A broken invariant stops the fuzzer at once, with the input saved, in any
// build type (assert would vanish under NDEBUG).
#define FUZZ_CHECK(cond)      \
    do {                      \
        if (!(cond))          \
            __builtin_trap(); \
    } while (false)
