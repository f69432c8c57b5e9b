/*
 * Tests the mapping file's decoding, its all-or-nothing failure on wrong JSON types, the section
 * each strategy reads, the load order beside the image and in the working directory, and the
 * service-only decode. The load test changes the working directory and the process-wide mappings,
 * so it resets the mappings before and after and restores the old directory at the end.
 */
#include "common/package_mappings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace kestran {
namespace {

// Exercises mixed-case record keys ("PACKAGE", "Description"), an unknown key ("extra"), a null
// entry, null fields, and a "distro_specific_notes" member of arbitrary shape that the decoder
// must ignore.
const char kFile[] = R"({
  "version": "1.0",
  "Description": "site mappings",
  "all_to_rhel": {
    "apache2": {"PACKAGE": "httpd", "alternatives": ["httpd24"], "dependencies": ["mod_ssl"],
                "notes": "web server", "version_mapping": {"2.4": "2.4"}, "extra": 1},
    "libc6": null,
    "nothing": {"package": "", "alternatives": null, "notes": null}
  },
  "debian_to_rhel": {"httpd": {"package": "apache2-bin"}},
  "service_mappings": {"all_to_rhel": {"apache2": "httpd"}, "rhel_to_debian": {"httpd": "apache2"}},
  "distro_specific_notes": {"anything": [1, 2, {"x": null}]}
})";

TEST(PackageMappings, DecodesRecordsCaseInsensitivelyAndIgnoresUnknownKeys) {
  auto m = ParsePackageMappings(kFile);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_EQ(m->Description, "site mappings");
  ASSERT_TRUE(m->AllToRhel.has_value());
  const PackageMapping& a = m->AllToRhel->at("apache2");
  EXPECT_EQ(a.Package, "httpd");
  EXPECT_EQ(a.Alternatives, std::vector<std::string>{"httpd24"});
  EXPECT_EQ(a.Dependencies, std::vector<std::string>{"mod_ssl"});
  EXPECT_EQ(a.Notes, "web server");
  EXPECT_EQ(a.VersionMapping.at("2.4"), "2.4");
  // A null entry still creates its key, with every field left empty.
  EXPECT_EQ(m->AllToRhel->at("libc6").Package, "");
  // The file has no "rhel_to_debian" member, so the section stays absent rather than becoming an
  // empty map.
  EXPECT_FALSE(m->RhelToDebian.has_value());
  EXPECT_EQ(m->ServiceMappings.at("rhel_to_debian").at("httpd"), "apache2");
}

TEST(PackageMappings, WrongTypesAnywhereFailTheWholeFile) {
  // Each text fails for a different reason: a string for a list, a number inside a string list, a
  // number for "version", an array for a section, a boolean in a service table, an array for
  // "version_mapping", a top-level array, and truncated JSON.
  const char* bad[] = {
      R"({"all_to_rhel": {"x": {"dependencies": "mod_ssl"}}})",
      R"({"all_to_rhel": {"x": {"alternatives": ["a", 3]}}})",
      R"({"version": 2})",
      R"({"rhel_to_debian": []})",
      R"({"service_mappings": {"all_to_rhel": {"a": true}}})",
      R"({"all_to_rhel": {"x": {"version_mapping": ["1"]}}})",
      R"([1])",
      R"({"all_to_rhel": )",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePackageMappings(text).ok());
  }
  // The message names the dotted key path and the expected type, with no prefix;
  // loadPackageMappings adds its own.
  auto err = ParsePackageMappings(bad[0]);
  EXPECT_EQ(err.status().message(),
            "cannot decode string into all_to_rhel.x.dependencies of type []string");
}

