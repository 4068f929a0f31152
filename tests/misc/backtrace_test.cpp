/*
 * Runs the stack walker and the loaded-object listing on the test process itself and checks the
 * text they produce. The walk tests pass Collect as the output callback, let Split sort the
 * gathered lines into a register walk and a symbol walk, and compare the two entry by entry. The
 * log tests share a fixture holding a LogCapture and read back what was logged through Lines().
 * Addresses are not fixed in advance: they are checked against each other or against the process's
 * own entries under /proc.
 */
#include "misc/backtrace.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/memOutput.h"
#include "support/logCapture.h"

namespace {

// The data pointer must be a vector of strings. Text beyond 1023 characters is cut by vsnprintf,
// and push_back copies the buffer, so nothing refers to the local array after return.
void
Collect(void *data, const char *fmt, ...)
{
   char line[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   ((std::vector<std::string> *)data)->push_back(line);
}

// Must not be inlined, since the deep stack test needs one real frame per level. The walk is taken
// at depth 0, so a negative depth would never reach it.
__attribute__((noinline)) int
Recurse(int depth, std::vector<std::string> *lines)
{
   if (depth == 0) {
      Util_Backtrace(7, Collect, lines);
      return 0;
   }
   int below = Recurse(depth - 1, lines);
   asm volatile("" ::: "memory");  // keeps the call out of tail position
   return below + 1;
}

struct Walks {
   std::vector<std::string> registers;
   std::vector<std::string> symbols;
};

Walks
Split(const std::vector<std::string> &lines)
{
   Walks walks;
   for (size_t i = 1; i < lines.size(); i++) {
      (lines[i].rfind("Sym", 0) == 0 ? walks.symbols : walks.registers).push_back(lines[i]);
   }
   return walks;
}

/* Line number, frame and instruction pointer of a walk's line; false when the line is malformed. */
bool
ParseRegisterLine(const std::string &line, unsigned *index, unsigned long *frame, unsigned long *ip)
{
   unsigned long regs[6];
   // The scan stores into used only if it gets to %n, which does not count towards the nine
   // conversions. Comparing used with the line's size then rejects text after the last register.
   int used = -1;
   return sscanf(line.c_str(), "Backtrace[%u] %16lx rip=%16lx rbx=%16lx rbp=%16lx r12=%16lx r13=%16lx r14=%16lx r15=%16lx\n%n",
                 index, frame, ip, &regs[0], &regs[1], &regs[2], &regs[3], &regs[4], &regs[5], &used) == 9 &&
          (size_t)used == line.size();
}

bool
ParseSymbolLine(const std::string &line, unsigned *index, unsigned long *frame, unsigned long *ip)
{
   int used = -1;
   if (sscanf(line.c_str(), "SymBacktrace[%u] %16lx rip=%16lx %n", index, frame, ip, &used) != 3 || used < 0) {
      return false;
   }
   std::string rest = line.substr(used);
   // The space before %n swallows all trailing white space, newline included. An empty rest
   // therefore means an entry without symbol details, and the raw line is checked for its closing
   // space and newline.
   if (rest.empty()) {
      return line.back() == '\n' && line[line.size() - 2] == ' ';
   }
   // The object marker is searched from the front and the load marker from the back. In the size
   // check 11 is the length of " loaded at ", 16 the address width and 1 the newline.
   size_t object = rest.find(" in object ");
   size_t loaded = rest.rfind(" loaded at ");
   return rest.rfind("in function ", 0) == 0 && object != std::string::npos && loaded != std::string::npos &&
          object < loaded && rest.size() == loaded + 11 + 16 + 1 && rest.back() == '\n';
}

TEST(Backtrace, TwoWalksOfTheCallersFrames)
{
   std::vector<std::string> lines;
   Util_Backtrace(0, Collect, &lines);
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ("Backtrace:\n", lines[0]);

   Walks walks = Split(lines);
   ASSERT_GE(walks.registers.size(), 3u);  // this test, gtest, main and the C library at least
   ASSERT_EQ(walks.registers.size(), walks.symbols.size());
   unsigned long lastFrame = 0;
   bool sawLibc = false;
   for (size_t i = 0; i < walks.registers.size(); i++) {
      unsigned index[2];
      unsigned long frame[2];
      unsigned long ip[2];
      ASSERT_TRUE(ParseRegisterLine(walks.registers[i], &index[0], &frame[0], &ip[0])) << walks.registers[i];
      ASSERT_TRUE(ParseSymbolLine(walks.symbols[i], &index[1], &frame[1], &ip[1])) << walks.symbols[i];
      EXPECT_EQ(i, index[0]);
      EXPECT_EQ(i, index[1]);
      EXPECT_EQ(frame[0], frame[1]);  // both walks see the same frames
      EXPECT_EQ(ip[0], ip[1]);
      // The stack grows downwards, so each caller's frame lies at least one 8-byte slot above the
      // previous one. With lastFrame at 0 this also rejects a null first frame.
      EXPECT_GE(frame[0], lastFrame + 8);
      lastFrame = frame[0];
      sawLibc = sawLibc || walks.symbols[i].find("libc.so.6 loaded at ") != std::string::npos;
   }
   EXPECT_TRUE(sawLibc);
}

TEST(Backtrace, DeepStacksStopAtTheLineLimitPerWalk)
{
   std::vector<std::string> lines;
   Recurse(BACKTRACE_MAX_LINES + 100, &lines);
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ("Backtrace for bugNr=7\n", lines[0]);
   Walks walks = Split(lines);
   EXPECT_EQ((size_t)BACKTRACE_MAX_LINES, walks.registers.size());
   EXPECT_EQ((size_t)BACKTRACE_MAX_LINES, walks.symbols.size());
   // Numbering starts at 0, so 499 is the last entry of a 500-line walk. This literal has to
   // change along with BACKTRACE_MAX_LINES.
   EXPECT_EQ(0u, walks.registers.back().rfind("Backtrace[499] ", 0));
}

class BacktraceLogTest : public ::testing::Test {
protected:
   LogCapture log;
};

TEST_F(BacktraceLogTest, LinesAreCutAndEndInOneNewline)
{
   std::string longLine(600, 'x');
   UtilLogBacktraceLine(nullptr, "%s", longLine.c_str());
   UtilLogBacktraceLine(nullptr, "short");
   UtilLogBacktraceLine(nullptr, "ends %d\n", 1);
   std::vector<std::string> lines = log.Lines();
   ASSERT_EQ(3u, lines.size());
   EXPECT_EQ(std::string(BACKTRACE_LOG_LINE_SIZE - 1, 'x') + "\n", lines[0]);
   EXPECT_EQ("short\n", lines[1]);
   EXPECT_EQ("ends 1\n", lines[2]);
}

TEST_F(BacktraceLogTest, LogBacktraceWritesAtInfoLevel)
{
   Util_LogBacktrace(3);
   std::vector<std::string> lines = log.Lines();
   ASSERT_GE(lines.size(), 3u);
   EXPECT_EQ("Backtrace for bugNr=3\n", lines[0]);
   LogMessageRecord record;
   ASSERT_TRUE(MemOutput_Record(log.Output(), 1, &record));
   EXPECT_EQ(LOG_INFO, record.level);
}

/* The start and end of the first read-only loadable mapping of the program file. */
bool
ProgramTextRange(unsigned long *start, unsigned long *end, std::string *path)
{
   char exe[PATH_MAX];
   // readlink adds no terminator, so one byte is held back for the one written below.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   if (n <= 0) {
      return false;
   }
   exe[n] = '\0';
   *path = exe;
   std::ifstream maps("/proc/self/maps");
   std::string line;
   while (std::getline(maps, line)) {
      // A maps line ends in the file's path, so a suffix match finds the program, and the first
      // match wins. A line starting "5500-5600 " would give 0x5500 and 0x5600.
      if (line.size() > path->size() && line.compare(line.size() - path->size(), path->size(), *path) == 0) {
         *start = std::stoul(line.substr(0, line.find('-')), nullptr, 16);
         *end = std::stoul(line.substr(line.find('-') + 1), nullptr, 16);
         return true;
      }
   }
   return false;
}

TEST_F(BacktraceLogTest, LoadedObjectsListTheProgramAlwaysAndTheRestOnRequest)
{
   Util_PrintLoadedObjects(false);
   std::vector<std::string> lines = log.Lines();
   ASSERT_EQ(1u, lines.size());
   unsigned long start = 0;
   unsigned long end = 0;
   int used = -1;
   ASSERT_EQ(2, sscanf(lines[0].c_str(), "[0x%lX-0x%lX): %n", &start, &end, &used)) << lines[0];
   ASSERT_GT(used, 0);
   // Takes what follows the address range, less the final newline.
   std::string name = lines[0].substr(used, lines[0].size() - used - 1);
   unsigned long mapStart = 0;
   unsigned long mapEnd = 0;
   std::string exe;
   ASSERT_TRUE(ProgramTextRange(&mapStart, &mapEnd, &exe));
   EXPECT_EQ(mapStart, start);
   // Mappings cover whole pages, so the printed end may fall short of the mapping's end.
   EXPECT_LE(end, mapEnd);
   EXPECT_LT(start, end);
   char *named = realpath(name.c_str(), nullptr);
   ASSERT_NE(nullptr, named);
   EXPECT_EQ(exe, named);
   free(named);

   // The capture still holds the line from the first call, which is why the heading is expected at
   // index 1 and the objects from index 2.
   Util_PrintLoadedObjects(true);
   lines = log.Lines();
   ASSERT_GE(lines.size(), 5u);
   EXPECT_EQ("Printing loaded objects\n", lines[1]);
   EXPECT_EQ("End printing loaded objects\n", lines.back());
   bool sawLibc = false;
   for (size_t i = 2; i + 1 < lines.size(); i++) {
      sawLibc = sawLibc || lines[i].find("libc.so.6\n") != std::string::npos;
   }
   EXPECT_TRUE(sawLibc);
}

}  // namespace
