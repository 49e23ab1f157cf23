// Access to a bundle's OCI runtime spec ("config.json"). Only the members the
// agent uses are kept; the rest of the document is checked for being JSON
// and otherwise ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::shim {

struct SpecMount {
  std::string destination;
  std::string type;
  std::string source;
  std::vector<std::string> options;
};

struct SpecNamespace {
  std::string type;
  std::string path;
};

struct Spec {
  bool has_process = false;
  std::vector<std::string> env;  // process.env, NAME=value
  bool has_root = false;
  std::string root_path;  // root.path
  std::vector<SpecMount> mounts;
  bool has_linux = false;
  std::vector<SpecNamespace> namespaces;  // linux.namespaces
  // The image the container was made from, as containerd's CRI plugin
  // records it in the annotations; empty for containers made otherwise.
  std::string image_name;
};

inline constexpr char kImageNameAnnotation[] = "io.kubernetes.cri.image-name";

// Reads and parses a whole "config.json"; text after the object fails.
Result<Spec> readConfigJson(const std::string &path);

// The spec of `bundle` (the working directory when empty).
Result<Spec> readOCIConfig(const std::string &bundle);

// The value of the first NAME=value entry of the spec's process environment
// whose name is `name`; empty when there is none.
std::string getEnvFromSpec(const Spec &spec, std::string_view name);

}  // namespace tavik::shim
