/*
 * Keeps state_ at its default values by refusing each change, which leaves Clear with nothing to
 * undo.
 */
#include "object/rtImpersonateSession.h"

RtImpersonateSession::RtImpersonateSession() {}

RtImpersonateSession::~RtImpersonateSession() {}

bool
RtImpersonateSession::Impersonate(int32_t)
{
   return false;
}

bool
RtImpersonateSession::IsImpersonating() const
{
   return state_.active;
}

bool
RtImpersonateSession::StopImpersonating()
{
   return false;
}

void
RtImpersonateSession::Clear()
{
}
