/*
 * Whether this translation unit is built with a sanitizer's instrumentation,
 * as both compilers tell it: clang through __has_feature, GCC through its
 * own macros (which clang does not define). Each macro is 1 or 0, for #if.
 *  - QV_ADDRESS_SANITIZER: the address sanitizer (our asan builds add the
 *    undefined-behaviour sanitizer to it);
 *  - QV_THREAD_SANITIZER: the thread sanitizer;
 *  - QV_SANITIZER_BUILD: either, whose frames are larger and whose code is
 *    slower than a plain build's.
 */
#ifndef QV_PUBLIC_SANITIZERBUILD_H
#define QV_PUBLIC_SANITIZERBUILD_H

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif

#if !defined(QV_ADDRESS_SANITIZER) && defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#endif
#if !defined(QV_THREAD_SANITIZER) && defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#endif

#ifndef QV_ADDRESS_SANITIZER
#define QV_ADDRESS_SANITIZER 0
#endif
#ifndef QV_THREAD_SANITIZER
#define QV_THREAD_SANITIZER 0
#endif

#define QV_SANITIZER_BUILD (QV_ADDRESS_SANITIZER || QV_THREAD_SANITIZER)

#endif
