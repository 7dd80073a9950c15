// data_test.cc: the exported data of the built libzemdb.so.1, read the way
// another program reads it: the library opened by path, the names looked up.
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "stamp_check.h"
#include "zemdb.h"

namespace zemdb_test {
namespace {

class ExportedData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(ZEMDB_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

  // The symbol's address and its size in the library's symbol table.
  static const void *Lookup(const char *name, size_t *size) {
    void *address = dlsym(handle_, name);
    EXPECT_NE(address, nullptr) << name << ": " << dlerror();
    Dl_info info;
    void *entry = nullptr;
    if (address == nullptr ||
        dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 ||
        entry == nullptr) {
      ADD_FAILURE() << name << ": no symbol table entry";
      *size = 0;
      return address;
    }
    *size = static_cast<const ElfW(Sym) *>(entry)->st_size;
    return address;
  }

  // The symbol's size is the object's, but for the red zone that
  // AddressSanitizer adds to every global and counts in.
  static void ExpectSize(const char *name, size_t size, size_t want) {
#ifdef ZEMDB_TEST_SANITIZE
    EXPECT_GE(size, want) << name;
#else
    EXPECT_EQ(size, want) << name;
#endif
  }

  static const zemdb_sw_version &Stamp(const char *name) {
    size_t size;
    const void *address = Lookup(name, &size);
    ExpectSize(name, size, 1860);
    static const zemdb_sw_version kNone = {};
    return address != nullptr ? *static_cast<const zemdb_sw_version *>(address)
                              : kNone;
  }

  static void *handle_;
};

void *ExportedData::handle_ = nullptr;

TEST_F(ExportedData, FruNames_AreUlkThenOvnInATwoEntryTable) {
  size_t size;
  const auto *names =
      static_cast<const char *const *>(Lookup("fru_zemdb_names", &size));
  ASSERT_NE(names, nullptr);
  ExpectSize("fru_zemdb_names", size, 2 * sizeof(const char *));
  EXPECT_STREQ(names[0], "ulk");
  EXPECT_STREQ(names[1], "ovn");
}

TEST_F(ExportedData, SwVersion_IsAllZero) {
  const zemdb_sw_version &stamp = Stamp("sw_version");
  const auto *bytes = reinterpret_cast<const unsigned char *>(&stamp);
  for (size_t i = 0; i < sizeof(stamp); ++i)
    ASSERT_EQ(bytes[i], 0) << "at offset " << i;
}

TEST_F(ExportedData, Stamp_RecordsWhatTheBuildWasGiven) {
  const zemdb_sw_version &stamp = Stamp("tovik_2e746730_libzemdb_sw_version");
  EXPECT_EQ(std::string(stamp.magic, 4), "@KVO");
  EXPECT_EQ(stamp.letter, ZEMDB_TEST_LETTER);
  EXPECT_EQ(stamp.major, ZEMDB_TEST_MAJOR);
  EXPECT_EQ(stamp.minor, ZEMDB_TEST_MINOR);
  EXPECT_EQ(stamp.release, ZEMDB_TEST_RELEASE);
  EXPECT_EQ(stamp.build, ZEMDB_TEST_BUILD_NUMBER);
  EXPECT_EQ(FieldText(stamp, "image_kind"), "Release Image");
  EXPECT_EQ(FieldText(stamp, "name"), "LIBZEMDB");
  EXPECT_EQ(FieldText(stamp, "directory"),
            CutToField(ZEMDB_TEST_OBJECT_DIR, sizeof(stamp.directory)));
  // The tests run on the machine that built the library, unless the
  // configuration pinned the host (ZEMDB_STAMP_HOST).
  const std::string host = *ZEMDB_TEST_STAMP_HOST ? ZEMDB_TEST_STAMP_HOST : HostName();
  EXPECT_EQ(FieldText(stamp, "host"), CutToField(host, sizeof(stamp.host)));
  // Who built it depends on the build's environment unless the
  // configuration pinned it; whoever it was, the field holds a name, not
  // garbage.
  if (*ZEMDB_TEST_STAMP_BUILDER) {
    EXPECT_EQ(FieldText(stamp, "user"),
              CutToField(ZEMDB_TEST_STAMP_BUILDER, sizeof(stamp.user)));
  }
  EXPECT_TRUE(std::regex_match(FieldText(stamp, "user"), std::regex("[!-~]+")))
      << FieldText(stamp, "user");
  EXPECT_GE(ParseBuildTime(FieldText(stamp, "build_time")), 0)
      << FieldText(stamp, "build_time");
}

TEST_F(ExportedData, Stamp_IsWellFormed) {
  const zemdb_sw_version &stamp = Stamp("tovik_2e746730_libzemdb_sw_version");
  for (const std::string &problem : StampProblems(stamp)) ADD_FAILURE() << problem;
}

// The data is initialised in the file, not computed at load: it lies in
// pages the program cannot write (the table after relocation, under RELRO).
TEST_F(ExportedData, ExportedData_LiesInReadOnlyMemory) {
  for (const char *name : {"fru_zemdb_names", "sw_version",
                           "tovik_2e746730_libzemdb_sw_version"}) {
    size_t size;
    const auto address = reinterpret_cast<uintptr_t>(Lookup(name, &size));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool found = false;
    while (std::getline(maps, line)) {
      uintptr_t start, end;
      char perms[5] = {};
      if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
      if (address < start || address + size > end) continue;
      found = true;
      EXPECT_EQ(perms[1], '-') << name << " is in writable memory: " << line;
    }
    EXPECT_TRUE(found) << name << " is in no mapping";
  }
}

TEST_F(ExportedData, EveryName_CarriesTheVersionNode) {
  for (const char *name :
       {"fru_zemdb_names", "sw_version", "tovik_2e746730_libzemdb_sw_version",
        "zemdb_add_attribute", "zemdb_check_presence", "zemdb_delete_attribute",
        "zemdb_get_value", "zemdb_set_rootnode", "zemdb_set_value"}) {
    void *plain = dlsym(handle_, name);
    void *versioned = dlvsym(handle_, name, "LIBZEMDB_1.0");
    EXPECT_NE(plain, nullptr) << name;
    EXPECT_EQ(versioned, plain) << name;
  }
}

// what(1)-style tools find the stamp by its "@(#)" lines in the file.
TEST_F(ExportedData, Strings_ShowsTheIdentificationAndLocationLines) {
  const zemdb_sw_version &stamp = Stamp("tovik_2e746730_libzemdb_sw_version");
  const CommandResult strings =
      RunCommand({ZEMDB_TEST_STRINGS, "-a", ZEMDB_TEST_LIBRARY});
  ASSERT_TRUE(strings.ok()) << strings.output;
  std::istringstream lines(strings.output);
  bool ident = false, location = false;
  for (std::string line; std::getline(lines, line);) {
    ident = ident || line == FieldText(stamp, "ident");
    location = location || line == FieldText(stamp, "location");
  }
  EXPECT_TRUE(ident) << FieldText(stamp, "ident");
  EXPECT_TRUE(location) << FieldText(stamp, "location");
  EXPECT_EQ(FieldText(stamp, "ident").rfind("@(#)LIBZEMDB release ", 0), 0u);
}

}  // namespace
}  // namespace zemdb_test
