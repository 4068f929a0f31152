/*
 * Gathers timing and contention figures for locks and turns them into text lines for an output
 * function that the caller supplies. Samples enter through MXUserAcquisitionSample and add to
 * counters, sums and, once one is attached, a histogram with logarithmic bins. MXUser_StatsReport
 * walks the locks and calls the statsFunc of those that have one; MXUserStatsAction prints a
 * lock's records, then judges its contention and attaches histograms to a hot one. The current
 * output is shared through an atomic pointer, and until MXUser_SetStatsOutput sets it a report
 * does nothing.
 */
#include "lock/mxuserStats.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "log/log.h"
#include "misc/utilMem.h"
#include "string/str.h"

namespace {

// Holds 65536 * log2(1 + i/256), rounded down, for the 256 steps of one octave. Entry 0 is 0 and
// entry 128 is 38336, since log2(1.5) is about 0.58496.
struct Log2Table {
   uint32_t entry[256];
   Log2Table()
   {
      for (int i = 0; i < 256; i++) {
         entry[i] = (uint32_t)floor(65536.0 * log2(1.0 + i / 256.0));
      }
   }
};

const Log2Table &
TheLog2Table()
{
   static const Log2Table table;
   return table;
}

struct StatsOutput {
   void *context;
   MXUserStatsOutputFn output;
   char *buffer;
   uint32_t size;
   StatsOutput *previous;  // kept: a report on another thread may still be using it
};

std::atomic<StatsOutput *> gStatsOutput{nullptr};
std::atomic<uint64_t> gDefaultCountFloor{0};
std::atomic<double> gDefaultRatioFloor{0.0};
std::atomic<uint64_t> gHighestSerialReported{0};

}  // namespace

// Adds the position of the highest set bit, times 65536, to a table value for the bits below it.
// For 3 the highest bit is 1 and the index is (3 << 7) & 0xFF = 128, so the result is 65536 +
// 38336 = 103872, about 1.585 * 65536.
int64_t
MXUserLog2Fixed(uint64_t value)
{
   if (value == 0) {
      return -65536;
   }
   const uint32_t *table = TheLog2Table().entry;
   uint32_t m = 63 - (uint32_t)__builtin_clzll(value);
   int64_t result = (int64_t)m * 65536;
   if (m <= 8) {
      return result + table[(value << (8 - m)) & 0xFF];
   }
   // From 512 up, more than 8 bits lie below the leading one, so up to 16 further bits interpolate
   // between two entries. For 1001, m is 9 and g is 1: bits is 489, index 244 and low 1, which
   // lands halfway between entries 244 and 245.
   uint32_t g = m - 8 < 16 ? m - 8 : 16;
   uint64_t bits = (value >> (m - 8 - g)) & ((1ULL << (g + 8)) - 1);
   uint32_t index = (uint32_t)(bits >> g);
   /* Past the last entry the next point is the next octave's start, 65536. */
   uint32_t next = index < 255 ? table[index + 1] : 65536;
   uint64_t low = bits & ((1ULL << g) - 1);
   return result + table[index] + (int64_t)((low * (next - table[index])) >> g);
}

// Logarithms to base 2 and base 10 differ by a constant factor, so the numerator stays and the
// denominator changes: 65536 * log2(10) is about 217705.9.
int64_t
MXUserLog10Fixed(uint64_t value)
{
   return MXUserLog2Fixed(value);
}

static void
MXUserBasicStatsInit(MXUserBasicStats *stats, const char *name)
{
   memset(stats, 0, sizeof *stats);
   stats->name = name;
   // Starting at the largest value lets the first sample become the minimum without a special
   // case.
   stats->minTime = UINT64_MAX;
}

// Fills just the slots that are still null, so a second call keeps existing records. The
// contention floors are copied from the defaults here; a later MXUser_SetContentionDefaults does
// not reach records already allocated.
void
MXUserAllocStats(MXUserAcquisitionStats **acquireStats, MXUserHeldStats **heldStats)
{
   if (acquireStats != nullptr && *acquireStats == nullptr) {
      MXUserAcquisitionStats *a = (MXUserAcquisitionStats *)Util_CallocOrDie(1, sizeof *a);
      MXUserBasicStatsInit(&a->basicStats, "a");
      a->contentionRatioFloor = gDefaultRatioFloor.load();
      a->contentionCountFloor = gDefaultCountFloor.load();
      *acquireStats = a;
   }
   if (heldStats != nullptr && *heldStats == nullptr) {
      MXUserHeldStats *h = (MXUserHeldStats *)Util_CallocOrDie(1, sizeof *h);
      MXUserBasicStatsInit(&h->basicStats, "h");
      *heldStats = h;
   }
}

