/*
 * Converts ServiceInfo records to and from the services.json text. Encoding builds an ordered JSON
 * array, or null for an empty list, dumps it with two-space indentation and invalid UTF-8
 * replaced, escapes <, > and &, and appends a newline. Decoding parses without exceptions, accepts
 * null or an array of objects, matches keys without regard to case, ignores unknown keys and null
 * values, and rejects values of the wrong type.
 */
#include "domains/services/services.h"

#include <cctype>

namespace kestran {
namespace {

// Only the key is lowered, so want must be lowercase: "Enabled" matches "enabled", while "enabled
// " fails on its length.
bool keyIs(const std::string& key, const char* want) {
  std::string_view w(want);
  if (key.size() != w.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != w[i]) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json ServiceInfoJSON(const ServiceInfo& info) {
  return {{"service", info.Name}, {"enabled", info.Enabled}, {"active", info.Active}};
}

nlohmann::ordered_json ServiceListJSON(const std::vector<ServiceInfo>& services) {
  // An empty inventory is written as null, and read back as an empty list.
  if (services.empty()) return nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ServiceInfo& s : services) list.push_back(ServiceInfoJSON(s));
  return list;
}

std::string EncodeServicesFile(const std::vector<ServiceInfo>& services) {
  // The arguments are indent 2 with spaces, ensure_ascii false (so non-ASCII stays raw), and
  // invalid UTF-8 replaced rather than thrown on.
  std::string text = ServiceListJSON(services).dump(
      2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // <, > and & only occur inside strings of the document, so a plain substitution is exact.
  std::string out;
  // The extra byte is for the final newline; each escape adds five more bytes, which simply grows
  // the string.
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out + "\n";
}

StatusOr<std::vector<ServiceInfo>> DecodeServicesFile(const std::string& text) {
  // The third argument disables exceptions, so a syntax error comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Status::Error("invalid JSON in services file");
  std::vector<ServiceInfo> services;
  // Null means an empty inventory, mirroring the encoder.
  if (doc.is_null()) return services;
  if (!doc.is_array()) {
    return Status::Errorf("cannot decode {} into a list of services", doc.type_name());
  }
  for (const nlohmann::json& item : doc) {
    ServiceInfo info;
    // A null element becomes a record with an empty name and both flags false.
    if (item.is_null()) {
      services.push_back(info);
      continue;
    }
    if (!item.is_object()) {
      return Status::Errorf("cannot decode {} into a service record", item.type_name());
    }
    for (auto it = item.begin(); it != item.end(); ++it) {
      const nlohmann::json& v = it.value();
      // A null value leaves that field at its default instead of failing.
      if (v.is_null()) continue;
      if (keyIs(it.key(), "service")) {
        if (!v.is_string()) return Status::Errorf("service: cannot decode {} into text", v.type_name());
        info.Name = v.get<std::string>();
      } else if (keyIs(it.key(), "enabled") || keyIs(it.key(), "active")) {
        if (!v.is_boolean()) {
          return Status::Errorf("{}: cannot decode {} into a boolean", it.key(), v.type_name());
        }
        (keyIs(it.key(), "enabled") ? info.Enabled : info.Active) = v.get<bool>();
      }
    }
    services.push_back(info);
  }
  return services;
}

}  // namespace kestran
