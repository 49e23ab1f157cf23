// What a checkpoint request is told: the one line of every client, and for
// a client that asks for "application/json" the same outcome with what the
// checkpoint's manifest says about it (digest, frozen window, each step's
// time, sizes), so that nobody has to read the location to learn them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pkg/errors/error.h"

namespace tavik::daemon {

struct JobReport {
  JobReport() = default;
  JobReport(std::string id, std::string ns, std::string location, Error err)
      : id(std::move(id)), ns(std::move(ns)), location(std::move(location)), err(std::move(err)) {}
  std::string id;
  std::string ns;        // as asked; empty when the request named none
  std::string location;  // absolute and clean, as asked
  Error err;             // none on success
  bool detached = false;
  bool timed_out = false;
  std::int64_t duration_ms = 0;
  std::string body;  // the one-line answer
};

// The JSON answer of a job that ran: outcome ("success", "started" for a
// detached job, "timeout" or "failed"), cause, container, namespace,
// location, and from the location's manifest when it has one: digest,
// frozen window, steps, sizes, time of the checkpoint. A failed job's
// answer says whether a retry may name the same location or what to
// remove first.
std::string ReportJson(const JobReport &report);

// The JSON answer of a request refused before any job ran: its one-line
// answer is the cause.
std::string RefusalJson(const std::string &body);

// True when a client asked for the JSON answer in its Accept field.
bool WantsJson(const std::string &accept);

}  // namespace tavik::daemon
