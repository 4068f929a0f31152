/*
 * Whether this process can make a control group below its own, and of
 * which kind, asked as the tool runner asks it but answered by a route of
 * the tests' own: the hierarchies from /proc/self/mounts, each mount point
 * checked by its file system's magic (a covered one is no hierarchy), the
 * folder of this process's group found by this process's pid in its
 * cgroup.procs, that folder root's and writable by root alone, and a child
 * group made there and removed again, with the file that ends it whole.
 * Rows take their expectation from it where a machine may lack control
 * groups (a build chroot, a container, a machine that mounts none).
 *
 *    const ChildGroupAnswer here = ProbeChildGroup();
 *    if (here.kind == ChildGroupKind::kNone) { ...expect the run without one, print here.why... }
 */
#ifndef QV_TESTS_SUPPORT_CONTROLGROUPPROBE_H
#define QV_TESTS_SUPPORT_CONTROLGROUPPROBE_H

#include <string>

/* The ways to end a group whole, the better first, as a run picks them. */
enum class ChildGroupKind {
   kNone,
   kV2Kill,     // cgroup v2 with cgroup.kill (Linux 5.14)
   kV2Freeze,   // cgroup v2 with cgroup.freeze only
   kV1Freezer,  // the v1 freezer hierarchy
};

struct ChildGroupAnswer {
   ChildGroupKind kind = ChildGroupKind::kNone;
   std::string why;  // what each hierarchy asked before the kind found lacked; empty where the first one held
};

/*
 * The best kind this process can make now, cgroup v2 first, then the v1
 * freezer. withV2 false: as if no v2 hierarchy were mounted (a row that
 * covers it). Makes and removes a group, so it needs the rights a run has.
 */
ChildGroupAnswer ProbeChildGroup(bool withV2 = true);

/* The kind's name for traces: "cgroup.kill", "cgroup.freeze", "the v1 freezer", "none". */
const char *ChildGroupKindName(ChildGroupKind kind);

#endif
