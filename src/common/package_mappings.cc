/*
 * Decodes the package-mapping JSON file into PackageMappings by hand, with one checked decoder per
 * value shape, and serves lookups from a process-wide copy. Object keys match field names without
 * regard to ASCII case, and unknown keys are ignored. A null value leaves its field as it was, and
 * a wrong type stops decoding with a message naming the dotted path to the value.
 * loadPackageMappings replaces GlobalPackageMappings only when reading and parsing both succeed.
 * getPackageMapping then picks a section by migration strategy and looks the package up by exact
 * name.
 */
#include "common/package_mappings.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/files.h"

namespace kestran {
namespace {

using nlohmann::json;

// Every numeric kind falls to the default branch as "number".
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    default: return "number";
  }
}

// A number under package in the httpd entry of all_to_rhel yields "cannot decode number into
// all_to_rhel.httpd.package of type string".
Status WrongType(const json& v, const std::string& where, const char* want) {
  return Status::Errorf("cannot decode {} into {} of type {}", TypeName(v), where, want);
}

// Struct members match their JSON key without regard to ASCII case, like the file's authors
// expect from other tools reading the same file.
bool KeyIs(const std::string& key, std::string_view name) {
  // The length check lets most keys fail without lowercasing. name must be lowercase, so "Package"
  // and "PACKAGE" both match "package".
  return key.size() == name.size() && ToLower(key) == name;
}

Status DecodeString(const json& v, const std::string& where, std::string* out) {
  // Null succeeds and leaves *out untouched.
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return WrongType(v, where, "string");
  *out = v.get<std::string>();
  return Status::Ok();
}

Status DecodeStringList(const json& v, const std::string& where, std::vector<std::string>* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) return WrongType(v, where, "[]string");
  // A list replaces any earlier value as a whole, while DecodeStringMap merges into what is there.
  out->clear();
  for (const json& item : v) {
    std::string s;
    // Elements are named with "[]" appended, with no index.
    if (Status st = DecodeString(item, where + "[]", &s); !st.ok()) return st;
    out->push_back(std::move(s));
  }
  return Status::Ok();
}

Status DecodeStringMap(const json& v, const std::string& where,
                       std::map<std::string, std::string>* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(v, where, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (Status st = DecodeString(it.value(), where + "." + it.key(), &s); !st.ok()) return st;
    (*out)[it.key()] = std::move(s);
  }
  return Status::Ok();
}

Status DecodeEntry(const json& v, const std::string& where, PackageMapping* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(v, where, "PackageMapping");
  // Members arrive in sorted key order, so of two keys that differ only in case, the one sorting
  // last (lowercase after uppercase) sets the field.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const std::string field = where + "." + k;
    Status st;
    if (KeyIs(k, "package")) st = DecodeString(it.value(), field, &out->Package);
    else if (KeyIs(k, "alternatives")) st = DecodeStringList(it.value(), field, &out->Alternatives);
    else if (KeyIs(k, "dependencies")) st = DecodeStringList(it.value(), field, &out->Dependencies);
    else if (KeyIs(k, "notes")) st = DecodeString(it.value(), field, &out->Notes);
    else if (KeyIs(k, "version_mapping")) st = DecodeStringMap(it.value(), field, &out->VersionMapping);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

Status DecodeSection(const json& v, const std::string& where,
                     std::optional<PackageMappingSection>* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(v, where, "map[string]PackageMapping");
  // An object creates the section even with no entries. SectionForStrategy treats an empty
  // rhel_to_debian like a missing one.
  if (!out->has_value()) out->emplace();
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Each key gets a fresh entry, so a null entry is stored as a default PackageMapping.
    PackageMapping entry;
    if (Status st = DecodeEntry(it.value(), where + "." + it.key(), &entry); !st.ok()) return st;
    (**out)[it.key()] = std::move(entry);
  }
  return Status::Ok();
}

Status DecodeServiceMappings(const json& v, std::map<std::string, ServiceNameTable>* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(v, "service_mappings", "map[string]map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    ServiceNameTable table;
    if (Status st = DecodeStringMap(it.value(), "service_mappings." + it.key(), &table); !st.ok()) {
      return st;
    }
    (*out)[it.key()] = std::move(table);
  }
  return Status::Ok();
}

