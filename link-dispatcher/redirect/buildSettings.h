/*
 * The identity link-dispatcher hands to the product state at start: product
 * code and names are fixed; version, build number and source revision are
 * build settings (QV_BUILD_NUMBER for the number, LINK_DISPATCHER_REVISION,
 * which the build takes from git).
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_BUILDSETTINGS_H
#define QV_LINKDISPATCHER_REDIRECT_BUILDSETTINGS_H

#include "productState/buildInfo.h"

#define LINK_DISPATCHER_PRODUCT_CODE 128u
#define LINK_DISPATCHER_PRODUCT_NAME "Meridia"
#define LINK_DISPATCHER_FULL_PRODUCT_NAME "Quorvane Meridia"

#define LINK_DISPATCHER_VERSION PRODUCT_VERSION
#define LINK_DISPATCHER_BUILD_NUMBER QV_BUILD_NUMBER
#ifndef LINK_DISPATCHER_REVISION
#define LINK_DISPATCHER_REVISION "local"
#endif

/*
 * The account that the agent's redirection service runs as (besides root):
 * a connection whose peer runs as anyone else is refused. An account that
 * does not exist on the machine leaves root alone trusted.
 */
#ifndef LINK_DISPATCHER_SERVICE_ACCOUNT
#define LINK_DISPATCHER_SERVICE_ACCOUNT "quorvane"
#endif

#define LINK_DISPATCHER_STRINGIFY_(x) #x
#define LINK_DISPATCHER_STRINGIFY(x) LINK_DISPATCHER_STRINGIFY_(x)

/* "2.4.0 build-0 1a2b3c4d5e6f": version, build number, revision, blank-separated. */
#define LINK_DISPATCHER_VERSION_TEXT                                                               \
   LINK_DISPATCHER_VERSION " build-" LINK_DISPATCHER_STRINGIFY(LINK_DISPATCHER_BUILD_NUMBER) " " \
      LINK_DISPATCHER_REVISION

#endif
