/*
 * Tests the product record through its setters, getters and text form. InFreshProcess points
 * gFailures at a stream in the child, runs the body, and prints whatever CHECK_EQ collected there,
 * which the parent compares with an empty string. CHECK_EQ therefore works only inside such a
 * body, while the EXPECT macros belong to the parent. The round-trip test uses two children per
 * round, one to serialize a record and another to read the text into an unset one.
 */
#include "productState/productState.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "productState/buildInfo.h"
#include "support/runInChild.h"
#include "support/takeText.h"

/*
 * The record is process-wide and set once, so every case runs in a fresh
 * child. Checks inside it report a mismatch on standard output; the parent
 * expects none.
 */
static std::ostringstream *gFailures;

// Expected texts are passed as std::string so that == compares characters even when the other side
// is a const char pointer.
template <typename A, typename B>
static void
Check(const A &want, const B &got, int line)
{
   if (!(want == got)) {
      *gFailures << "line " << line << ": want [" << want << "] got [" << got << "]\n";
   }
}
#define CHECK_EQ(want, got) Check((want), (got), __LINE__)

static void
InFreshProcess(const std::function<void()> &body)
{
   // The stream is local to the child's lambda and outlives body, so gFailures stays valid for
   // each check. _exit does not flush stdio buffers, hence the explicit fflush; without it the
   // report could be lost and the test would pass.
   ChildResult r = RunInChild([&] {
      std::ostringstream failures;
      gFailures = &failures;
      body();
      std::string text = failures.str();
      fwrite(text.data(), 1, text.size(), stdout);
      fflush(stdout);
      _exit(0);
   });
   // A body that dies midway never prints its failures, so empty output alone proves nothing; the
   // exit checks cover that case.
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_EQ("", r.out);
}

TEST(ProductState, UnsetRecordGivesTheBuiltInDefaults)
{
   InFreshProcess([] {
      CHECK_EQ(std::string("Quorvane Meridia"), ProductState_ProductName());
      CHECK_EQ(std::string("Quorvane Meridia"), ProductState_FullProductName());
      CHECK_EQ(16u, ProductState_GetProduct());
      CHECK_EQ(std::string("build-00000"), ProductState_BuildNumberText());
      CHECK_EQ(std::string(""), ProductState_BundleIdentifier());
      CHECK_EQ(std::string(PRODUCT_VERSION), ProductState_VersionText());
      CHECK_EQ(std::string(PRODUCT_VERSION " build-00000"), ProductState_VersionAndBuild());
      CHECK_EQ(std::string(QV_BUILD_TYPE), ProductState_BuildTypeText());
      CHECK_EQ(std::string("SOFTWARE\\Quorvane\\Quorvane Meridia"), ProductState_RegistryPath());
      CHECK_EQ(0u, ProductState_GetBuildNumber());
      CHECK_EQ(0u, ProductState_CompileOption());
      CHECK_EQ(true, ProductState_HasCapability(16));
      CHECK_EQ(false, ProductState_ProductBit4());
      // Starting values unlike the expected ones reveal an output that was never written.
      uint32_t major = 9, minor = 9, patch = 9;
      ProductState_VersionNumbers(&major, &minor, &patch);
      CHECK_EQ((uint32_t)PRODUCT_VERSION_MAJOR, major);
      CHECK_EQ((uint32_t)PRODUCT_VERSION_MINOR, minor);
      CHECK_EQ((uint32_t)PRODUCT_VERSION_PATCH, patch);
      ProductState_VersionNumbers(nullptr, nullptr, nullptr);
      uint32_t product;
      const char *version;
      ProductState_GetSecondaryProduct(&product, &version);
      CHECK_EQ(16u, product);
      CHECK_EQ(std::string(PRODUCT_VERSION), version);
   });
}

