/*
 * Checks how the file that carries the web port is located, opened and read. Two tests derive its
 * path from the environment, a shared one from DISPLAY and a private one that also needs
 * XDG_RUNTIME_DIR; an empty string means there is no usable path. Another feeds file contents to
 * the parser, and the last tries files of different owners, modes and kinds on the opening
 * function. Most checks are rows of a table, with the row's input printed on failure.
 */
#include "extensionBridge/webPortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/privilegedTest.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

TEST(WebPortFile, PathTakesDisplayAfterItsFirstColon)
{
   // With "a:b:c" the text after the first colon is "b:c", later colons included. Without a colon
   // the whole value is used, and "host:" leaves a path that ends in the dot.
   const std::pair<const char *, const char *> rows[] = {
      {":0", "0"}, {":10.0", "10.0"}, {"host:3", "3"}, {"a:b:c", "b:c"}, {"noColon", "noColon"}, {"host:", ""},
   };
   for (const auto &row : rows) {
      ScopedEnv env;
      env.Set("DISPLAY", row.first);
      EXPECT_EQ(std::string("/var/quorvane/mrd_desktop/mrd_mmr.") + row.second, GetWebPortPath()) << row.first;
   }
   // Unset and empty are treated alike. The cast gives both list elements one type, which the
   // loop's braced list needs.
   for (const char *display : {static_cast<const char *>(nullptr), ""}) {
      ScopedEnv env;
      env.Set("DISPLAY", display);
      EXPECT_EQ("", GetWebPortPath());
   }
}

/* The same display number in the runtime folder, where mediaHub writes while another user holds the shared name. */
TEST(WebPortFile, PrivatePathIsTheDisplayNumberInTheRuntimeFolder)
{
   // Trailing slashes of the folder are dropped. A relative, empty or unset folder gives no path,
   // nor does a display whose text holds a slash, as in ":1/../x".
   const struct {
      const char *runtimeDir;
      const char *display;
      const char *path;
   } rows[] = {
      {"/run/user/1000", ":3", "/run/user/1000/quorvane-mrd_mmr.3"},
      {"/run/user/1000//", "host:10.0", "/run/user/1000/quorvane-mrd_mmr.10.0"},
      {"/run/user/1000", ":1/../x", ""},
      {"run/user/1000", ":3", ""},
      {"", ":3", ""},
      {nullptr, ":3", ""},
      {"/run/user/1000", "", ""},
   };
   for (const auto &row : rows) {
      ScopedEnv env;
      env.Set("XDG_RUNTIME_DIR", row.runtimeDir);
      env.Set("DISPLAY", row.display);
      EXPECT_EQ(row.path, GetPrivateWebPortPath()) << (row.runtimeDir ? row.runtimeDir : "(unset)") << row.display;
   }
}

TEST(WebPortFile, PortIsTheFirstPortLineWhenItIsAPortNumber)
{
   // The first secureWebPort line decides, even if a later one differs. Its value must be digits
   // from 1 to 65535 up to the line feed or the end of the text, so a space, a letter or a
   // carriage return spoils it. The key is case-sensitive and must start the line.
   const std::pair<const char *, const char *> rows[] = {
      {"secureWebPort=443\nHttpsPort=8443\n", "443"},
      {"HttpsPort=8443\nsecureWebPort=50123\n", "50123"},
      {"secureWebPort=1\nsecureWebPort=2\n", "1"},
      {"secureWebPort=65535", "65535"},
      {"secureWebPort=65536\n", ""},
      {"secureWebPort=0\n", ""},
      {"secureWebPort=123456\n", ""},
      {"secureWebPort=80a\n", ""},
      {"secureWebPort= 80\n", ""},
      {"secureWebPort=80\r\n", ""},
      {"secureWebPort=\n", ""},
      {"securewebport=80\n", ""},
      {"x secureWebPort=80\n", ""},
      {"", ""},
   };
   for (const auto &row : rows) {
      EXPECT_EQ(row.second, WebPortFile_ParsePort(row.first)) << row.first;
   }
}

TEST(WebPortFile, OnlyARegularFileOfOursOrRootThatOthersCannotWriteIsOpened)
{
   // Giving a file to another user takes root.
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   std::string good = scratch.WriteFile("good", "secureWebPort=1\n");
   chmod(good.c_str(), 0444);
   std::string groupWritable = scratch.WriteFile("groupWritable", "x");
   // Mode 0464 adds just the group's write bit, so nothing else can explain the refusal.
   chmod(groupWritable.c_str(), 0464);
   std::string otherUser = scratch.WriteFile("otherUser", "x");
   chmod(otherUser.c_str(), 0444);
   ASSERT_EQ(0, chown(otherUser.c_str(), 65534, 65534));
   std::string large = scratch.WriteFile("large", std::string(WEB_PORT_FILE_MAX_BYTES + 1, 'x'));
   chmod(large.c_str(), 0444);
   // The link leads to the good file, so it is the link itself that is refused.
   ASSERT_EQ(0, symlink(good.c_str(), scratch.Join("link").c_str()));
   // A blocking open of a FIFO without a writer would wait, so this row also checks that the call
   // returns.
   ASSERT_EQ(0, mkfifo(scratch.Join("fifo").c_str(), 0444));

   int fd = WebPortFile_OpenTrusted(good);
   EXPECT_GE(fd, 0);
   close(fd);
   const std::pair<std::string, int> refused[] = {
      {groupWritable, EPERM}, {otherUser, EPERM}, {large, EPERM},
      {scratch.Join("link"), ELOOP}, {scratch.Join("fifo"), EPERM}, {scratch.Join("absent"), ENOENT},
   };
   for (const auto &row : refused) {
      // Cleared so that the previous row's error cannot pass for this one's.
      errno = 0;
      EXPECT_EQ(-1, WebPortFile_OpenTrusted(row.first)) << row.first;
      EXPECT_EQ(row.second, errno) << row.first;
   }
}

}  // namespace
