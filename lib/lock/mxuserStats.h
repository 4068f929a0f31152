/*
 * The statistics layer of the MXUser locks: acquisition and hold times,
 * contention ratios, histograms and periodic reports of hot locks. Its mode
 * (MXUserStatsModeOff) is 0 in every program of this system, so no lock
 * carries statistics and no acquisition records a sample; the layer is kept
 * whole for lock kinds and tools that turn it on.
 */
#ifndef QV_LOCK_MXUSERSTATS_H
#define QV_LOCK_MXUSERSTATS_H

#include <stdarg.h>
#include <stdint.h>

#include "lock/mxuser.h"

/* Fixed-point logarithms: numerators over these denominators. */
#define MXUSER_LOG2_DENOMINATOR 65536
#define MXUSER_LOG10_DENOMINATOR 217705
int64_t MXUserLog2Fixed(uint64_t value);   // 0 gives -65536
int64_t MXUserLog10Fixed(uint64_t value);  // same numerator, over 217705

/* Histograms attached on demand: 7 decades from 1000, 100 bins a decade. */
#define MXUSER_HISTO_MIN_VALUE 1000
#define MXUSER_HISTO_DECADES 7

typedef struct MXUserHistogram {
   char *name;
   uint64_t *bins;
   uint64_t totalSamples;
   uint64_t minValue;
   uint64_t maxValue;
   uint32_t numBins;
} MXUserHistogram;

typedef struct MXUserBasicStats {
   const char *name;
   uint64_t numSamples;
   uint64_t minTime;
   uint64_t maxTime;
   uint64_t timeSum;
   double timeSquaredSum;
} MXUserBasicStats;

typedef struct MXUserAcquisitionStats {
   double contentionRatioFloor;
   uint64_t contentionCountFloor;
   uint64_t numAttempts;
   uint64_t numSuccesses;
   uint64_t numSuccessesContended;
   uint64_t successContentionTime;
   uint64_t totalContentionTime;
   MXUserBasicStats basicStats;
   MXUserHistogram *histo;
} MXUserAcquisitionStats;

typedef struct MXUserHeldStats {
   MXUserBasicStats basicStats;
   MXUserHistogram *histo;
} MXUserHeldStats;

typedef void (*MXUserStatsOutputFn)(void *context, const char *fmt, ...);

/* Replaces the report's line buffer with one of bufferSize bytes. */
void MXUser_SetStatsOutput(void *context, uint32_t bufferSize, MXUserStatsOutputFn output);
/* Reports new locks and runs every lock's statistics action; never waits for the list lock. */
void MXUser_StatsReport(void);
void MXUser_SetContentionDefaults(uint64_t minCount, double ratioFloor);
/* Per-lock overrides; false when the lock has no acquisition statistics. */
bool MXUser_SetContentionRatioFloor(MXUserHeader *header, double ratioFloor);
bool MXUser_SetContentionCountFloor(MXUserHeader *header, uint64_t minCount);

/* Per-lock steps, also for lock kinds built on this module. */
void MXUserAllocStats(MXUserAcquisitionStats **acquireStats, MXUserHeldStats **heldStats);
void MXUserFreeStats(MXUserAcquisitionStats **acquireStats, MXUserHeldStats **heldStats);
void MXUserAcquisitionSample(MXUserAcquisitionStats *stats, bool success, bool contended, uint64_t time);
void MXUserBasicStatsSample(MXUserBasicStats *stats, uint64_t time);
void MXUserHistoSample(MXUserHistogram *histo, uint64_t value);
/* Attaches a histogram once, by compare-and-swap. */
void MXUserAttachHistogram(MXUserHistogram **slot, const char *name);
/* The contention ratio; hot and reportable as the count floor and ratio floor say. */
double MXUserComputeContention(const MXUserAcquisitionStats *stats, bool *isHot, bool *doLog);
void MXUserDumpBasicStats(const MXUserBasicStats *stats, MXUserHeader *header);
void MXUserLogContention(const MXUserAcquisitionStats *stats, MXUserHeader *header);
void MXUserLogHistogram(const MXUserHistogram *histo, MXUserHeader *header);
/* The statistics action of a lock with these records. */
void MXUserStatsAction(MXUserHeader *header, MXUserAcquisitionStats *acquireStats, MXUserHeldStats *heldStats);

#endif
