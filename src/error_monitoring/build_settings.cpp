/*
 * Fills the report address and key from build-time values; other fields keep their defaults.
 */
#include "error_monitoring/error_monitoring.h"

namespace error_monitoring {

Settings build_settings() {
  Settings settings;
  settings.base = PELTO_ERROR_REPORT_URL;
  settings.public_key = PELTO_ERROR_REPORT_KEY;
  return settings;
}

}  // namespace error_monitoring
