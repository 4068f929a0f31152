/*
 * The default poll loop, installed when no loop is, run on a thread of its
 * own for the life of the object: for code whose timers need a loop (the
 * sound library's dummy, file and ALSA devices).
 */
#ifndef QV_TESTS_SUPPORT_POLLLOOPTHREAD_H
#define QV_TESTS_SUPPORT_POLLLOOPTHREAD_H

#include <thread>

class PollLoopThread {
public:
   PollLoopThread();
   /* Ends the loop and joins the thread; registrations left behind stay registered. */
   ~PollLoopThread();
   PollLoopThread(const PollLoopThread &) = delete;
   PollLoopThread &operator=(const PollLoopThread &) = delete;

private:
   bool exit_ = false;
   std::thread thread_;
};

#endif
