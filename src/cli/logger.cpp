// Builds the run's logger from the configured log format.
#include "cli/logger.h"

namespace cli {

std::shared_ptr<base::Logger> newLogger(std::string_view format) {
  const auto layout = format == "json" ? base::Logger::Format::JSON : base::Logger::Format::Text;
  return std::make_shared<base::Logger>(layout, base::Level::Info);
}

}  // namespace cli
