// QZ_SANITIZED is 1 in ASan and TSan builds (GCC and clang name them differently), else 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZ_SANITIZED 1
#endif
#endif
#ifndef QZ_SANITIZED
#define QZ_SANITIZED 0
#endif
