// The check runner and its report.
#include "diag/check.h"

#include <fmt/format.h>

#include "base/text.h"

namespace diag {
namespace {

// Each mark carries its own trailing space, so String can append the name directly; any other
// value yields an empty mark and the name starts the line.
std::string_view marker(Status s) {
  switch (s) {
    case StatusOK: return "\u2713 ";
    case StatusWarn: return "\u26a0 ";
    case StatusFail: return "\u2717 ";
  }
  return "";
}

}  // namespace

std::string Report::String() const {
  std::string out;
  // Names, details and errors may carry what a server said.
  for (const auto& r : Results) {
    out += marker(r.Result.Status);
    out += base::EscapeControl(r.Name);
    if (!r.Result.Detail.empty()) {
      out += ": ";
      out += base::EscapeControl(r.Result.Detail);
    }
    if (r.Result.Err) {
      out += " (";
      out += base::EscapeControl(r.Result.Err.Text());
      out += ")";
    }
    out += '\n';
  }
  // The totals come from the counters RunChecks filled, not from Results, so a Report built by
  // hand must set both.
  out += fmt::format("\nSummary: {} ok, {} warning, {} failure", OKCount, WarnCount, FailCount);
  // Zero takes the plural too: "0 failures", "1 failure", "2 failures".
  if (FailCount != 1) {
    out += 's';
  }
  out += '\n';
  return out;
}

Report RunChecks(const std::vector<Check>& checks) {
  Report rep;
  for (const auto& c : checks) {
    // An empty Run throws std::bad_function_call here, and an exception from a check ends the run
    // and loses the results gathered so far.
    Result r = c.Run();
    switch (r.Status) {
      case StatusOK: rep.OKCount++; break;
      case StatusWarn: rep.WarnCount++; break;
      case StatusFail: rep.FailCount++; break;
    }
    rep.Results.push_back({c.Name, std::move(r)});
  }
  return rep;
}

}  // namespace diag
