/*
 * The protocol service library's interface tables, bound once per process at
 * start-up and read-only afterwards, so any thread may read them unlocked.
 * An entry the library left empty stays null; every caller checks it.
 */
#ifndef QV_HTML5MMR_COMMON_SERVICEINTERFACES_H
#define QV_HTML5MMR_COMMON_SERVICEINTERFACES_H

#include "html5mmr/common/nqsservice.h"

/* Queries the tables through query, once: a second call after a successful
 * one, or a call with a null query function, queries nothing. */
void BindServiceInterfaces(uint32_t infoValue, NQSQueryInterfaceFn query);
bool ServiceInterfacesBound(void);

/* Which of the tables that the channel cannot work without were refused, as
 * a text such as "0010 0008"; empty when all were bound. */
const char *MissingRequiredInterfaces(void);

NQSVariantInterface *GetRpcVariantInterface(void);
NQSChannelInterface *GetChannelInterfaceTable(void);
NQSChannelObjectInterface *GetChannelObjectInterfaceTable(void);
NQSRpcContextInterface *GetRpcContextInterface(void);
NQSServiceInterfaceY *GetServiceInterfaceY(void);
NQSServiceInterfaceX *GetServiceInterfaceX(void);
NQSServiceInterfaceZ *GetServiceInterfaceZ(void);

/* Forgets the binding, so that a test can bind again. */
void ServiceInterfacesResetForTest(void);

#endif
