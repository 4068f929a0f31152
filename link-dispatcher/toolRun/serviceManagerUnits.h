/*
 * The units that systemd, as the machine's service manager, keeps for a
 * tool run, made as systemd-run --scope makes them: through the manager's
 * D-Bus API (StartTransientUnit), each start waited for until its job is
 * done. The slices are made once and kept (one that exists is left as it
 * is); the scope is made with the calling process in it (PIDs 0: the
 * manager takes the caller's pid from the connection's credentials, so no
 * pid number crosses a PID namespace).
 *
 * The connection goes to the manager's own socket (/run/systemd/private),
 * else to the system bus (/run/dbus/system_bus_socket), by those fixed
 * paths and never by an address from the environment; a manager that is
 * not root's (the socket's peer, or the bus name's owner) is not asked.
 * Every name and value of a call is the caller's plan: nothing of a user's
 * reaches it. GDBus runs a thread of its own for the connection, so this
 * is called only in a process made for it, which ends after.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_SERVICEMANAGERUNITS_H
#define QV_LINKDISPATCHER_TOOLRUN_SERVICEMANAGERUNITS_H

#include <string>
#include <vector>

#define SERVICE_MANAGER_PRIVATE_ADDRESS "unix:path=/run/systemd/private"
#define SERVICE_MANAGER_SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"

/*
 * A unit's limits: TasksMax=, MemoryMax=, and MemorySwapMax=0 (no swap: what it holds stays in memory, bounded);
 * memoryMax 0: no memory limit of the unit's own.
 */
struct ServiceManagerLimits {
   long tasksMax = 0;
   long long memoryMax = 0;
};

struct ServiceManagerSlice {
   std::string name;  // "a.slice", "a-b.slice": its parents by its name, outermost first in the plan
   std::string description;
   ServiceManagerLimits limits;
};

struct ServiceManagerScopePlan {
   std::vector<ServiceManagerSlice> slices;  // made where missing, outermost first; the scope is in the last
   std::string scope;                        // "x.scope"
   std::string description;
   ServiceManagerLimits limits;
   long long runtimeMaxUs = 0;               // RuntimeMaxSec=: the manager stops the scope after it, whatever is left
};

/*
 * Makes the plan's units with the calling process in the scope, no later
 * than deadline (ToolRunNowMs). 0, or an errno with why naming the call
 * that failed and the manager's answer.
 */
int ServiceManagerUnits_EnterScope(const ServiceManagerScopePlan &plan, long long deadline, std::string &why);

#endif
