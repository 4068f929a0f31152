/*
 * A panic routine for tests run in a child (RunInChild): it writes the
 * formatted panic message to standard error and exits with kPanicCaptureStatus,
 * so the parent can check the exact text a check passed.
 */
#ifndef QV_TESTS_SUPPORT_PANICCAPTURE_H
#define QV_TESTS_SUPPORT_PANICCAPTURE_H

#include <stdarg.h>

#include <functional>
#include <string>

const int kPanicCaptureStatus = 42;

void PanicCapture_Routine(const char *fmt, va_list args);

/* Installs PanicCapture_Routine as the process's panic routine. */
void PanicCapture_Install();

/*
 * Runs body in a child (RunInChild) with PanicCapture_Routine installed and
 * answers the panic text it wrote, without the sanitizers' own "==" lines
 * (they warn about huge requests first). A child that ends otherwise answers
 * "no panic, status N: " and its standard error, which no expected text matches.
 */
std::string PanicCapture_TextOf(const std::function<void()> &body);

#endif