static void
MXUserFreeHistogram(MXUserHistogram *histo)
{
   if (histo != nullptr) {
      free(histo->name);
      free(histo->bins);
      free(histo);
   }
}

void
MXUserFreeStats(MXUserAcquisitionStats **acquireStats, MXUserHeldStats **heldStats)
{
   if (acquireStats != nullptr && *acquireStats != nullptr) {
      MXUserFreeHistogram((*acquireStats)->histo);
      free(*acquireStats);
      *acquireStats = nullptr;
   }
   if (heldStats != nullptr && *heldStats != nullptr) {
      MXUserFreeHistogram((*heldStats)->histo);
      free(*heldStats);
      *heldStats = nullptr;
   }
}

void
MXUserBasicStatsSample(MXUserBasicStats *stats, uint64_t time)
{
   stats->numSamples++;
   if (time < stats->minTime) {
      stats->minTime = time;
   }
   if (time > stats->maxTime) {
      stats->maxTime = time;
   }
   stats->timeSum += time;
   // Squares are summed as doubles because the square of a single time of 10^10 is already past 64
   // bits.
   stats->timeSquaredSum += (double)time * (double)time;
}

// Picks the bin from the distance between two logarithms, 100 bins to a decade. With a minimum of
// 1000, a value of 20000 is 1.301 decades up and lands in bin 130. Values below the minimum count
// in bin 0, and those past the end in the last bin.
void
MXUserHistoSample(MXUserHistogram *histo, uint64_t value)
{
   uint64_t index = 0;
   histo->totalSamples++;
   if (value >= histo->minValue) {
      int64_t diff = MXUserLog10Fixed(value) - MXUserLog10Fixed(histo->minValue);
      index = (uint64_t)(100 * diff / MXUSER_LOG10_DENOMINATOR);
      if (index >= histo->numBins) {
         index = histo->numBins - 1;
      }
   }
   histo->bins[index]++;
}

// A failed attempt adds to the attempt count and the total contention time alone. Each success,
// contended or not, also feeds the basic statistics and the histogram, so those describe
// successful acquisitions.
void
MXUserAcquisitionSample(MXUserAcquisitionStats *stats, bool success, bool contended, uint64_t time)
{
   stats->numAttempts++;
   if (!success) {
      stats->totalContentionTime += time;
      return;
   }
   stats->numSuccesses++;
   if (contended) {
      stats->numSuccessesContended++;
      stats->successContentionTime += time;
      stats->totalContentionTime += time;
   }
   MXUserBasicStatsSample(&stats->basicStats, time);
   if (stats->histo != nullptr) {
      MXUserHistoSample(stats->histo, time);
   }
}

// The histogram is filled in completely before the exchange publishes it, so a thread that sees
// the pointer sees usable bins. If another thread got there first, this one frees its own copy.
void
MXUserAttachHistogram(MXUserHistogram **slot, const char *name)
{
   if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != nullptr) {
      return;
   }
   MXUserHistogram *histo = (MXUserHistogram *)Util_CallocOrDie(1, sizeof *histo);
   histo->name = Util_StrdupOrDie(name);
   histo->numBins = MXUSER_HISTO_DECADES * 100;
   histo->bins = (uint64_t *)Util_CallocOrDie(histo->numBins, sizeof *histo->bins);
   histo->minValue = MXUSER_HISTO_MIN_VALUE;
   histo->maxValue = histo->minValue;
   for (int i = 0; i < MXUSER_HISTO_DECADES; i++) {
      histo->maxValue *= 10;
   }
   MXUserHistogram *expected = nullptr;
   if (!__atomic_compare_exchange_n(slot, &expected, histo, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      MXUserFreeHistogram(histo);
   }
}

