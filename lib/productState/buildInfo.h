/*
 * The identity that a build carries. The build sets QV_BUILD_NUMBER and
 * QV_BUILD_TYPE for release packages; the defaults describe a developer's
 * tree.
 */
#ifndef QV_PRODUCTSTATE_BUILDINFO_H
#define QV_PRODUCTSTATE_BUILDINFO_H

#define PRODUCT_NAME_DEFAULT "Quorvane Meridia"
#define PRODUCT_WORD_DEFAULT 16u

#define PRODUCT_VERSION_MAJOR 2
#define PRODUCT_VERSION_MINOR 4
#define PRODUCT_VERSION_PATCH 0
#define PRODUCT_VERSION "2.4.0"

/*
 * The version text that development builds carry in place of a release
 * number; its version numbers are the built-in major and minor with patch 0.
 */
#define PRODUCT_VERSION_PLACEHOLDER "dev.build"

#ifndef QV_BUILD_NUMBER
#define QV_BUILD_NUMBER 0
#endif

#ifndef QV_BUILD_TYPE
#define QV_BUILD_TYPE "devel"
#endif

#endif
