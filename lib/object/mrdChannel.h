/*
 * Whether the session's channel to the client should be the newer MRD
 * channel, from the configuration files and the client's version.
 */
#ifndef QV_OBJECT_MRDCHANNEL_H
#define QV_OBJECT_MRDCHANNEL_H

/*
 * The first call settles the value of `UseMrdChannel` in section "Meridia":
 * the configuration files (StringUtils::GetConfigFileList) are read from the
 * last to the first and the first non-empty value stays in force for the
 * process; without one it is "auto". "true" (any case) answers true; "auto"
 * answers whether MRD_CLIENT_VERSION ("major.minor") is above 8.13; anything
 * else answers false. Thread-safe.
 */
bool ShouldUseMrdChannel();

#endif
