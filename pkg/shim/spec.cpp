/*
 * Reads a bundle's config.json into a Spec that keeps only the process environment, root path,
 * mounts, image-name annotation and Linux namespaces. readOCIConfig resolves the bundle directory
 * and readConfigJson reads and parses the file. FromJson then copies the members, throwing
 * nlohmann type errors that readConfigJson catches and returns as errors. getEnvFromSpec looks
 * variables up in the copied environment.
 */
#include "pkg/shim/spec.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"

namespace tavik::shim {
namespace {

using nlohmann::json;

// The members the agent reads; nlohmann's type errors (thrown by get<>) are
// caught by the caller and returned as values.
Spec FromJson(const json &doc) {
  Spec spec;
  // Type error 302 lets a non-object document, such as a bare array, fail through the same catch
  // as the other type errors.
  if (!doc.is_object()) throw json::type_error::create(302, "spec is not a JSON object", &doc);
  // A missing or null member leaves its has_ flag false; value() supplies empty strings for absent
  // fields but still throws when a present field has the wrong type.
  if (auto p = doc.find("process"); p != doc.end() && !p->is_null()) {
    spec.has_process = true;
    if (auto env = p->find("env"); env != p->end() && !env->is_null()) {
      spec.env = env->get<std::vector<std::string>>();
    }
  }
  if (auto r = doc.find("root"); r != doc.end() && !r->is_null()) {
    spec.has_root = true;
    spec.root_path = r->value("path", std::string());
  }
  if (auto m = doc.find("mounts"); m != doc.end() && !m->is_null()) {
    for (const auto &entry : *m) {
      SpecMount mount;
      mount.destination = entry.value("destination", std::string());
      mount.type = entry.value("type", std::string());
      mount.source = entry.value("source", std::string());
      if (auto o = entry.find("options"); o != entry.end() && !o->is_null()) {
        mount.options = o->get<std::vector<std::string>>();
      }
      spec.mounts.push_back(std::move(mount));
    }
  }
  // Annotations that are not an object, and an image name that is not a string, are skipped rather
  // than rejected.
  if (auto a = doc.find("annotations"); a != doc.end() && a->is_object()) {
    if (auto image = a->find(kImageNameAnnotation); image != a->end() && image->is_string()) {
      spec.image_name = image->get<std::string>();
    }
  }
  if (auto l = doc.find("linux"); l != doc.end() && !l->is_null()) {
    spec.has_linux = true;
    if (auto ns = l->find("namespaces"); ns != l->end() && !ns->is_null()) {
      for (const auto &entry : *ns) {
        spec.namespaces.push_back({entry.value("type", std::string()), entry.value("path", std::string())});
      }
    }
  }
  return spec;
}

}  // namespace

Result<Spec> readConfigJson(const std::string &path) {
  auto text = osutil::ReadFile(path);
  if (!text.ok()) return text.error();
  try {
    // json::parse rejects trailing text, so "{} {}" throws a parse error that the catch below
    // returns.
    return FromJson(json::parse(*text));
  } catch (const json::exception &e) {
    return Errorf("parse %s: %s", path, e.what());
  }
}

Result<Spec> readOCIConfig(const std::string &bundle) {
  std::string dir = bundle;
  if (dir.empty()) {
    // A working directory longer than this buffer makes getcwd fail, and that failure is returned
    // as the error.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      Error err = SysError("getwd", "");
      glog::Infof("get workdir failed: %v", err);
      return err;
    }
    dir = cwd;
  }
  auto spec = readConfigJson(osutil::JoinPath(dir, "config.json"));
  if (!spec.ok()) glog::Infof("get config.json spec for path: %s, err: %v", dir, spec.error());
  return spec;
}

std::string getEnvFromSpec(const Spec &spec, std::string_view name) {
  for (const auto &entry : spec.env) {
    auto eq = entry.find('=');
    // Entries without '=' are skipped, so "D" never matches. The first match wins, so "A=1","A=2"
    // gives "1", and the value may itself hold '=': "B=x=y" gives "x=y".
    if (eq == std::string::npos) continue;
    if (std::string_view(entry).substr(0, eq) == name) return entry.substr(eq + 1);
  }
  return {};
}

}  // namespace tavik::shim
