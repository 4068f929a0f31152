/*
 * Environment variables set or unset for a scope and restored when it ends,
 * and the time zone (TZ, then tzset) likewise.
 */
#ifndef QV_TESTS_SUPPORT_SCOPEDENV_H
#define QV_TESTS_SUPPORT_SCOPEDENV_H

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

class ScopedEnv {
public:
   ScopedEnv() = default;
   ScopedEnv(const ScopedEnv &) = delete;
   ScopedEnv &operator=(const ScopedEnv &) = delete;
   ~ScopedEnv() { Restore(); }

   /* A null value unsets the variable. */
   void Set(const char *name, const char *value)
   {
      const char *old = getenv(name);
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      if (value != nullptr) {
         setenv(name, value, 1);
      } else {
         unsetenv(name);
      }
   }

   /* Each "NAME=value" entry, as a server's client environment lists them. */
   void SetEntries(const std::vector<std::string> &entries)
   {
      for (const std::string &entry : entries) {
         size_t equals = entry.find('=');
         Set(entry.substr(0, equals).c_str(), equals == std::string::npos ? "" : entry.c_str() + equals + 1);
      }
   }

   /* Puts the variables back, in the reverse order of the Set calls, now. */
   void Restore()
   {
      for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
         if (it->had) {
            setenv(it->name.c_str(), it->value.c_str(), 1);
         } else {
            unsetenv(it->name.c_str());
         }
      }
      saved_.clear();
   }

private:
   struct Saved {
      std::string name;
      bool had;
      std::string value;
   };
   std::vector<Saved> saved_;
};

class ScopedTz {
public:
   explicit ScopedTz(const char *tz)
   {
      env_.Set("TZ", tz);
      tzset();
   }
   ~ScopedTz()
   {
      env_.Restore();
      tzset();
   }

private:
   ScopedEnv env_;
};

#endif
