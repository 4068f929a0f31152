/*
 * The fence that the kernel puts around a task whose indirect branch
 * speculation is off. With the mitigation under per-task control
 * (PR_SPEC_PRCTL, the boot default), the branch predictor is flushed (IBPB)
 * whenever a CPU switches to or from such a task's address space, so that a
 * process that its user drives cannot train the predictor for the next one
 * (root's caller's helper among them). The setting passes fork and exec, and
 * a force-disable cannot be lifted.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_SPECULATIONFENCE_H
#define QV_LINKDISPATCHER_TOOLRUN_SPECULATIONFENCE_H

/*
 * In the calling task (async-signal-safe): indirect branch speculation
 * force-disabled where the kernel offers per-task control. 0 where it is
 * so, or where the kernel decides for every task alike (no per-task control:
 * the mitigation always on or off, a kernel before 4.20, a machine without
 * the misfeature); else the errno of the refused call.
 */
int SpeculationFence_OffForTask();

#endif
