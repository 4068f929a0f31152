/*
 * RtImpersonateSession: the poll thread scheduler's hold on the session it
 * runs its items in. This platform runs one session per process and has no
 * impersonation, so every request is refused and the object stays as it was
 * made: no session (-1), not impersonating.
 */
#ifndef QV_OBJECT_RTIMPERSONATESESSION_H
#define QV_OBJECT_RTIMPERSONATESESSION_H

#include <stdint.h>

#include "object/rcObject.h"
#include "object/wideText.h"

class RtImpersonateSession : public RCObject {
public:
   RtImpersonateSession();
   ~RtImpersonateSession() override;

   /* False: impersonation is not supported on this platform. */
   bool Impersonate(int32_t sessionId);
   bool IsImpersonating() const;
   /* False: there is never an impersonation to stop. */
   bool StopImpersonating();
   void Clear();
   /* The impersonated session, -1 for none. */
   int32_t GetSessionId() const { return state_.sessionId; }

private:
   /* What an impersonation holds; nothing on this platform changes it after construction. */
   struct State {
      int32_t sessionId = -1;
      uint64_t token = 0;
      bool active = false;
      StringUtils::XString userName;
      bool profileLoaded = false;
      uint64_t profile = 0;
      bool environmentSet = false;
   };
   State state_;
};

#endif
