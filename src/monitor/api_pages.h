// The monitoring API's documents: the JSON summary that front-ends read, the
// history of the last hour that the page draws, and the metrics page in
// Prometheus's text format (version 0.0.4). None takes a lock that a worker
// takes, but for the summary's job.
#pragma once
#include <string>

inline constexpr char METRICS_TYPE[] = "text/plain; version=0.0.4";

// The summary object, uptime_s being the seconds since mining started.
std::string summary_page(double uptime_s);
// Each endpoint that a listed session is on (or was on last) with those
// sessions, each with its shares' verdicts, blocks, reconnections and the
// version mask and extranonce sizes in force: what /api/summary and the
// end-of-run summary both carry.
std::string endpoints_json();
// The history object: its samples, connection events and refusals, their
// times in seconds since started_s (when mining started, on the monotonic
// clock).
std::string history_page(double started_s);
// Every metric with its HELP and TYPE lines.
std::string metrics_page(double uptime_s);
// {"error":"<text>"}, for answers that carry no document.
std::string error_page(const char *text);