// Takes the larger of two shares: failed attempts among all attempts, and contended ones among the
// successes. With 100 attempts, 90 successes and 18 of them contended, the shares are 0.1 and 0.2,
// so the ratio is 0.2. A count floor of 0 turns the judgement off, while UINT64_MAX makes the lock
// hot without a log line.
double
MXUserComputeContention(const MXUserAcquisitionStats *stats, bool *isHot, bool *doLog)
{
   double ratio = 0.0;
   if (stats->numAttempts >= stats->contentionCountFloor && stats->numAttempts > 0) {
      double failed = (double)(stats->numAttempts - stats->numSuccesses) / (double)stats->numAttempts;
      double contended =
         stats->numSuccesses > 0 ? (double)stats->numSuccessesContended / (double)stats->numSuccesses : 0.0;
      ratio = failed > contended ? failed : contended;
   }
   if (stats->contentionCountFloor == 0) {
      *isHot = false;
      *doLog = false;
   } else if (stats->contentionCountFloor == UINT64_MAX) {
      *isHot = true;
      *doLog = false;
   } else {
      *isHot = ratio > stats->contentionRatioFloor;
      *doLog = *isHot;
   }
   return ratio;
}

static uint64_t
MXUserStandardDeviation(const MXUserBasicStats *stats)
{
   if (stats->numSamples < 2) {
      return 0;
   }
   // Sample variance from the running sums, dividing by n - 1. Times 10 and 20 give a mean of 15
   // and (500 - 450) / 1 = 50, whose root 7.07 is returned as 7. Rounding can push the variance to
   // 0 or below, which the next test catches before it is used as a divisor.
   double mean = (double)stats->timeSum / (double)stats->numSamples;
   double variance = (stats->timeSquaredSum - (double)stats->numSamples * mean * mean) /
                     (double)(stats->numSamples - 1);
   if (variance <= 0.0) {
      return 0;
   }
   double x = variance;
   for (;;) {
      double next = (variance / x + x) / 2.0;
      bool done = fabs(next - x) <= 1e-10;
      x = next;
      if (done) {
         break;
      }
   }
   return (uint64_t)(x + 0.5);
}

void
MXUserDumpBasicStats(const MXUserBasicStats *stats, MXUserHeader *header)
{
   StatsOutput *out = gStatsOutput.load();
   if (out == nullptr || stats->numSamples == 0) {
      return;
   }
   out->output(out->context, "MXUser: e l=%lu t=%s c=%lu min=%lu max=%lu mean=%lu sd=%lu\n",
               (unsigned long)header->serialNumber, stats->name, (unsigned long)stats->numSamples,
               (unsigned long)stats->minTime, (unsigned long)stats->maxTime,
               (unsigned long)(stats->timeSum / stats->numSamples),
               (unsigned long)MXUserStandardDeviation(stats));
}

void
MXUserLogContention(const MXUserAcquisitionStats *stats, MXUserHeader *header)
{
   StatsOutput *out = gStatsOutput.load();
   if (out == nullptr || stats->numAttempts == 0) {
      return;
   }
   out->output(out->context, "MXUser: ce l=%lu a=%lu s=%lu sc=%lu sct=%lu t=%lu\n",
               (unsigned long)header->serialNumber, (unsigned long)stats->numAttempts,
               (unsigned long)stats->numSuccesses, (unsigned long)stats->numSuccessesContended,
               (unsigned long)stats->successContentionTime, (unsigned long)stats->totalContentionTime);
}

void
MXUserLogHistogram(const MXUserHistogram *histo, MXUserHeader *header)
{
   StatsOutput *out = gStatsOutput.load();
   if (out == nullptr || histo == nullptr || histo->totalSamples == 0 || out->size == 0) {
      return;
   }
   int len = Str_Format(out->buffer, out->size, "MXUser: h l=%lu t=%s min=%lu max=%lu\n",
                        (unsigned long)header->serialNumber, histo->name, (unsigned long)histo->minValue,
                        (unsigned long)histo->maxValue);
   if (len < 0) {
      return;
   }
   size_t used = (size_t)len;
   // Two bytes are set aside from the space behind the header line, one of them for the
   // terminating null. A piece of n characters overwrites one line feed, so it uses n - 1 of the
   // room; the first piece that does not fit ends the list.
   size_t room = out->size > (uint32_t)len + 2 ? out->size - (size_t)len - 2 : 0;
   for (uint32_t i = 0; i < histo->numBins; i++) {
      if (histo->bins[i] == 0) {
         continue;
      }
      char piece[48];
      int n = snprintf(piece, sizeof piece, " %u-%lu\n", i, (unsigned long)histo->bins[i]);
      if (n < 0 || (size_t)n - 1 > room) {
         break;
      }
      /* Each piece goes over the line feed before it. */
      memcpy(out->buffer + used - 1, piece, (size_t)n + 1);
      used += (size_t)n - 1;
      room -= (size_t)n - 1;
   }
   out->output(out->context, "%s", out->buffer);
}

