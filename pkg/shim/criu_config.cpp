/*
 * Prepares what a restore hands CRIU beside its environment: a configuration file and one action
 * script. CheckPlainPath admits only paths that can go unquoted into those files.
 * AddCriuConfigLine appends to the restore's configuration file, keeping its earlier contents only
 * when `env` already names it, and names it in `env` otherwise. RestoreActions gathers (action,
 * script) pairs through Add; Install must come after the last Add, because it checks every path,
 * writes Text() as the restore's single action script and then adds an "action-script" line for it
 * through AddCriuConfigLine.
 */
#include "pkg/shim/criu_config.h"

#include <string_view>

#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/network_setup.h"

namespace tavik::shim {

// Each character is matched against letters, digits and "_./:@+-"; the first other character fails
// the whole path, and an empty path passes because the loop never runs.
Error CheckPlainPath(const std::string &path) {
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("_./:@+-").find(c) != std::string_view::npos;
    if (!plain) return Errorf("cannot hand %q to CRIU: only letters, digits and _./:@+- may appear in it", path);
  }
  return {};
}

Error AddCriuConfigLine(const std::string &root_name, const std::string &id, const std::string &line,
                        std::vector<std::string> &env) {
  const std::string path = layout::RestoreCriuConfig(root_name, id);
  const std::string entry = Sprintf("%s=%s", kCriuConfigFileEnv, path);
  std::string config;
  bool named = false;
  // The file counts as named only when `env` holds exactly "NAME=path" for this restore's path; an
  // entry naming another file leaves `named` false.
  for (const auto &e : env) named = named || e == entry;
  // Only a file that `env` already names is read back and extended; otherwise the write below
  // replaces whatever an earlier restore of the same container left at the path.
  if (named) {
    auto held = osutil::ReadFile(path);
    if (!held.ok()) return held.error();
    config = *held;
  }
  config += line;
  if (Error err = osutil::WriteFile(path, config, 0640)) return err;
  // The entry is pushed only when it was absent, so repeated calls never name the file twice.
  if (!named) env.push_back(entry);
  return {};
}

void RestoreActions::Add(std::string action, std::string script) {
  scripts_.emplace_back(std::move(action), std::move(script));
}

std::string RestoreActions::Text() const {
  std::string text =
      "#!/bin/sh\n"
      "# Hands each of CRIU's actions of this restore to the scripts that act\n"
      "# on it; written by tavik-agent for this restore.\n"
      "case \"$CRTOOLS_SCRIPT_ACTION\" in\n";
  // Holds the actions that already have a branch, so each action gets one branch, in the order of
  // its first Add.
  std::vector<std::string> done;
  for (const auto &[action, first] : scripts_) {
    bool seen = false;
    for (const auto &d : done) seen = seen || d == action;
    if (seen) continue;
    done.push_back(action);
    std::vector<std::string> run;
    for (const auto &[other, script] : scripts_) {
      if (other == action) run.push_back(script);
    }
    std::string line;
    // For post-restore with "first" then "second" this yields "  post-restore) first && exec
    // second ;;": exec hands over the shell, so the status is that of the first script that fails
    // or else the last one's, and `run` is never empty because `action` came from scripts_.
    for (std::size_t i = 0; i + 1 < run.size(); ++i) line += run[i] + " && ";
    text += Sprintf("  %s) %sexec %s ;;\n", action, line, run.back());
  }
  // An action with no branch falls through to esac and the script exits with status 0 at once.
  return text + "esac\n";
}

Error RestoreActions::Install(const std::string &root_name, const std::string &id,
                              std::vector<std::string> &env) const {
  // With nothing added, no file is written and `env` stays unchanged.
  if (scripts_.empty()) return {};
  for (const auto &[action, script] : scripts_) {
    if (Error err = CheckPlainPath(action)) return err;
    if (Error err = CheckPlainPath(script)) return err;
  }
  const std::string path = layout::RestoreActionScript(root_name, id);
  // The script's own path is checked too, since it goes unquoted into the "action-script" line.
  if (Error err = CheckPlainPath(path)) return err;
  if (Error err = osutil::MkdirAll(layout::RestoreDir(root_name, id), 0750)) return err;
  if (Error err = osutil::WriteFile(path, Text(), 0750)) return err;
  return AddCriuConfigLine(root_name, id, Sprintf("action-script %s\n", path), env);
}

}  // namespace tavik::shim