StatusOr<json> ParseJSON(std::string_view text) {
  try {
    // Syntax errors become a failed Status that carries the library's message.
    return json::parse(text);
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

std::string PackageMappingsPath(const std::string& dir) {
  std::string path = dir + "/" + kPackageMappingsFileName;
  struct stat st;
  // Falls back to the bare file name, resolved from the working directory, only when stat reports
  // ENOENT. Any other failure keeps the joined path, so that the read reports it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return kPackageMappingsFileName;
  return path;
}

StatusOr<PackageMappings> ParsePackageMappings(std::string_view json_text) {
  auto doc = ParseJSON(json_text);
  if (!doc.ok()) return doc.status();
  PackageMappings m;
  // A document that is just null decodes to empty mappings.
  if (doc->is_null()) return m;
  if (!doc->is_object()) return WrongType(*doc, "the mapping file", "PackageMappings");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    Status st;
    // The key as written, not lowercased, starts the error path.
    if (KeyIs(k, "version")) st = DecodeString(it.value(), k, &m.Version);
    else if (KeyIs(k, "description")) st = DecodeString(it.value(), k, &m.Description);
    else if (KeyIs(k, "all_to_rhel")) st = DecodeSection(it.value(), k, &m.AllToRhel);
    else if (KeyIs(k, "rhel_to_debian")) st = DecodeSection(it.value(), k, &m.RhelToDebian);
    else if (KeyIs(k, "debian_to_rhel")) st = DecodeSection(it.value(), k, &m.DebianToRhel);
    else if (KeyIs(k, "service_mappings")) st = DecodeServiceMappings(it.value(), &m.ServiceMappings);
    // "distro_specific_notes" takes any value, like every unknown key.
    if (!st.ok()) return st;
  }
  return m;
}

// Looks only at service_mappings, and skips every other member without a type check, so a
// malformed section elsewhere does not fail this parse.
StatusOr<std::map<std::string, ServiceNameTable>> ParseServiceMappings(std::string_view json_text) {
  auto doc = ParseJSON(json_text);
  if (!doc.ok()) return doc.status();
  std::map<std::string, ServiceNameTable> tables;
  if (doc->is_null()) return tables;
  if (!doc->is_object()) return WrongType(*doc, "the mapping file", "PackageMappings");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!KeyIs(it.key(), "service_mappings")) continue;
    if (Status st = DecodeServiceMappings(it.value(), &tables); !st.ok()) return st;
  }
  return tables;
}

std::optional<PackageMappings>& GlobalPackageMappings() {
  // Empty until loadPackageMappings first succeeds. A failed load leaves whatever was there.
  static std::optional<PackageMappings> global;
  return global;
}

Status loadPackageMappings(const std::string& dir) {
  std::string path = PackageMappingsPath(dir);
  auto text = ReadFileToString(path);
  if (!text.ok()) {
    // Wraps the inner text, for example "failed to read package mappings: open <path>: No such
    // file or directory".
    return Status::Errorf("failed to read package mappings: {}", text.status().message());
  }
  auto parsed = ParsePackageMappings(*text);
  if (!parsed.ok()) {
    return Status::Errorf("failed to parse package mappings: {}", parsed.status().message());
  }
  GlobalPackageMappings() = std::move(*parsed);
  return Status::Ok();
}

const PackageMappingSection* SectionForStrategy(const PackageMappings& mappings,
                                                const MigrationStrategy& strategy) {
  auto present = [](const std::optional<PackageMappingSection>& s) {
    return s.has_value() ? &*s : nullptr;
  };
  // All five migrations towards RHEL share the all_to_rhel section.
  if (strategy == kSuseToRhel || strategy == kOtherToRhel || strategy == kDebianToRhel ||
      strategy == kPhotonToRhel || strategy == kMandrakeToRhel) {
    return present(mappings.AllToRhel);
  }
  if (strategy == kRhelToDebian) {
    // A missing or empty rhel_to_debian falls back to debian_to_rhel.
    if (mappings.RhelToDebian.has_value() && !mappings.RhelToDebian->empty()) {
      return &*mappings.RhelToDebian;
    }
    return present(mappings.DebianToRhel);
  }
  // Any other strategy has no section, and so no mapping.
  return nullptr;
}

std::optional<PackageMapping> FindPackageMapping(const PackageMappings& mappings,
                                                 const std::string& base_name,
                                                 const MigrationStrategy& strategy) {
  // The pointer refers into mappings and is valid only while that object lives.
  const PackageMappingSection* section = SectionForStrategy(mappings, strategy);
  if (section == nullptr) return std::nullopt;
  // Case-sensitive match on the whole base name. The entry is returned as a copy.
  auto it = section->find(base_name);
  if (it == section->end()) return std::nullopt;
  return it->second;
}

std::optional<PackageMapping> getPackageMapping(const std::string& base_name,
                                                const MigrationStrategy& strategy) {
  const auto& global = GlobalPackageMappings();
  // Before any successful load there is nothing to search.
  if (!global.has_value()) return std::nullopt;
  return FindPackageMapping(*global, base_name, strategy);
}

std::optional<std::string> LegacyPackageMapping(const std::string& base_name) {
  // A fixed two-way table independent of the mapping file: httpd maps to apache2 and back.
  static const std::map<std::string, std::string> kPackageMap = {
      {"httpd", "apache2"},
      {"apache2", "httpd"},
  };
  auto it = kPackageMap.find(base_name);
  if (it == kPackageMap.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestran
