// The eight-step guided setup: saved-configuration offer, questions,
// connection test, summary, save and hand-over to mining.
#pragma once

// Runs the setup. Returns -1 to hand over to mining with *threads set (the
// endpoints, worker and password applied), otherwise the exit status.
int wizard_run(int *threads);
