/* Texts that the code under test allocated, taken into std::string and freed. */
#ifndef QV_TESTS_SUPPORT_TAKETEXT_H
#define QV_TESTS_SUPPORT_TAKETEXT_H

#include <stdlib.h>

#include <string>

/* The text, freed; "<null>" for null, so that a missing result shows in a comparison. */
inline std::string
TakeText(char *text)
{
   std::string taken = text != nullptr ? text : "<null>";
   free(text);
   return taken;
}

#endif
