/*
 * The build's own answer to whether it is a sanitizer build, against the
 * sanitizer's runtime being in the program: each runtime brings its own
 * start-up function, which a plain program lacks.
 */
#include "public/sanitizerBuild.h"

#include <gtest/gtest.h>

extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace {

TEST(SanitizerBuild, MacrosMatchTheRuntimeLinkedIn)
{
   EXPECT_EQ(QV_ADDRESS_SANITIZER != 0, &__asan_init != nullptr);
   EXPECT_EQ(QV_THREAD_SANITIZER != 0, &__tsan_init != nullptr);
   EXPECT_EQ(QV_SANITIZER_BUILD != 0, &__asan_init != nullptr || &__tsan_init != nullptr);
}

}  // namespace