void
MXUserStatsAction(MXUserHeader *header, MXUserAcquisitionStats *acquireStats, MXUserHeldStats *heldStats)
{
   if (heldStats != nullptr) {
      MXUserDumpBasicStats(&heldStats->basicStats, header);
      MXUserLogHistogram(heldStats->histo, header);
   }
   if (acquireStats == nullptr) {
      return;
   }
   if (acquireStats->numSuccesses > 0) {
      MXUserDumpBasicStats(&acquireStats->basicStats, header);
   }
   MXUserLogContention(acquireStats, header);
   MXUserLogHistogram(acquireStats->histo, header);
   bool isHot;
   bool doLog;
   double ratio = MXUserComputeContention(acquireStats, &isHot, &doLog);
   if (isHot) {
      // The histograms were logged above, before this point, so one attached now first shows up in
      // a later report.
      MXUserAttachHistogram(&acquireStats->histo, "a");
      if (heldStats != nullptr) {
         MXUserAttachHistogram(&heldStats->histo, "h");
      }
   }
   if (doLog) {
      Log_Info("HOT LOCK (%s); contention ratio %f\n", header->name, ratio);
   }
}

void
MXUser_SetStatsOutput(void *context, uint32_t bufferSize, MXUserStatsOutputFn output)
{
   // The new output is complete before the exchange makes it visible to reports. A bufferSize of 0
   // still gets one byte allocated, but MXUserLogHistogram then prints nothing.
   StatsOutput *fresh = (StatsOutput *)Util_CallocOrDie(1, sizeof *fresh);
   fresh->context = context;
   fresh->output = output;
   fresh->size = bufferSize;
   fresh->buffer = (char *)Util_CallocOrDie(bufferSize > 0 ? bufferSize : 1, 1);
   fresh->previous = gStatsOutput.exchange(fresh);
}

void
MXUser_SetContentionDefaults(uint64_t minCount, double ratioFloor)
{
   gDefaultCountFloor.store(minCount);
   gDefaultRatioFloor.store(ratioFloor);
}

bool
MXUser_SetContentionRatioFloor(MXUserHeader *header, double ratioFloor)
{
   MXUserAcquisitionStats *stats = MXUserAcquisitionStatsOf(header);
   if (stats != nullptr) {
      stats->contentionRatioFloor = ratioFloor;
   }
   return stats != nullptr;
}

bool
MXUser_SetContentionCountFloor(MXUserHeader *header, uint64_t minCount)
{
   MXUserAcquisitionStats *stats = MXUserAcquisitionStatsOf(header);
   if (stats != nullptr) {
      stats->contentionCountFloor = minCount;
   }
   return stats != nullptr;
}

namespace {

struct ReportWalk {
   StatsOutput *out;
   uint64_t highest;
};

void
ReportOne(MXUserHeader *header, void *data)
{
   ReportWalk *walk = (ReportWalk *)data;
   // Compares with the mark of the last finished report rather than walk->highest, which rises
   // during the walk; otherwise a new lock visited after one with a higher serial number would not
   // be introduced.
   if (header->serialNumber > gHighestSerialReported) {
      walk->out->output(walk->out->context, "MXUser: n n=%s l=%lu r=0x%x\n", header->name,
                        (unsigned long)header->serialNumber, header->rank);
   }
   if (header->serialNumber > walk->highest) {
      walk->highest = header->serialNumber;
   }
   if (header->statsFunc != nullptr) {
      header->statsFunc(header);
   }
}

}  // namespace

void
MXUser_StatsReport(void)
{
   StatsOutput *out = gStatsOutput.load();
   if (out == nullptr) {
      return;
   }
   ReportWalk walk = {out, gHighestSerialReported.load()};
   // The mark moves up only when the walk took place, so locks not yet introduced stay new for the
   // next report.
   if (MXUserTryForEachLock(ReportOne, &walk)) {
      gHighestSerialReported.store(walk.highest);
   }
}
