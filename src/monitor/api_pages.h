// The monitoring API's two documents: the JSON summary that front-ends read
// and the metrics page in Prometheus's text format (version 0.0.4). Neither
// takes a lock that a worker takes, but for the summary's job id.
#pragma once
#include <string>

inline constexpr char METRICS_TYPE[] = "text/plain; version=0.0.4";

// The summary object, uptime_s being the seconds since mining started.
std::string summary_page(double uptime_s);
// Every metric with its HELP and TYPE lines.
std::string metrics_page(double uptime_s);
// {"error":"<text>"}, for answers that carry no document.
std::string error_page(const char *text);
