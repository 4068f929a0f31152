/*
 * Values of mediaHub fixed when the program is built: the loopback alias its
 * web front listens on, the default certificate and key of its TLS server
 * context (named after that host), and the build identity it reports.
 */
#ifndef QV_HTML5MMR_SERVER_BUILDSETTINGS_H
#define QV_HTML5MMR_SERVER_BUILDSETTINGS_H

#include <stdint.h>

/* Resolves to the loopback address on every supported desktop. */
#define MEDIAHUB_LISTEN_HOST "localhost"

#define MEDIAHUB_SSL_DIR "/etc/quorvane/ssl"
#define MEDIAHUB_DEFAULT_CERT_PATH MEDIAHUB_SSL_DIR "/" MEDIAHUB_LISTEN_HOST ".crt"
#define MEDIAHUB_DEFAULT_KEY_PATH MEDIAHUB_SSL_DIR "/" MEDIAHUB_LISTEN_HOST ".key"

#define MEDIAHUB_PRODUCT_CODE 128u
#define MEDIAHUB_PRODUCT_NAME "Quorvane Meridia"
#define MEDIAHUB_BUILD_VERSION "1.0.0"
#define MEDIAHUB_BUILD_NUMBER UINT64_C(10001)

/* The port file is this prefix followed by the display number of DISPLAY. */
#define MEDIAHUB_PORT_FILE_DIR "/var/quorvane/mrd_desktop"
#define MEDIAHUB_PORT_FILE_PREFIX "mrd_mmr."

/* The origins of the service's own browser extensions, always allowed. */
#define MEDIAHUB_EXTENSION_ORIGIN_1 "chrome-extension://kpbnhdmgfpjlcoaeiklmnbfcpjdhgoea"
#define MEDIAHUB_EXTENSION_ORIGIN_2 "chrome-extension://bhmjlkpcnofegadikpmcjhlagnfkbdeo"
#define MEDIAHUB_EXTENSION_ORIGIN_3 "chrome-extension://ocfapgiehkbnmdjlcpanhgfbelkmjida"

#endif
