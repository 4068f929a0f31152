/*
 * A name-service module for the tests (libnss_probe.so.2, "group: ...
 * probe" in nsswitch.conf): its group enumeration, which initgroups walks
 * for a module without initgroups_dyn, opens QV_NSS_PROBE_FILE without
 * close-on-exec and leaves it open, as a careless module may. It lists no
 * group.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <stddef.h>

enum nss_status _nss_probe_setgrent(int stayOpen);
enum nss_status _nss_probe_endgrent(void);
enum nss_status _nss_probe_getgrent_r(struct group *result, char *buffer, size_t length, int *errnop);

enum nss_status
_nss_probe_setgrent(int stayOpen)
{
   (void)stayOpen;
   (void)open(QV_NSS_PROBE_FILE, O_RDONLY);
   return NSS_STATUS_SUCCESS;
}

enum nss_status
_nss_probe_endgrent(void)
{
   return NSS_STATUS_SUCCESS;
}

enum nss_status
_nss_probe_getgrent_r(struct group *result, char *buffer, size_t length, int *errnop)
{
   (void)result;
   (void)buffer;
   (void)length;
   *errnop = ENOENT;
   return NSS_STATUS_NOTFOUND;
}
