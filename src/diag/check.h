// The check runner under `tunnel doctor`: named checks run in order, each
// ending in a verdict, and a plain-text report with a summary line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace diag {

// A verdict. Values other than these three are carried but neither marked nor
// counted.
enum Status : int { StatusOK = 0, StatusWarn = 1, StatusFail = 2 };

// The outcome of one check.
struct Result {
  diag::Status Status = StatusOK;
  std::string Detail;  // may be empty
  base::Error Err;     // may be set together with Detail
};

struct Check {
  std::string Name;
  // Captures what it needs when the list is built and bounds its own duration.
  std::function<diag::Result()> Run;
};

struct namedResult {
  std::string Name;
  diag::Result Result;
};

struct Report {
  std::vector<namedResult> Results;  // in the order the checks ran
  int OKCount = 0;
  int WarnCount = 0;
  int FailCount = 0;

  // One marked line per check, an empty line, then
  // "Summary: <n> ok, <n> warning, <n> failure[s]" and a line feed.
  std::string String() const;
  // The exit status the report calls for: the number of failures.
  int ExitCode() const { return FailCount; }
};

// Runs every check in order on the calling thread and counts the verdicts.
Report RunChecks(const std::vector<Check>& checks);

}  // namespace diag
