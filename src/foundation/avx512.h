#pragma once
// Around code that uses the AVX-512 intrinsics: GCC's leave the result they
// pass for masked-off lanes uninitialised, which its own warning then reports
// in the code they are inlined into.
#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__)
#define AVX512_CODE_BEGIN                                                                  \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define AVX512_CODE_END _Pragma("GCC diagnostic pop")
#else
#define AVX512_CODE_BEGIN
#define AVX512_CODE_END
#endif
