// The --log-file copy of standard error: every line written there is also
// appended to a file with its UTC time in front, and the file is opened
// anew on SIGHUP, so log rotation can move it away.
#pragma once

// Opens path for appending (created with owner-only access) and makes
// standard error write to it too; 0 with errno set when it cannot be opened.
int log_file_open(const char *path);