TEST(ProductState, FirstSetAllWinsAndLaterOnesChangeNothing)
{
   InFreshProcess([] {
      ProductState_SetAll(128, "Quorvane Meridia", "5.1.2", 4242, 0, "");
      // Zero and the empty string count as set: the first call stored capabilities 0 and bundle
      // "", and this call's 1 and "other.bundle" must not replace them.
      ProductState_SetAll(4, "Other", "9.9.9", 7, 1, "other.bundle");
      CHECK_EQ(128u, ProductState_GetProduct());
      CHECK_EQ(false, ProductState_HasCapability(16));  // what the service sees
      CHECK_EQ(std::string("5.1.2"), ProductState_VersionText());
      CHECK_EQ(4242u, ProductState_GetBuildNumber());
      CHECK_EQ(std::string("build-4242"), ProductState_BuildNumberText());
      CHECK_EQ(std::string("5.1.2 build-4242"), ProductState_VersionAndBuild());
      CHECK_EQ(0u, ProductState_CompileOption());
      CHECK_EQ(std::string(""), ProductState_BundleIdentifier());
      uint32_t major, minor, patch;
      ProductState_VersionNumbers(&major, &minor, &patch);
      CHECK_EQ(5u, major);
      CHECK_EQ(1u, minor);
      CHECK_EQ(2u, patch);
      // A field SetAll left unset can still be filled once.
      ProductState_SetFullProductName("Quorvane Meridia Suite");
      ProductState_SetFullProductName("Again");
      CHECK_EQ(std::string("Quorvane Meridia Suite"), ProductState_FullProductName());
   });
}

TEST(ProductState, SingleFieldSettersBeforeSetAllKeepTheirValues)
{
   InFreshProcess([] {
      ProductState_SetName("Early");
      ProductState_SetProduct(4);
      // SetAll works field by field: name and product are already taken and stay, while
      // capabilities and bundle are still filled from this call.
      ProductState_SetAll(128, "Late", nullptr, 3, 5, "bundle;id");
      CHECK_EQ(std::string("Early"), ProductState_ProductName());
      CHECK_EQ(4u, ProductState_GetProduct());
      CHECK_EQ(true, ProductState_ProductBit4());
      CHECK_EQ(std::string(PRODUCT_VERSION), ProductState_VersionText());  // null text: left unset
      CHECK_EQ(5u, ProductState_CompileOption());
      CHECK_EQ(std::string("bundle;id"), ProductState_BundleIdentifier());
      CHECK_EQ(std::string("SOFTWARE\\Quorvane\\Early"), ProductState_RegistryPath());
   });
   InFreshProcess([] {
      ProductState_SetProduct(0);  // set, but reads as the default
      CHECK_EQ(16u, ProductState_GetProduct());
      CHECK_EQ(false, ProductState_ProductBit4());
      // The product part is stored as 0 and reads as 16. Because it counts as set, the later call
      // with 2 cannot fill it.
      ProductState_SetSecondaryProduct(0, "7.0.1");
      uint32_t product;
      const char *version;
      ProductState_GetSecondaryProduct(&product, &version);
      CHECK_EQ(16u, product);
      CHECK_EQ(std::string("7.0.1"), version);
      ProductState_SetSecondaryProduct(2, "8.0.0");  // each part once
      ProductState_GetSecondaryProduct(&product, &version);
      CHECK_EQ(16u, product);
      CHECK_EQ(std::string("7.0.1"), version);
   });
}

TEST(ProductState, StartUpFormTakesCapabilitiesByPointerAndTheFullName)
{
   InFreshProcess([] {
      ProductState_SetAll(128, "Meridia", "5.1.2 build-77 (abc)", 77, nullptr, "Quorvane Meridia", "", "");
      CHECK_EQ(std::string("Meridia"), ProductState_ProductName());
      CHECK_EQ(std::string("Quorvane Meridia"), ProductState_FullProductName());
      CHECK_EQ(0u, ProductState_CompileOption());
      CHECK_EQ(std::string(""), ProductState_BundleIdentifier());
      uint64_t caps = 3;
      // The null pointer above stored capabilities as 0 rather than leaving them unset, so the 3
      // offered here comes too late.
      ProductState_SetAll(1, "x", "y", 1, &caps, "z", "w", "");
      CHECK_EQ(0u, ProductState_CompileOption());
   });
   InFreshProcess([] {
      uint64_t caps = 1;
      ProductState_SetAll(128, "Quorvane Meridia", "1.2.3", 9, &caps, "Quorvane Meridia", "Quorvane Meridia", "");
      CHECK_EQ(1u, ProductState_CompileOption());
      CHECK_EQ(std::string("Quorvane Meridia"), ProductState_BundleIdentifier());
   });
}

