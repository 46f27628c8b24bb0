#pragma once

#include "services/bravik.h"

#include "util/result.h"

#include <string>
#include <string_view>

// Pieces of the connector client that tests and fuzz targets reach directly.
namespace bravik::detail {

// The health record in the body of a GET /health answer: a JSON object with a string
// `status`, an optional string `version` and an optional boolean `busy`, other keys ignored.
// The reader's error text for any other body (a key given twice, trailing text and wrong types
// included). Pure.
util::Expected<Health, std::string> parse_health(std::string_view body);

}  // namespace bravik::detail
