// Whether this translation unit is built with AddressSanitizer: FL_ASAN is 1 then, else 0. GCC
// defines __SANITIZE_ADDRESS__; clang need not (16 does not), and tells it through
// __has_feature(address_sanitizer) instead (the fuzz build is clang's).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FL_ASAN 1
#endif
#endif
#ifndef FL_ASAN
#define FL_ASAN 0
#endif