TEST(ProductState, VersionNumbersOfPlaceholderAndOddTexts)
{
   // Expected numbers for texts that are not plain major.minor.patch. A missing part reads as 0,
   // as the patch of "3.7" does; digits end at the first other character, so "10.0.4-beta" gives
   // patch 4; a text without leading digits gives three zeros.
   static const struct {
      const char *version;
      uint32_t major, minor, patch;
   } kCases[] = {
      {PRODUCT_VERSION_PLACEHOLDER, PRODUCT_VERSION_MAJOR, PRODUCT_VERSION_MINOR, 0},
      {"3.7", 3, 7, 0},
      {"10.0.4-beta", 10, 0, 4},
      {"beta", 0, 0, 0},
   };
   for (const auto &c : kCases) {
      InFreshProcess([&] {
         ProductState_SetAll(1, nullptr, c.version, 0, 0, nullptr);
         uint32_t major = 99, minor = 99, patch = 99;
         ProductState_VersionNumbers(&major, &minor, &patch);
         CHECK_EQ(c.major, major);
         CHECK_EQ(c.minor, minor);
         CHECK_EQ(c.patch, patch);
      });
   }
   // This form takes the name as an argument, so it can run in the parent without setting the
   // record. The caller frees the result.
   char *path = ProductState_RegistryPathFor("Any;Name");
   EXPECT_STREQ("SOFTWARE\\Quorvane\\Any;Name", path);
   free(path);
}

TEST(ProductState, SerializeWritesSelectedItemsInFlagOrder)
{
   InFreshProcess([] {
      ProductState_SetAll(0, "a;b#c", "1.0", 42, 0xFFFFFFFFFFFFFFF0ULL, "x=y");
      // The separator and the escape character are written as # and two hex digits: ';' is 0x3B
      // and '#' is 0x23.
      CHECK_EQ(std::string("name=a#3Bb#23c;"), TakeText(ProductState_Serialize(PRODUCTSTATE_FLAG_NAME)));
      // 9 is 1 + 8, the product and build number bits. The stored product 0 is written as 16, the
      // value the getter gives.
      CHECK_EQ(std::string("product=16;buildnumber=42;"), TakeText(ProductState_Serialize(9)));
      // Mask bits without an item add nothing. Capabilities print as unsigned decimal, and '='
      // inside a value stays unescaped.
      CHECK_EQ(std::string("product=16;name=a#3Bb#23c;version=1.0;buildnumber=42;"
                           "capabilities=18446744073709551600;bundleidentifier=x=y;"),
               TakeText(ProductState_Serialize(0xFFFFFFFF)));
      CHECK_EQ(std::string(""), TakeText(ProductState_Serialize(0)));
   });
}

TEST(ProductState, DeserializeReadsWhatSerializeWrote)
{
   // Texts with every byte that matters to the form, and a capability word
   // with its top bit set, which must read back as it was written.
   std::mt19937 gen(17);
   static const char kAlphabet[] = ";#=%aZ 09x";
   for (int round = 0; round < 20; round++) {
      std::string name, version, bundle;
      for (std::string *s : {&name, &version, &bundle}) {
         size_t n = 1 + gen() % 12;
         for (size_t k = 0; k < n; k++) {
            s->push_back(kAlphabet[gen() % (sizeof kAlphabet - 1)]);
         }
      }
      uint64_t caps = (uint64_t)gen() << 32 | gen() | (round % 2 ? 1ULL << 63 : 0);
      uint64_t build = (uint64_t)gen() << 20;
      // Never 0, since a stored 0 reads back as 16 and would not match.
      uint32_t product = gen() % 1000 + 1;
      ChildResult first = RunInChild([&] {
         ProductState_SetAll(product, name.c_str(), version.c_str(), build, caps, bundle.c_str());
         char *t = ProductState_Serialize(0xFF);
         // The text may contain '%', so it must be an argument and not the format.
         printf("%s", t);
         free(t);
      });
      std::string text = first.out;
      InFreshProcess([&] {
         // 0x9F is 1 + 2 + 4 + 8 + 16 + 128, one bit for each of the six fields SetAll filled;
         // 0x20 and 0x40 stay clear although 0xFF was asked for.
         CHECK_EQ(0x9Fu, ProductState_Deserialize(text.c_str()));
         CHECK_EQ(product, ProductState_GetProduct());
         CHECK_EQ(name, std::string(ProductState_ProductName()));
         CHECK_EQ(version, std::string(ProductState_VersionText()));
         CHECK_EQ(build, ProductState_GetBuildNumber());
         CHECK_EQ(caps, ProductState_CompileOption());
         CHECK_EQ(bundle, std::string(ProductState_BundleIdentifier()));
      });
   }
}