TEST(PackageMappings, SectionChoiceByStrategy) {
  PackageMappings with_all;
  with_all.AllToRhel = PackageMappingSection{{"apache2", {.Package = "httpd"}}};
  with_all.DebianToRhel = PackageMappingSection{{"httpd", {.Package = "apache2"}}};
  // with_r2d and with_empty_r2d copy with_all, so both keep the all_to_rhel and debian_to_rhel
  // sections and differ only in rhel_to_debian: present with an entry, or present but empty.
  PackageMappings with_r2d = with_all;
  with_r2d.RhelToDebian = PackageMappingSection{{"httpd", {.Package = "apache2-bin"}}};
  PackageMappings with_empty_r2d = with_all;
  with_empty_r2d.RhelToDebian = PackageMappingSection{};

  struct Case {
    const char* strategy;
    const PackageMappings* m;
    const char* name;
    const char* want;  // null: no entry
  } cases[] = {
      {"suse_to_rhel", &with_all, "apache2", "httpd"},
      {"other_to_rhel", &with_all, "apache2", "httpd"},
      {"debian_to_rhel", &with_all, "apache2", "httpd"},
      {"debian_to_rhel", &with_all, "httpd", nullptr},  // never reads debian_to_rhel
      {"photon_to_rhel", &with_all, "apache2", "httpd"},
      {"mandrake_to_rhel", &with_all, "apache2", "httpd"},
      {"rhel_to_debian", &with_all, "httpd", "apache2"},        // section missing: fallback
      {"rhel_to_debian", &with_empty_r2d, "httpd", "apache2"},  // section empty: fallback
      {"rhel_to_debian", &with_r2d, "httpd", "apache2-bin"},
      {"same_family_upgrade", &with_r2d, "apache2", nullptr},
      {"unsupported", &with_r2d, "apache2", nullptr},
      {"debian_to_rhel", &with_all, "Apache2", nullptr},  // names match exactly
  };
  // The strategy is passed as a C string and converted to MigrationStrategy, as
  // SectionForStrategy's call below also relies on.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " " + c.name);
    auto got = FindPackageMapping(*c.m, c.name, c.strategy);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Package, c.want);
    }
  }
  // A default-constructed PackageMappings has no sections, so even a RHEL-bound strategy gets a
  // null section.
  PackageMappings none;
  EXPECT_EQ(SectionForStrategy(none, "debian_to_rhel"), nullptr);
  // The built-in table maps in both directions and takes no strategy.
  EXPECT_EQ(LegacyPackageMapping("httpd"), "apache2");
  EXPECT_EQ(LegacyPackageMapping("apache2"), "httpd");
  EXPECT_FALSE(LegacyPackageMapping("nginx").has_value());
}

// Loads from the image directory's parent, then the working directory; a failed load keeps the
// previous mappings.
TEST(PackageMappings, LoadLooksBesideTheImageThenInTheWorkingDirectory) {
  testing::TempRoot t;
  t.Mkdir("/root/Image");
  t.Mkdir("/work");
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The working directory becomes /work, so the relative fallback path resolves to
  // /work/packageMappings.json.
  ASSERT_EQ(chdir(t.Path("/work").c_str()), 0);
  // Clears any mappings another test left loaded, so the failed-lookup check below sees only this
  // test's loads.
  GlobalPackageMappings().reset();

  // Neither file exists yet: the fallback relative path is chosen, and its open error is the one
  // reported.
  Status missing = loadPackageMappings(t.Path("/root"));
  EXPECT_EQ(missing.message(),
            "failed to read package mappings: open packageMappings.json: No such file or directory");
  // The failed load left no mappings, so the lookup finds nothing.
  EXPECT_FALSE(getPackageMapping("apache2", "debian_to_rhel").has_value());

  // Only the working-directory file exists, so the load falls back to it.
  t.Write("/work/packageMappings.json", R"({"all_to_rhel": {"apache2": {"package": "cwd"}}})");
  ASSERT_TRUE(loadPackageMappings(t.Path("/root")).ok());
  EXPECT_EQ(getPackageMapping("apache2", "debian_to_rhel")->Package, "cwd");

  // Once the file exists beside the given directory, that path wins over the working directory's.
  t.Write("/root/packageMappings.json", R"({"all_to_rhel": {"apache2": {"package": "beside"}}})");
  ASSERT_TRUE(loadPackageMappings(t.Path("/root")).ok());
  EXPECT_EQ(getPackageMapping("apache2", "debian_to_rhel")->Package, "beside");

  t.Write("/root/packageMappings.json", R"({"all_to_rhel": {"apache2": {"dependencies": "x"}}})");
  Status bad = loadPackageMappings(t.Path("/root"));
  EXPECT_EQ(bad.message(),
            "failed to parse package mappings: cannot decode string into "
            "all_to_rhel.apache2.dependencies of type []string");
  EXPECT_EQ(getPackageMapping("apache2", "debian_to_rhel")->Package, "beside");

  // Leaves no mappings and the original working directory for later tests.
  GlobalPackageMappings().reset();
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(PackageMappings, ServiceTablesAloneIgnoreTheRestOfTheFile) {
  // The "all_to_rhel" string would fail the full decode, and "Service_Mappings" shows the member
  // key matches without regard to case.
  auto tables = ParseServiceMappings(
      R"({"all_to_rhel": "not a section", "Service_Mappings": {"all_to_rhel": {"apache2": "httpd"}}})");
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables->at("all_to_rhel").at("apache2"), "httpd");
  // A table of the wrong type still fails; a file without the member yields an empty map.
  EXPECT_FALSE(ParseServiceMappings(R"({"service_mappings": {"x": []}})").ok());
  EXPECT_TRUE(ParseServiceMappings(R"({"version": 1})")->empty());
}

}  // namespace
}  // namespace kestran