TEST(ProductState, DeserializePassesOverWhatItCannotRead)
{
   // Numbers follow C prefixes: 0x80 is 128 and 012 is octal 10, while "12x" is rejected whole and
   // 4294967296 does not fit 32 bits. Empty items, a missing '=', an empty value and unknown keys
   // are skipped. Lowercase #3b decodes to ';', the cut-off "#2" stays as it is, and "a=b" shows
   // that the first '=' splits key from value.
   static const struct {
      const char *text;
      uint32_t mask;
      uint32_t product;
      uint64_t build;
      const char *name;
   } kCases[] = {
      {"product=0x80;", PRODUCTSTATE_FLAG_PRODUCT, 128, 0, "Quorvane Meridia"},
      {"buildnumber=12x;", 0, 16, 0, "Quorvane Meridia"},
      {"buildnumber=012;", PRODUCTSTATE_FLAG_BUILDNUMBER, 16, 10, "Quorvane Meridia"},
      {";;name;name=;=x;other=1;name=n#3b#2", PRODUCTSTATE_FLAG_NAME, 16, 0, "n;#2"},
      {"product=4294967296;name=a=b", PRODUCTSTATE_FLAG_NAME, 16, 0, "a=b"},
      {"", 0, 16, 0, "Quorvane Meridia"},
   };
   for (const auto &c : kCases) {
      InFreshProcess([&] {
         CHECK_EQ(c.mask, ProductState_Deserialize(c.text));
         CHECK_EQ(c.product, ProductState_GetProduct());
         CHECK_EQ(c.build, ProductState_GetBuildNumber());
         CHECK_EQ(std::string(c.name), ProductState_ProductName());
      });
   }
   InFreshProcess([] {
      ProductState_SetAll(128, "Set", "1.0", 5, 0, "");
      // The mask reports items that were read, not stored: both bits come back although the fields
      // keep "Set" and 5.
      CHECK_EQ(PRODUCTSTATE_FLAG_NAME | PRODUCTSTATE_FLAG_BUILDNUMBER,
               ProductState_Deserialize("name=Other;buildnumber=9;"));
      CHECK_EQ(std::string("Set"), ProductState_ProductName());
      CHECK_EQ(5u, ProductState_GetBuildNumber());
   });
}

TEST(ProductState, RacingSettersKeepOneValuePerField)
{
   InFreshProcess([] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; t++) {
         // Odd threads race on the name alone, even ones on the whole record, and each then asks
         // for the texts built from it.
         threads.emplace_back([t] {
            std::string name = "name" + std::to_string(t);
            if (t % 2) {
               ProductState_SetName(name.c_str());
            } else {
               ProductState_SetAll(100 + t, name.c_str(), name.c_str(), t, t, name.c_str());
            }
            ProductState_BuildNumberText();
            ProductState_RegistryPath();
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      // Any thread may win, so the checks ask only that the name came from one of them and that
      // the registry path carries that same name.
      std::string name = ProductState_ProductName();
      CHECK_EQ(std::string("SOFTWARE\\Quorvane\\") + name, std::string(ProductState_RegistryPath()));
      CHECK_EQ(true, name.compare(0, 4, "name") == 0);
   });
}
